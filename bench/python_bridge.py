"""Cost of one awaited no-op operation through the toviklib bridge (caller -> shared runtime -> caller's
loop), beside `await asyncio.sleep(0)` and a `loop.run_in_executor` no-op measured in the same run, with
1 and 16 concurrent tasks on one loop.

Run from the repository root after building with -DTOVIK_BUILD_PYTHON=ON (the test companion module
carries the no-op operation):

    python3 bench/python_bridge.py [--calls N] [--repeat R]
"""
import argparse
import asyncio
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("TOVIK_PY_TESTING_DIR", str(ROOT / "build" / "python" / "testing")))
import _toviklib_testing as T  # noqa: E402

from figures import emit  # noqa: E402

# The ratio executor / bridge aimed for, by concurrent tasks.
AIMS = {16: 5.0}
# How long a case with the loop kept busy may run before it is given up.
BUSY_SECONDS = 10.0


def noop():
    return None


async def per_call_us(make_awaitable, calls, tasks):
    per_task = calls // tasks

    async def worker():
        for _ in range(per_task):
            await make_awaitable()

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(tasks)))
    return (time.perf_counter() - start) / (per_task * tasks) * 1e6


async def per_call_us_within(make_awaitable, calls, tasks, seconds):
    """per_call_us, but given up after `seconds`: (us per completed call, calls completed). A helper thread
    that needs the interpreter lock from a busy loop can take far longer than the switch interval: on some
    machines the executor's hand-overs stalled for minutes, and the benchmark with them."""
    per_task = calls // tasks
    completed = 0

    async def worker():
        nonlocal completed
        for _ in range(per_task):
            await make_awaitable()
            completed += 1

    start = time.perf_counter()
    workers = [asyncio.ensure_future(worker()) for _ in range(tasks)]
    _, unfinished = await asyncio.wait(workers, timeout=seconds)
    elapsed = time.perf_counter() - start
    for w in unfinished:
        w.cancel()
    await asyncio.gather(*unfinished, return_exceptions=True)
    return elapsed / max(completed, 1) * 1e6, completed


async def hog(stop):
    """Keeps the loop thread busy in Python: 2 ms slices of pure computation, then a yield."""
    while not stop.is_set():
        end = time.perf_counter() + 0.002
        while time.perf_counter() < end:
            pass
        await asyncio.sleep(0)


async def main(calls, repeat):
    loop = asyncio.get_running_loop()
    await T.noop()  # build the runtime outside the measurement
    await loop.run_in_executor(None, noop)
    cases = [
        ("asyncio.sleep(0)", lambda: asyncio.sleep(0)),
        ("run_in_executor(noop)", lambda: loop.run_in_executor(None, noop)),
        ("toviklib bridge noop", T.noop),
    ]
    print(f"CPU cores: {os.cpu_count()}, calls per case: {calls}, best of {repeat}, Python {sys.version.split()[0]}")
    for tasks in (1, 16):
        runs = {name: [] for name, _ in cases}
        # Round-robin over the cases so that a change in machine load touches them alike.
        for _ in range(repeat):
            for name, make in cases:
                runs[name].append(await per_call_us(make, calls, tasks))
        results = {name: (min(r), statistics.median(r)) for name, r in runs.items()}
        base = results["run_in_executor(noop)"][0]
        print(f"\n{tasks} concurrent task(s) on one loop:")
        print(f"  {'case':<24}{'best us/call':>14}{'median':>10}{'vs executor':>13}")
        for name, (best, median) in results.items():
            print(f"  {name:<24}{best:>14.2f}{median:>10.2f}{best / base:>12.2f}x")
        emit("python_bridge", f"no-op, {tasks} tasks", results["toviklib bridge noop"][0], "us/call", peer=base,
             peer_name="loop.run_in_executor", better="lower", aim=AIMS.get(tasks))

    # A loop thread that is busy in Python: a helper thread that needs the interpreter lock to hand a
    # result over waits for the switch interval; the bridge's workers never take the lock to deliver.
    busy_calls = max(calls // 20, 160)
    stop = asyncio.Event()
    background = asyncio.ensure_future(hog(stop))
    print(f"\n16 tasks while another task keeps the loop busy in 2 ms slices ({busy_calls} calls, at most "
          f"{BUSY_SECONDS:g} s per case):")
    print(f"  {'case':<24}{'us/call':>14}{'calls done':>12}")
    busy = {}
    for name, make in cases[1:]:
        busy[name], completed = await per_call_us_within(make, busy_calls, 16, BUSY_SECONDS)
        print(f"  {name:<24}{busy[name]:>14.2f}{completed:>12}")
    emit("python_bridge", "no-op, 16 tasks, loop busy in 2 ms slices", busy["toviklib bridge noop"], "us/call",
         peer=busy["run_in_executor(noop)"], peer_name="loop.run_in_executor", better="lower")
    stop.set()
    await background


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    asyncio.run(main(args.calls, args.repeat))
