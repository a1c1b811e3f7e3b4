"""Pub/sub from Python: toviklib beside asyncpg (add_listener + pg_notify) and redis-py's asyncio pub/sub.

One publisher in this process sends the same payloads through each system to subscribers in another
process: 1 subscriber, then 16 subscribers of the same topic. Figures per system and fan-out:

- msgs/s: payloads delivered per subscriber per second, from the first publish to the last delivery;
- p50 / p99: publish-to-receive latency over every delivery (both processes read the same monotonic
  clock);
- lost: payloads a subscriber never received (a subscriber that falls more than 1024 behind loses the
  oldest with toviklib; the others queue without bound).

Those run with a fixed window of publishes in flight, which the faster publisher fills with payloads that
queue at the server. The paced rows then offer toviklib and asyncpg the same rate (--rate, open loop:
publishes start on a fixed schedule whatever is still in flight), and p50 / p99 run from each publish's
scheduled start, so a publisher that falls behind its schedule pays for it.

toviklib and asyncpg run on one throwaway PostgreSQL 17 that this script starts (or the server --url
names); redis-py uses the Redis server on 127.0.0.1:6379 (skipped when none answers). The subscribing
side of each system holds one connection per process: toviklib's single listener, one asyncpg
connection with one listener per subscriber, and (redis-py having no such sharing) one pub/sub
connection per subscriber.

The script runs itself in bench/.venv-pubsub, which it creates with the peers and the toviklib wheel
(from build/wheels, built first when missing):

    python3 bench/python_pubsub.py [--messages 20000] [--window 16] [--rate 2000] [--url postgres://...]
"""
import argparse
import asyncio
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from figures import emit

ROOT = pathlib.Path(__file__).resolve().parents[1]
VENV = ROOT / "bench" / ".venv-pubsub"
PEERS = ["asyncpg==0.32.0", "redis==8.1.0"]
TOPIC = "bench-topic"
WARM_UP_TOPIC = "bench-warm-up"
NAMESPACE = "bench"
PAD = "x" * 80
# The ratios aimed for against the simplest alternative on the same server, at 1 and 16 subscribers:
# latency at least level with it, throughput half as much again.
AIMS = {"asyncpg": {"throughput": 1.5, "latency": 1.0}}
# With a window of publishes in flight the faster publisher queues more of them at the server's NOTIFY
# path, inside its latency clock; so latency is also measured with every system offered the same rate.
# 2,000/s is well under the lowest closed-window rate asyncpg (the slower) has shown on this 8-core
# machine at twice as many runnable tasks as cores (about 3,300/s; 5,000-9,000/s is usual), so both keep
# up there and, with some room, on a busy 2-core machine: the figure is the path's latency, not a queue's.
PACED_RATE = 2000


# --- the benchmark's own environment ----------------------------------------------------------------

def ensure_venv():
    """Re-runs this script inside bench/.venv-pubsub, creating it first."""
    if pathlib.Path(sys.prefix).resolve() == VENV.resolve():
        return
    python = VENV / "bin" / "python"
    wheels = sorted((ROOT / "build" / "wheels").glob("toviklib-*-cp39-abi3-*.whl"))
    if not wheels:
        project_python = ROOT / ".venv" / "bin" / "python"
        subprocess.run([str(project_python), "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation",
                        "-w", str(ROOT / "build" / "wheels"), "--config-settings=build-dir=" +
                        str(ROOT / "build" / "wheel-build"), str(ROOT)], check=True)
        wheels = sorted((ROOT / "build" / "wheels").glob("toviklib-*-cp39-abi3-*.whl"))
    if not python.exists():
        subprocess.run(["/usr/bin/python3", "-m", "venv", str(VENV)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", *PEERS], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps", "--force-reinstall", str(wheels[-1])],
                   check=True)
    os.execv(str(python), [str(python), *sys.argv])


def start_server():
    out = subprocess.run([str(ROOT / "scripts" / "pg-test-server"), "start", "--durable"], check=True, capture_output=True,
                         text=True).stdout.split()
    return out[0], out[1]


def stop_server(directory):
    subprocess.run([str(ROOT / "scripts" / "pg-test-server"), "stop", directory], check=False)


