"""TovikClient as a whole: its method table, init and init_from, maintain, backend_report and
postgres_url."""
import asyncio
import gc
import os
import sys
import textwrap
import uuid

import pytest
import toviklib
from toviklib import BackendError, BackendInfo, ConfigError, TovikClient

from client_support import toml_text
from conftest import run_python

# Every method in class order, with its text signature.
SIGNATURES = {
    "init": "()",
    "init_from": "(path)",
    "kv_set": "($self, key, value, ttl_seconds=None, if_not_exists=None, if_exists=None)",
    "kv_get": "($self, key)",
    "kv_set_bytes": "($self, key, value, ttl_seconds=None, if_not_exists=None)",
    "kv_get_bytes": "($self, key)",
    "kv_mget": "($self, keys)",
    "kv_incr": "($self, key, by)",
    "kv_delete": "($self, key)",
    "kv_exists": "($self, key)",
    "kv_scan": "($self, prefix, limit)",
    "config_set": "($self, key, value)",
    "config_get": "($self, key)",
    "config_delete": "($self, key)",
    "set_flag_percent": "($self, key, percent)",
    "flag": "($self, key, default_value, targeting_key=None)",
    "blob_put": "($self, key, data, content_type=None)",
    "blob_get": "($self, key)",
    "blob_presign_download": "($self, key, expires_seconds)",
    "blob_presign_upload": "($self, key, expires_seconds, max_bytes)",
    "blob_content_type": "($self, key)",
    "blob_delete": "($self, key)",
    "blob_verify_presign": "($self, method, key, expires_epoch, max_bytes, sig)",
    "hash_password": "($self, plain)",
    "verify_password": "($self, plain, hash)",
    "needs_rehash": "($self, hash)",
    "create_session": "($self, user_id, idle_seconds=None, absolute_seconds=None)",
    "validate_session": "($self, token)",
    "revoke_session": "($self, token)",
    "revoke_all_sessions": "($self, user_id)",
    "create_api_key": "($self, owner_id, label)",
    "verify_api_key": "($self, key)",
    "schedule_at": "($self, when_epoch_ms, queue, payload, max_attempts=None)",
    "schedule_cron": "($self, name, expr, queue, payload, max_attempts=None)",
    "run_scheduler_once": "($self)",
    "maintain": "($self)",
    "queue_depth": "($self, queue)",
    "queue_enqueue": "($self, queue, payload, max_attempts=None, dedup_id=None, delay_seconds=None)",
    "queue_dequeue": "($self, queue, visibility_seconds, wait_seconds)",
    "queue_ack": "($self, receipt)",
    "queue_nack": "($self, receipt, retry_seconds=None)",
    "queue_heartbeat": "($self, receipt)",
    "pubsub_publish": "($self, topic, payload)",
    "pubsub_subscribe": "($self, topic)",
    "pubsub_channel": "($self, topic)",
    "postgres_url": "($self)",
    "backend_report": "($self)",
    "kv_expire": "($self, key, ttl_seconds)",
    "kv_compare_and_swap": "($self, key, old, new_value)",
    "kv_scan_page": "($self, prefix, cursor=None, limit=100)",
    "blob_head": "($self, key)",
    "blob_list": "($self, prefix, cursor=None, limit=100)",
    "blob_put_object": "($self, key, data, content_type=None, metadata=None)",
    "rate_limit_check": "($self, bucket, key, max, per_seconds, fail_open=None, algo=None)",
    "schedule_cancel": "($self, name)",
    "schedule_cancel_at": "($self, job_id)",
    "schedule_list": "($self, cursor=None, limit=100)",
    "set_flag_on": "($self, key)",
    "set_flag_off": "($self, key)",
    "set_flag_allow_list": "($self, key, entries)",
    "delete_flag": "($self, key)",
    "validate_session_info": "($self, token)",
    "verify_api_key_info": "($self, key)",
    "revoke_api_key": "($self, id)",
}

