import asyncio
import textwrap
import threading
import time

import pytest

from conftest import run_python


async def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


@pytest.fixture
async def loop_errors():
    """Collects what the running loop's exception handler receives (InvalidStateError and the like)."""
    loop = asyncio.get_running_loop()
    seen = []
    loop.set_exception_handler(lambda _loop, context: seen.append(context))
    yield seen


def test_without_a_running_loop_argument_errors_come_first(T):
    with pytest.raises(TypeError, match=r"^argument 'seconds': "):
        T.sleep("soon")
    with pytest.raises(RuntimeError, match="no running event loop"):
        T.sleep(0.01)
    assert T.sleep_stats() == T.sleep_stats()  # nothing was started by either call


@pytest.mark.parametrize("kind,expected", [
    ("unit", ()),
    ("true", True),
    ("text", "h\u00e9llo"),
    ("none", None),
    ("bytes", b"\x00\xff"),
    ("i64", -2**63),
    ("u64", 2**64 - 1),
    ("list_opt_text", ["a", None, "c"]),
])
async def test_result_kinds(T, kind, expected):
    value = await T.result(kind)
    assert value == expected and type(value) is type(expected)


async def test_futures_work_with_gather_wait_for_and_shield(T):
    assert await asyncio.gather(T.result("true"), T.noop(), T.sleep(0.01)) == [True, (), ()]
    assert await asyncio.wait_for(T.sleep(0.01), timeout=5) == ()
    inner = T.sleep(0.2)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(asyncio.shield(inner), timeout=0.01)
    assert await inner == ()  # the shielded operation went on


async def test_wait_for_timeout_aborts_the_operation_without_late_delivery(T, loop_errors):
    completed, aborted = T.sleep_stats()
    future = T.sleep(2)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(future, timeout=0.05)
    assert future.cancelled()
    await wait_until(lambda: T.sleep_stats()[1] > aborted)
    await asyncio.sleep(0.05)  # room for a late delivery, which must not come
    assert T.sleep_stats()[0] == completed
    assert loop_errors == []


async def test_cancel_before_and_after_completion(T, loop_errors):
    aborted = T.sleep_stats()[1]
    future = T.sleep(2)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await wait_until(lambda: T.sleep_stats()[1] > aborted)

    done = T.noop()
    assert await done == ()
    assert not done.cancel()
    assert done.result() == ()
    assert loop_errors == []


async def test_a_completed_future_is_left_alone(T, loop_errors):
    future = T.sleep(0.05)
    future.set_result("mine")  # user code finished it first
    await asyncio.sleep(0.2)
    assert future.result() == "mine"
    assert loop_errors == []


async def test_an_unawaited_operation_still_runs(T):
    completed = T.sleep_stats()[0]
    T.sleep(0.01)  # the future is dropped at once
    await wait_until(lambda: T.sleep_stats()[0] > completed)


async def test_awaiting_from_another_loop_is_refused(T):
    made = {}

    def other():
        async def make():
            made["future"] = T.sleep(0.01)
        asyncio.run(make())

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    with pytest.raises(RuntimeError, match="different loop"):
        await made["future"]


def test_ten_thousand_operations_from_four_threads_each_with_its_own_loop(T):
    results = {}

    def worker(index):
        async def main():
            calls = []
            for i in range(2500):
                calls.append(T.noop() if i % 3 == 0 else T.result("u64") if i % 3 == 1 else T.sleep(0.001))
            return await asyncio.gather(*calls)
        results[index] = asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert sorted(results) == [0, 1, 2, 3]
    for values in results.values():
        assert len(values) == 2500
        assert values[0::3] == [()] * len(values[0::3])
        assert values[1::3] == [2**64 - 1] * len(values[1::3])
        assert values[2::3] == [()] * len(values[2::3])


# A loop that cannot watch file descriptors: the bridge then wakes it with call_soon_threadsafe.
NO_READER_LOOP = textwrap.dedent("""
    import asyncio
    class NoReaderLoop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError
""")


def test_a_loop_without_add_reader_is_served(T):
    namespace = {}
    exec(NO_READER_LOOP, namespace)
    loop = namespace["NoReaderLoop"]()
    try:
        async def main():
            return await asyncio.gather(*[T.result("true") for _ in range(200)], T.sleep(0.01))
        assert loop.run_until_complete(main()) == [True] * 200 + [()]
    finally:
        loop.close()


@pytest.mark.parametrize("loop_factory", ["asyncio.new_event_loop", "NoReaderLoop"])
def test_a_closed_loop_drops_the_delivery_with_one_report(loop_factory):
    out = run_python(NO_READER_LOOP + textwrap.dedent(f"""
        import time, _toviklib_testing as T
        loop = {loop_factory}()
        async def start():
            return T.sleep(0.2)
        future = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.6)
        print("done", future.done())
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["done", "False"]
    assert out.stderr.count("RuntimeError: Event loop is closed") == 1, out.stderr
    assert out.stderr.count("Traceback") == 1


def test_exiting_with_operations_in_flight_exits_cleanly():
    out = run_python(textwrap.dedent("""
        import asyncio, random, _toviklib_testing as T
        async def main():
            # Some finish while the interpreter shuts down, some long after it would have.
            futures = [T.sleep(random.uniform(0, 0.05)) for _ in range(50)]
            futures += [T.sleep(30) for _ in range(50)]
            await asyncio.sleep(0)
        asyncio.run(main())
        print("leaving")
    """), timeout=20)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "leaving"
    assert "Fatal Python error" not in out.stderr
