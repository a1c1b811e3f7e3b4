"""A process at its thread limit (a container's pids limit) or its address-space limit: the call that
needed a thread or memory fails with the library's own error, the process goes on, and once the limit
allows, the same process works again. Each case runs in a child process of its own; RLIMIT_NPROC counts
a user's threads in its user namespace, so each child takes one of its own (mapping its user to itself)
and only its own threads count, whatever else the test user runs."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from client_support import toml_text, fresh_namespace
from test_client_runtime import embedded_toml

WORKERS = os.cpu_count()
START_SECONDS = 180

# What every child runs first: how it limits itself, and how it reports what a call raised.
PRELUDE = textwrap.dedent(
    """
    import asyncio, ctypes, gc, os, resource, sys
    import toviklib
    from toviklib import TovikClient, TovikError

    def own_user_namespace():
        uid, gid = os.getuid(), os.getgid()
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER
            raise OSError(ctypes.get_errno(), "unshare")
        for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"), ("gid_map", f"{gid} {gid} 1")):
            with open(f"/proc/self/{name}", "w") as f:
                f.write(text)

    def threads():
        return len(os.listdir("/proc/self/task"))

    HARD = resource.getrlimit(resource.RLIMIT_NPROC)[1]

    def room_for(n):
        resource.setrlimit(resource.RLIMIT_NPROC, (threads() + n, HARD))

    def lift():
        resource.setrlimit(resource.RLIMIT_NPROC, (HARD, HARD))

    async def outcome(awaitable):
        # "ok", the library's error as "<class>: <message>", or anything else as "OTHER <class>: ...".
        try:
            return "ok", await awaitable
        except TovikError as e:
            return f"{type(e).__name__} retryable={e.retryable}: {e}", None
        except BaseException as e:
            return f"OTHER {type(e).__name__}: {e}", None
    """
)


def run_child(body, timeout=START_SECONDS):
    """Runs PRELUDE + body in a fresh interpreter; returns (returncode, stdout, stderr)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    return done.returncode, done.stdout, done.stderr


def assert_lived(returncode, out, err):
    assert returncode >= 0, f"the child died of {signal.Signals(-returncode).name}\n{out}\n{err}"
    assert "OTHER" not in out, f"{out}\n{err}"
    assert returncode == 0, f"{out}\n{err}"


def servers_in(data_dir):
    """The processes of this user working in `data_dir`: a server left running."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.samefile(f"/proc/{entry}/cwd", data_dir):
                found.append(int(entry))
        except OSError:
            continue
    return found


def stop_servers_in(data_dir):
    for pid in servers_in(data_dir):
        try:
            os.kill(pid, signal.SIGINT)
        except ProcessLookupError:
            pass


def test_a_file_store_put_without_room_for_a_thread_fails_and_the_same_client_recovers(pg_database, tmp_path):
    path = tmp_path / "tovik.toml"
    extra = f'[blob]\nbackend = "fs"\nfs_root = "{tmp_path / "blobs"}"\n'
    path.write_text(toml_text(pg_database, "memory", fresh_namespace(), extra))
    returncode, out, err = run_child(f"""
        own_user_namespace()
        async def main():
            client = await TovikClient.init_from({str(path)!r})
            await client.blob_put("first", b"one")
            # The pool's idle threads leave after 10 s; then a put needs a new one.
            await asyncio.sleep(11)
            room_for(0)
            print("limited:", (await outcome(client.blob_put("second", b"two")))[0])
            lift()
            print("lifted:", (await outcome(client.blob_put("second", b"two")))[0])
            print("read:", await client.blob_get("second"))
        asyncio.run(main())
    """)
    assert_lived(returncode, out, err)
    assert ("limited: UnavailableError retryable=True: backend unavailable: could not start a thread: Resource "
            "temporarily unavailable (the process or its container may be at its thread or pids limit") in out
    assert "lifted: ok" in out
    assert "read: b'two'" in out


@pytest.mark.parametrize("spare", sorted({0, 1, 2, max(WORKERS - 1, 0), WORKERS, WORKERS + 2}))
def test_a_start_up_with_fewer_threads_than_it_needs_fails_and_a_later_one_works(pg_database, tmp_path, spare):
    path = tmp_path / "tovik.toml"
    path.write_text(toml_text(pg_database, "memory", fresh_namespace()))
    returncode, out, err = run_child(f"""
        own_user_namespace()
        async def main():
            room_for({spare})
            limited, client = await outcome(TovikClient.init_from({str(path)!r}))
            print("limited:", limited)
            del client
            lift()
            again, client = await outcome(TovikClient.init_from({str(path)!r}))
            print("lifted:", again)
            await client.kv_set("k", "v")
            print("read:", await client.kv_get("k"))
        asyncio.run(main())
    """)
    assert_lived(returncode, out, err)
    limited = next(line for line in out.splitlines() if line.startswith("limited:"))
    assert limited == "limited: ok" or limited.startswith("limited: ConfigError"), out
    if spare == 0:
        assert "could not start a thread" in limited
    assert "lifted: ok" in out and "read: v" in out


@pytest.mark.parametrize("beyond_workers", [0, 1])
def test_an_embedded_start_with_room_for_the_workers_only_fails_and_leaves_no_server(tmp_path, beyond_workers):
    directory = tmp_path / "embedded"
    path = tmp_path / "tovik.toml"
    path.write_text(embedded_toml(directory))
    try:
        returncode, out, err = run_child(f"""
            own_user_namespace()
            async def main():
                room_for({WORKERS + beyond_workers})
                limited, client = await outcome(TovikClient.init_from({str(path)!r}))
                print("limited:", limited)
            asyncio.run(main())
        """)
        assert_lived(returncode, out, err)
        assert "limited: ConfigError" in out
        if (directory / "data").exists():
            assert servers_in(directory / "data") == []
    finally:
        if (directory / "data").exists():
            stop_servers_in(directory / "data")


def test_embedded_starts_under_address_space_limits_end_in_a_result_or_an_error(tmp_path):
    directory = tmp_path / "embedded"
    path = tmp_path / "tovik.toml"
    path.write_text(embedded_toml(directory))
    # The data directory made once, without a limit, so that each limited start is a restart.
    returncode, out, err = run_child(f"""
        async def main():
            client = await TovikClient.init_from({str(path)!r})
            await client.kv_set("kept", "yes")
            del client
            gc.collect()
        asyncio.run(main())
    """)
    assert_lived(returncode, out, err)
    data = directory / "data"
    try:
        for mib in range(240, 461, 20):
            returncode, out, err = run_child(f"""
                async def main():
                    limit = {mib} * 1024 * 1024
                    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                    limited, client = await outcome(TovikClient.init_from({str(path)!r}))
                    if client is not None:
                        kept = await outcome(client.kv_get("kept"))
                        print("kept:", kept)
                    del client
                    gc.collect()
                    print("limited:", limited)
                asyncio.run(main())
            """)
            assert_lived(returncode, out, err)
            assert "limited: " in out, out
            assert servers_in(data) == [], f"a server was left running under {mib} MiB\n{out}\n{err}"
        # And the data is still there for a start without a limit.
        returncode, out, err = run_child(f"""
            async def main():
                client = await TovikClient.init_from({str(path)!r})
                print("kept:", await client.kv_get("kept"))
                del client
                gc.collect()
            asyncio.run(main())
        """)
        assert_lived(returncode, out, err)
        assert "kept: yes" in out
    finally:
        stop_servers_in(data)
