"""Pub/sub: publishers number their payloads; subscribers on several topics check what arrives. Delivery
is at most once, so losses during a listener's reconnect are allowed; a payload nobody published, one
delivered twice, or one from a publisher arriving before an earlier one of the same publisher is not.
A read of a silent topic is bounded by the suite and must end cleanly when cancelled."""
import asyncio
import time

TOPICS = ["news", "alerts"]
READ_BOUND_SECONDS = 2.0
PROBE_SECONDS = 60.0
ENDED = object()

PROCESSES = [
    {"role": "publisher", "count": 1, "relay": False, "max_connections": 3, "tasks": 2, "killable": True},
    {"role": "publisher", "count": 1, "relay": True, "max_connections": 3, "tasks": 2, "killable": True},
    {"role": "subscriber", "count": 1, "relay": False, "max_connections": 3, "killable": True},
    {"role": "subscriber", "count": 1, "relay": True, "max_connections": 3, "killable": True},
]


async def run(ctx):
    if ctx.role == "publisher":
        await asyncio.gather(*(publish(ctx, task) for task in range(ctx.params.get("tasks", 2))))
    else:
        ctx.subscriptions = {}
        await asyncio.gather(*(subscribe(ctx, topic) for topic in TOPICS + [own_topic(ctx)]))


def own_topic(ctx):
    return f"probe-{ctx.index}"


async def publish(ctx, task):
    seq = 0
    while ctx.loading():
        seq += 1
        topic = TOPICS[seq % len(TOPICS)]
        payload = f"{ctx.index}:{task}:{seq}"
        ctx.journal.write(t="pub", p=payload)
        outcome = await ctx.calls("pubsub_publish", ctx.client.pubsub_publish(topic, payload))
        if outcome.ok:
            ctx.journal.write(t="pub-ok", p=payload)
        await asyncio.sleep(ctx.rng.uniform(0.02, 0.1))


async def subscribe(ctx, topic):
    subscription = None
    last = {}  # (publisher, task) -> last seq seen
    while ctx.loading():
        if subscription is None:
            # A subscribe during the listener's reconnect waits for it: bounded here, and cancelled cleanly.
            outcome = await ctx.calls("pubsub_subscribe", ctx.client.pubsub_subscribe(topic), bound=10,
                                      may_time_out=True)
            if not outcome.ok:
                await asyncio.sleep(0.2)
                continue
            subscription = ctx.subscriptions[topic] = outcome.value
        payload = await read_one(ctx, subscription)
        if payload is ENDED:
            subscription = None
            continue
        if payload is None or topic == own_topic(ctx):
            continue
        ctx.journal.write(t="recv", topic=topic, p=payload)
        index, task, seq = (int(x) for x in payload.split(":"))
        previous = last.get((index, task), 0)
        if seq <= previous:
            ctx.calls.violation("pubsub-order", topic=topic, payload=payload, after=previous)
        last[(index, task)] = max(previous, seq)


async def read_one(ctx, subscription):
    """One read, bounded by the suite: a silent topic reaches the bound, and the cancelled read must end
    cleanly and leave the subscription usable."""
    outcome = await ctx.calls("__anext__", subscription.__anext__(), bound=READ_BOUND_SECONDS, may_time_out=True,
                              ends=(StopAsyncIteration,))
    if outcome.ok:
        return bytes(outcome.value).decode()
    if isinstance(outcome.error, StopAsyncIteration):
        ctx.calls.violation("pubsub-ended", detail="a subscription ended without aclose")
        return ENDED
    return None


async def finish(ctx):
    """After the faults the same subscriptions receive again: a payload on the worker's own topic must
    come through (published again until it does)."""
    if ctx.role != "subscriber":
        return
    subscription = ctx.subscriptions.get(own_topic(ctx))
    if subscription is None:
        ctx.calls.violation("pubsub-no-subscription", topic=own_topic(ctx))
        return
    deadline = time.monotonic() + PROBE_SECONDS
    while time.monotonic() < deadline:
        await ctx.calls("pubsub_publish", ctx.client.pubsub_publish(own_topic(ctx), "after"))
        if await read_one(ctx, subscription) == "after":
            ctx.journal.write(t="resubscribed")
            break
    else:
        ctx.calls.violation("pubsub-silent-after-faults", topic=own_topic(ctx))
    for subscription in ctx.subscriptions.values():
        await ctx.calls("aclose", subscription.aclose())
    ctx.subscriptions.clear()


def probe(ctx):
    return ctx.client.pubsub_publish("probe", "probe")


async def check(cctx, workers):
    published, acked = set(), 0
    received, resubscribed, subscribers = 0, 0, 0
    for spec, records in workers:
        for r in records:
            if r.get("t") == "pub":
                published.add(r["p"])
            elif r.get("t") == "pub-ok":
                acked += 1
    for spec, records in workers:
        if spec["role"] != "subscriber":
            continue
        subscribers += 1
        seen = set()
        for r in records:
            if r.get("t") == "recv":
                received += 1
                if r["p"] not in published:
                    cctx.violation(f"pubsub: worker {spec['index']} received {r['p']!r}, which nobody published")
                if (r["topic"], r["p"]) in seen:
                    cctx.violation(f"pubsub: worker {spec['index']} received {r['p']!r} twice on {r['topic']}")
                seen.add((r["topic"], r["p"]))
            elif r.get("t") == "resubscribed":
                resubscribed += 1
    return [f"pubsub: {acked:,} acknowledged publishes ({len(published):,} attempted), {received:,} receipts by "
            f"{subscribers} subscribers ({received / max(1, acked * 1.0):.2f} per publish; at most once allows "
            f"losses), {resubscribed} subscribers receiving again after the faults"]
