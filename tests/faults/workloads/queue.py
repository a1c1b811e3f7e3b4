"""Job queue: producers enqueue numbered jobs (de-duplicated by their payload, so a retried enqueue
must not make a second job), consumers lease, hold, ack or nack them. A tenth of the jobs are always
nacked and must end in the dead-letter queue."""
import asyncio
import collections
import time

import toviklib

QUEUE = "jobs"
DLQ = QUEUE + ".dlq"
MAX_ATTEMPTS = 3
VISIBILITY_SECONDS = 3.0

PROCESSES = [
    {"role": "producer", "count": 1, "relay": False, "max_connections": 4, "tasks": 4, "killable": True},
    {"role": "producer", "count": 1, "relay": True, "max_connections": 4, "tasks": 4, "killable": True},
    {"role": "consumer", "count": 2, "relay": False, "max_connections": 4, "tasks": 6, "killable": True},
    {"role": "consumer", "count": 1, "relay": True, "max_connections": 4, "tasks": 6, "killable": True},
]


def always_nacked(payload):
    return int(payload.split(":")[2]) % 10 == 0


async def run(ctx):
    body = produce if ctx.role == "producer" else consume
    await asyncio.gather(*(body(ctx, task) for task in range(ctx.params.get("tasks", 4))))


async def produce(ctx, task):
    seq = 0
    while ctx.loading():
        seq += 1
        payload = f"{ctx.index}:{task}:{seq}"
        ctx.journal.write(t="enqueue", p=payload)
        # A refused enqueue is retried under the same de-duplication id: at most one job may come of it.
        for _ in range(3):
            outcome = await ctx.calls("queue_enqueue", ctx.client.queue_enqueue(
                QUEUE, payload, max_attempts=MAX_ATTEMPTS, dedup_id=payload))
            if outcome.ok:
                ctx.journal.write(t="enqueue-ok", p=payload, id=str(outcome.value))
                break
            if not ctx.loading():
                break
            await asyncio.sleep(0.1)
        # Below what the consumers settle, so the queue drains soon after the load.
        await asyncio.sleep(ctx.rng.uniform(0.1, 0.3))


async def consume(ctx, task):
    while ctx.loading():
        outcome = await ctx.calls("queue_dequeue", ctx.client.queue_dequeue(QUEUE, VISIBILITY_SECONDS, 1.0))
        if not outcome.ok or outcome.value is None:
            continue
        job = outcome.value
        delivery = delivery_record(job)
        ctx.journal.write(t="delivery", **delivery)
        # A kill during the hold is a kill mid-lease. A few jobs are held past their visibility time,
        # kept by heartbeats.
        if ctx.rng.random() < 0.03:
            await hold_with_heartbeats(ctx, job, delivery, ctx.rng.uniform(1.5, 2) * VISIBILITY_SECONDS)
        else:
            await asyncio.sleep(ctx.rng.uniform(0, 0.1))
        await settle(ctx, job, delivery)


def delivery_record(job):
    return dict(id=str(job.id), a=job.attempt, m=job.max_attempts, p=job.payload if isinstance(job.payload, str)
                else bytes(job.payload).decode(), at=time.time())