def tovik_config(url, directory, pool_size):
    path = pathlib.Path(directory) / f"tovik-{os.getpid()}.toml"
    path.write_text(f'[postgres]\nurl = "{url}"\nmax_connections = {pool_size}\n\n'
                    f'[tovik]\nnamespace = "{NAMESPACE}"\n')
    return str(path)


# --- the subscribing process ------------------------------------------------------------------------

async def subscriber_main(system, url, subscribers, messages):
    """Subscribes, prints "ready", reads until every subscriber has every message or the flow stops, then
    prints one JSON line of results."""
    received = [[] for _ in range(subscribers)]  # per subscriber: (receive time ns, payload)
    readers = []
    cleanup = []

    if system == "toviklib":
        import toviklib

        with tempfile.TemporaryDirectory() as directory:
            client = await toviklib.TovikClient.init_from(tovik_config(url, directory, 2))
        subs = [await client.pubsub_subscribe(TOPIC) for _ in range(subscribers)]

        async def read(i, sub):
            async for payload in sub:
                received[i].append((time.monotonic_ns(), payload))
                if len(received[i]) == messages:
                    return

        readers = [read(i, s) for i, s in enumerate(subs)]
        cleanup = [s.aclose for s in subs]
    elif system == "asyncpg":
        import asyncpg

        conn = await asyncpg.connect(url)
        queues = [asyncio.Queue() for _ in range(subscribers)]
        for q in queues:
            # One callback per subscriber: a distinct function object each.
            def listener(_conn, _pid, _channel, payload, q=q):
                q.put_nowait((time.monotonic_ns(), payload))

            await conn.add_listener(TOPIC, listener)

        async def read(i, q):
            while len(received[i]) < messages:
                received[i].append(await q.get())

        readers = [read(i, q) for i, q in enumerate(queues)]
        cleanup = [conn.close]
    else:
        import redis.asyncio as redis

        client = redis.Redis(host="127.0.0.1", port=6379)
        pubsubs = []
        for _ in range(subscribers):
            ps = client.pubsub(ignore_subscribe_messages=True)
            await ps.subscribe(TOPIC)
            pubsubs.append(ps)

        async def read(i, ps):
            while len(received[i]) < messages:
                m = await ps.get_message(timeout=1.0)
                if m is not None:
                    received[i].append((time.monotonic_ns(), m["data"]))

        readers = [read(i, ps) for i, ps in enumerate(pubsubs)]
        cleanup = [ps.aclose for ps in pubsubs] + [client.aclose]

    print("ready", flush=True)
    tasks = [asyncio.ensure_future(r) for r in readers]
    # Stop once nothing more arrives for a while: payloads a subscriber lost never come.
    last_total = -1
    while True:
        _, pending = await asyncio.wait(tasks, timeout=2.0)
        total = sum(len(r) for r in received)
        if not pending or total == last_total:
            break
        last_total = total
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    for close in cleanup:
        await close()

    latencies = []
    first, last = None, None
    for r in received:
        for t, payload in r:
            if isinstance(payload, bytes):
                payload = payload.decode()
            sent = int(payload.split(" ", 1)[0])
            latencies.append(t - sent)
            last = t if last is None else max(last, t)
            first = t if first is None else min(first, t)
    latencies.sort()
    print(json.dumps({"counts": [len(r) for r in received], "last": last,
                      "p50": latencies[len(latencies) // 2] if latencies else None,
                      "p99": latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)] if latencies else None}),
          flush=True)


# --- the publishing process -------------------------------------------------------------------------

async def make_publisher(system, url, window, directory):
    if system == "toviklib":
        import toviklib

        client = await toviklib.TovikClient.init_from(tovik_config(url, directory, window))
        return client.pubsub_publish, None
    if system == "asyncpg":
        import asyncpg

        pool = await asyncpg.create_pool(url, min_size=window, max_size=window)

        async def publish(topic, payload):
            await pool.execute("SELECT pg_notify($1, $2)", topic, payload)

        return publish, pool.close
    import redis.asyncio as redis

    client = redis.Redis(connection_pool=redis.BlockingConnectionPool(host="127.0.0.1", port=6379,
                                                                      max_connections=window, timeout=None))
    return client.publish, client.aclose


