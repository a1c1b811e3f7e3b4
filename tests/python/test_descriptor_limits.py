"""A process with none of its descriptors free, as a service at its `ulimit -n` is: calls that need a new
connection fail with the library's error naming the cause, the process goes on, and what was acknowledged
was written. Each run is a child process of its own (see test_resource_limits)."""
import textwrap

import pytest

from client_support import fresh_namespace, toml_text
from test_resource_limits import assert_lived, run_child

ROUNDS = 5
CALLS = 40

# What a child runs to take its free descriptors, all but `spare`, and to give them back. The soft limit
# is first lowered to a little above the highest descriptor open, so that filling it takes few.
TAKE_DESCRIPTORS = textwrap.dedent("""
    def take_descriptors(spare):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, highest + 64), hard))
        held = []
        while True:
            try:
                held.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                break
        for _ in range(spare):
            os.close(held.pop())
        return held, soft

    def give_back(taken):
        held, soft = taken
        for fd in held:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
""")


# Several runs with none to spare: whether a worker meets the limit first in a handler or in an
# operation varies from run to run.
@pytest.mark.parametrize("spare", [0, 0, 0, 2, 5], ids=["none-1", "none-2", "none-3", "two", "five"])
def test_calls_that_need_connections_without_free_descriptors_fail_by_name_and_lose_nothing(pg_database, tmp_path,
                                                                                          spare):
    path = tmp_path / "tovik.toml"
    text = toml_text(pg_database, "postgres", fresh_namespace())
    path.write_text(text.replace("max_connections = 4", "max_connections = 64"))
    returncode, out, err = run_child(TAKE_DESCRIPTORS + textwrap.dedent(f"""
        async def main():
            client = await TovikClient.init_from({str(path)!r})
            acknowledged = []
            taken = take_descriptors({spare})
            try:
                for r in range({ROUNDS}):
                    keys = [f"r{{r}}k{{i}}" for i in range({CALLS})]
                    outcomes = await asyncio.gather(*(outcome(client.kv_set(k, k)) for k in keys))
                    for k, (said, _) in zip(keys, outcomes):
                        if said == "ok":
                            acknowledged.append(k)
                        else:
                            print("failed:", said)
            finally:
                give_back(taken)
            print("acknowledged:", len(acknowledged))
            for k in acknowledged:
                print("read:", k, await client.kv_get(k) == k)
        asyncio.run(main())
    """))
    assert_lived(returncode, out, err)
    lines = out.splitlines()
    for line in lines:
        if line.startswith("failed:"):
            assert line.startswith("failed: UnavailableError retryable=True: ") and "Too many open files" in line, out
    assert "acknowledged: " in out, out
    assert all(line.endswith(" True") for line in lines if line.startswith("read:")), out