async def hold_with_heartbeats(ctx, job, delivery, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        await asyncio.sleep(VISIBILITY_SECONDS / 3)
        started = time.time()
        outcome = await ctx.calls("queue_heartbeat", ctx.client.queue_heartbeat(job.receipt))
        if outcome.ok:
            ctx.journal.write(t="heartbeat-ok", id=delivery["id"], a=delivery["a"], started=started)
        elif isinstance(outcome.error, (toviklib.PreconditionError, toviklib.NotFoundError)):
            return  # the lease was lost: stop working on the job


async def settle(ctx, job, delivery):
    if always_nacked(delivery["p"]):
        await ctx.calls("queue_nack", ctx.client.queue_nack(job.receipt, retry_seconds=0.1))
    else:
        outcome = await ctx.calls("queue_ack", ctx.client.queue_ack(job.receipt))
        if outcome.ok:
            ctx.journal.write(t="ack-ok", id=delivery["id"])


def probe(ctx):
    return ctx.client.queue_depth(QUEUE)


class Drain:
    """The checker's own consumer: settles what the load left until the queue is empty."""

    def __init__(self, cctx):
        self.cctx = cctx
        self.deliveries = []

    async def run(self, seconds=120):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            depth = await self.cctx.calls("queue_depth", self.cctx.client.queue_depth(QUEUE))
            if depth.ok and depth.value.visible + depth.value.in_flight + depth.value.delayed == 0:
                return True
            outcome = await self.cctx.calls("queue_dequeue", self.cctx.client.queue_dequeue(
                QUEUE, VISIBILITY_SECONDS, 1.0))
            if not outcome.ok or outcome.value is None:
                continue
            job = outcome.value
            delivery = delivery_record(job)
            self.deliveries.append(delivery)
            if always_nacked(delivery["p"]):
                await self.cctx.calls("queue_nack", self.cctx.client.queue_nack(job.receipt, retry_seconds=0))
            else:
                await self.cctx.calls("queue_ack", self.cctx.client.queue_ack(job.receipt))
        return False


async def check(cctx, workers):
    enqueue_acked = {}  # payload -> id
    enqueue_attempted = set()
    deliveries = []
    for spec, records in workers:
        for r in records:
            t = r.get("t")
            if t == "enqueue":
                enqueue_attempted.add(r["p"])
            elif t == "enqueue-ok":
                previous = enqueue_acked.setdefault(r["p"], r["id"])
                if previous != r["id"]:
                    cctx.violation(f"queue: payload {r['p']} acknowledged as two jobs {previous} and {r['id']}")
            elif t == "delivery":
                deliveries.append(r)

    drain = Drain(cctx)
    drained = await drain.run()
    if not drained:
        cctx.violation("queue: the queue did not empty within 120 s after the load")
    deliveries += drain.deliveries

    rows = await cctx.db.fetch(
        "SELECT id::text AS id, queue, status, convert_from(payload, 'UTF8') AS payload, attempts, max_attempts "
        "FROM tovik_jobs WHERE queue IN ($1, $2)", QUEUE, DLQ)
    by_payload = collections.defaultdict(list)
    for row in rows:
        by_payload[row["payload"]].append(row)

    done, dead_lettered, lost, duplicated, unsettled = 0, 0, 0, 0, 0
    for payload, job_id in enqueue_acked.items():
        found = by_payload.get(payload, [])
        if not found:
            lost += 1
            cctx.violation(f"queue: acknowledged job {job_id} ({payload}) is gone")
            continue
        if len(found) > 1:
            duplicated += 1
            cctx.violation(f"queue: payload {payload} became {len(found)} jobs")
        row = found[0]
        if row["queue"] == QUEUE and row["status"] == "done":
            done += 1
        elif row["queue"] == DLQ:
            dead_lettered += 1
        else:
            unsettled += 1
            cctx.violation(f"queue: job {row['id']} ({payload}) left {row['status']} in {row['queue']}")
        if always_nacked(payload) and row["queue"] != DLQ:
            cctx.violation(f"queue: job {row['id']} ({payload}) was always nacked but is not dead-lettered")
    for payload in enqueue_attempted - set(enqueue_acked):
        if len(by_payload.get(payload, [])) > 1:
            duplicated += 1
            cctx.violation(f"queue: unacknowledged payload {payload} became {len(by_payload[payload])} jobs")

    # At most max_attempts deliveries in the queue, never two holding the same attempt (which would be
    # one lease given out twice).
    # A heartbeat is refused once the job went to another delivery: one that began after a later
    # delivery of its job had been received, and succeeded, extended a lease someone else held.
    delivered_at = collections.defaultdict(dict)
    for d in deliveries:
        delivered_at[d["id"]][d["a"]] = d["at"]
    heartbeats, stale = 0, 0
    for spec, records in workers:
        for r in records:
            if r.get("t") != "heartbeat-ok":
                continue
            heartbeats += 1
            later = [at for attempt, at in delivered_at[r["id"]].items() if attempt > r["a"]]
            if later and r["started"] > min(later):
                stale += 1
                cctx.violation(f"queue: a heartbeat of job {r['id']} attempt {r['a']} begun at {r['started']:.3f} "
                               f"succeeded after a later attempt was delivered at {min(later):.3f}")

    attempts = collections.defaultdict(list)
    made_up = 0
    for d in deliveries:
        attempts[d["id"]].append(d["a"])
        if d["p"] not in enqueue_attempted:
            made_up += 1
            cctx.violation(f"queue: job {d['id']} delivered with payload {d['p']!r}, which nobody enqueued")
    over, twice = 0, 0
    for job_id, seen in attempts.items():
        if max(seen) > MAX_ATTEMPTS:
            over += 1
            cctx.violation(f"queue: job {job_id} delivered as attempt {max(seen)} of {MAX_ATTEMPTS}")
        if len(seen) != len(set(seen)):
            twice += 1
            cctx.violation(f"queue: job {job_id} delivered with attempts {sorted(seen)}")
    return [
        f"queue: {len(enqueue_acked):,} acknowledged enqueues ({len(enqueue_attempted):,} attempted), {done:,} acked "
        f"once, {dead_lettered:,} dead-lettered, {lost} lost, {duplicated} duplicated, {unsettled} unsettled",
        f"queue: {len(deliveries):,} deliveries of {len(attempts):,} jobs, {over} past max_attempts, "
        f"{twice} with one attempt delivered twice, {made_up} with a payload nobody enqueued",
        f"queue: {heartbeats:,} heartbeats kept leases held past their visibility, {stale} extended a lease "
        f"after the job went to another delivery",
    ]
