"""kv_get and kv_set from Python through toviklib, beside the same work done by asyncpg, and the in-memory
store beside redis-py, all measured in one run.

- PostgreSQL: toviklib's PostgreSQL key-value store against asyncpg running the store's own SQL on the
  same `tovik_kv` table, with pools of the same size, on one PostgreSQL 17 server.
- Memory: toviklib's in-memory store against redis-py's asyncio client talking to the Redis server on
  127.0.0.1:6379 (skipped when none answers).

Each case runs 1, 16 and 128 concurrent tasks on one event loop; figures are operations per second, best
of --repeat rounds (the cases alternate within a round, so a change in machine load touches them alike),
and the ratio toviklib / baseline (above 1.0x: toviklib is faster).

    bench/python_kv.sh                                   # its own venv with the peers, a throwaway server
    bench/.venv-kv/bin/python bench/python_kv.py --url postgres://...    # any PostgreSQL 17 server
"""
import argparse
import asyncio
import os
import pathlib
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
# The ratios toviklib / peer aimed for, by (operation, tasks).
PG_AIMS = {("kv_get", 1): 1.5, ("kv_get", 16): 4.0, ("kv_get", 128): 4.0, ("kv_set", 16): 3.0, ("kv_set", 128): 3.0}
MEMORY_AIMS = {("kv_get", 1): 3.0, ("kv_get", 16): 5.0, ("kv_set", 1): 3.0, ("kv_set", 16): 5.0}
# The store's own statements (no time-to-live: $3 is NULL), with the namespaced key.
GET_SQL = "SELECT value FROM tovik_kv WHERE key = $1 AND (expires_at IS NULL OR expires_at > now())"
SET_SQL = ("INSERT INTO tovik_kv (key, value, expires_at) VALUES ($1, $2, CASE WHEN $3::double precision IS NULL "
           "THEN NULL ELSE now() + make_interval(secs => $3) END) ON CONFLICT (key) DO UPDATE SET value = "
           "EXCLUDED.value, expires_at = EXCLUDED.expires_at")


async def ops_per_second(op, calls, tasks):
    per_task = max(1, calls // tasks)

    async def worker(t):
        for i in range(per_task):
            await op((t * per_task + i) % KEYS)

    start = time.perf_counter()
    await asyncio.gather(*(worker(t) for t in range(tasks)))
    return per_task * tasks / (time.perf_counter() - start)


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


async def compare(title, store, cases, calls, repeat, aims):
    """cases: {name: (get_op, set_op)}, the first being toviklib's and the second the baseline; store names
    the cases in the machine-readable lines, aims gives their aimed-for ratios."""
    names = list(cases)
    print(f"\n{title}")
    print(f"  {'op':<7}{'tasks':>6}" + "".join(f"{n + ' ops/s':>22}" for n in names) + f"{'ratio':>9}")
    for index, op_name in enumerate(("kv_get", "kv_set")):
        for tasks in CONCURRENCY:
            best = {name: 0.0 for name in names}
            for _ in range(repeat):
                for name in names:
                    rate = await ops_per_second(cases[name][index], calls, tasks)
                    best[name] = max(best[name], rate)
            ratio = best[names[0]] / best[names[1]]
            print(f"  {op_name:<7}{tasks:>6}" + "".join(f"{best[n]:>22,.0f}" for n in names) + f"{ratio:>8.2f}x")
            emit("python_kv", f"{store} {op_name}, {tasks} tasks", best[names[0]], "ops/s", peer=best[names[1]],
                 peer_name=names[1], aim=aims.get((op_name, tasks)))


async def main(url, pool_size, calls, repeat):
    with tempfile.TemporaryDirectory() as directory:
        pg_client = await client_for(url, "postgres", pool_size, directory)
        memory_client = await client_for(url, "memory", pool_size, directory)
    # asyncpg at its best: each connection prepares a statement once and reuses it (its default, made plain).
    pool = await asyncpg.create_pool(url, min_size=pool_size, max_size=pool_size, statement_cache_size=100)
    version = await pool.fetchval("SHOW server_version")
    print(f"CPU cores: {os.cpu_count()}, Python {sys.version.split()[0]}, PostgreSQL {version}, "
          f"pool size {pool_size} for both, {calls} calls per measurement, best of {repeat}")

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
                  {"toviklib": (tovik_pg_get, tovik_pg_set), "asyncpg": (asyncpg_get, asyncpg_set)}, calls, repeat,
                  PG_AIMS)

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
                      calls, repeat, MEMORY_AIMS)
        await redis.delete(*stored)
        await redis.aclose()

    await asyncio.gather(*(pg_client.kv_delete(k) for k in keys))
    await pool.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", default=os.environ.get("TOVIK_TEST_PG_URL"),
                        help="a PostgreSQL 17 server (default: $TOVIK_TEST_PG_URL)")
    parser.add_argument("--pool", type=int, default=16, help="connections in each pool")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if not args.url:
        parser.error("no server: pass --url or set TOVIK_TEST_PG_URL")
    asyncio.run(main(args.url, args.pool, args.calls, args.repeat))
