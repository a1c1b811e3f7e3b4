"""The object store from Python through toviklib, beside hand-written equivalents, measured in one run.

- PostgreSQL store: toviklib's blob_put / blob_get against asyncpg running the store's own statements on
  the same `tovik_blobs` table (the ETag computed in Python), with pools of the same size.
- Filesystem store: toviklib's filesystem store against the same work written by hand in Python: the
  body written to a temporary file, flushed and renamed, the directory flushed (in a thread), then the
  row locked, the file it named touched (in a thread, as the store restarts a superseded file's grace
  period) and the row upserted with asyncpg in one transaction; a get reads the row and then the file in
  a thread. Both write to directories on the same disk.
- Presigned URLs: blob_presign_upload and blob_verify_presign calls per second.

Objects of 1 KiB and 1 MiB, 1 and 16 concurrent tasks on one event loop; figures are operations per
second, best of --repeat rounds (the cases alternate within a round, so a change in machine load touches
them alike), and the ratio toviklib / baseline (above 1.0x: toviklib is faster).

    bench/python_blob.sh                                   # its own venv with asyncpg, a throwaway PostgreSQL 17
    bench/python_blob.sh --url postgres://...              # any PostgreSQL 17 server
"""
import argparse
import asyncio
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

import asyncpg
import toviklib

from figures import emit

ROOT = pathlib.Path(__file__).resolve().parents[1]
NAMESPACE = "bench"
KEYS = 64
SECRET = "bench-secret"
SIZES = ((1024, "1 KiB"), (1024 * 1024, "1 MiB"))
CONCURRENCY = (1, 16)
# The ratio aimed for, by store and object size, at every operation and concurrency.
AIMS = {("postgres", "1 MiB"): 1.0, ("fs", "1 KiB"): 1.0, ("fs", "1 MiB"): 1.0}

PG_PUT_SQL = ("INSERT INTO tovik_blobs (key, data, content_type, etag, metadata, size, last_modified) VALUES ($1, $2, "
              "$3, $4, $5, $6, now()) ON CONFLICT (key) DO UPDATE SET data = EXCLUDED.data, content_type = "
              "EXCLUDED.content_type, etag = EXCLUDED.etag, metadata = EXCLUDED.metadata, size = EXCLUDED.size, "
              "last_modified = EXCLUDED.last_modified")
PG_GET_SQL = "SELECT data FROM tovik_blobs WHERE key = $1"
FS_LOCK_SQL = "SELECT data_ref FROM tovik_fs_blobs WHERE key = $1 FOR UPDATE"
FS_PUT_SQL = ("INSERT INTO tovik_fs_blobs (key, data_ref, content_type, etag, metadata, size, last_modified) VALUES "
              "($1, $2, $3, $4, $5, $6, now()) ON CONFLICT (key) DO UPDATE SET data_ref = EXCLUDED.data_ref, "
              "content_type = EXCLUDED.content_type, etag = EXCLUDED.etag, metadata = EXCLUDED.metadata, "
              "size = EXCLUDED.size, last_modified = EXCLUDED.last_modified")
FS_GET_SQL = "SELECT data_ref, size FROM tovik_fs_blobs WHERE key = $1"