DOCSTRINGS = {
    "init_from": "Like `init`, but reads the `tovik.toml` at `path` instead of the one in the current\n"
                 "directory. `await` it.",
    "kv_get_bytes": "`GET key` \u2192 the raw value bytes, or `None`. Lossless, unlike `kv_get`.",
    "kv_compare_and_swap": "Atomic compare-and-swap (string values). Writes `new_value` iff the current value\n"
                           "equals `old` (`old=None` means \"expected absent/expired\"). Returns success.",
    "set_flag_allow_list": "Set a flag to an allow-list of targeting keys.",
    "backend_report": "A backend report: which provider powers each primitive (for health pages/logs).",
    "postgres_url": "The resolved connection string of Tovik's system database \u2014 the configured\n"
                    "`[postgres] url`, or the DSN an embedded server minted at init. Contains\n"
                    "credentials; use it to point the app's own tables/pool at the same database\n"
                    "(the only way to reach an embedded server from outside Tovik).",
}
NO_DOCSTRING = ["kv_set", "kv_get", "kv_incr", "kv_delete", "kv_exists", "config_set", "config_get", "config_delete",
                "flag", "set_flag_on", "set_flag_off", "set_flag_percent", "delete_flag", "run_scheduler_once",
                "queue_enqueue", "create_session"]

SYNCHRONOUS = {"needs_rehash", "pubsub_channel", "postgres_url", "backend_report"}
AUTH_METHODS = {"hash_password", "verify_password", "needs_rehash", "create_session", "validate_session",
                "validate_session_info", "revoke_session", "revoke_all_sessions", "create_api_key", "verify_api_key",
                "verify_api_key_info", "revoke_api_key"}
PRIMITIVES = ["kv", "queue", "blob", "auth", "config", "ratelimit", "schedule", "pubsub"]
CAVEATS = {
    ("kv", "memory"): (False, "in-process, not shared across replicas"),
    ("kv", "postgres"): (True, "none"),
    ("config", "memory"): (False, "in-process"),
    ("config", "postgres"): (True, "none"),
    ("ratelimit", "memory"): (False, "per-process buckets, not shared across processes"),
    ("ratelimit", "postgres"): (True, "none"),
}


def test_the_class_has_the_64_methods_in_table_order_with_their_signatures():
    methods = [name for name in vars(TovikClient) if not name.startswith("__")]
    assert methods == list(SIGNATURES)
    for name, signature in SIGNATURES.items():
        assert getattr(TovikClient, name).__text_signature__ == signature, name


def test_docstrings_follow_the_signature_and_an_empty_one_is_none():
    for name, doc in DOCSTRINGS.items():
        assert getattr(TovikClient, name).__doc__ == doc, name
    for name in NO_DOCSTRING:
        assert getattr(TovikClient, name).__doc__ is None, name
    assert TovikClient.init.__doc__.startswith(
        "Read `tovik.toml` from the current directory and instantiate the runtime from it\n(")
    assert TovikClient.init.__doc__.endswith(
        " The file is the single source of configuration; its\nstring values may reference the environment as "
        "`${VAR}` / `${VAR:-default}`. Migrates\nthe system database at startup. `await` it.")
    assert TovikClient.maintain.__doc__.startswith(
        "Run periodic housekeeping once: sweep expired kv keys, settled/dead queue\njobs, stale ratelimit buckets, "
        "and expired sessions. Call on an interval\nalongside `run_scheduler_once` (")


def test_init_and_init_from_are_static():
    assert isinstance(vars(TovikClient)["init"], staticmethod)
    assert isinstance(vars(TovikClient)["init_from"], staticmethod)


# --- init and init_from -------------------------------------------------------------------------------

async def test_init_without_a_file_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ConfigError) as caught:
        await TovikClient.init()
    assert caught.value.retryable is False
    assert str(caught.value) == ("configuration error: could not read config file tovik.toml: "
                                 "No such file or directory (os error 2)")


@pytest.mark.parametrize("content, reason", [
    (b'[postgres]\nurl = "\xff"\n', "stream did not contain valid UTF-8"),
    (b"\xef\xbb\xbf\xc3", "stream did not contain valid UTF-8"),
])
async def test_init_from_a_file_that_is_not_utf8(tmp_path, content, reason):
    path = tmp_path / "tovik.toml"
    path.write_bytes(content)
    with pytest.raises(ConfigError) as caught:
        await TovikClient.init_from(str(path))
    assert str(caught.value) == f"configuration error: could not read config file {path}: {reason}"


