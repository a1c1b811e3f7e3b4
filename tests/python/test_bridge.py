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


async def test_calls_made_together_each_get_their_own_outcome(T):
    # Made in one pass of the loop, so all but the first are started together; an error or a panic in
    # one of them is that call's alone, and every result lands on its own future.
    calls = [T.noop(), T.fail(5, "bad"), T.result("text"), T.throw("boom"), T.result("u64"), T.fail(2, ""),
             T.sleep(0.01), T.result("list_opt_text")]
    outcomes = await asyncio.gather(*calls, return_exceptions=True)
    assert outcomes[0] == () and outcomes[2] == "h\u00e9llo" and outcomes[4] == 2**64 - 1
    assert outcomes[6] == () and outcomes[7] == ["a", None, "c"]
    assert type(outcomes[1]) is T.InvalidError and str(outcomes[1]) == "invalid input: bad"
    assert not isinstance(outcomes[3], T.TovikError) and str(outcomes[3]) == "native operation panicked: boom"
    assert type(outcomes[5]) is T.NotFoundError


async def test_a_batch_larger_than_the_workers_delivers_each_outcome_to_its_own_call(T):
    # Calls made together are shared out over the runtime's workers: every call runs once and its
    # outcome, whichever worker ran it and whenever it ended, reaches its own future.
    calls = [T.sleep(0.001 * (i % 4)) if i % 3 == 0 else T.fail(5, f"call {i}") for i in range(200)]
    outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 30)
    for i, outcome in enumerate(outcomes):
        if i % 3 == 0:
            assert outcome == (), i
        else:
            assert str(outcome) == f"invalid input: call {i}", i


async def test_cancelling_some_of_the_calls_made_together_cancels_those_alone(T, loop_errors):
    completed, aborted = T.sleep_stats()
    futures = [T.sleep(0.05) for _ in range(12)]
    # Cancelled in the same pass, before the runtime started them, and the last one a pass later.
    for index in (0, 3, 4, 7):
        futures[index].cancel()
    await asyncio.sleep(0)
    futures[11].cancel()
    cancelled = {0, 3, 4, 7, 11}
    outcomes = await asyncio.gather(*futures, return_exceptions=True)
    for index, outcome in enumerate(outcomes):
        if index in cancelled:
            assert isinstance(outcome, asyncio.CancelledError), index
        else:
            assert outcome == (), index
    # Each cancelled operation was stopped at its wait, each other one ran to its end.
    await wait_until(lambda: T.sleep_stats() == (completed + 7, aborted + 5))
    assert loop_errors == []


