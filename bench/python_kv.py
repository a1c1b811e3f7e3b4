"""kv_get and kv_set from Python through toviklib, beside the same work done by asyncpg, and the in-memory
store beside redis-py, all measured in one run.

- PostgreSQL: toviklib's PostgreSQL key-value store against asyncpg running the store's own SQL on the
  same `tovik_kv` table, with pools of the same size, on one PostgreSQL 17 server.
- Memory: toviklib's in-memory store against redis-py's asyncio client talking to the Redis server on
  127.0.0.1:6379 (skipped when none answers).

Each case runs 1, 16 and 128 concurrent tasks on one event loop. The machine is shared, so one timed run
says little: a case is --rounds rounds, each a timed run of toviklib and one of the peer back to back
(their order alternating from round to round): short rounds, so that the two runs of a round meet much
the same load, and the round's ratio with them. Before the first case every connection of both pools is
opened by an untimed run at the highest concurrency, and every case begins with a short untimed run. The figures are medians over the rounds; the spread is (max - min) / median of each side's
rate, and the ratio's range is that of the rounds' own ratios (toviklib / peer, above 1.0x toviklib is
faster). Latencies are per call, pooled over the rounds; client CPU is the whole process's CPU time
(every thread) per call. Autovacuum runs and checkpoints on the server during a timed run are counted and
shown beside the case.

    bench/python_kv.sh                                   # its own venv with the peers, a throwaway server
    bench/.venv-kv/bin/python bench/python_kv.py --url postgres://...    # any PostgreSQL 17 server
"""
import argparse
import asyncio
import gc
import os
import pathlib
import statistics
import sys
import tempfile
import time

import asyncpg
import toviklib

from figures import emit

NAMESPACE = "bench"
KEYS = 1000
VALUE = "v" * 100
CONCURRENCY = (1, 16, 128)
# The ratios toviklib / peer aimed for, by (operation, tasks); p99 latency aims at no worse than the peer's.
# kv_set waits for its commit's WAL flush on the durable server both sides run on; the two pools' 16
# sessions share each flush, so both meet the same ceiling and the ratio left is what asyncpg loses below
# it. That ceiling, measured with pgbench running the same INSERT: 5,646 tps at 16 sessions, 307 at one
# (3.3 ms per flush). On main, durable: kv_set 1.74x at 16 tasks and 2.45x at 128, against 2.88x and
# 8.08x with fsync off, where the aims of 3.0 were set.
PG_AIMS = {("kv_get", 1): 1.5, ("kv_get", 16): 4.0, ("kv_get", 128): 4.0, ("kv_set", 16): 1.5, ("kv_set", 128): 2.0}
PG_P99_AIM = 1.0
MEMORY_AIMS = {("kv_get", 1): 3.0, ("kv_get", 16): 5.0, ("kv_set", 1): 3.0, ("kv_set", 16): 5.0}
# The store's own statements (no time-to-live: $3 is NULL), with the namespaced key.
GET_SQL = "SELECT value FROM tovik_kv WHERE key = $1 AND (expires_at IS NULL OR expires_at > now())"
SET_SQL = ("INSERT INTO tovik_kv (key, value, expires_at) VALUES ($1, $2, CASE WHEN $3::double precision IS NULL "
           "THEN NULL ELSE now() + make_interval(secs => $3) END) ON CONFLICT (key) DO UPDATE SET value = "
           "EXCLUDED.value, expires_at = EXCLUDED.expires_at")
WARM_UP_SECONDS = 0.3


class Run:
    """One timed run of one side: its rate, every call's latency in seconds, the process's CPU time per call."""

    def __init__(self, calls, elapsed, latencies, cpu):
        self.rate = calls / elapsed
        self.latencies = latencies
        self.cpu_per_call = cpu / calls


async def timed_run(op, tasks, seconds):
    latencies = []
    clock = time.perf_counter

    async def worker(t):
        i = t
        while clock() < deadline:
            before = clock()
            await op(i % KEYS)
            latencies.append(clock() - before)
            i += tasks

    # The garbage of the side that ran before is not this side's to collect.
    gc.collect()
    cpu = time.process_time()
    start = clock()
    deadline = start + seconds
    await asyncio.gather(*(worker(t) for t in range(tasks)))
    elapsed = clock() - start
    return Run(len(latencies), elapsed, latencies, time.process_time() - cpu)


