"""A client used across fork(): the parent's client is refused at once in the child (its runtime's
threads stayed in the parent), the child may open a client of its own, and the parent keeps working."""
import asyncio
import gc
import json
import os
import select
import signal
import time

import pytest
import toviklib

from client_support import fresh_namespace, toml_text

CHILD_DEADLINE_SECONDS = 30

# Every kind of call a forked child might make on the parent's client: awaitable ones (which would
# otherwise return a future nothing resolves) and a synchronous one.
REFUSED_CALLS = [
    ("kv_get", lambda c: c.kv_get("k")),
    ("kv_set", lambda c: c.kv_set("k", "child")),
    ("queue_enqueue", lambda c: c.queue_enqueue("q", "job")),
    ("maintain", lambda c: c.maintain()),
    ("backend_report", lambda c: c.backend_report()),
]


def run_in_child(body):
    """Forks; the child runs body() and sends what it returns (or the exception it raised) back as JSON.
    A child that hangs is killed: a hang is the fault under test, so it must fail, not block the suite."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            report = {"ok": body()}
        except BaseException as e:
            report = {"error": f"{type(e).__name__}: {e}"}
        try:
            os.write(write_end, json.dumps(report).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    deadline = time.monotonic() + CHILD_DEADLINE_SECONDS
    try:
        while True:
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(remaining, 0))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                pytest.fail(f"the forked child did not finish within {CHILD_DEADLINE_SECONDS} s")
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(read_end)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return json.loads(b"".join(chunks) or b'{"error": "the child reported nothing"}')


async def tovik_sessions(url):
    """The server processes of the library's connections to the database of `url`."""
    import asyncpg

    conn = await asyncpg.connect(url)
    try:
        rows = await conn.fetch("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                "AND application_name = 'tovik'")
        return {row["pid"] for row in rows}
    finally:
        await conn.close()


def test_a_forked_child_is_refused_the_parents_client_and_the_parent_keeps_working(pg_database, tmp_path, backend):
    path = tmp_path / "tovik.toml"
    path.write_text(toml_text(pg_database, backend, fresh_namespace()))

    async def open_and_write():
        client = await toviklib.TovikClient.init_from(str(path))
        await client.kv_set("k", "before the fork")
        return client

    clients = [asyncio.run(open_and_write())]

    async def subscribe():
        return await clients[0].pubsub_subscribe("news")

    subscriptions = [asyncio.run(subscribe())]
    sessions_before_fork = asyncio.run(tovik_sessions(pg_database))

    def child():
        async def try_each_call():
            refused = {}
            for name, call in REFUSED_CALLS:
                try:
                    outcome = call(clients[0])
                    if asyncio.isfuture(outcome) or asyncio.iscoroutine(outcome):
                        outcome = await asyncio.wait_for(outcome, 3)
                except RuntimeError as e:
                    refused[name] = str(e)
                except asyncio.TimeoutError:
                    refused[name] = "never resolved"
                else:
                    refused[name] = f"accepted, returned {outcome!r}"
            return refused

        refused = asyncio.run(try_each_call())

        async def next_payload():
            try:
                await asyncio.wait_for(subscriptions[0].__anext__(), 3)
            except RuntimeError as e:
                return str(e)
            except asyncio.TimeoutError:
                return "never resolved"
            return "a payload"

        refused_subscription = asyncio.run(next_payload())
        subscriptions.clear()
        # Dropping the parent's client here must leave its connections (shared sockets) and its
        # runtime alone.
        clients.clear()
        gc.collect()

        async def own_client():
            client = await toviklib.TovikClient.init_from(str(path))
            before = await client.kv_get("k")
            await client.kv_set("k", "written by the child")
            return before

        return {"refused": refused, "subscription": refused_subscription, "own_client_read": asyncio.run(own_client())}

    report = run_in_child(child)
    # The child had the parent's connections too: closing them there would have ended them here.
    assert sessions_before_fork <= asyncio.run(tovik_sessions(pg_database))
    assert "error" not in report, report["error"]
    message = ("this TovikClient was created in another process (before a fork); it cannot be used in a forked "
               "child: create the client after the fork, in the process that uses it")
    assert report["ok"]["refused"] == {name: message for name, _ in REFUSED_CALLS}
    assert report["ok"]["subscription"] == (
        "this Subscription was created in another process (before a fork); it cannot be used in a forked child: "
        "subscribe after the fork, in the process that uses it")
    # Data is per process with the in-memory kv, shared through PostgreSQL otherwise.
    shared = backend == "postgres"
    assert report["ok"]["own_client_read"] == ("before the fork" if shared else None)

    async def parent_again():
        # Several round trips, so every connection the pool holds is used again.
        values = await asyncio.gather(*(parent.kv_get("k") for _ in range(8)))
        await parent.kv_set("k", "after the fork")
        return values, await parent.kv_get("k")

    parent = clients[0]
    values, last = asyncio.run(parent_again())
    assert values == ["written by the child" if shared else "before the fork"] * 8
    assert last == "after the fork"
