#!/usr/bin/env python3
"""The auth helpers from Python through toviklib, beside their usual Python peers, measured in one run.

- Passwords: hash_password and verify_password (Argon2id, m=19456 KiB, t=2, p=1) against argon2-cffi with
  the same parameters in a thread pool of as many threads as tasks, at 1 and 8 concurrent tasks; with each
  figure the worst lateness of a 10 ms timer on the event loop while the case ran.
- Sessions and API keys on PostgreSQL: validate_session and verify_api_key against asyncpg running the
  providers' own SQL (with the same SHA-256 of the presented token, computed in Python) on the same
  tables, pools of 16 connections, at 1 and 16 tasks.

Figures are operations per second, best of --repeat rounds (the cases alternate within a round, so a change
in machine load touches them alike), and the ratio toviklib / peer (above 1.0x: toviklib is faster).

The peers live in a virtual environment of this benchmark's own, bench/.venv-auth, which the script makes
on its first run (argon2-cffi and asyncpg from the package index), and into which every run installs
toviklib afresh from the wheel that scripts/test builds into build/wheels; the library's own environment
never gets the peers.

    bench/python_auth.py                         # starts a throwaway PostgreSQL 17 for the run
    bench/python_auth.py --url postgres://...    # any PostgreSQL 17 server
"""
import argparse
import asyncio
import glob
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from figures import emit

ROOT = pathlib.Path(__file__).resolve().parents[1]
VENV = ROOT / "bench" / ".venv-auth"
NAMESPACE = "bench"
PASSWORD = "correct horse battery staple"
# The ratios toviklib / peer aimed for, by (operation, tasks). validate_session updates the session, so
# on the durable server each call waits for its commit's WAL flush: with one task both sides wait for one
# flush per call (3.3 ms, pgbench running an INSERT alone at one session: 307 tps) against well under a
# millisecond of work, and the ratio cannot rise much above 1.0 (measured 0.87x; 1.13x with fsync off).
AIMS = {("validate_session", 1): 1.0, ("validate_session", 16): 1.5,
        ("hash_password", 1): 1.0, ("hash_password", 8): 1.0,
        ("verify_password", 1): 1.0, ("verify_password", 8): 1.0}

VALIDATE_SQL = ("UPDATE tovik_sessions\n"
                "                   SET idle_deadline = LEAST(now() + make_interval(secs => idle_secs), abs_deadline)\n"
                "                   WHERE token_hash = $1 AND app = $2 AND idle_deadline > now() AND abs_deadline > now()\n"
                "                   RETURNING user_id, created_at, idle_deadline AS expires_at")
VERIFY_KEY_SQL = "SELECT id, owner_id, label FROM tovik_api_keys WHERE key_hash = $1 AND app = $2"


def ensure_own_environment():
    """Re-runs this script in bench/.venv-auth, making it first when missing."""
    if pathlib.Path(sys.prefix).resolve() == VENV.resolve():
        return
    python = VENV / "bin" / "python"
    wheels = sorted(glob.glob(str(ROOT / "build" / "wheels" / "toviklib-*.whl")))
    if not wheels:
        sys.exit("no toviklib wheel in build/wheels: run scripts/test (or scripts/lib.sh's install_python_package)")
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(VENV)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", "argon2-cffi", "asyncpg"], check=True)
    # Every run: the toviklib under test is the one just built, not the one the environment was made with.
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps", "--force-reinstall", wheels[-1]],
                   check=True)
    os.execv(str(python), [str(python), __file__, *sys.argv[1:]])


class LoopWatch:
    """The worst lateness of a 10 ms timer on the running loop while the watch runs."""

    async def __aenter__(self):
        loop = asyncio.get_running_loop()
        self.worst = 0.0

        async def tick():
            while True:
                due = loop.time() + 0.010
                await asyncio.sleep(0.010)
                self.worst = max(self.worst, loop.time() - due)

        self.task = asyncio.create_task(tick())
        await asyncio.sleep(0)
        return self

    async def __aexit__(self, *exc):
        self.task.cancel()


