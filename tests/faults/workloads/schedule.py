"""Scheduler: three processes run passes over the same schedules while they define one-shots due a few
seconds ahead; one cron schedule fires every minute. Every due fire must become exactly one job; the
cron schedule's due minutes that no pass claimed in time fire once, under the oldest one's id
(cron_fires.py), so every pass is journaled with when it ran."""
import asyncio
import collections
import math
import time

import toviklib

from cron_fires import cron_violations
from harness import CALL_BOUND_SECONDS

FIRES = "fires"
CRON_FIRES = "cronfires"
CRON_NAME = "every-minute"
MAX_AHEAD_SECONDS = 4.0

PROCESSES = [
    {"role": "scheduler", "count": 2, "relay": False, "max_connections": 3, "tasks": 1, "killable": True},
    {"role": "scheduler", "count": 1, "relay": True, "max_connections": 3, "tasks": 1, "killable": True},
]


async def setup(cctx):
    defined = await cctx.calls("schedule_cron", cctx.client.schedule_cron(CRON_NAME, "* * * * *", CRON_FIRES, "tick"))
    if not defined.ok:
        raise RuntimeError(f"schedule_cron failed before any fault: {defined.error!r}")
    return {"cron_first_run_ms": (await cron_info(cctx)).next_run_ms}


async def cron_info(cctx):
    page = await cctx.read("schedule_list", lambda: cctx.client.schedule_list())
    if not page.ok:
        raise RuntimeError(f"schedule_list failed: {page.error!r}")
    return next(item for item in page.value.items if item.name == CRON_NAME)


async def run(ctx):
    await asyncio.gather(passes(ctx), define(ctx))


async def passes(ctx):
    while ctx.loading():
        await ctx.calls("run_scheduler_once", journaled_pass(ctx.client, ctx.journal.write))
        await asyncio.sleep(ctx.rng.uniform(0.05, 0.3))


async def journaled_pass(client, write):
    """One pass, its start and end journaled in whole milliseconds around the call. A pass that ended
    any other way than with toviklib's answer (cancelled, its worker killed) has no end record and
    counts as running up to the call bound."""
    start = math.floor(time.time() * 1000)
    write(t="pass", s=start)
    try:
        fired = await client.run_scheduler_once()
    except toviklib.TovikError:
        write(t="pass-end", s=start, e=math.ceil(time.time() * 1000), ok=False)
        raise
    write(t="pass-end", s=start, e=math.ceil(time.time() * 1000), ok=True)
    return fired


def pass_intervals(records):
    """(start_ms, end_ms, ok) of every pass in one journal."""
    started, ended = [], {}
    for r in records:
        if r.get("t") == "pass":
            started.append(r["s"])
        elif r.get("t") == "pass-end":
            ended[r["s"]] = (r["e"], r["ok"])
    return [(s, *ended.get(s, (s + int(CALL_BOUND_SECONDS * 1000), False))) for s in started]


async def define(ctx):
    seq = 0
    while ctx.loading():
        seq += 1
        payload = f"{ctx.index}:{seq}"
        due_ms = (time.time() + ctx.rng.uniform(-1, MAX_AHEAD_SECONDS)) * 1000
        ctx.journal.write(t="at", p=payload, due=due_ms)
        outcome = await ctx.calls("schedule_at", ctx.client.schedule_at(due_ms, FIRES, payload))
        if outcome.ok:
            ctx.journal.write(t="at-ok", p=payload, id=str(outcome.value))
        await asyncio.sleep(ctx.rng.uniform(0.05, 0.3))


def probe(ctx):
    return journaled_pass(ctx.client, ctx.journal.write)


async def final_passes(cctx, until):
    """Passes of the checker's client until every one-shot is due and one pass after that succeeded;
    returns their journal."""
    records = []
    while True:
        outcome = await cctx.calls("run_scheduler_once",
                                   journaled_pass(cctx.client, lambda **r: records.append(r)))
        if outcome.ok and time.time() > until:
            return records
        await asyncio.sleep(0.2)


async def check(cctx, workers):
    acked = {}  # payload -> id
    attempted = set()
    latest_due = 0.0
    passes = []
    for spec, records in workers:
        passes += pass_intervals(records)
        for r in records:
            if r.get("t") == "at":
                attempted.add(r["p"])
                latest_due = max(latest_due, r["due"] / 1000)
            elif r.get("t") == "at-ok":
                acked[r["p"]] = r["id"]
    passes += pass_intervals(await final_passes(cctx, latest_due + 1))
    cron_last = await cron_info(cctx)
    ns = await cctx.db.fetchval("SELECT app FROM tovik_schedules WHERE name = $1 AND kind = 'cron'", CRON_NAME)

    rows = await cctx.db.fetch("SELECT id::text AS id, queue, convert_from(payload, 'UTF8') AS payload FROM tovik_jobs "
                               "WHERE queue IN ($1, $2)", FIRES, CRON_FIRES)
    by_payload = collections.defaultdict(list)
    cron_jobs = []
    for row in rows:
        if row["queue"] == CRON_FIRES:
            cron_jobs.append(row["id"])
        else:
            by_payload[row["payload"]].append(row["id"])
    left = await cctx.db.fetchval("SELECT count(*) FROM tovik_schedules WHERE kind = 'at'")

    once, missing, twice = 0, 0, 0
    for payload, job_id in acked.items():
        ids = by_payload.get(payload, [])
        if ids == [job_id]:
            once += 1
        elif not ids:
            missing += 1
            cctx.violation(f"schedule: one-shot {job_id} ({payload}) never fired")
        else:
            twice += 1
            cctx.violation(f"schedule: one-shot {job_id} ({payload}) fired as jobs {ids}")
    for payload in attempted - set(acked):
        if len(by_payload.get(payload, [])) > 1:
            twice += 1
            cctx.violation(f"schedule: unacknowledged one-shot {payload} fired {len(by_payload[payload])} times")
    if left:
        cctx.violation(f"schedule: {left} one-shot schedules left after every one was due and passes ran")

    first_run, next_run = int(cctx.shared["schedule"]["cron_first_run_ms"]), int(cron_last.next_run_ms)
    lock_holds = [(math.floor(began * 1000), math.ceil(released * 1000)) for began, released in cctx.lock_holds]
    for text in cron_violations(ns, CRON_NAME, first_run, next_run, cron_jobs, passes, lock_holds):
        cctx.violation(text)
    due = (next_run - first_run) // 60000
    return [
        f"schedule: {len(acked):,} one-shots defined ({len(attempted):,} attempted), {once:,} fired exactly once, "
        f"{missing} never, {twice} more than once, {left} left over",
        f"schedule: cron {due} due minutes, {len(cron_jobs)} fires (the minutes no pass claimed in time fire with "
        f"the one before), {len(passes):,} passes",
    ]
