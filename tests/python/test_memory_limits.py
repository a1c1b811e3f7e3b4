"""A process at its address-space limit: a call whose result, argument or work needs memory that cannot
be had fails from its awaitable with UnavailableError "out of memory" (retryable), whichever step ran out
(the library's, libpq's, or the interpreter's while the result is built), and the same client works
once the limit is lifted. Each case runs in a child process of its own (see test_resource_limits)."""
import textwrap

from client_support import fresh_namespace, toml_text
from test_resource_limits import assert_lived, run_child

SIZES_MIB = [1, 2, 4, 8, 16]
OUT_OF_MEMORY = "UnavailableError retryable=True: backend unavailable: out of memory"

# Limits the child's address space to what it maps now plus `margin` MiB (the interpreter's own small
# objects still fit; a body of a few MiB does not), and lifts it again.
LIMITS = textwrap.dedent("""
    import collections
    AS_HARD = resource.getrlimit(resource.RLIMIT_AS)[1]

    def mapped():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def limit_to(margin_mib):
        limit = mapped() + margin_mib * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, AS_HARD))

    def lift_memory():
        resource.setrlimit(resource.RLIMIT_AS, (AS_HARD, AS_HARD))

    def body(mib):
        return bytes([mib]) * (mib << 20)

    def started(make):
        # The call itself must not raise: what it needed is the awaitable's to report.
        try:
            return make()
        except BaseException as e:
            return e

    async def settled(call):
        if isinstance(call, BaseException):
            return f"AT THE CALL {type(call).__name__}: {call}", None
        return await outcome(call)
""")


def configs(pg_database, tmp_path):
    pg = tmp_path / "pg.toml"
    pg.write_text(toml_text(pg_database, "postgres", fresh_namespace()))
    fs = tmp_path / "fs.toml"
    fs.write_text(toml_text(pg_database, "postgres", fresh_namespace(),
                            f'[blob]\nbackend = "fs"\nfs_root = "{tmp_path / "blobs"}"\n'))
    return str(pg), str(fs)


def failures_in(out):
    return [line.split(" ", 1)[1] for line in out.splitlines() if line.startswith("failed ")]


def test_gets_of_large_values_under_an_address_space_limit_give_a_result_or_out_of_memory(pg_database, tmp_path):
    pg, fs = configs(pg_database, tmp_path)
    returncode, out, err = run_child(LIMITS + textwrap.dedent(f"""
        SIZES = {SIZES_MIB}
        async def main():
            pg = await TovikClient.init_from({pg!r})
            fs = await TovikClient.init_from({fs!r})
            for mib in SIZES:
                value = body(mib)
                await pg.blob_put(f"b{{mib}}", value)
                await fs.blob_put(f"b{{mib}}", value)
            # A kv value is at most 1 MiB: several keys of it.
            for i in range(4):
                await pg.kv_set_bytes(f"k{{i}}", body(1))
            del value
            gets = [("kv_get_bytes", 1, lambda k=f"k{{i}}": pg.kv_get_bytes(k)) for i in range(4)]
            gets += [(name, mib, make) for mib in SIZES for name, make in (
                ("blob_get postgres", lambda c=pg, k=f"b{{mib}}": c.blob_get(k)),
                ("blob_get fs", lambda c=fs, k=f"b{{mib}}": c.blob_get(k)))]
            # Once without a limit, so the threads the gets need exist already: a thread started under
            # the limit may find no memory for its thread-local data, which the C library's loader
            # answers by ending the process, whatever the code it runs.
            await asyncio.gather(*(make() for _, _, make in gets))
            results = ok = 0
            # From no room at all for a body to room for several at once: each margin runs out somewhere
            # else (the read, libpq's buffer, the copy, the result's bytes object).
            for margin in range(0, 97, 4):
                gc.collect()
                limit_to(margin)
                calls = [started(make) for _, _, make in gets]
                settled_all = await asyncio.gather(*(settled(call) for call in calls))
                lift_memory()
                for (name, mib, _), (text, value) in zip(gets, settled_all):
                    results += 1
                    if text != "ok":
                        print("failed", name, mib, "MiB:", text)
                    elif value != body(mib):
                        print("failed", name, mib, "MiB: a wrong value of", len(value or b""), "bytes")
                    else:
                        ok += 1
                del calls, settled_all
            print("results:", results, "ok:", ok)
            for name, mib, make in gets:
                print("lifted:", name, mib, (await outcome(make()))[0])
        asyncio.run(main())
    """), timeout=600)
    assert_lived(returncode, out, err)
    failures = failures_in(out)
    assert failures, f"the limit never bit: the test proves nothing\n{out}"
    wrong = [line for line in failures if OUT_OF_MEMORY not in line]
    assert not wrong, "\n".join(wrong) + f"\n{err}"
    assert "ok: 0" not in out, out
    lifted = [line for line in out.splitlines() if line.startswith("lifted:")]
    assert len(lifted) == 4 + 2 * len(SIZES_MIB) and all(line.endswith(" ok") for line in lifted), out


def test_a_put_whose_body_cannot_be_copied_fails_from_its_awaitable(pg_database, tmp_path):
    pg, fs = configs(pg_database, tmp_path)
    returncode, out, err = run_child(LIMITS + textwrap.dedent(f"""
        async def main():
            clients = {{"postgres": await TovikClient.init_from({pg!r}), "fs": await TovikClient.init_from({fs!r})}}
            value = body(16)
            for client in clients.values():
                await client.kv_set("warm", "yes")  # connections open, workers warm
            # Every limited put before any that succeeds: the memory of a body copied and released
            # stays with the allocator, and a later copy would find it there.
            for name, client in clients.items():
                gc.collect()
                limit_to(4)
                call = started(lambda: client.blob_put("big", value))
                text, _ = await settled(call)
                lift_memory()
                print("failed" if text != "ok" else "stored", name, text)
            for name, client in clients.items():
                print("lifted:", name, (await outcome(client.blob_put("big", value)))[0],
                      (await client.blob_get("big")) == value)
        asyncio.run(main())
    """))
    assert_lived(returncode, out, err)
    failures = failures_in(out)
    assert len(failures) == 2, out
    for line in failures:
        assert OUT_OF_MEMORY in line, out
    assert "lifted: postgres ok True" in out and "lifted: fs ok True" in out, out
