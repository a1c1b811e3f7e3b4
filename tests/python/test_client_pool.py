"""The PostgreSQL pool's promises as a client sees them: a call never waits behind another session's row
locks for longer than the acquire time-out, and a server restart fails no call the server never ran."""
import asyncio
import os
import pathlib
import subprocess
import sys
import time
import uuid

import pytest

from client_support import toml_text
from conftest import ROOT, TESTING_DIR


def pool_toml(url, **postgres):
    lines = ["[postgres]", f'url = "{url}"'] + [f"{k} = {v}" for k, v in postgres.items()]
    return "\n".join(lines + ["", "[backends]", 'default = "postgres"']) + "\n"


async def open_client(tmp_path, text):
    import toviklib

    path = tmp_path / f"tovik-{uuid.uuid4().hex[:8]}.toml"
    path.write_text(text)
    return await toviklib.TovikClient.init_from(str(path))


@pytest.mark.parametrize("timeouts", [{"lock_timeout_ms": 5000},
                                      {"lock_timeout_ms": 0, "statement_timeout_ms": 0}],
                         ids=["lock_timeout 5 s", "no lock or statement time-out"])
async def test_calls_on_other_keys_never_wait_behind_row_locks(pg_database, tmp_path, timeouts):
    import asyncpg
    import toviklib

    client = await open_client(tmp_path, pool_toml(pg_database, max_connections=2, acquire_timeout_secs=1,
                                                   **timeouts))
    prefix = f"lock-{uuid.uuid4().hex[:8]}-"
    for i in range(6):
        await client.kv_set(f"{prefix}{i}", "0")
    locker = await asyncpg.connect(pg_database)
    try:
        locks = locker.transaction()
        await locks.start()
        await locker.fetch("SELECT key FROM tovik_kv WHERE key = ANY($1) FOR UPDATE", [f"{prefix}0", f"{prefix}1"])
        blocked = [asyncio.ensure_future(client.kv_set(f"{prefix}{i}", "1")) for i in (0, 1)]
        for _ in range(500):
            waiting = await locker.fetchval("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tovik' "
                                            "AND wait_event_type = 'Lock'")
            if waiting >= 2:
                break
            await asyncio.sleep(0.01)
        assert waiting >= 2
        await asyncio.sleep(0.1)  # longer than a pipeline may wait before it counts as stalled

        started = time.monotonic()
        others = [client.kv_set(f"{prefix}{i}", "2") for i in (2, 3)] + \
                 [client.kv_get(f"{prefix}{i}") for i in (4, 5)]
        outcomes = await asyncio.wait_for(asyncio.gather(*others, return_exceptions=True), 4)
        took = time.monotonic() - started
        for outcome in outcomes:
            if isinstance(outcome, BaseException):
                assert isinstance(outcome, toviklib.UnavailableError), repr(outcome)
                assert str(outcome) == "backend unavailable: database temporarily unavailable"
        assert not any(b.done() for b in blocked), "the locks were not held while the other calls ran"
        assert took < 3, f"the other calls took {took:.2f} s"
        await locks.rollback()
        await asyncio.gather(*blocked)
    finally:
        await locker.close()


async def test_sessions_ended_over_and_over_fail_no_call_the_server_never_ran(pg_database, tmp_path):
    import asyncpg
    import toviklib

    acquire_timeout = 1
    killer = await asyncpg.connect(pg_database)
    # Sessions of clients other tests left open are not this client's to end.
    sessions = "FROM pg_stat_activity WHERE application_name = 'tovik' AND datname = current_database()"
    others = [r["pid"] for r in await killer.fetch(f"SELECT pid {sessions}")]
    client = await open_client(tmp_path, pool_toml(pg_database, max_connections=4,
                                                   acquire_timeout_secs=acquire_timeout))
    prefix = f"ended-{uuid.uuid4().hex[:8]}-"
    tasks = 48
    succeeded = [0] * tasks
    backend = [0] * tasks
    unavailable = [0] * tasks
    longest = [0.0]
    ended = [0]
    stop = asyncio.Event()

    async def counting(n):
        key = f"{prefix}{n}"
        while not stop.is_set():
            started = time.monotonic()
            try:
                await client.kv_incr(key, 1)
                succeeded[n] += 1
            except toviklib.UnavailableError:
                unavailable[n] += 1
            except toviklib.BackendError:
                backend[n] += 1
            longest[0] = max(longest[0], time.monotonic() - started)

    async def ending():
        # Every session of the client's, every 25 ms: statements meet the end of one session after another.
        while not stop.is_set():
            ended[0] += await killer.fetchval(
                f"SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) {sessions} AND pid <> ALL($1::int4[])",
                others)
            await asyncio.sleep(0.025)

    try:
        running = [asyncio.ensure_future(counting(n)) for n in range(tasks)]
        ender = asyncio.ensure_future(ending())
        await asyncio.sleep(5)
        stop.set()
        await asyncio.gather(ender, *running)
        stored = {r["key"]: int(r["value"]) for r in await killer.fetch(
            "SELECT key, convert_from(value, 'UTF8') AS value FROM tovik_kv WHERE key LIKE $1", "%" + prefix + "%")}
    finally:
        await killer.close()
    assert ended[0] > 100, "too few sessions were ended to test anything"
    # Each success counted exactly once. A statement whose answer arrived just before its session ended
    # at its sync point fails (BackendError) whether or not its commit went through: a counter is ahead
    # of its successes by at most its BackendErrors.
    not_applied = 0
    for n in range(tasks):
        value = next((v for k, v in stored.items() if k.endswith(f"{prefix}{n}")), 0)
        assert succeeded[n] <= value <= succeeded[n] + backend[n], (n, value, succeeded[n], backend[n])
        not_applied += backend[n] - (value - succeeded[n])
    # A statement the server never ran is placed again, and when its placements run out it is
    # Unavailable. What remains is a statement whose answer arrived with its session ended at its sync
    # point, before its commit (about one ended session in 20 here); every statement that met the end of
    # one session after another used to add to them, to about one in 6.
    assert not_applied <= ended[0] // 10, (not_applied, sum(backend), sum(unavailable), ended[0])
    # No call waits for a place past its acquire time-out, however many sessions its statement meets.
    assert longest[0] < acquire_timeout + 1, f"a call took {longest[0]:.2f} s"