async def test_init_from_unreadable_paths(tmp_path):
    with pytest.raises(ConfigError, match=r"^configuration error: could not read config file a\x00b: "
                                          r"file name contained an unexpected NUL byte$"):
        await TovikClient.init_from("a\x00b")
    with pytest.raises(ConfigError) as caught:
        await TovikClient.init_from(str(tmp_path))
    assert str(caught.value) == f"configuration error: could not read config file {tmp_path}: " \
                                f"Is a directory (os error 21)"


async def test_init_from_a_refused_configuration_raises_its_config_error(tmp_path):
    path = tmp_path / "tovik.toml"
    path.write_text("[postgres]\nurl = \n")
    with pytest.raises(ConfigError, match="^configuration error: invalid TOML config: "):
        await TovikClient.init_from(str(path))


# What init reports of a file it refuses never holds a database password or the signing secret. The
# text's "{pg}" is the URL of the test server's database; `env` is set in the environment.
@pytest.mark.parametrize("text, env, message", [
    ('[postgres]\nurl = "postgres://app:Hunter2%ZZ@127.0.0.1/db"\n', {},
     'configuration error: invalid postgres connection string: invalid percent-encoded token: "***"'),
    ('[blob]\nsigning_secret = "Hunter2${oops"\n', {},
     'configuration error: unterminated `${` in config value: "***"'),
    ('[blob]\nsigning_secret = 20240101\n', {},
     "configuration error: config does not match the expected schema: invalid type: integer `***`, "
     "expected a string\nin `blob.signing_secret`\n"),
    ('[postgres]\nurl = "${TOVIK_TEST_MASKED_URL}"\n',
     {"TOVIK_TEST_MASKED_URL": "postgresql:/app:Hunter2@127.0.0.1/db"},
     'configuration error: invalid postgres connection string: missing "=" after '
     '"postgresql:/app:***@127.0.0.1/db" in connection info string'),
    ('[postgres]\nurl = "${TOVIK_TEST_MASKED_URL}"\n',
     {"TOVIK_TEST_MASKED_URL": 'postgres://app:Hun"ter2%ZZ@127.0.0.1/db'},
     'configuration error: invalid postgres connection string: invalid percent-encoded token: "***"'),
    ('[postgres]\nurl = "{pg}"\n[databases.kv]\nurl = "postgresql//app:Hunter2@127.0.0.1/db"\n', {},
     'configuration error: invalid postgres connection string: missing "=" after '
     '"postgresql//app:***@127.0.0.1/db" in connection info string'),
    ('[blob]\n"signing\\u005fsecret" = "Hunter2" junk\n', {},
     'configuration error: invalid TOML config: TOML parse error at line 2, column 35\n'
     '  |\n'
     '2 | "signing\\u005fsecret" = ***\n'
     '  |                         ^^^\n'
     "Error while parsing key-value pair: expected a comment or whitespace, saw '***'\n"),
])
async def test_init_from_never_shows_a_secret(tmp_path, monkeypatch, request, text, env, message):
    if "{pg}" in text:
        text = text.replace("{pg}", request.getfixturevalue("pg_database"))
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    path = tmp_path / "tovik.toml"
    path.write_text(text)
    with pytest.raises(ConfigError) as caught:
        await TovikClient.init_from(str(path))
    assert "Hunter2" not in str(caught.value) and "20240101" not in str(caught.value)
    assert str(caught.value) == message


async def test_argument_errors_are_raised_by_the_call():
    with pytest.raises(TypeError, match="argument 'path': "):
        TovikClient.init_from(5)
    with pytest.raises(TypeError):
        TovikClient.init_from()
    with pytest.raises(TypeError, match="takes no arguments"):
        TovikClient.init("tovik.toml")
    with pytest.raises(TypeError):
        TovikClient.init(path="tovik.toml")


def test_init_without_a_running_loop_raises_runtime_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError):
        TovikClient.init()
    with pytest.raises(RuntimeError):
        TovikClient.init_from(str(tmp_path / "tovik.toml"))


def test_init_without_a_running_loop_starts_no_thread(tmp_path):
    # In a fresh interpreter, so that no earlier test has built the runtime: the call that cannot be
    # awaited builds nothing, and neither does one whose file is there to be read.
    path = tmp_path / "tovik.toml"
    path.write_text('[postgres]\nurl = "postgres://nobody@127.0.0.1:1/none"\n')
    done = run_python(textwrap.dedent(f"""
        import os
        from toviklib import TovikClient
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        os.chdir({str(tmp_path)!r})
        for call in (lambda: TovikClient.init(), lambda: TovikClient.init_from({str(path)!r})):
            try:
                call()
            except RuntimeError as e:
                print("RuntimeError:", e)
        print("threads:", before, threads())
    """))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:2] == ["RuntimeError: no running event loop"] * 2, done.stdout
    before, after = lines[2].split()[1:]
    assert after == before, done.stdout