async def publish_windowed(publish, messages, window):
    """Closed loop: at most window publishes in flight, the next starting as one completes. Returns the
    start time."""
    gate = asyncio.Semaphore(window)
    start = time.monotonic_ns()

    async def send(i):
        async with gate:
            await publish(TOPIC, f"{time.monotonic_ns()} {i} {PAD}")

    await asyncio.gather(*(send(i) for i in range(messages)))
    return start


async def publish_paced(publish, messages, rate):
    """Open loop: publish i starts at start + i / rate whether or not the earlier ones have completed.
    Returns the start time."""
    interval = 1e9 / rate
    sends = []
    start = time.monotonic_ns()
    for i in range(messages):
        due = start + int(i * interval)
        # The loop's timers wake at millisecond granularity unless I/O wakes the loop sooner, which
        # would add up to a millisecond to every latency, more for the system whose completions happen
        # to wake the loop less often. Yielding without a timeout keeps the schedule to a few
        # microseconds wherever the loop is free, at the cost of one busy core while the case runs.
        while time.monotonic_ns() < due:
            await asyncio.sleep(0)
        # Stamped with the time it was due, not the time the loop came round to it: a publisher that
        # falls behind its schedule has that counted in its latency.
        sends.append(asyncio.ensure_future(publish(TOPIC, f"{due} {i} {PAD}")))
    await asyncio.gather(*sends)
    return start


async def run_case(system, url, subscribers, messages, window, directory, rate=None):
    """One measurement, closed-window (rate None) or paced at rate publishes per second: returns (msgs/s
    per subscriber, p50 ms, p99 ms, lost)."""
    publish, close = await make_publisher(system, url, window, directory)
    if rate is not None:
        # The paced rows time the path at a steady rate, so every connection of the publisher's pool is
        # opened, and its statement prepared, before the clock starts: toviklib opens connections on
        # demand, asyncpg prepares on each connection's first use, and the few publishes that wait for
        # either made up most of a paced p99.
        await asyncio.gather(*(publish(WARM_UP_TOPIC, "") for _ in range(4 * window)))
    child = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "--subscriber", system, "--url", url, "--subscribers", str(subscribers),
        "--messages", str(messages), stdout=asyncio.subprocess.PIPE)
    line = await asyncio.wait_for(child.stdout.readline(), 60)
    assert line.strip() == b"ready", line
    await asyncio.sleep(0.2)

    if rate is None:
        start = await publish_windowed(publish, messages, window)
    else:
        start = await publish_paced(publish, messages, rate)
    result = json.loads((await asyncio.wait_for(child.stdout.readline(), 300)).decode())
    await child.wait()
    if close:
        await close()
    received = min(result["counts"])
    lost = subscribers * messages - sum(result["counts"])
    seconds = (result["last"] - start) / 1e9 if result["last"] else float("inf")
    return received / seconds, result["p50"] / 1e6, result["p99"] / 1e6, lost


async def redis_available():
    try:
        import redis.asyncio as redis

        client = redis.Redis(host="127.0.0.1", port=6379, socket_connect_timeout=1)
        await client.ping()
        await client.aclose()
        return True
    except Exception:
        return False


