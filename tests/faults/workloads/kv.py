"""Key-value writes, reads and counters. Each task owns its keys and numbers its writes, so the last
acknowledged write of a key is known; counters are shared by every worker."""
import asyncio
import collections

KEYS_PER_TASK = 8
COUNTERS = 4

PROCESSES = [
    {"role": "writer", "count": 1, "relay": False, "max_connections": 4, "tasks": 8, "killable": True},
    # Without lock_timeout a held row lock ends the statement at statement_timeout instead.
    {"role": "writer", "count": 1, "relay": False, "max_connections": 4, "tasks": 8, "killable": True,
     "pool": {"lock_timeout_ms": 0}},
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
    rng, client, journal = ctx.rng, ctx.client, ctx.journal
    acked = {}  # slot -> last acknowledged seq
    cancelled = set()  # seqs of writes cancelled by the suite
    seq = 0

    def call(op, awaitable):
        # One call in a hundred is cancelled within a few milliseconds, mid-statement as often as not:
        # its connection must not hand its late result to the next call. (A cancelled statement costs
        # its connection, so more would churn through the machine's ports.)
        if rng.random() < 0.01:
            return ctx.calls(op, awaitable, bound=rng.uniform(0.0005, 0.005), may_time_out=True)
        return ctx.calls(op, awaitable)

    while ctx.loading():
        roll = rng.random()
        slot = rng.randrange(KEYS_PER_TASK)
        key = key_of(ctx.index, task, slot)
        if roll < 0.55:
            seq += 1
            journal.write(t="set", k=key, s=seq)
            outcome = await call("kv_set", client.kv_set(key, value_of(ctx.index, task, seq)))
            if outcome.ok:
                journal.write(t="set-ok", k=key, s=seq)
                acked[slot] = seq
            elif outcome.error == "timed-out":
                # Cancelled: the statement may still reach the server after later writes of the key,
                # so its value may come back at any time.
                journal.write(t="set-cancelled", k=key, s=seq)
                cancelled.add(seq)
        elif roll < 0.65:
            await cas_increment(ctx, call, f"cas:{rng.randrange(COUNTERS)}")
        elif roll < 0.8:
            counter = f"ctr:{rng.randrange(COUNTERS)}"
            journal.write(t="incr", k=counter)
            outcome = await call("kv_incr", client.kv_incr(counter, 1))
            if outcome.ok:
                journal.write(t="incr-ok", k=counter)
        else:
            outcome = await call("kv_get", client.kv_get(key))
            if outcome.ok:
                check_read(ctx, key, outcome.value, acked.get(slot), seq, task, cancelled)
        # Keeps the journals of a long run to a size the check reads in seconds.
        await asyncio.sleep(ctx.rng.uniform(0, 0.01))


async def cas_increment(ctx, call, key):
    """A counter kept by compare-and-swap, shared by every worker: each swap that succeeded added one."""
    read = await call("kv_get", ctx.client.kv_get(key))
    if not read.ok:
        return
    new_value = str(int(read.value or 0) + 1)
    ctx.journal.write(t="incr", k=key)
    swapped = await call("kv_compare_and_swap", ctx.client.kv_compare_and_swap(key, read.value, new_value))
    if swapped.ok:
        # A refused swap changed nothing: its outcome is known as well as a success's.
        ctx.journal.write(t="incr-ok" if swapped.value else "incr-refused", k=key)


def check_read(ctx, key, value, last_acked, last_seq, task, cancelled):
    """A read after an acknowledged write returns that write, a later attempt of this same task or a
    write the suite cancelled."""
    if last_acked is None:
        return
    if value is None:
        ctx.calls.violation("kv-read-lost", key=key, acked=last_acked)
        return
    index, owner_task, seq = value.split(":")
    if int(index) != ctx.index or int(owner_task) != task or not (
            last_acked <= int(seq) <= last_seq or int(seq) in cancelled):
        ctx.calls.violation("kv-read-stale", key=key, acked=last_acked, got=value)


def probe(ctx):
    return ctx.client.kv_incr("ctr:probe", 1)


async def check(cctx, workers):
    acked = {}  # key -> last acknowledged seq
    # key -> seqs attempted after its last acknowledgement, whose outcome the worker never learnt. A key
    # belongs to one task, so its records are in order in one journal.
    uncertain = collections.defaultdict(set)
    cancelled = collections.defaultdict(set)  # key -> seqs of writes the suite cancelled
    counter_ok = collections.Counter()
    counter_pending = collections.Counter()
    acknowledged_writes = 0
    for spec, records in workers:
        for r in records:
            t = r.get("t")
            if t == "set":
                uncertain[r["k"]].add(r["s"])
            elif t == "set-cancelled":
                cancelled[r["k"]].add(r["s"])
            elif t == "set-ok":
                acknowledged_writes += 1
                acked[r["k"]] = r["s"]
                uncertain[r["k"]] = {s for s in uncertain[r["k"]] if s > r["s"]}
            elif t == "incr":
                counter_pending[r["k"]] += 1
            elif t == "incr-ok":
                counter_ok[r["k"]] += 1
                counter_pending[r["k"]] -= 1
            elif t == "incr-refused":
                counter_pending[r["k"]] -= 1

    rows = await cctx.db.fetch("SELECT key, convert_from(value, 'UTF8') AS value FROM tovik_kv")
    stored = {row["key"]: row["value"] for row in rows}
    readable, lost = 0, 0
    for key, last in acked.items():
        value = stored.get(key)
        seq = int(value.split(":")[2]) if value is not None else None
        # Written later than the last acknowledgement is allowed only by an attempt whose outcome the
        # worker never learnt (an error, a kill).
        if seq is not None and (seq == last or seq in uncertain[key] or seq in cancelled[key]):
            readable += 1
        else:
            lost += 1
            cctx.violation(f"kv: key {key} holds {value!r}, its last acknowledged write was seq {last}")
    # The same through the client, for a sample: the database and the library agree.
    sample = sorted(acked)[:200]
    got = await cctx.read("kv_mget", lambda: cctx.client.kv_mget(sample))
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
    figures.append(f"kv: {len(counter_ok)} counters (by kv_incr and by compare-and-swap), {total_ok:,} acknowledged increments, {total_uncertain:,} "
                   f"with an unknown outcome, {wrong} counters outside [acknowledged, acknowledged + unknown]")
    return figures