class ServerEvents:
    """Counts what the server did on its own that a timed run may have paid for: autovacuum and autoanalyze
    of the store's table, checkpoints. The statistics views lag by up to a second (stats_fetch_consistency
    aside): a count is a hint of where a round's figure came from, not an exact attribution."""

    SQL = ("SELECT (SELECT coalesce(sum(autovacuum_count + autoanalyze_count), 0) FROM pg_stat_user_tables "
           "WHERE relname = 'tovik_kv'), (SELECT num_timed + num_requested FROM pg_stat_checkpointer)")

    def __init__(self, pool):
        self.pool = pool

    async def now(self):
        if self.pool is None:
            return (0, 0)
        async with self.pool.acquire() as conn:
            await conn.execute("SELECT pg_stat_clear_snapshot()")
            row = await conn.fetchrow(self.SQL)
        return (int(row[0]), int(row[1]))


def median_and_spread(values):
    mid = statistics.median(values)
    return mid, (max(values) - min(values)) / mid if mid else 0.0


def percentile_ms(latencies, q):
    ordered = sorted(latencies)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e3


async def client_for(url, backend, pool_size, directory):
    path = pathlib.Path(directory) / f"tovik-{backend}.toml"
    path.write_text(f'[postgres]\nurl = "{url}"\nmax_connections = {pool_size}\n\n'
                    f'[tovik]\nnamespace = "{NAMESPACE}"\n\n[backends]\ndefault = "{backend}"\n')
    return await toviklib.TovikClient.init_from(str(path))


async def redis_client(pool_size):
    try:
        import redis.asyncio as redis
    except ImportError:
        return None
    # A blocking pool waits for a free connection as the other two pools do.
    pool = redis.BlockingConnectionPool(host="127.0.0.1", port=6379, max_connections=pool_size, timeout=None,
                                        socket_connect_timeout=1)
    client = redis.Redis(connection_pool=pool)
    try:
        await client.ping()
    except Exception:
        await client.aclose()
        return None
    return client


async def compare(title, store, cases, rounds, seconds, aims, p99_aim=None, events=None):
    """cases: {name: (get_op, set_op)}, the first being toviklib's and the second the peer; store names the
    cases in the machine-readable lines, aims gives their aimed-for ratios, events watches the server."""
    names = list(cases)
    ours, peer = names
    print(f"\n{title}")
    for name in names:
        await timed_run(cases[name][0], max(CONCURRENCY), WARM_UP_SECONDS)
    print(f"  {'op':<7}{'tasks':>6}{ours + ' ops/s':>20}{'spread':>8}{peer + ' ops/s':>20}{'spread':>8}"
          f"{'ratio':>8}{'range':>14}{'p50 ms':>14}{'p99 ms':>14}{'CPU us/call':>16}{'server':>8}")
    for index, op_name in enumerate(("kv_get", "kv_set")):
        for tasks in CONCURRENCY:
            for name in names:
                await timed_run(cases[name][index], tasks, WARM_UP_SECONDS)
            runs = {name: [] for name in names}
            ratios = []
            before = await events.now() if events else (0, 0)
            for r in range(rounds):
                for name in (names if r % 2 == 0 else names[::-1]):
                    runs[name].append(await timed_run(cases[name][index], tasks, seconds))
                ratios.append(runs[ours][-1].rate / runs[peer][-1].rate)
            after = await events.now() if events else (0, 0)
            rate = {n: median_and_spread([run.rate for run in runs[n]]) for n in names}
            pooled = {n: [x for run in runs[n] for x in run.latencies] for n in names}
            p50 = {n: percentile_ms(pooled[n], 0.50) for n in names}
            p99 = {n: percentile_ms(pooled[n], 0.99) for n in names}
            cpu = {n: statistics.median(run.cpu_per_call for run in runs[n]) * 1e6 for n in names}
            ratio = statistics.median(ratios)
            server = f"{after[0] - before[0]}av {after[1] - before[1]}cp" if events else ""
            print(f"  {op_name:<7}{tasks:>6}{rate[ours][0]:>20,.0f}{rate[ours][1]:>7.0%} {rate[peer][0]:>19,.0f}"
                  f"{rate[peer][1]:>7.0%} {ratio:>7.2f}x{min(ratios):>7.2f}-{max(ratios):.2f}x"
                  f"{p50[ours]:>7.2f}/{p50[peer]:<6.2f}{p99[ours]:>7.2f}/{p99[peer]:<6.2f}"
                  f"{cpu[ours]:>8.1f}/{cpu[peer]:<7.1f}{server:>8}", flush=True)
            case = f"{store} {op_name}, {tasks} tasks"
            emit("python_kv", case, rate[ours][0], "ops/s", peer=rate[peer][0], peer_name=peer,
                 aim=aims.get((op_name, tasks)))
            emit("python_kv", f"{case}, p99", p99[ours], "ms", peer=p99[peer], peer_name=peer, better="lower",
                 aim=p99_aim)