async def test_init_reads_tovik_toml_from_the_working_directory(tmp_path, monkeypatch, pg_database):
    (tmp_path / "tovik.toml").write_text(toml_text(pg_database, "memory"))
    monkeypatch.chdir(tmp_path)
    client = await TovikClient.init()
    assert type(client) is TovikClient
    assert client.postgres_url() == pg_database


async def test_a_cancelled_init_delivers_nothing(tmp_path, pg_database):
    path = tmp_path / "tovik.toml"
    path.write_text(toml_text(pg_database, "memory"))
    pending = [TovikClient.init_from(str(path)) for _ in range(4)]
    for future in pending:
        future.cancel()
    await asyncio.sleep(0.5)  # start-up runs on, and its runtime is released once its outcome is dropped
    assert all(future.cancelled() for future in pending)
    assert type(await TovikClient.init_from(str(path))) is TovikClient


def embedded_toml(directory):
    if not os.environ.get("TOVIK_PG_ARCHIVE"):
        if os.environ.get("CI"):
            pytest.fail("TOVIK_PG_ARCHIVE is not set under CI")
        pytest.skip("TOVIK_PG_ARCHIVE is not set")
    if os.geteuid() == 0:
        pytest.skip("PostgreSQL refuses to run as root; run as the test user")
    return f'[postgres]\nembedded = true\nembedded_dir = "{directory}"\n'


async def test_a_client_collected_while_its_query_runs_stops_its_embedded_server(tmp_path):
    # The query's operation holds the last reference, so the runtime is released when it ends, on a
    # worker: the stop moves off it, and a start on the same directory waits for that stop.
    directory = tmp_path / "embedded"
    path = tmp_path / "tovik.toml"
    path.write_text(embedded_toml(directory))
    client = await TovikClient.init_from(str(path))
    pending = client.kv_set("greeting", "hello")
    del client
    gc.collect()
    assert await pending is True

    again = await TovikClient.init_from(str(path))
    assert await again.kv_get("greeting") == "hello"
    del again
    gc.collect()
    assert not (directory / "data" / "postmaster.pid").exists()


async def test_an_owner_lock_that_is_a_fifo_is_refused_without_waiting(tmp_path):
    # The lock is taken before anything is installed or started: no server or archive is needed.
    directory = tmp_path / "embedded"
    directory.mkdir()
    lock = directory / "owner.lock"
    os.mkfifo(lock)
    path = tmp_path / "tovik.toml"
    path.write_text(f'[postgres]\nembedded = true\nembedded_dir = "{directory}"\n')
    try:
        with pytest.raises(ConfigError) as caught:
            await asyncio.wait_for(TovikClient.init_from(str(path)), 10)
    finally:
        # An init that waited on the FIFO holds a thread of the blocking pool: free it either way.
        os.close(os.open(lock, os.O_RDWR | os.O_NONBLOCK))
    assert str(caught.value) == (
        f"configuration error: could not lock embedded postgres directory {directory}: {lock} is not a regular file"
    )


OWNER_THAT_DIES = """
import asyncio, os, sys
from toviklib import TovikClient

async def main():
    client = await TovikClient.init_from(sys.argv[1])
    assert await client.kv_set("survivor", "kept") is True
    print(os.getpid(), flush=True)
    await asyncio.sleep(3600)

asyncio.run(main())
"""