async def main(args):
    url, directory = (args.url, None) if args.url else start_server()
    try:
        systems = ["toviklib", "asyncpg"] + (["redis-py"] if await redis_available() else [])
        import asyncpg

        conn = await asyncpg.connect(url)
        version = await conn.fetchval("SHOW server_version")
        await conn.close()
        with tempfile.TemporaryDirectory() as tmp:
            # Start-up migrates the database once, before any measurement.
            import toviklib

            await toviklib.TovikClient.init_from(tovik_config(url, tmp, 2))
            print(f"CPU cores: {os.cpu_count()} (shared with other work: figures vary from run to run), "
                  f"Python {sys.version.split()[0]}, PostgreSQL {version}; {args.messages} payloads of "
                  f"~{len(PAD) + 30} bytes, {args.window} publishes in flight, subscribers in another process")
            print(f"\n  {'system':<10}{'subs':>5}{'msgs/s per sub':>16}{'p50 ms':>9}{'p99 ms':>9}{'lost':>7}"
                  f"{'vs asyncpg':>12}")
            for subscribers in (1, 16):
                rows = {}
                for system in systems:
                    rows[system] = await run_case(system if system != "redis-py" else "redis", url, subscribers,
                                                  args.messages, args.window, tmp)
                for system, (rate, p50, p99, lost) in rows.items():
                    ratio = rate / rows["asyncpg"][0]
                    print(f"  {system:<10}{subscribers:>5}{rate:>16,.0f}{p50:>9.2f}{p99:>9.2f}{lost:>7}"
                          f"{ratio:>11.2f}x")
                emit_figures(rows, subscribers)

            # A quarter of the closed-window count (2.5 s at the default sizes), at least 1,000 so that the
            # p99 of a short run still rests on ten payloads.
            paced_messages = max(args.messages // 4, min(args.messages, 1000))
            print(f"\n  paced: {args.rate:,} publishes/s started on schedule, {paced_messages} payloads")
            print(f"  {'system':<10}{'subs':>5}{'msgs/s per sub':>16}{'p50 ms':>9}{'p99 ms':>9}{'lost':>7}"
                  f"{'p50 vs asyncpg':>16}")
            for subscribers in (1, 16):
                rows = {}
                # Not redis-py: it holds no aim, and its 16 subscribers fall behind at about 2,000/s, where
                # the figure would time its backlog rather than its path.
                for system in ("toviklib", "asyncpg"):
                    rows[system] = await run_case(system, url, subscribers, paced_messages, args.window, tmp,
                                                  rate=args.rate)
                for system, (rate, p50, p99, lost) in rows.items():
                    ratio = rows["asyncpg"][1] / p50
                    print(f"  {system:<10}{subscribers:>5}{rate:>16,.0f}{p50:>9.2f}{p99:>9.2f}{lost:>7}"
                          f"{ratio:>15.2f}x")
                emit_paced_figures(rows, subscribers, args.rate)
    finally:
        if directory:
            stop_server(directory)


def emit_figures(rows, subscribers):
    rate, p50, p99, lost = rows["toviklib"]
    # Figures over payloads that never arrived would flatter: the loss goes into the name of the case.
    suffix = f" ({lost} of toviklib's lost)" if lost else ""
    for peer in (name for name in rows if name != "toviklib"):
        peer_rate, peer_p50, peer_p99, _ = rows[peer]
        aims = AIMS.get(peer, {})
        emit("python_pubsub", f"throughput, {subscribers} subs{suffix}", rate, "msgs/s per sub", peer=peer_rate,
             peer_name=peer, aim=aims.get("throughput"))
        emit("python_pubsub", f"latency p50, {subscribers} subs{suffix}", p50, "ms", peer=peer_p50, peer_name=peer,
             better="lower", aim=aims.get("latency"))
        emit("python_pubsub", f"latency p99, {subscribers} subs{suffix}", p99, "ms", peer=peer_p99, peer_name=peer,
             better="lower", aim=aims.get("latency"))


def emit_paced_figures(rows, subscribers, offered):
    _, p50, p99, lost = rows["toviklib"]
    suffix = f" ({lost} of toviklib's lost)" if lost else ""
    _, peer_p50, peer_p99, _ = rows["asyncpg"]
    aim = AIMS["asyncpg"]["latency"]
    emit("python_pubsub", f"latency p50 at {offered:,} msgs/s, {subscribers} subs{suffix}", p50, "ms", peer=peer_p50,
         peer_name="asyncpg", better="lower", aim=aim)
    emit("python_pubsub", f"latency p99 at {offered:,} msgs/s, {subscribers} subs{suffix}", p99, "ms", peer=peer_p99,
         peer_name="asyncpg", better="lower", aim=aim)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--window", type=int, default=16)
    parser.add_argument("--rate", type=int, default=PACED_RATE, help="publishes per second in the paced rows")
    parser.add_argument("--subscriber", choices=["toviklib", "asyncpg", "redis"])
    parser.add_argument("--url", help="a PostgreSQL 17 server (default: a throwaway one)")
    parser.add_argument("--subscribers", type=int, default=1)
    args = parser.parse_args()
    if args.subscriber:
        asyncio.run(subscriber_main(args.subscriber, args.url, args.subscribers, args.messages))
    else:
        ensure_venv()
        asyncio.run(main(args))
