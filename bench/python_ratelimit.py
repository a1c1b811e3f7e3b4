"""rate_limit_check from Python through toviklib, beside peers doing the same work, in one run.

- PostgreSQL: toviklib's PostgreSQL limiter (one row-locked transaction per check) against asyncpg running
  the same transaction on the same `tovik_ratelimit` table (BEGIN, the row's INSERT ... ON CONFLICT DO
  NOTHING, SELECT ... FOR UPDATE, the token-bucket step in Python, UPDATE, COMMIT), pools of the same size,
  one PostgreSQL 17 server.
- Memory: toviklib's in-memory limiter against the `limits` package's sliding-window-counter limiter with
  its asyncio in-memory storage, and with its asyncio Redis storage on the local Redis (127.0.0.1:6379;
  skipped when none answers).

Each case runs 1 and 16 concurrent tasks on one event loop, checks spread over 1,000 keys with a limit
that never refuses (so every check writes); figures are checks per second, best of --repeat rounds (the
cases alternate within a round), and the ratio toviklib / peer (above 1.0x: toviklib is faster).

    bench/python_ratelimit.sh     # after building the wheel: bench/.venv-ratelimit with the peers, a PostgreSQL 17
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
MAX = 1_000_000_000
PER = 3600.0
CONCURRENCY = (1, 16)

CREATE_SQL = "INSERT INTO tovik_ratelimit (bucket, subject) VALUES ($1, $2) ON CONFLICT (bucket, subject) DO NOTHING"
READ_SQL = ("SELECT tokens, EXTRACT(EPOCH FROM (now() - updated_at))::float8 FROM tovik_ratelimit "
            "WHERE bucket = $1 AND subject = $2 FOR UPDATE")
WRITE_SQL = "UPDATE tovik_ratelimit SET tokens = $3, updated_at = now() WHERE bucket = $1 AND subject = $2"


def token_bucket_step(tokens, elapsed, max_, per):
    rate = max_ / per
    t = min((elapsed if elapsed > 0 else 0.0) * rate + (max_ if tokens is None else tokens), max_)
    allowed = t >= 1.0
    n = t - 1.0 if allowed else t
    return n, allowed


async def checks_per_second(op, calls, tasks):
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


async def compare(title, limiter, cases, calls, repeat):
    """cases: {name: op}, the first being toviklib's; each other one is a peer it is compared with. limiter
    names the cases in the machine-readable lines."""
    names = list(cases)
    print(f"\n{title}")
    print(f"  {'tasks':>6}" + "".join(f"{n + ' checks/s':>36}" for n in names) +
          "".join(f"{'vs ' + n:>18}" for n in names[1:]))
    for tasks in CONCURRENCY:
        best = {name: 0.0 for name in names}
        for _ in range(repeat):
            for name in names:
                best[name] = max(best[name], await checks_per_second(cases[name], calls, tasks))
        ratios = "".join(f"{best[names[0]] / best[n]:>17.2f}x" for n in names[1:])
        print(f"  {tasks:>6}" + "".join(f"{best[n]:>36,.0f}" for n in names) + ratios)
        for n in names[1:]:
            emit("python_ratelimit", f"{limiter}, {tasks} tasks", best[names[0]], "checks/s", peer=best[n],
                 peer_name=n)


async def limits_peers():
    """The limits package's sliding-window-counter limiter on its asyncio memory storage and, when the
    local Redis answers, on its asyncio Redis storage."""
    from limits import RateLimitItemPerHour
    from limits.aio.storage import MemoryStorage, RedisStorage
    from limits.aio.strategies import SlidingWindowCounterRateLimiter

    item = RateLimitItemPerHour(MAX)
    peers = {"limits memory": (SlidingWindowCounterRateLimiter(MemoryStorage()), None)}
    redis = RedisStorage("async+redis://127.0.0.1:6379")
    try:
        if await redis.check():
            peers["limits redis"] = (SlidingWindowCounterRateLimiter(redis), redis)
        else:
            print("limits' Redis storage: no Redis server answers on 127.0.0.1:6379; skipped")
    except Exception as e:  # no server, or no client library for it
        print(f"limits' Redis storage unavailable ({type(e).__name__}: {e}); skipped")
    return item, peers


async def main(url, pool_size, calls, repeat):
    with tempfile.TemporaryDirectory() as directory:
        pg_client = await client_for(url, "postgres", pool_size, directory)
        memory_client = await client_for(url, "memory", pool_size, directory)
    pool = await asyncpg.create_pool(url, min_size=pool_size, max_size=pool_size)
    version = await pool.fetchval("SHOW server_version")
    import limits
    print(f"CPU cores: {os.cpu_count()} (shared with other work: figures are indicative), Python "
          f"{sys.version.split()[0]}, PostgreSQL {version}, limits {limits.__version__}, pool size {pool_size} "
          f"for both, {calls} checks per measurement, best of {repeat}")

    keys = [f"k{i}" for i in range(KEYS)]
    # asyncpg works on rows of its own, beside toviklib's namespaced ones: neither waits for the other.
    peer_bucket = "asyncpg:api"

    async def tovik_pg(i):
        d = await pg_client.rate_limit_check("api", keys[i], MAX, PER)
        assert d.allowed

    async def asyncpg_check(i):
        async with pool.acquire() as conn:
            async with conn.transaction():
                await conn.execute(CREATE_SQL, peer_bucket, keys[i])
                tokens, elapsed = await conn.fetchrow(READ_SQL, peer_bucket, keys[i])
                n, allowed = token_bucket_step(tokens, elapsed, MAX, PER)
                await conn.execute(WRITE_SQL, peer_bucket, keys[i], n)
        assert allowed

    await compare("PostgreSQL limiter (token bucket): toviklib vs asyncpg, same transaction, same table", "postgres",
                  {"toviklib": tovik_pg, "asyncpg": asyncpg_check}, calls, repeat)

    item, peers = await limits_peers()
    for algo in ("sliding_window", "token_bucket"):
        async def tovik_memory(i, algo=algo):
            d = await memory_client.rate_limit_check("api", keys[i], MAX, PER, None, algo)
            assert d.allowed

        cases = {f"toviklib {algo}": tovik_memory}
        for name, (limiter, _) in peers.items():
            async def hit(i, limiter=limiter):
                assert await limiter.hit(item, "api", keys[i])

            cases[name] = hit
        await compare(f"In-memory limiter: toviklib's {algo} vs limits' sliding window counter", f"memory {algo}",
                      cases, calls, repeat)

    for _, storage in peers.values():
        if storage is not None:
            await storage.reset()
    await pool.execute("DELETE FROM tovik_ratelimit WHERE bucket IN ($1, $2)", peer_bucket, f"{NAMESPACE}:api")
    await pool.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", default=os.environ.get("TOVIK_TEST_PG_URL"),
                        help="a PostgreSQL 17 server (default: $TOVIK_TEST_PG_URL)")
    parser.add_argument("--pool", type=int, default=16, help="connections in each pool")
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if not args.url:
        parser.error("no server: pass --url or set TOVIK_TEST_PG_URL")
    asyncio.run(main(args.url, args.pool, args.calls, args.repeat))
