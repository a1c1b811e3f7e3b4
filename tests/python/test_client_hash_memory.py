"""The memory that password hashing keeps between computations, seen from the process while many threads
of the blocking pool are alive."""
import asyncio

import pytest

MIB = 1024 * 1024
# What one baseline computation (m=19456 KiB) works in, and so what each kept memory holds.
KEPT = 19 * MIB
READS_IN_FLIGHT = 300
HASHES_PER_ROUND = 64
ROUNDS = 8


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    pytest.skip("no VmRSS in /proc/self/status")


@pytest.fixture
async def fs_client(pg_database, tmp_path):
    from client_support import fresh_namespace, toml_text
    import toviklib

    path = tmp_path / "tovik.toml"
    blob = f'[blob]\nbackend = "fs"\nfs_root = "{tmp_path / "blobs"}"\n'
    path.write_text(toml_text(pg_database, "memory", fresh_namespace(), blob))
    return await toviklib.TovikClient.init_from(str(path))


async def test_kept_memory_does_not_grow_with_the_threads_that_ran_hashes(fs_client):
    """File-store reads keep a few hundred threads of the blocking pool alive, and each round's hashes run
    on threads the earlier rounds' hashes did not use. The memory kept for the next computation belongs
    to the hashing lane's places, all of which the first round fills: later rounds add nothing to the
    process, where memory kept per thread grew by the lane's width times 19 MiB a round."""
    body = b"r" * 4096
    await fs_client.blob_put("body", body)
    after_first = None
    for round_ in range(ROUNDS):
        reads = [fs_client.blob_get("body") for _ in range(READS_IN_FLIGHT)]
        hashes = [fs_client.hash_password(f"pw-{round_}-{i}") for i in range(HASHES_PER_ROUND)]
        got = await asyncio.gather(*reads, *hashes)
        assert got[:READS_IN_FLIGHT] == [body] * READS_IN_FLIGHT
        if after_first is None:
            after_first = resident_bytes()
    growth = resident_bytes() - after_first
    assert growth < 2 * KEPT, f"resident memory grew by {growth / MIB:.0f} MiB after the first round"
