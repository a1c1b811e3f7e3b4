"""Runs a benchmark against the embedded PostgreSQL server, the one the library starts itself: opens a
client with `embedded = true` under DIR (installing and initialising the server on first use), runs
COMMAND with TOVIK_TEST_PG_URL set to that server's URL (the default target of python_kv.py and
python_queue.py), then closes the client, which stops the server.

The embedded server keeps its default durability (every commit flushed to disk), unlike the throwaway
test server, which runs with fsync off (scripts/bench starts it with --durable, as durable as this one).

Run as an unprivileged user (PostgreSQL refuses root), with toviklib installed and TOVIK_PG_ARCHIVE set
as scripts/test sets it:

    .venv/bin/python bench/with_embedded.py /tmp/tovik-embedded -- .venv/bin/python bench/python_kv.py
    .venv/bin/python bench/with_embedded.py /tmp/tovik-embedded -- .venv/bin/python bench/python_queue.py

--fsync-off, given before DIR, turns fsync off on that server for the run (and back on after it), for
the comparison:

    .venv/bin/python bench/with_embedded.py --fsync-off /tmp/tovik-embedded -- .venv/bin/python bench/python_kv.py
"""
import argparse
import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile

import toviklib


async def main(args):
    with tempfile.TemporaryDirectory() as config_dir:
        path = pathlib.Path(config_dir) / "tovik.toml"
        path.write_text(f'[postgres]\nembedded = true\nembedded_dir = "{args.dir}"\n')
        client = await toviklib.TovikClient.init_from(str(path))
        url = client.postgres_url()
        if args.fsync_off:
            await set_fsync(url, "off")
        try:
            print(f"embedded server under {args.dir}, fsync {await show_fsync(url)}", flush=True)
            env = dict(os.environ, TOVIK_TEST_PG_URL=url)
            returncode = await asyncio.to_thread(lambda: subprocess.run(args.command, env=env).returncode)
        finally:
            if args.fsync_off:
                await set_fsync(url, None)
        del client
        return returncode


async def set_fsync(url, value):
    import asyncpg

    conn = await asyncpg.connect(url)
    try:
        await conn.execute("ALTER SYSTEM RESET fsync" if value is None else f"ALTER SYSTEM SET fsync = {value}")
        await conn.execute("SELECT pg_reload_conf()")
        # The reload is asynchronous: wait until new sessions see it.
        for _ in range(100):
            if await show_fsync(url) == (value or "on"):
                return
            await asyncio.sleep(0.05)
    finally:
        await conn.close()


async def show_fsync(url):
    import asyncpg

    conn = await asyncpg.connect(url)
    try:
        return await conn.fetchval("SHOW fsync")
    finally:
        await conn.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir", help="the embedded server's directory (kept between runs)")
    parser.add_argument("--fsync-off", action="store_true", help="run the benchmark with fsync off (before DIR)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- then the benchmark's command line")
    args = parser.parse_args()
    if args.command[:1] == ["--"]:
        args.command = args.command[1:]
    if not args.command:
        parser.error("no command given")
    sys.exit(asyncio.run(main(args)))
