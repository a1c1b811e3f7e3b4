"""One worker process: `python worker.py SPEC_JSON`. Opens its own toviklib client from the tovik.toml
the spec names, runs its workload's load until the load deadline, then checks that the same client
works again, closes it and counts the connections its database user still holds."""
import asyncio
import gc
import importlib
import json
import pathlib
import random
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import toviklib  # noqa: E402

from harness import Calls  # noqa: E402
from journal import Journal  # noqa: E402

RECOVERY_SECONDS = 60.0
CLOSE_SECONDS = 15.0


class WorkerContext:
    """What a workload's run() gets: its spec, a seeded random source, the journal, the bounded call
    and the client."""

    def __init__(self, spec, journal, calls, client):
        self.spec = spec
        self.index = spec["index"]
        self.role = spec["role"]
        self.params = spec.get("params", {})
        self.shared = spec.get("shared", {})
        self.load_deadline = spec["load_deadline"]
        self.rng = random.Random(f"{spec['seed']}:{spec['index']}")
        self.journal = journal
        self.calls = calls
        self.client = client

    def loading(self):
        return time.time() < self.load_deadline


async def open_client(spec, calls):
    # A replacement worker may start while the server restarts: opening is retried until the load ends.
    while True:
        opened = await calls("init_from", toviklib.TovikClient.init_from(spec["config"]))
        if opened.ok or time.time() >= spec["load_deadline"]:
            return opened.value
        await asyncio.sleep(0.5)


async def recover(ctx, probe):
    started = time.monotonic()
    tries = 0
    while time.monotonic() - started < RECOVERY_SECONDS:
        tries += 1
        outcome = await ctx.calls("probe", probe(ctx))
        if outcome.ok:
            return tries, time.monotonic() - started
        await asyncio.sleep(0.5)
    return None, time.monotonic() - started


async def count_connections(admin_url, user):
    import asyncpg

    conn = await asyncpg.connect(admin_url)
    try:
        return await conn.fetchval("SELECT count(*) FROM pg_stat_activity WHERE usename = $1", user)
    finally:
        await conn.close()


async def report_stats(calls):
    while True:
        await asyncio.sleep(2)
        calls.write_stats()


async def main(spec):
    journal = Journal(spec["journal"])
    journal.write(t="start", pid=__import__("os").getpid())
    calls = Calls(journal)
    workload = importlib.import_module("workloads." + spec["workload"])
    client = await open_client(spec, calls)
    if client is None:
        journal.write(t="no-client")
        calls.write_stats()
        return
    ctx = WorkerContext(spec, journal, calls, client)
    stats = asyncio.ensure_future(report_stats(calls))
    await workload.run(ctx)
    journal.write(t="load-done")

    tries, seconds = await recover(ctx, getattr(workload, "probe", default_probe))
    journal.write(t="recovered", tries=tries, seconds=round(seconds, 3))
    await getattr(workload, "finish", no_finish)(ctx)
    stats.cancel()
    calls.write_stats()

    # The last reference to the client closes its pools; every connection of this worker's database
    # user must be gone soon after.
    ctx.client = None
    del client
    gc.collect()
    deadline = time.monotonic() + CLOSE_SECONDS
    while True:
        left = await count_connections(spec["admin_url"], spec["user"])
        if left == 0 or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.25)
    journal.write(t="closed", connections=left)


def default_probe(ctx):
    return ctx.client.kv_exists("probe")


async def no_finish(ctx):
    pass


if __name__ == "__main__":
    asyncio.run(main(json.loads(sys.argv[1])))
