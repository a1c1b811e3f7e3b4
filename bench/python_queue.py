"""The job queue from Python: toviklib's PostgreSQL queue beside the same SQL statements hand-written
over asyncpg, and beside two PostgreSQL job queues from PyPI (pgqueuer, procrastinate), each on its own
schema in a database of its own on one PostgreSQL 17 server, every side with a pool of 16 connections.

Each side enqueues N jobs from 16 tasks, then drains them with 16 workers (lease or fetch, then ack or
complete). Printed: enqueue, drain and end-to-end jobs/s (N over enqueue time plus drain time) and the
ratios toviklib / peer (above 1.0x: toviklib is faster). toviklib, asyncpg and pgqueuer take turns in
--rounds rounds, each round on fresh databases, so a change in the load of a shared machine touches them
alike; each figure is the median of its rounds, with the range of the rounds' end-to-end ratios beside
it. procrastinate, two orders of magnitude slower, runs once.

    bench/python_queue.sh [--jobs N] [--rounds R]   # makes bench/.venv-queue, starts a throwaway PostgreSQL 17
"""
import argparse
import asyncio
import datetime
import logging
import os
import pathlib
import statistics
import tempfile
import time
import urllib.parse
import uuid

import asyncpg
import toviklib

from figures import emit

POOL = 16
TASKS = 16
VISIBILITY = 30.0
# The ratios toviklib / peer aimed for, by (peer, figure).
AIMS = {("pgqueuer", "end-to-end"): 3.0}

# The statements toviklib's PostgreSQL queue runs, with the same parameters.
INSERT_SQL = ("INSERT INTO tovik_jobs (id, queue, payload, status, attempts, max_attempts, available_at) VALUES "
              "($1, $2, $3, 'available', 0, $4, now() + make_interval(secs => $5)) ON CONFLICT (id) DO NOTHING "
              "RETURNING id")
RECLAIM_SQL = [
    "UPDATE tovik_jobs SET status = 'dead', attempts = attempts + 1, lease_token = NULL, leased_until = NULL, "
    "lease_secs = NULL WHERE queue = $1 AND queue LIKE '%.dlq' AND status = 'leased' AND leased_until <= now() "
    "AND attempts + 1 >= max_attempts",
    "UPDATE tovik_jobs SET queue = queue || '.dlq', status = 'available', attempts = 0, available_at = now(), "
    "lease_token = NULL, leased_until = NULL, lease_secs = NULL WHERE queue = $1 AND status = 'leased' AND "
    "leased_until <= now() AND attempts + 1 >= max_attempts AND queue NOT LIKE '%.dlq'",
    "UPDATE tovik_jobs SET status = 'available', attempts = attempts + 1, available_at = now(), lease_token = NULL, "
    "leased_until = NULL, lease_secs = NULL WHERE queue = $1 AND status = 'leased' AND leased_until <= now() "
    "AND attempts + 1 < max_attempts",
]
CLAIM_SQL = """WITH claimed AS (
    SELECT id FROM tovik_jobs
    WHERE queue = $1 AND status = 'available' AND available_at <= now()
    ORDER BY available_at
    FOR UPDATE SKIP LOCKED
    LIMIT 1
)
UPDATE tovik_jobs j
SET status = 'leased',
    leased_until = now() + make_interval(secs => $2),
    lease_token = gen_random_uuid(),
    lease_secs = $2
FROM claimed
WHERE j.id = claimed.id
RETURNING j.id AS "id!", j.queue AS "queue!", j.payload AS "payload!", j.attempts AS "attempts!",
          j.max_attempts AS "max_attempts!", j.leased_until AS "leased_until!", j.lease_token AS "lease_token!\""""
ACK_SQL = ("UPDATE tovik_jobs SET status = 'done', completed_at = now(), lease_token = NULL, leased_until = NULL, "
           "lease_secs = NULL WHERE id = $1 AND lease_token = $2 AND status = 'leased'")


def with_database(url, name):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


async def fresh_database(admin_url, prefix):
    name = f"{prefix}_{uuid.uuid4().hex[:8]}"
    conn = await asyncpg.connect(admin_url)
    try:
        await conn.execute(f'CREATE DATABASE "{name}"')
    finally:
        await conn.close()
    return with_database(admin_url, name)


async def run_side(enqueue_one, drain, jobs):
    """enqueue_one(i) stores job i; drain() returns once every job is settled. Returns the two times."""
    per_task = jobs // TASKS

    async def producer(t):
        for i in range(t * per_task, (t + 1) * per_task):
            await enqueue_one(i)

    start = time.perf_counter()
    await asyncio.gather(*(producer(t) for t in range(TASKS)))
    enqueued = time.perf_counter()
    await drain()
    return enqueued - start, time.perf_counter() - enqueued


async def side_toviklib(url, jobs, directory):
    path = pathlib.Path(directory) / "tovik.toml"
    path.write_text(f'[postgres]\nurl = "{url}"\nmax_connections = {POOL}\n\n[tovik]\nnamespace = "bench"\n')
    client = await toviklib.TovikClient.init_from(str(path))

    async def enqueue_one(i):
        await client.queue_enqueue("jobs", f"job {i}")

    async def worker():
        while True:
            job = await client.queue_dequeue("jobs", VISIBILITY, 0)
            if job is None:
                return
            await client.queue_ack(job.receipt)

    async def drain():
        await asyncio.gather(*(worker() for _ in range(TASKS)))
        depth = await client.queue_depth("jobs")
        assert (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0), depth

    return await run_side(enqueue_one, drain, jobs)