async def test_a_server_left_by_an_owner_that_died_is_stopped_and_its_data_served(tmp_path):
    import signal
    import subprocess
    import sys

    directory = tmp_path / "embedded"
    path = tmp_path / "tovik.toml"
    path.write_text(embedded_toml(directory))
    pid_file = directory / "data" / "postmaster.pid"
    owner = subprocess.Popen([sys.executable, "-c", OWNER_THAT_DIES, str(path)], stdout=subprocess.PIPE, text=True)
    try:
        line = await asyncio.wait_for(asyncio.to_thread(owner.stdout.readline), 120)
        assert line.strip() == str(owner.pid), "the owner never became ready"
        server_pid = int(pid_file.read_text().split()[0])

        # While the owner lives, its directory is refused and its server left alone.
        with pytest.raises(ConfigError) as caught:
            await TovikClient.init_from(str(path))
        text = str(caught.value)
        assert text.startswith(f"configuration error: could not start embedded postgres in {directory}: "), text
        # It names the owner, and the step it gives keeps the data.
        with open(f"/proc/{owner.pid}/comm") as comm:
            name = comm.read().rstrip("\n")
        assert text.endswith(
            f"{directory / 'owner.lock'} is locked by another process (or runtime) that uses this directory: "
            f"process {owner.pid} ({name}). Stop that process (or close its runtime) and start again; "
            "the embedded data is kept"
        ), text
        assert int(pid_file.read_text().split()[0]) == server_pid

        owner.send_signal(signal.SIGKILL)
        owner.wait(30)
        os.kill(server_pid, 0)  # the dead owner's server still runs

        again = await TovikClient.init_from(str(path))
        assert await again.kv_get("survivor") == "kept"
        assert int(pid_file.read_text().split()[0]) != server_pid
        del again
        gc.collect()
        assert not pid_file.exists()
    finally:
        owner.kill()
        owner.wait(30)
        if pid_file.exists():  # a server a failed run left behind: a fast shutdown
            os.kill(int(pid_file.read_text().split()[0]), signal.SIGINT)


async def test_two_clients_share_no_state(make_client):
    a = await make_client("memory", namespace=None)
    b = await make_client("memory", namespace=None)
    assert await a.kv_set("shared?", "only in a") is True
    assert await a.config_set("shared?", "only in a") == ()
    assert await b.kv_get("shared?") is None
    assert await b.config_get("shared?") is None
    assert await a.kv_get("shared?") == "only in a"


async def test_a_client_collected_while_its_operations_run(make_client):
    client = await make_client("postgres")
    pending = [client.kv_set(f"k{i}", "v") for i in range(20)]
    del client
    gc.collect()
    assert await asyncio.gather(*pending) == [True] * 20


async def test_one_client_serves_several_threads_and_loops(client):
    def on_a_loop_of_its_own(i):
        async def work():
            await client.kv_set(f"thread-{i}", str(i))
            return await client.kv_get(f"thread-{i}")

        return asyncio.run(work())

    results = await asyncio.gather(*(asyncio.to_thread(on_a_loop_of_its_own, i) for i in range(4)))
    assert results == ["0", "1", "2", "3"]
    assert await client.kv_mget([f"thread-{i}" for i in range(4)]) == results


# --- maintain, backend_report, postgres_url ---------------------------------------------------------

async def test_maintain_resolves_to_the_empty_tuple(client):
    assert await client.maintain() == ()
    with pytest.raises(TypeError):
        client.maintain(1)
    with pytest.raises(TypeError):
        client.maintain(now=True)


