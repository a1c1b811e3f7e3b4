"""Blocking work beside password hashing, at the thread limit: while tasks hash passwords without pause
on every thread the pool has, and the machine refuses it more, file-system object-store puts and gets and
connections that need a name lookup still get a thread between two hashes, each call ending in a result
or UnavailableError well before the hashing does. Runs in a child process of its own, in a user
namespace of its own (see test_resource_limits)."""
import re
import socket

from client_support import fresh_namespace, toml_text
from test_resource_limits import assert_lived, run_child

HASHING_TASKS = 64
# How long the hashing goes on: longer than any call below may take.
HASHING_SECONDS = 60
BOUND_SECONDS = 45
PUTS, GETS, KV_GETS = 8, 8, 12


def named_host_url(url):
    """The URL with its loopback address given as a name that the resolver has to look up, so that a new
    connection needs a thread of the pool for the lookup."""
    name = socket.gethostname()
    try:
        resolves = socket.gethostbyname(name) == "127.0.0.1"
    except OSError:
        resolves = False
    return url.replace("127.0.0.1", name if resolves else "localhost", 1)


def test_file_operations_and_new_connections_get_a_thread_between_hashes_at_the_limit(pg_database, tmp_path):
    path = tmp_path / "tovik.toml"
    extra = f'[blob]\nbackend = "fs"\nfs_root = "{tmp_path / "blobs"}"\n'
    text = toml_text(named_host_url(pg_database), "postgres", fresh_namespace(), extra)
    # Room for every kv_get below to open a connection of its own.
    path.write_text(text.replace("max_connections = 4", f"max_connections = {KV_GETS + 4}"))
    returncode, out, err = run_child(f"""
        own_user_namespace()
        async def main():
            loop = asyncio.get_running_loop()
            client = await TovikClient.init_from({str(path)!r})
            await client.kv_set("k", "v")
            await client.blob_put("kept", b"kept")
            # The pool's idle threads leave after 10 s: the hashing then holds every thread the pool has.
            await asyncio.sleep(11)
            hashing = True

            async def hash_without_pause():
                while hashing:
                    await outcome(client.hash_password("correct horse battery staple"))

            hashers = [asyncio.create_task(hash_without_pause()) for _ in range({HASHING_TASKS})]
            await asyncio.sleep(1)
            room_for(0)

            async def timed(name, awaitable):
                start = loop.time()
                result, _ = await outcome(awaitable)
                print(f"call {{name}}: {{loop.time() - start:.3f}} s {{result}}", flush=True)

            def stop_hashing():
                nonlocal hashing
                hashing = False

            loop.call_later({HASHING_SECONDS}, stop_hashing)
            calls = [timed(f"blob_put {{i}}", client.blob_put(f"b{{i}}", b"x" * 1000)) for i in range({PUTS})]
            calls += [timed(f"blob_get {{i}}", client.blob_get("kept")) for i in range({GETS})]
            calls += [timed(f"kv_get {{i}}", client.kv_get("k")) for i in range({KV_GETS})]
            await asyncio.gather(*calls)
            stop_hashing()
            lift()
            await asyncio.gather(*hashers)
        asyncio.run(main())
    """, timeout=240)
    assert_lived(returncode, out, err)
    calls = re.findall(r"^call (\S+) \d+: ([\d.]+) s (.*)$", out, re.MULTILINE)
    assert len(calls) == PUTS + GETS + KV_GETS, out
    for name, seconds, result in calls:
        assert float(seconds) < BOUND_SECONDS, f"{name} took {seconds} s\n{out}"
        assert result == "ok" or result.startswith("UnavailableError retryable=True: "), f"{name}: {result}\n{out}"