def test_a_loop_closed_before_it_started_the_calls_made_together_still_starts_them():
    # The calls are made in the loop's last pass: the loop stops before its next pass would start
    # them and is closed. They start all the same (a call starts whether or not it is awaited); their
    # outcomes are dropped with one report.
    out = run_python(textwrap.dedent("""
        import asyncio, time, _toviklib_testing as T
        loop = asyncio.new_event_loop()
        futures = []
        def make_calls():
            futures.extend(T.sleep(0.05) for _ in range(6))
            loop.stop()
        before = T.sleep_stats()
        loop.call_soon(make_calls)
        loop.run_forever()
        loop.close()
        time.sleep(0.5)
        after = T.sleep_stats()
        print("ran", after[0] - before[0], "done", sum(f.done() for f in futures))
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ran", "6", "done", "0"]
    assert out.stderr.count("RuntimeError: Event loop is closed") == 1, out.stderr
    assert out.stderr.count("Traceback") == 1


def test_a_loop_closed_with_outcomes_arriving_at_different_times_reports_once():
    out = run_python(textwrap.dedent("""
        import asyncio, time, _toviklib_testing as T
        loop = asyncio.new_event_loop()
        async def start():
            return [T.sleep(0.05 * i) for i in range(1, 6)]
        futures = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.6)
        print("done", sum(f.done() for f in futures))
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["done", "0"]
    assert out.stderr.count("RuntimeError: Event loop is closed") == 1, out.stderr


def test_many_loops_on_many_threads_each_get_their_own_outcomes_and_cancellations(T):
    results = {}
    completed, aborted = T.sleep_stats()

    def worker(index):
        async def main():
            calls = []
            for i in range(600):
                kind = i % 4
                calls.append(T.noop() if kind == 0 else T.result("u64") if kind == 1 else
                             T.fail(5, f"{index}:{i}") if kind == 2 else T.sleep(0.001 if i % 8 == 3 else 5))
            # The long sleeps are cancelled, half in the pass that made them, half a pass later.
            long_sleeps = [f for i, f in enumerate(calls) if i % 8 == 7]
            for f in long_sleeps[::2]:
                f.cancel()
            await asyncio.sleep(0)
            for f in long_sleeps[1::2]:
                f.cancel()
            return await asyncio.gather(*calls, return_exceptions=True)
        results[index] = asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert sorted(results) == list(range(8))
    for index, values in results.items():
        for i, value in enumerate(values):
            kind = i % 4
            if kind == 0:
                assert value == (), (index, i)
            elif kind == 1:
                assert value == 2**64 - 1, (index, i)
            elif kind == 2:
                assert type(value) is T.InvalidError and str(value) == f"invalid input: {index}:{i}", (index, i)
            elif i % 8 == 3:
                assert value == (), (index, i)
            else:
                assert isinstance(value, asyncio.CancelledError), (index, i)
    deadline = time.monotonic() + 10
    while T.sleep_stats() != (completed + 8 * 75, aborted + 8 * 75):
        assert time.monotonic() < deadline, T.sleep_stats()
        time.sleep(0.01)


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
@pytest.mark.parametrize("cancelled,awaited,reports", [
    ((), (0.2,), 1),
    # Cancelled while the loop stood still, so the operations run to their end: nothing awaits what they
    # bring, and it goes without a word.
    ((0.1, 0.2), (), 0),
    # The result someone awaits is reported even when quiet drops came before it.
    ((0.1,), (0.3,), 1),
])
def test_a_closed_loop_drops_the_delivery_with_one_report_for_an_awaited_result(loop_factory, cancelled, awaited,
                                                                                 reports):
    out = run_python(NO_READER_LOOP + textwrap.dedent(f"""
        import time, _toviklib_testing as T
        loop = {loop_factory}()
        async def start():
            return [T.sleep(s) for s in {cancelled!r}], [T.sleep(s) for s in {awaited!r}]
        cancelled, awaited = loop.run_until_complete(start())
        for future in cancelled:
            future.cancel()
        before = T.sleep_stats()
        loop.close()
        time.sleep(0.6)
        print("ran", T.sleep_stats()[0] - before[0], "done", sum(f.done() for f in awaited))
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ran", str(len(cancelled) + len(awaited)), "done", "0"]
    assert out.stderr.count("RuntimeError: Event loop is closed") == reports, out.stderr
    assert out.stderr.count("Traceback") == reports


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


@pytest.mark.parametrize("case, expected", [
    # Large bodies with other calls in flight: the loop hands each copy to the pool, and with no memory
    # for the hand-off it copies the body itself.
    ("bodies", "results [1048576]"),
    # An error whose text is made on the loop: without memory for it, the call fails as one that ran out.
    ("error", "UnavailableError True backend unavailable: out of memory"),
])
def test_an_allocation_failing_on_the_loop_while_it_takes_outcomes_fails_no_more_than_the_call(case, expected):
    out = run_python(textwrap.dedent(f"""
        import asyncio, _toviklib_testing as T
        async def main():
            if {case!r} == "bodies":
                futures = [T.body(1 << 20, 0.3) for _ in range(8)]
                await asyncio.sleep(0.05)  # started, still sleeping
            else:
                futures = [T.fail(5, "a message too long to be kept inside its string")]
            T.fail_allocations(True)
            try:
                done = await asyncio.gather(*futures, return_exceptions=True)
            finally:
                T.fail_allocations(False)
            errors = [e for e in done if isinstance(e, BaseException)]
            if errors:
                e = errors[0]
                print(type(e).__name__, getattr(e, "retryable", None), e)
            else:
                print("results", sorted({{len(r) for r in done}}))
        asyncio.run(main())
        print("lived")
    """))
    assert out.returncode == 0, f"{out.returncode}\n{out.stdout}\n{out.stderr}"
    lines = out.stdout.splitlines()
    assert lines[0].startswith(expected) and lines[1] == "lived", out.stdout + out.stderr