async def side_asyncpg(url, jobs):
    # toviklib's own tables (migrated by the toviklib side on this database), another queue name.
    pool = await asyncpg.create_pool(url, min_size=POOL, max_size=POOL)
    queue = "bench:hand"

    async def enqueue_one(i):
        await pool.fetchrow(INSERT_SQL, uuid.uuid4(), queue, f"job {i}".encode(), 5, 0.0)

    async def worker():
        while True:
            for sql in RECLAIM_SQL:
                await pool.execute(sql, queue)
            row = await pool.fetchrow(CLAIM_SQL, queue, VISIBILITY)
            if row is None:
                return
            await pool.execute(ACK_SQL, row["id!"], row["lease_token!"])

    async def drain():
        await asyncio.gather(*(worker() for _ in range(TASKS)))

    try:
        return await run_side(enqueue_one, drain, jobs)
    finally:
        await pool.close()


async def side_pgqueuer(url, jobs):
    from pgqueuer import AsyncpgPoolDriver, Queries, QueueManager
    from pgqueuer.types import QueueExecutionMode

    pool = await asyncpg.create_pool(url, min_size=POOL, max_size=POOL)
    queries = Queries(AsyncpgPoolDriver(pool))
    await queries.install()

    async def enqueue_one(i):
        await queries.enqueue("jobs", f"job {i}".encode())

    done = 0

    async def drain():
        nonlocal done
        qm = QueueManager(Queries(AsyncpgPoolDriver(pool)))

        @qm.entrypoint("jobs", concurrency_limit=TASKS)
        async def handle(job):
            nonlocal done
            done += 1
            if done >= jobs:
                qm.shutdown.set()

        await qm.run(mode=QueueExecutionMode.drain, batch_size=TASKS // 2, max_concurrent_tasks=TASKS,
                     dequeue_timeout=datetime.timedelta(seconds=1))
        assert done == jobs, done

    try:
        return await run_side(enqueue_one, drain, jobs)
    finally:
        await pool.close()


async def side_procrastinate(url, jobs):
    import procrastinate

    app = procrastinate.App(connector=procrastinate.PsycopgConnector(conninfo=url, min_size=POOL, max_size=POOL))
    done = 0

    @app.task(name="job", queue="jobs")
    async def job(n):
        nonlocal done
        done += 1

    async with app.open_async():
        await app.schema_manager.apply_schema_async()

        async def enqueue_one(i):
            await job.defer_async(n=i)

        async def drain():
            await app.run_worker_async(queues=["jobs"], concurrency=TASKS, wait=False, install_signal_handlers=False,
                                       listen_notify=False, delete_jobs="never")
            assert done == jobs, done

        return await run_side(enqueue_one, drain, jobs)


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--url", default=os.environ.get("TOVIK_TEST_PG_URL"), help="a PostgreSQL 17 server")
    parser.add_argument("--jobs", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not args.url:
        parser.error("no server: pass --url or run through bench/python_queue.sh")
    jobs = args.jobs - args.jobs % TASKS
    logging.basicConfig(level=logging.WARNING)
    print(f"{jobs} jobs, enqueued by {TASKS} tasks, drained by {TASKS} workers, pools of {POOL}; {args.rounds} "
          f"rounds; {os.cpu_count()} cores (shared, loaded machine; load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())})")
    # Per side, one (enqueue seconds, drain seconds) per round.
    rounds = {"toviklib": [], "asyncpg (same SQL)": [], "pgqueuer": []}
    with tempfile.TemporaryDirectory() as directory:
        for _ in range(args.rounds):
            # The asyncpg side runs on the tables the toviklib side migrated.
            tovik_db = await fresh_database(args.url, "bench_tovik")
            rounds["toviklib"].append(await side_toviklib(tovik_db, jobs, directory))
            rounds["asyncpg (same SQL)"].append(await side_asyncpg(tovik_db, jobs))
            rounds["pgqueuer"].append(await side_pgqueuer(await fresh_database(args.url, "bench_pgqueuer"), jobs))
        rounds["procrastinate"] = [await side_procrastinate(await fresh_database(args.url, "bench_procrastinate"),
                                                            jobs)]
    # Per side and round: enqueue, drain and end-to-end jobs/s.
    per_round = {name: [(jobs / e, jobs / d, jobs / (e + d)) for e, d in times] for name, times in rounds.items()}
    rates = {name: tuple(statistics.median(r[i] for r in runs) for i in range(3)) for name, runs in per_round.items()}
    print(f"\n  {'side':<20}{'enqueue jobs/s':>16}{'drain jobs/s':>16}{'end-to-end jobs/s':>20}")
    for name, (e, d, t) in rates.items():
        print(f"  {name:<20}{e:>16.0f}{d:>16.0f}{t:>20.0f}")
    ours = rates["toviklib"]
    print(f"\n  {'toviklib / peer':<20}{'enqueue':>16}{'drain':>16}{'end-to-end':>20}{'rounds end-to-end':>24}")
    for name, theirs in rates.items():
        if name == "toviklib":
            continue
        line = f"  {name:<20}" + "".join(f"{a / b:>{w}.2f}x" for a, b, w in zip(ours, theirs, (15, 15, 19)))
        if len(per_round[name]) > 1:
            ratios = [o[2] / t[2] for o, t in zip(per_round["toviklib"], per_round[name])]
            line += f"{min(ratios):>17.2f}-{max(ratios):.2f}x"
        print(line)
    for index, figure in enumerate(("enqueue", "drain", "end-to-end")):
        for name, theirs in rates.items():
            if name != "toviklib":
                emit("python_queue", f"{figure}, {TASKS} tasks", ours[index], "jobs/s", peer=theirs[index],
                     peer_name=name, aim=AIMS.get((name, figure)))


if __name__ == "__main__":
    asyncio.run(main())
