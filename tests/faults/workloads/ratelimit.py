"""Rate limiting with fail_open = false: many processes check the same keys. Over any stretch of time no
key may admit more than its burst plus what its rate refills in that time, whatever the faults; a
failure refuses (an error), never admits."""
import asyncio
import collections
import time

MAX = 5
PER_SECONDS = 2.0
KEYS = 3
PROCESSES = [
    {"role": "limiter", "count": 2, "relay": False, "max_connections": 3, "tasks": 4, "killable": True},
    {"role": "limiter", "count": 1, "relay": True, "max_connections": 3, "tasks": 4, "killable": True},
]


async def run(ctx):
    await asyncio.gather(*(checker(ctx) for _ in range(ctx.params.get("tasks", 4))))


async def checker(ctx):
    while ctx.loading():
        key = f"k{ctx.rng.randrange(KEYS)}"
        started = time.time()
        outcome = await ctx.calls("rate_limit_check", ctx.client.rate_limit_check("faults", key, MAX, PER_SECONDS))
        if outcome.ok and outcome.value.allowed:
            ctx.journal.write(t="admit", k=key, a=started, b=time.time())
        await asyncio.sleep(ctx.rng.uniform(0.02, 0.1))


def probe(ctx):
    return ctx.client.rate_limit_check("faults-probe", "probe", MAX, PER_SECONDS)


async def check(cctx, workers):
    admitted = collections.defaultdict(list)
    for spec, records in workers:
        for r in records:
            if r.get("t") == "admit":
                admitted[r["k"]].append((r["a"], r["b"]))
    # Each decision lies between its call's start and end, so a run of admissions was decided within the
    # span from the earliest start to the latest end among them: the bound is checked on that span.
    rate = MAX / PER_SECONDS
    over, worst = 0, 0.0
    for key, calls in admitted.items():
        calls.sort(key=lambda c: c[1])
        for i in range(len(calls)):
            earliest = calls[i][0]
            for j in range(i, len(calls)):
                earliest = min(earliest, calls[j][0])
                span = calls[j][1] - earliest
                if span > 10 * PER_SECONDS:
                    break
                count = j - i + 1
                allowance = MAX + rate * max(0.0, span)
                worst = max(worst, count / allowance)
                if count > allowance + 1e-9:
                    over += 1
                    cctx.violation(f"ratelimit: key {key} admitted {count} within {span:.3f} s, at most "
                                   f"{allowance:.2f} allowed")
                    break
    total = sum(len(c) for c in admitted.values())
    return [f"ratelimit: {total:,} admissions over {len(admitted)} keys (max {MAX} per {PER_SECONDS:g} s, fail_open "
            f"false), {over} stretches over the limit, busiest stretch at {worst:.0%} of its allowance"]
