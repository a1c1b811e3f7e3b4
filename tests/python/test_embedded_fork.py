"""An embedded directory's owner that forks: the children it forks (os.fork(), a fork-method
multiprocessing pool) inherit its descriptors, yet they never own the directory. They must not keep it
from being opened again once the owner let it go or died, and must not free it while the owner lives."""
import asyncio
import contextlib
import gc
import multiprocessing
import os
import select
import signal
import subprocess
import sys

import pytest
from toviklib import ConfigError, TovikClient

from test_client_runtime import embedded_toml

# The first start installs PostgreSQL into the user's cache.
START_SECONDS = 180
EXIT_SECONDS = 30
# A forked child that outlives the test process is let go by itself in the end.
CHILD_LIFETIME_SECONDS = 300


@pytest.fixture
def embedded(tmp_path):
    directory = tmp_path / "embedded"
    path = tmp_path / "tovik.toml"
    path.write_text(embedded_toml(directory))
    yield path, directory
    data = directory / "data"
    pid_file = data / "postmaster.pid"
    if not pid_file.exists():
        return
    # A server a failed run left behind gets a fast shutdown, once seen working in the data directory:
    # the number may name another process by now.
    pid = int(pid_file.read_text().split()[0])
    with contextlib.suppress(OSError):
        pidfd = os.pidfd_open(pid)
        try:
            if os.path.samefile(f"/proc/{pid}/cwd", data):
                signal.pidfd_send_signal(pidfd, signal.SIGINT)
        finally:
            os.close(pidfd)


async def start(path):
    return await asyncio.wait_for(TovikClient.init_from(str(path)), START_SECONDS)


def running(pidfd):
    # A pidfd turns readable once its process has exited, whoever its parent is.
    return not select.select([pidfd], [], [], 0)[0]


def kill(pidfd):
    with contextlib.suppress(ProcessLookupError):  # it may have exited already
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)


@contextlib.contextmanager
def a_forked_child():
    """A child of os.fork() that never touches the client: it waits until the test lets it go."""
    release_read, release_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(release_write)
        select.select([release_read], [], [], CHILD_LIFETIME_SECONDS)
        os._exit(0)
    os.close(release_read)
    pidfd = os.pidfd_open(pid)
    try:
        yield [pidfd]
    finally:
        os.close(release_write)
        kill(pidfd)
        os.waitpid(pid, 0)
        os.close(pidfd)


@contextlib.contextmanager
def a_fork_pool():
    """A pool forked from the owner, as Linux's default start method did up to 3.13; its workers serve
    a task first, as an application's would, and then idle."""
    before = {p.pid for p in multiprocessing.active_children()}
    pool = multiprocessing.get_context("fork").Pool(2)
    pidfds = []
    try:
        pool.apply_async(os.getpid).get(EXIT_SECONDS)
        pidfds = [os.pidfd_open(p.pid) for p in multiprocessing.active_children() if p.pid not in before]
        assert len(pidfds) == 2
        yield pidfds
    finally:
        pool.terminate()
        pool.join()
        for pidfd in pidfds:
            os.close(pidfd)


@pytest.mark.parametrize("forked", [a_forked_child, a_fork_pool], ids=["os.fork", "fork pool"])
async def test_the_owner_opens_its_directory_again_while_a_child_it_forked_lives_on(embedded, forked):
    path, directory = embedded
    pid_file = directory / "data" / "postmaster.pid"
    client = await start(path)
    assert await client.kv_set("greeting", "hello") is True
    with forked() as children:
        del client
        gc.collect()
        assert not pid_file.exists()

        again = await start(path)
        assert await again.kv_get("greeting") == "hello"
        assert all(map(running, children)), "the start ran after a forked child had gone"
        del again
        gc.collect()
        assert not pid_file.exists()