async def test_maintain_raises_a_failed_sweep_after_running_them_all(tmp_path, pg_database):
    import asyncpg

    from client_support import run_admin, with_database

    # A database of its own, so breaking its kv table touches no other test.
    name = f"tovik_sweep_{uuid.uuid4().hex[:8]}"
    run_admin(pg_database, f'CREATE DATABASE "{name}"')
    url = with_database(pg_database, name)
    try:
        path = tmp_path / "tovik.toml"
        path.write_text(toml_text(url, "memory") + 'kv = "postgres"\n')
        client = await TovikClient.init_from(str(path))
        assert [(i.primitive, i.provider) for i in client.backend_report()][:1] == [("kv", "postgres")]
        conn = await asyncpg.connect(url)
        try:
            await conn.execute("ALTER TABLE tovik_kv RENAME TO tovik_kv_away")
            with pytest.raises(BackendError) as caught:
                await client.maintain()
            assert str(caught.value) == "backend error: database error"
            assert caught.value.retryable is False
            await conn.execute("ALTER TABLE tovik_kv_away RENAME TO tovik_kv")
            assert await client.maintain() == ()
        finally:
            await conn.close()
        del client
        gc.collect()
    finally:
        run_admin(pg_database, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


async def test_backend_report(client, backend):
    report = client.backend_report()
    assert all(type(info) is BackendInfo for info in report)
    primitives = [info.primitive for info in report]
    # The primitives the library provides, in Primitive order; kv and config are always among them.
    assert primitives == [p for p in PRIMITIVES if p in primitives]
    assert {"kv", "config"} <= set(primitives)
    for info in report:
        if info.primitive in ("kv", "config", "ratelimit"):
            assert info.provider == backend
            assert (info.durable, info.caveats) == CAVEATS[(info.primitive, backend)]
    again = client.backend_report()
    assert again is not report
    assert all(a is not b for a, b in zip(report, again))
    assert [(i.primitive, i.provider, i.durable, i.caveats) for i in again] == \
           [(i.primitive, i.provider, i.durable, i.caveats) for i in report]
    with pytest.raises(TypeError):
        client.backend_report(1)


async def test_postgres_url_is_the_configured_url_verbatim(tmp_path, pg_database):
    # Credentials and options stay exactly as written.
    url = pg_database.replace("postgres@", "postgres:not-checked@") + "?application_name=tovik"
    path = tmp_path / "tovik.toml"
    path.write_text(toml_text(url, "memory"))
    client = await TovikClient.init_from(str(path))
    assert client.postgres_url() == url
    assert type(client.postgres_url()) is str
    with pytest.raises(TypeError):
        client.postgres_url(1)


# --- methods whose primitive has no provider yet ----------------------------------------------------

async def test_methods_of_primitives_not_built_raise_not_implemented(client):
    built = {"init", "init_from", "maintain", "postgres_url", "backend_report", "rate_limit_check"} | \
            {name for name in SIGNATURES if name.startswith(("kv_", "config_", "blob_", "queue_", "pubsub_"))
             or "flag" in name} | AUTH_METHODS
    built |= {name for name in SIGNATURES if name.startswith("schedule_") or name == "run_scheduler_once"}
    for name in SIGNATURES:
        if name in built:
            continue
        with pytest.raises(NotImplementedError, match=rf"^TovikClient\.{name}\(\) is not available yet"):
            getattr(client, name)()


async def test_unbound_methods_check_their_self():
    with pytest.raises(TypeError, match="doesn't apply to a 'object' object"):
        TovikClient.kv_get(object(), "key")
    with pytest.raises(TypeError, match="doesn't apply to a 'object' object"):
        TovikClient.backend_report(object())


# --- a loop closed with calls in flight --------------------------------------------------------------

# The usual shape of a service whose main fails: asyncio.run cancels the tasks still awaiting calls and
# closes the loop while those calls are still ending on the runtime. Their outcomes have nowhere to go
# and nothing awaits them, so they go without a word. The program catches its own exception, so whatever
# reaches stderr came from the library or from asyncio, and lives on a moment after its loop closed (as
# one does while it reports the failure and cleans up), so that the calls' ends find the loop closed.
MAIN_FAILS_WITH_CALLS_IN_FLIGHT = """
import asyncio, sys, time
from toviklib import TovikClient

class Failed(Exception):
    pass

async def main():
    client = await TovikClient.init_from(sys.argv[1])
    subscription = await client.pubsub_subscribe("news")

    async def read():
        async for _ in subscription:
            pass

    async def publish():
        while True:
            await client.pubsub_publish("news", "x")

    async def get(i):
        while True:
            await client.kv_get(f"k{i % 8}")
            await asyncio.sleep(0)  # a call the memory store answers at once would never yield

    tasks = [asyncio.create_task(get(i)) for i in range(64)]
    tasks += [asyncio.create_task(read()), asyncio.create_task(publish())]
    await asyncio.sleep(0.3)
    raise Failed

try:
    asyncio.run(main())
except Failed:
    print("failed as planned")
    time.sleep(0.5)
"""


async def test_a_loop_closed_with_calls_in_flight_drops_their_outcomes_quietly(pg_database, tmp_path, backend):
    path = tmp_path / "tovik.toml"
    path.write_text(toml_text(pg_database, backend))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    async def run_once():
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", MAIN_FAILS_WITH_CALLS_IN_FLIGHT, str(path),
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env)
        out, err = await asyncio.wait_for(child.communicate(), 60)
        return child.returncode, out.decode(), err.decode()

    # A race between the calls' ends and the loop's close, which most runs lose when the outcomes are
    # reported.
    runs = await asyncio.gather(*(run_once() for _ in range(16)))
    for returncode, out, err in runs:
        assert (returncode, out, err) == (0, "failed as planned\n", "")