async def main(url, pool_size, rounds, seconds):
    with tempfile.TemporaryDirectory() as directory:
        pg_client = await client_for(url, "postgres", pool_size, directory)
        memory_client = await client_for(url, "memory", pool_size, directory)
    # asyncpg at its best: each connection prepares a statement once and reuses it (its default, made plain).
    pool = await asyncpg.create_pool(url, min_size=pool_size, max_size=pool_size, statement_cache_size=100)
    version = await pool.fetchval("SHOW server_version")
    print(f"CPU cores: {os.cpu_count()}, Python {sys.version.split()[0]}, PostgreSQL {version}, "
          f"pool size {pool_size} for both, {rounds} rounds of {seconds:g} s per side and case, load "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} at the start")

    keys = [f"k{i}" for i in range(KEYS)]
    stored = [f"{NAMESPACE}:{k}" for k in keys]
    value_bytes = VALUE.encode()
    for client in (pg_client, memory_client):
        await asyncio.gather(*(client.kv_set(k, VALUE) for k in keys))

    async def tovik_pg_get(i):
        await pg_client.kv_get(keys[i])

    async def tovik_pg_set(i):
        await pg_client.kv_set(keys[i], VALUE)

    async def asyncpg_get(i):
        value = await pool.fetchval(GET_SQL, stored[i])
        value.decode("utf-8", "replace")

    async def asyncpg_set(i):
        await pool.execute(SET_SQL, stored[i], value_bytes, None)

    # Both read what the other wrote: the same table, the same rows.
    assert await pool.fetchval(GET_SQL, stored[0]) == value_bytes
    await compare("PostgreSQL store: toviklib vs asyncpg, same SQL, same table", "postgres",
                  {"toviklib": (tovik_pg_get, tovik_pg_set), "asyncpg": (asyncpg_get, asyncpg_set)}, rounds,
                  seconds, PG_AIMS, PG_P99_AIM, ServerEvents(pool))

    redis = await redis_client(pool_size)
    if redis is None:
        print("\nIn-memory store: no Redis server answers on 127.0.0.1:6379; skipped")
    else:
        await redis.mset({s: VALUE for s in stored})

        async def tovik_memory_get(i):
            await memory_client.kv_get(keys[i])

        async def tovik_memory_set(i):
            await memory_client.kv_set(keys[i], VALUE)

        async def redis_get(i):
            await redis.get(stored[i])

        async def redis_set(i):
            await redis.set(stored[i], VALUE)

        await compare("In-memory store: toviklib vs redis-py asyncio on the local Redis", "memory",
                      {"toviklib": (tovik_memory_get, tovik_memory_set), "redis-py": (redis_get, redis_set)},
                      rounds, seconds, MEMORY_AIMS)
        await redis.delete(*stored)
        await redis.aclose()

    await asyncio.gather(*(pg_client.kv_delete(k) for k in keys))
    await pool.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", default=os.environ.get("TOVIK_TEST_PG_URL"),
                        help="a PostgreSQL 17 server (default: $TOVIK_TEST_PG_URL)")
    parser.add_argument("--pool", type=int, default=16, help="connections in each pool")
    parser.add_argument("--rounds", type=int, default=10, help="timed rounds per case (each side once a round)")
    parser.add_argument("--seconds", type=float, default=0.5, help="length of one side's timed run")
    args = parser.parse_args()
    if not args.url:
        parser.error("no server: pass --url or set TOVIK_TEST_PG_URL")
    asyncio.run(main(args.url, args.pool, args.rounds, args.seconds))