OWNER_THAT_FORKS = f"""
import asyncio, gc, os, select, sys
from toviklib import TovikClient

path, release, ending = sys.argv[1], int(sys.argv[2]), sys.argv[3]

async def main():
    client = await TovikClient.init_from(path)
    assert await client.kv_set("survivor", "kept") is True
    child = os.fork()
    if child == 0:
        select.select([release], [], [], {CHILD_LIFETIME_SECONDS})
        os._exit(0)
    print(os.getpid(), child, flush=True)
    if ending == "exits":
        del client
        gc.collect()
        return
    await asyncio.sleep(3600)

asyncio.run(main())
"""


class Owner:
    """A process that opened the directory, wrote "survivor", and forked a child that waits for the
    test's pipe to close: the child is no child of the test, so it is reached through its pidfd."""

    def __init__(self, process, release_write):
        self.process = process
        self.child = None
        self._release_write = release_write

    def release_child(self, check=True):
        if self._release_write is not None:
            os.close(self._release_write)
            self._release_write = None
        if check:
            assert select.select([self.child], [], [], EXIT_SECONDS)[0], "the owner's child did not exit"


@contextlib.asynccontextmanager
async def an_owner_that_forked(path, ending):
    release_read, release_write = os.pipe()
    process = subprocess.Popen([sys.executable, "-c", OWNER_THAT_FORKS, str(path), str(release_read), ending],
                               stdout=subprocess.PIPE, text=True, pass_fds=(release_read,))
    os.close(release_read)
    owner = Owner(process, release_write)
    try:
        line = await asyncio.wait_for(asyncio.to_thread(process.stdout.readline), START_SECONDS)
        pids = line.split()
        assert len(pids) == 2 and pids[0] == str(process.pid), "the owner never became ready"
        owner.child = os.pidfd_open(int(pids[1]))
        yield owner
    finally:
        process.kill()
        process.wait(EXIT_SECONDS)
        owner.release_child(check=False)
        if owner.child is not None:
            kill(owner.child)
            select.select([owner.child], [], [], EXIT_SECONDS)
            os.close(owner.child)
        process.stdout.close()


@pytest.mark.parametrize("ending", ["exits", "is killed"])
async def test_a_start_after_the_owner_ended_is_not_held_back_by_the_child_it_forked(embedded, ending):
    path, directory = embedded
    pid_file = directory / "data" / "postmaster.pid"
    async with an_owner_that_forked(path, ending) as owner:
        if ending == "exits":
            assert owner.process.wait(EXIT_SECONDS) == 0
            assert not pid_file.exists()
        else:
            left_running = int(pid_file.read_text().split()[0])
            owner.process.send_signal(signal.SIGKILL)
            owner.process.wait(EXIT_SECONDS)
            os.kill(left_running, 0)

        again = await start(path)
        assert await again.kv_get("survivor") == "kept"
        assert running(owner.child), "the start ran after the owner's child had gone"
        if ending == "is killed":
            assert int(pid_file.read_text().split()[0]) != left_running
        del again
        gc.collect()
        assert not pid_file.exists()


@pytest.mark.parametrize("child", ["lives on", "has exited"])
async def test_a_live_owner_keeps_its_directory_whatever_its_forked_child_does(embedded, child):
    # A child that let go of the owner's lock (at the fork, or when it exits) would hand the directory to
    # a second owner while the first still runs its server on it.
    path, directory = embedded
    pid_file = directory / "data" / "postmaster.pid"
    async with an_owner_that_forked(path, "stays") as owner:
        server = int(pid_file.read_text().split()[0])
        if child == "has exited":
            owner.release_child()

        with pytest.raises(ConfigError) as caught:
            await start(path)
        text = str(caught.value)
        with open(f"/proc/{owner.process.pid}/comm") as comm:
            name = comm.read().rstrip("\n")
        assert text.startswith(f"configuration error: could not start embedded postgres in {directory}: "), text
        assert text.endswith(
            f"{directory / 'owner.lock'} is locked by another process (or runtime) that uses this directory: "
            f"process {owner.process.pid} ({name}). Stop that process (or close its runtime) and start again; "
            "the embedded data is kept"
        ), text
        assert owner.process.poll() is None
        assert int(pid_file.read_text().split()[0]) == server
        os.kill(server, 0)