# A server of the test's own, which the test restarts.

def pg17_bin_dir():
    path = os.environ.get("TOVIK_FAULTS_PG_BIN")
    if path and (pathlib.Path(path) / "pg_ctl").exists():
        return path
    installer = TESTING_DIR.parents[1] / "tovik_install_pg"
    if installer.exists() and os.environ.get("TOVIK_PG_ARCHIVE"):
        done = subprocess.run([str(installer)], capture_output=True, text=True, timeout=300)
        if done.returncode == 0:
            return done.stdout.strip()
    return None


@pytest.fixture(scope="module")
def restartable_server(tmp_path_factory):
    if os.geteuid() == 0:
        pytest.skip("PostgreSQL refuses to run as root: run the tests as an unprivileged user (scripts/test)")
    bin_dir = pg17_bin_dir()
    if bin_dir is None:
        if os.environ.get("CI"):
            pytest.fail("no PostgreSQL 17 to start (TOVIK_FAULTS_PG_BIN, or build/tovik_install_pg and TOVIK_PG_ARCHIVE)")
        pytest.skip("no PostgreSQL 17 to start")
    sys.path.insert(0, str(ROOT / "tests" / "faults"))
    from pg_server import PgServer

    server = PgServer(bin_dir, tmp_path_factory.mktemp("restarted-pg"))
    server.start()
    try:
        yield server
    finally:
        server.stop()


async def restart(server):
    await asyncio.get_running_loop().run_in_executor(None, server.restart_fast)


async def test_restart_under_load_fails_no_call_the_server_never_ran(restartable_server, tmp_path):
    import toviklib

    client = await open_client(tmp_path, pool_toml(restartable_server.url(), max_connections=4, acquire_timeout_secs=5))
    errors = {"backend": [], "unavailable": 0}
    stop = asyncio.Event()

    async def task(n):
        i = 0
        while not stop.is_set():
            key = f"restart-{n}-{i % 8}"
            try:
                if i % 2:
                    await client.kv_get(key)
                else:
                    await client.kv_set(key, str(i))
            except toviklib.UnavailableError:
                errors["unavailable"] += 1
            except toviklib.BackendError as e:
                errors["backend"].append(repr(e))
            i += 1

    tasks = [asyncio.ensure_future(task(n)) for n in range(16)]
    await asyncio.sleep(0.5)
    await restart(restartable_server)
    await asyncio.sleep(0.5)
    stop.set()
    await asyncio.gather(*tasks)
    # Every statement the server had not answered when it ended its session runs again. What remains is
    # a statement answered just before its session ended at its sync point: its commit unconfirmed, it
    # fails, and there is at most one such statement per session ended (4), where every statement
    # pipelined on those sessions used to fail.
    assert len(errors["backend"]) <= 4, errors["backend"]
    # The same client serves on after the restart.
    await client.kv_set("restart-after", "x")
    assert await client.kv_get("restart-after") == "x"


async def test_dequeue_long_poll_across_a_restart_ends_with_a_job_none_or_unavailable(restartable_server, tmp_path):
    import toviklib

    client = await open_client(tmp_path, pool_toml(restartable_server.url(), max_connections=4, acquire_timeout_secs=5))
    queue = f"restart-{uuid.uuid4().hex[:8]}"
    outcomes = []

    async def consumer():
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            try:
                outcomes.append(await client.queue_dequeue(queue, 30, 2))
            except toviklib.UnavailableError as e:
                outcomes.append(e)
            except toviklib.BackendError as e:
                outcomes.append(e)

    consumers = [asyncio.ensure_future(consumer()) for _ in range(16)]
    await asyncio.sleep(1)
    await restart(restartable_server)
    await client.queue_enqueue(queue, "after the restart")
    await asyncio.gather(*consumers)
    # As under load above: only a statement answered just before its session ended at its sync point
    # fails, at most one per session ended.
    backend_errors = [o for o in outcomes if isinstance(o, toviklib.BackendError)]
    assert len(backend_errors) <= 4, backend_errors
    jobs = [o for o in outcomes if o is not None and not isinstance(o, Exception)]
    assert [job.payload for job in jobs] == ["after the restart"]
