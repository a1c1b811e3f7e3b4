"""Key-value writes, reads and counters. Each task owns its keys and numbers its writes, so the last
acknowledged write of a key is known; counters are shared by every worker."""
import asyncio
import collections

KEYS_PER_TASK = 8
COUNTERS = 4

PROCESSES = [
    {"role": "writer", "count": 2, "relay": False, "max_connections": 4, "tasks": 8, "killable": True},
    {"role": "writer", "count": 2, "relay": True, "max_connections": 4, "tasks": 8, "killable": True},
    # Pool exhaustion: 64 tasks sharing two connections.
    {"role": "writer", "count": 1, "relay": False, "max_connections": 2, "tasks": 64, "killable": False},
]


def key_of(index, task, slot):
    return f"kv:{index}:{task}:{slot}"


def value_of(index, task, seq):
    return f"{index}:{task}:{seq}"


async def run(ctx):
    await asyncio.gather(*(writer_task(ctx, task) for task in range(ctx.params.get("tasks", 8))))


async def writer_task(ctx, task):
    rng, client, calls, journal = ctx.rng, ctx.client, ctx.calls, ctx.journal
    acked = {}  # slot -> last acknowledged seq
    seq = 0
    while ctx.loading():
        roll = rng.random()
        slot = rng.randrange(KEYS_PER_TASK)
        key = key_of(ctx.index, task, slot)
        if roll < 0.55:
            seq += 1
            journal.write(t="set", k=key, s=seq)
            outcome = await calls("kv_set", client.kv_set(key, value_of(ctx.index, task, seq)))
            if outcome.ok:
                journal.write(t="set-ok", k=key, s=seq)
                acked[slot] = seq
        elif roll < 0.8:
            counter = f"ctr:{rng.randrange(COUNTERS)}"
            journal.write(t="incr", k=counter)
            outcome = await calls("kv_incr", client.kv_incr(counter, 1))
            if outcome.ok:
                journal.write(t="incr-ok", k=counter)
        else:
            outcome = await calls("kv_get", client.kv_get(key))
            if outcome.ok:
                check_read(ctx, key, outcome.value, acked.get(slot), seq, task)
        # Keeps the journals of a long run to a size the check reads in seconds.
        await asyncio.sleep(ctx.rng.uniform(0, 0.01))


def check_read(ctx, key, value, last_acked, last_seq, task):
    """A read after an acknowledged write returns that write or a later attempt of this same task."""
    if last_acked is None:
        return
    if value is None:
        ctx.calls.violation("kv-read-lost", key=key, acked=last_acked)
        return
    index, owner_task, seq = value.split(":")
    if int(index) != ctx.index or int(owner_task) != task or not last_acked <= int(seq) <= last_seq:
        ctx.calls.violation("kv-read-stale", key=key, acked=last_acked, got=value)


def probe(ctx):
    return ctx.client.kv_incr("ctr:probe", 1)


async def check(cctx, workers):
    acked = {}  # key -> last acknowledged seq
    attempted = collections.defaultdict(set)  # key -> seqs written without a known refusal
    counter_ok = collections.Counter()
    counter_pending = collections.Counter()
    acknowledged_writes = 0
    for spec, records in workers:
        for r in records:
            t = r.get("t")
            if t == "set":
                attempted[r["k"]].add(r["s"])
            elif t == "set-ok":
                acknowledged_writes += 1
                acked[r["k"]] = max(acked.get(r["k"], 0), r["s"])
            elif t == "incr":
                counter_pending[r["k"]] += 1
            elif t == "incr-ok":
                counter_ok[r["k"]] += 1
                counter_pending[r["k"]] -= 1

    rows = await cctx.db.fetch("SELECT key, convert_from(value, 'UTF8') AS value FROM tovik_kv")
    stored = {row["key"]: row["value"] for row in rows}
    readable, lost = 0, 0
    for key, last in acked.items():
        value = stored.get(key)
        seq = int(value.split(":")[2]) if value is not None else None
        # Written later than the last acknowledgement is allowed only by an attempt whose outcome the
        # worker never learnt (an error, a kill).
        if seq is not None and (seq == last or (seq > last and seq in attempted[key])):
            readable += 1
        else:
            lost += 1
            cctx.violation(f"kv: key {key} holds {value!r}, its last acknowledged write was seq {last}")
    # The same through the client, for a sample: the database and the library agree.
    sample = sorted(acked)[:200]
    got = await cctx.calls("kv_mget", cctx.client.kv_mget(sample))
    if not got.ok:
        cctx.violation(f"kv: the checker's kv_mget failed after the faults: {got.error!r}")
    else:
        for key, value in zip(sample, got.value):
            if value != stored.get(key):
                cctx.violation(f"kv: kv_mget({key}) = {value!r}, the table holds {stored.get(key)!r}")

    figures = [f"kv: {acknowledged_writes:,} acknowledged writes over {len(acked):,} keys, {readable:,} keys "
               f"readable with their last value, {lost:,} lost"]
    total_ok, total_uncertain, wrong = 0, 0, 0
    for counter in sorted(set(counter_ok) | set(counter_pending)):
        value = int(stored.get(counter, "0"))
        ok, uncertain = counter_ok[counter], counter_pending[counter]
        total_ok += ok
        total_uncertain += uncertain
        if not ok <= value <= ok + uncertain:
            wrong += 1
            cctx.violation(f"kv: counter {counter} = {value}, acknowledged increments {ok}, "
                           f"uncertain {uncertain}")
    figures.append(f"kv: {len(counter_ok)} counters, {total_ok:,} acknowledged increments, {total_uncertain:,} "
                   f"with an unknown outcome, {wrong} counters outside [acknowledged, acknowledged + unknown]")
    return figures
