"""Connections opened at the thread limit: a name that needs no lookup opens without a thread, and where
a lookup is refused its thread, the caller learns it by name and within a bound. Each case runs in a child
process in a user namespace of its own (see test_resource_limits)."""
import textwrap
import urllib.parse

from client_support import fresh_namespace, toml_text
from test_resource_limits import assert_lived, run_child

# What a child runs to make `name` a name of 127.0.0.1 that only the resolver knows: a hosts file of its
# own, mounted over the system's in a mount namespace of its own, so that the library's loopback
# shortcut does not apply and a lookup (and its thread) is needed.
NAME_FOR_LOOPBACK = textwrap.dedent("""
    import tempfile

    def name_for_loopback(name):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            raise OSError(ctypes.get_errno(), "unshare")
        fd, path = tempfile.mkstemp()
        with open("/etc/hosts", "rb") as f:
            os.write(fd, f.read() + f"\\n127.0.0.1 {name}\\n".encode())
        os.close(fd)
        if libc.mount(path.encode(), b"/etc/hosts", None, 0x1000, None) != 0:  # MS_BIND
            raise OSError(ctypes.get_errno(), "mount hosts")
""")


def with_host(url, host):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.replace(parts.hostname, host)))


def test_a_subscribe_while_the_listener_is_refused_a_thread_fails_in_time_and_streams_go_on(pg_database, tmp_path):
    name = "tovik-listener.test"
    path = tmp_path / "tovik.toml"
    path.write_text(toml_text(with_host(pg_database, name), "postgres", fresh_namespace()))
    returncode, out, err = run_child(NAME_FOR_LOOPBACK + textwrap.dedent(f"""
        import asyncpg, time
        own_user_namespace()
        name_for_loopback({name!r})

        async def next_payload(sub, timeout):
            return await asyncio.wait_for(sub.__anext__(), timeout)

        async def main():
            client = await TovikClient.init_from({str(path)!r})
            first = await client.pubsub_subscribe("first")
            await client.pubsub_publish("first", "before")
            print("before:", await next_payload(first, 10))
            admin = await asyncpg.connect({pg_database!r})
            # The pool's idle threads leave after 10 s; then the listener's lookup needs a new one.
            await asyncio.sleep(11)
            room_for(0)
            await admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                "WHERE datname = current_database() AND query LIKE 'LISTEN %'")
            # Until the listener reads that its session ended, a subscribe would meet the dead session.
            await asyncio.sleep(2)
            started = time.monotonic()
            limited, _ = await outcome(asyncio.wait_for(client.pubsub_subscribe("second"), 45))
            print("limited:", limited)
            print("within bound:", time.monotonic() - started < 40)
            lift()
            # What is published before the listener is back is lost: publish until it arrives.
            received = None
            for n in range(30):
                await client.pubsub_publish("first", f"after {{n}}")
                try:
                    received = await next_payload(first, 1)
                    break
                except asyncio.TimeoutError:
                    continue
            print("after:", received)
            await admin.close()
        asyncio.run(main())
    """))
    assert_lived(returncode, out, err)
    assert "before: b'before'" in out, out
    assert ("limited: UnavailableError retryable=True: backend unavailable: could not start a thread: Resource "
            "temporarily unavailable") in out, out
    assert "within bound: True" in out, out
    assert "after: b'after " in out, out


def test_a_pool_growing_at_the_thread_limit_on_localhost_names_any_missing_thread(pg_database, tmp_path):
    path = tmp_path / "tovik.toml"
    text = toml_text(with_host(pg_database, "localhost"), "postgres", fresh_namespace())
    path.write_text(text.replace("max_connections = 4", "max_connections = 64"))
    returncode, out, err = run_child(f"""
        own_user_namespace()
        async def main():
            client = await TovikClient.init_from({str(path)!r})
            await client.kv_set("warm", "up")
            # The pool's idle threads leave after 10 s; then a lookup would need a new one.
            await asyncio.sleep(11)
            room_for(0)
            outcomes = await asyncio.gather(*(outcome(client.kv_set(f"k{{i}}", f"v{{i}}")) for i in range(64)))
            lift()
            for i, (said, _) in enumerate(outcomes):
                print(f"call {{i}}:", said)
                if said == "ok":
                    print(f"read {{i}}:", await client.kv_get(f"k{{i}}") == f"v{{i}}")
        asyncio.run(main())
    """)
    assert_lived(returncode, out, err)
    lines = out.splitlines()
    calls = [line for line in lines if line.startswith("call ")]
    assert len(calls) == 64, out
    for line in calls:
        assert line.endswith(": ok") or "could not start a thread" in line, out
    assert all(line.endswith("True") for line in lines if line.startswith("read ")), out