async def ops_per_second(op, calls, tasks):
    per_task = max(1, calls // tasks)

    async def worker(t):
        for i in range(per_task):
            await op(t * per_task + i)

    async with LoopWatch() as watch:
        start = time.perf_counter()
        await asyncio.gather(*(worker(t) for t in range(tasks)))
        elapsed = time.perf_counter() - start
    return per_task * tasks / elapsed, watch.worst


async def compare(title, rows, repeat, show_lateness):
    """rows: [(op name, tasks, calls, {name: op})], the first op being toviklib's and the second the peer's."""
    print(f"\n{title}")
    names = list(rows[0][3])
    header = f"  {'op':<17}{'tasks':>6}" + "".join(f"{n + ' ops/s':>22}" for n in names) + f"{'ratio':>8}"
    if show_lateness:
        header += "".join(f"{n + ' worst late':>24}" for n in names)
    print(header)
    for op_name, tasks, calls, ops in rows:
        best = {n: (0.0, 0.0) for n in names}
        for _ in range(repeat):
            for n in names:
                rate, late = await ops_per_second(ops[n], calls, tasks)
                if rate > best[n][0]:
                    best[n] = (rate, late)
        line = f"  {op_name:<17}{tasks:>6}" + "".join(f"{best[n][0]:>22,.1f}" for n in names)
        line += f"{best[names[0]][0] / best[names[1]][0]:>7.2f}x"
        if show_lateness:
            line += "".join(f"{best[n][1] * 1000:>21.1f} ms" for n in names)
        print(line, flush=True)
        emit("python_auth", f"{op_name}, {tasks} tasks", best[names[0]][0], "ops/s", peer=best[names[1]][0],
             peer_name=names[1], aim=AIMS.get((op_name, tasks)))


async def client_for(url, backend, pool_size, directory):
    import toviklib

    path = pathlib.Path(directory) / f"tovik-{backend}.toml"
    path.write_text(f'[postgres]\nurl = "{url}"\nmax_connections = {pool_size}\n\n'
                    f'[tovik]\nnamespace = "{NAMESPACE}"\n\n[backends]\ndefault = "{backend}"\n')
    return await toviklib.TovikClient.init_from(str(path))


async def passwords(client, repeat):
    from concurrent.futures import ThreadPoolExecutor

    import argon2

    hasher = argon2.PasswordHasher(time_cost=2, memory_cost=19456, parallelism=1, hash_len=32, salt_len=16,
                                   type=argon2.Type.ID)
    stored_tovik = await client.hash_password(PASSWORD)
    stored_peer = hasher.hash(PASSWORD)
    loop = asyncio.get_running_loop()
    rows = []
    for tasks in (1, 8):
        pool = ThreadPoolExecutor(max_workers=tasks)

        async def peer_hash(_, pool=pool):
            return await loop.run_in_executor(pool, hasher.hash, PASSWORD)

        async def peer_verify(_, pool=pool):
            return await loop.run_in_executor(pool, hasher.verify, stored_peer, PASSWORD)

        async def tovik_hash(_):
            return await client.hash_password(PASSWORD)

        async def tovik_verify(_):
            return await client.verify_password(PASSWORD, stored_tovik)

        calls = 16 if tasks == 1 else 64
        rows.append(("hash_password", tasks, calls, {"toviklib": tovik_hash, "argon2-cffi": peer_hash}))
        rows.append(("verify_password", tasks, calls, {"toviklib": tovik_verify, "argon2-cffi": peer_verify}))
    await compare("Passwords: toviklib vs argon2-cffi in a thread pool, Argon2id m=19456 t=2 p=1", rows, repeat, True)


async def sessions_and_keys(url, directory, repeat):
    import asyncpg

    client = await client_for(url, "postgres", 16, directory)
    tokens = [await client.create_session(f"user-{i}", idle_seconds=3600, absolute_seconds=7200) for i in range(1000)]
    secrets = [(await client.create_api_key(f"owner-{i}", "bench")).secret for i in range(1000)]
    pool = await asyncpg.create_pool(url, min_size=16, max_size=16)

    async def tovik_validate(i):
        assert await client.validate_session(tokens[i % len(tokens)]) is not None

    async def peer_validate(i):
        digest = hashlib.sha256(tokens[i % len(tokens)].encode()).hexdigest()
        assert await pool.fetchrow(VALIDATE_SQL, digest, NAMESPACE) is not None

    async def tovik_verify(i):
        assert await client.verify_api_key(secrets[i % len(secrets)]) is not None

    async def peer_verify(i):
        digest = hashlib.sha256(secrets[i % len(secrets)].encode()).hexdigest()
        assert await pool.fetchrow(VERIFY_KEY_SQL, digest, NAMESPACE) is not None

    rows = []
    for tasks in (1, 16):
        calls = 2000 if tasks == 1 else 8000
        rows.append(("validate_session", tasks, calls, {"toviklib": tovik_validate, "asyncpg": peer_validate}))
        rows.append(("verify_api_key", tasks, calls, {"toviklib": tovik_verify, "asyncpg": peer_verify}))
    await compare("Sessions and API keys on PostgreSQL: toviklib vs asyncpg, same SQL, same tables", rows, repeat, False)
    await pool.close()


async def run(url, repeat):
    with tempfile.TemporaryDirectory() as directory:
        client = await client_for(url, "memory", 4, directory)
        await passwords(client, repeat)
        await sessions_and_keys(url, directory, repeat)


def main():
    ensure_own_environment()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", help="a PostgreSQL 17 server (default: a throwaway one)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{os.cpu_count()} processors (shared with whatever else runs; load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())})")
    if args.url:
        asyncio.run(run(args.url, args.repeat))
        return
    url, directory = subprocess.run([str(ROOT / "scripts" / "pg-test-server"), "start", "--durable"], check=True,
                                    capture_output=True, text=True).stdout.split()
    try:
        asyncio.run(run(url, args.repeat))
    finally:
        subprocess.run([str(ROOT / "scripts" / "pg-test-server"), "stop", directory], check=False)


if __name__ == "__main__":
    main()