async def ops_per_second(op, calls, tasks):
    per_task = max(1, calls // tasks)

    async def worker(t):
        for i in range(per_task):
            await op((t * per_task + i) % KEYS)

    start = time.perf_counter()
    await asyncio.gather(*(worker(t) for t in range(tasks)))
    return per_task * tasks / (time.perf_counter() - start)


async def client_for(url, pool_size, directory, store, fs_root=None):
    path = pathlib.Path(directory) / f"tovik-{store}.toml"
    blob = f'[blob]\nbackend = "{store}"\nsigning_secret = "{SECRET}"\n'
    if fs_root:
        blob += f'fs_root = "{fs_root}"\n'
    path.write_text(f'[postgres]\nurl = "{url}"\nmax_connections = {pool_size}\n\n'
                    f'[tovik]\nnamespace = "{NAMESPACE}"\n\n{blob}')
    return await toviklib.TovikClient.init_from(str(path))


def flush_directory(directory):
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def write_flushed(root, data):
    """The store's file step written by hand: temporary file, flush, rename, flushed directory (and a
    directory created for it flushed into the root, as the store does)."""
    name = uuid.uuid4().hex
    directory = os.path.join(root, name[:2])
    final = os.path.join(directory, name)
    try:
        fd = os.open(final + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    except FileNotFoundError:
        os.makedirs(directory, exist_ok=True)
        flush_directory(root)
        fd = os.open(final + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(final + ".tmp", final)
    flush_directory(directory)
    return f"{name[:2]}/{name}"


def touch_superseded(root, data_ref):
    """The store's touch of the file a put supersedes: its modification time restarted, if it is there."""
    try:
        os.utime(os.path.join(root, data_ref))
    except FileNotFoundError:
        pass


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


async def compare(title, store, cases, calls_of, repeat, data_of):
    """cases: {name: (put_op_factory, get_op_factory)}, toviklib first, the baseline second; store names the
    cases in the machine-readable lines."""
    names = list(cases)
    print(f"\n{title}")
    print(f"  {'op':<5}{'size':>7}{'tasks':>6}" + "".join(f"{n + ' ops/s':>20}" for n in names) + f"{'ratio':>9}")
    for size, label in SIZES:
        data = data_of(size)
        for index, op_name in enumerate(("put", "get")):
            for tasks in CONCURRENCY:
                best = {name: 0.0 for name in names}
                for _ in range(repeat):
                    for name in names:
                        op = cases[name][index](data)
                        best[name] = max(best[name], await ops_per_second(op, calls_of(size), tasks))
                ratio = best[names[0]] / best[names[1]]
                print(f"  {op_name:<5}{label:>7}{tasks:>6}" + "".join(f"{best[n]:>20,.0f}" for n in names) +
                      f"{ratio:>8.2f}x")
                emit("python_blob", f"{store} {op_name} {label}, {tasks} tasks", best[names[0]], "ops/s",
                     peer=best[names[1]], peer_name=names[1], aim=AIMS.get((store, label)))


async def main(url, pool_size, calls, big_calls, repeat, data_dir):
    data_dir = pathlib.Path(data_dir)
    shutil.rmtree(data_dir, ignore_errors=True)
    data_dir.mkdir(parents=True)
    tovik_root, hand_root = data_dir / "tovik", data_dir / "by-hand"
    hand_root.mkdir()
    with tempfile.TemporaryDirectory() as directory:
        pg_client = await client_for(url, pool_size, directory, "postgres")
        fs_client = await client_for(url, pool_size, directory, "fs", tovik_root)
    pool = await asyncpg.create_pool(url, min_size=pool_size, max_size=pool_size)
    version = await pool.fetchval("SHOW server_version")
    print(f"CPU cores: {os.cpu_count()} (shared with other work; load average {os.getloadavg()[0]:.1f}), "
          f"Python {sys.version.split()[0]}, PostgreSQL {version}, pool size {pool_size} for both, "
          f"{calls} calls per 1 KiB and {big_calls} per 1 MiB measurement, best of {repeat}; "
          f"files under {data_dir} ({os.statvfs(data_dir).f_bsize}-byte blocks)")

    keys = [f"obj/{i}" for i in range(KEYS)]
    pg_stored = [f"{NAMESPACE}:pg/{k}" for k in keys]
    fs_stored = [f"{NAMESPACE}:fsh/{k}" for k in keys]

    def calls_of(size):
        return calls if size <= 1024 else big_calls

    # --- PostgreSQL store ---
    def tovik_pg_put(data):
        async def op(i):
            await pg_client.blob_put(keys[i], data)
        return op

    def tovik_pg_get(_data):
        async def op(i):
            await pg_client.blob_get(keys[i])
        return op

    def asyncpg_pg_put(data):
        async def op(i):
            etag = hashlib.sha256(data).hexdigest()
            await pool.execute(PG_PUT_SQL, pg_stored[i], data, "application/octet-stream", etag, "{}", len(data))
        return op

    def asyncpg_pg_get(_data):
        async def op(i):
            await pool.fetchval(PG_GET_SQL, pg_stored[i])
        return op

    await compare("PostgreSQL store: toviklib vs asyncpg, same SQL, same table", "postgres",
                  {"toviklib": (tovik_pg_put, tovik_pg_get), "asyncpg": (asyncpg_pg_put, asyncpg_pg_get)},
                  calls_of, repeat, lambda size: os.urandom(size))

    # --- Filesystem store ---
    def tovik_fs_put(data):
        async def op(i):
            await fs_client.blob_put(keys[i], data)
        return op

    def tovik_fs_get(_data):
        async def op(i):
            await fs_client.blob_get(keys[i])
        return op

    def hand_fs_put(data):
        async def op(i):
            etag = hashlib.sha256(data).hexdigest()
            data_ref = await asyncio.to_thread(write_flushed, hand_root, data)
            async with pool.acquire() as conn:
                async with conn.transaction():
                    old_ref = await conn.fetchval(FS_LOCK_SQL, fs_stored[i])
                    if old_ref is not None and old_ref != data_ref:
                        await asyncio.to_thread(touch_superseded, hand_root, old_ref)
                    await conn.execute(FS_PUT_SQL, fs_stored[i], data_ref, "application/octet-stream", etag, "{}",
                                       len(data))
        return op

    def hand_fs_get(_data):
        async def op(i):
            row = await pool.fetchrow(FS_GET_SQL, fs_stored[i])
            body = await asyncio.to_thread(read_file, os.path.join(hand_root, row["data_ref"]))
            assert len(body) == row["size"]
        return op

    await compare("Filesystem store: toviklib vs the same steps by hand (threads for files, asyncpg for rows)", "fs",
                  {"toviklib": (tovik_fs_put, tovik_fs_get), "by hand": (hand_fs_put, hand_fs_get)},
                  calls_of, repeat, lambda size: os.urandom(size))

    # --- Presigned URLs ---
    url_text = await pg_client.blob_presign_upload("uploads/a.png", 600, 1_000_000)
    query = dict(part.split("=", 1) for part in url_text.split("?", 1)[1].split("&"))
    args = ("uploads/a.png", int(query["expires"]), int(query["max_bytes"]), query["sig"])
    assert await pg_client.blob_verify_presign("PUT", *args) is True

    async def presign(_i):
        await pg_client.blob_presign_upload("uploads/a.png", 600, 1_000_000)

    async def verify(_i):
        await pg_client.blob_verify_presign("PUT", *args)

    print("\nPresigned URLs (toviklib, awaited from Python)")
    print(f"  {'op':<22}{'tasks':>6}{'calls/s':>14}")
    for name, op in (("blob_presign_upload", presign), ("blob_verify_presign", verify)):
        for tasks in CONCURRENCY:
            best = 0.0
            for _ in range(repeat):
                best = max(best, await ops_per_second(op, calls * 2, tasks))
            print(f"  {name:<22}{tasks:>6}{best:>14,.0f}")
            emit("python_blob", f"{name}, {tasks} tasks", best, "calls/s")

    await asyncio.gather(*(pg_client.blob_delete(k) for k in keys), *(fs_client.blob_delete(k) for k in keys))
    await pool.execute("DELETE FROM tovik_blobs WHERE key LIKE 'bench:pg/%'")
    await pool.execute("DELETE FROM tovik_fs_blobs WHERE key LIKE 'bench:fsh/%'")
    await pool.close()
    shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", default=os.environ.get("TOVIK_TEST_PG_URL"),
                        help="a PostgreSQL 17 server (default: $TOVIK_TEST_PG_URL, else a throwaway one)")
    parser.add_argument("--pool", type=int, default=16, help="connections in each pool")
    parser.add_argument("--calls", type=int, default=4000, help="calls per 1 KiB measurement")
    parser.add_argument("--big-calls", type=int, default=400, help="calls per 1 MiB measurement")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--data-dir", default=str(ROOT / "bench" / ".blob-data"),
                        help="where both file stores write (a disk, not tmpfs: flushes must cost what they cost)")
    args = parser.parse_args()
    server_dir = None
    if not args.url:
        out = subprocess.run([str(ROOT / "scripts" / "pg-test-server"), "start", "--durable"], check=True, capture_output=True,
                             text=True).stdout.split()
        args.url, server_dir = out[0], out[1]
    try:
        asyncio.run(main(args.url, args.pool, args.calls, args.big_calls, args.repeat, args.data_dir))
    finally:
        if server_dir:
            subprocess.run([str(ROOT / "scripts" / "pg-test-server"), "stop", server_dir], check=False)
