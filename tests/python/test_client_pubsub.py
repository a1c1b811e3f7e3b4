"""The pub/sub methods of TovikClient and the Subscription iterator, each case run against the in-memory
and the PostgreSQL provider."""
import asyncio
import gc
import threading
import time

import pytest
from toviklib import InvalidError, LimitError, Subscription, TovikClient

ENDED = "subscription ended"


async def next_payload(sub, timeout=10):
    return await asyncio.wait_for(sub.__anext__(), timeout)


async def test_async_for_yields_what_is_published_after_subscribing_in_order(client):
    assert await client.pubsub_publish("news", "before anyone listened") == ()
    sub = await client.pubsub_subscribe("news")
    assert type(sub) is Subscription
    assert sub.__aiter__() is sub
    payloads = ["one", "zwei \u00fc\U0001f600", "", "x" * 7000]
    for p in payloads:
        assert await client.pubsub_publish("news", p) == ()
    got = []
    async for payload in sub:
        got.append(payload)
        if len(got) == len(payloads):
            break
    assert all(type(p) is bytes for p in got)
    assert got == [p.encode() for p in payloads]
    assert await sub.aclose() == ()


@pytest.mark.parametrize("topic, payload, error, message", [
    ("", "x", InvalidError, "invalid input: pubsub topic must not be empty"),
    ("t" * 257, "x", InvalidError, "invalid input: pubsub topic exceeds 256 bytes"),
    ("\u20ac" * 100, "x", InvalidError, "invalid input: pubsub topic exceeds 256 bytes"),
    ("t", "p" * 7001, LimitError, "limit exceeded: pubsub payload is 7001 bytes; max is 7000"),
    ("t", "\u00e9" * 3501, LimitError, "limit exceeded: pubsub payload is 7002 bytes; max is 7000"),
    ("t" * 256, "p" * 7000, None, None),
])
async def test_rules_are_raised_on_await(client, topic, payload, error, message):
    publishing = client.pubsub_publish(topic, payload)  # nothing is raised by the call itself
    if error is None:
        assert await publishing == ()
        sub = await client.pubsub_subscribe(topic)
        assert len(client.pubsub_channel(topic)) == 38
        await sub.aclose()
        return
    with pytest.raises(error) as caught:
        await publishing
    assert str(caught.value) == message
    assert caught.value.retryable is False
    if error is InvalidError:
        with pytest.raises(InvalidError, match=message[len("invalid input: "):]):
            await client.pubsub_subscribe(topic)
        with pytest.raises(InvalidError) as sync:
            client.pubsub_channel(topic)
        assert str(sync.value) == message


@pytest.mark.parametrize("call, argument", [
    (lambda c: c.pubsub_publish("t", b"bytes"), "payload"),
    (lambda c: c.pubsub_publish(b"t", "x"), "topic"),
    (lambda c: c.pubsub_subscribe(None), "topic"),
    (lambda c: c.pubsub_channel(1), "topic"),
])
async def test_arguments_of_the_wrong_type_raise_at_the_call(client, call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call(client)


async def test_channel_names_follow_the_namespace(make_client, backend):
    plain = await make_client(backend, namespace=None)
    assert plain.pubsub_channel("abc") == "tovik_ba7816bf8f01cfea414140de5dae2223"
    first = await make_client(backend, namespace="shop")
    second = await make_client(backend, namespace="shop")
    other = await make_client(backend, namespace="blog")
    assert first.pubsub_channel("abc") == "tovik_fbf144e0192919a43f39881f25dae339"  # SHA-256 of "shop:abc"
    assert first.pubsub_channel(topic="abc") == second.pubsub_channel("abc") != other.pubsub_channel("abc")
    assert first.pubsub_channel("abc") != plain.pubsub_channel("abc")


async def test_namespaces_do_not_hear_each_other(make_client, backend):
    shop = await make_client(backend, namespace="shop-ns")
    blog = await make_client(backend, namespace="blog-ns")
    sub = await shop.pubsub_subscribe("t")
    await blog.pubsub_publish("t", "elsewhere")
    await shop.pubsub_publish("t", "here")
    assert await next_payload(sub) == b"here"
    await sub.aclose()


async def test_two_readers_share_the_payloads_exactly_once(client):
    sub = await client.pubsub_subscribe("shared")
    got = []

    async def reader():
        try:
            while True:
                got.append(await sub.__anext__())
        except StopAsyncIteration:
            pass

    readers = [asyncio.create_task(reader()) for _ in range(2)]
    await asyncio.sleep(0.05)
    for p in ["a", "b", "c"]:
        await client.pubsub_publish("shared", p)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 10
    while len(got) < 3 and loop.time() < deadline:
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.1)  # a duplicate would show up meanwhile
    assert sorted(got) == [b"a", b"b", b"c"]
    assert await sub.aclose() == ()
    await asyncio.wait_for(asyncio.gather(*readers), 5)


async def test_concurrent_publishes_go_out_at_the_call_without_waiting_for_the_loop(client):
    sub = await client.pubsub_subscribe("prompt")
    # Several calls in one pass of the loop, which then runs nothing for a while: a publish must not be
    # held back until the loop's next pass, since its latency is counted from the call.
    publishing = [client.pubsub_publish("prompt", p) for p in ["a", "b", "c"]]
    time.sleep(1.0)
    ready = []
    for _ in publishing:
        read = sub.__anext__()
        assert read.done(), f"only {ready} had arrived while the loop was held"
        ready.append(read.result())
    assert sorted(ready) == [b"a", b"b", b"c"]
    assert await asyncio.gather(*publishing) == [(), (), ()]
    await sub.aclose()


async def test_cancelling_a_pending_read_takes_nothing(client):
    sub = await client.pubsub_subscribe("quiet")
    pending = asyncio.ensure_future(sub.__anext__())
    await asyncio.sleep(0.05)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(sub.__anext__(), 0.1)
    await client.pubsub_publish("quiet", "kept")
    assert await next_payload(sub) == b"kept"
    await sub.aclose()


async def test_a_read_without_a_running_loop_takes_nothing(client):
    sub = await client.pubsub_subscribe("off-loop")
    await client.pubsub_publish("off-loop", "kept")
    await asyncio.sleep(0.2)  # the PostgreSQL provider's payload is waiting in the stream by then
    raised = []

    def read_without_a_loop():
        try:
            sub.__anext__()
        except RuntimeError as e:
            raised.append(str(e))

    reader = threading.Thread(target=read_without_a_loop)
    reader.start()
    reader.join()
    assert len(raised) == 1 and "no running event loop" in raised[0]
    assert await next_payload(sub) == b"kept"
    await sub.aclose()


async def test_aclose_is_idempotent_and_discards_what_was_not_read(client):
    sub = await client.pubsub_subscribe("t")
    await client.pubsub_publish("t", "never read")
    await asyncio.sleep(0.2)
    assert await sub.aclose() == ()
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match=f"^{ENDED}$"):
            await sub.__anext__()
    assert await sub.aclose() == ()
    await client.pubsub_publish("t", "after")
    with pytest.raises(StopAsyncIteration, match=f"^{ENDED}$"):
        await sub.__anext__()


# aclose while another task waits on a silent topic: the wait ends with the end of the iteration
# instead of holding aclose forever.
async def test_aclose_ends_a_read_waiting_on_a_silent_topic(client):
    sub = await client.pubsub_subscribe("silent")
    waiting = asyncio.ensure_future(sub.__anext__())
    seen = []

    async def iterate():
        async for payload in sub:
            seen.append(payload)

    loop_task = asyncio.create_task(iterate())
    await asyncio.sleep(0.1)
    assert await asyncio.wait_for(sub.aclose(), 5) == ()
    with pytest.raises(StopAsyncIteration, match=f"^{ENDED}$"):
        await asyncio.wait_for(waiting, 5)
    await asyncio.wait_for(loop_task, 5)  # `async for` ends cleanly
    await client.pubsub_publish("silent", "too late")
    await asyncio.sleep(0.1)
    with pytest.raises(StopAsyncIteration):
        await sub.__anext__()
    assert seen == []


async def test_a_reader_that_falls_behind_loses_the_oldest(client):
    lagging = await client.pubsub_subscribe("flood")
    probe = await client.pubsub_subscribe("flood")
    for i in range(1, 1101):
        await client.pubsub_publish("flood", str(i))
    await client.pubsub_publish("flood", "end")
    # Once the probe sees the last payload, all 1101 have reached this process; 1024 are kept.
    while await next_payload(probe) != b"end":
        pass
    assert await next_payload(lagging) == b"78"
    assert await next_payload(lagging) == b"79"
    await lagging.aclose()
    await probe.aclose()


# A stream that ends by itself (the in-memory provider goes with its runtime) yields what it still
# held, then ends; every later read ends the same way instead of reading the ended stream again.
async def test_reads_after_the_stream_ended_keep_ending(make_client):
    client = await make_client("memory")
    sub = await client.pubsub_subscribe("t")
    await client.pubsub_publish("t", "last")
    del client
    gc.collect()
    assert await next_payload(sub) == b"last"
    for _ in range(3):
        with pytest.raises(StopAsyncIteration, match=f"^{ENDED}$"):
            await next_payload(sub)
    assert await sub.aclose() == ()


async def test_backend_report_and_maintain_include_pubsub(client, backend):
    report = {info.primitive: (info.provider, info.durable, info.caveats) for info in client.backend_report()}
    assert report["pubsub"] == {
        "memory": ("memory", False, "in-process, no cross-process delivery"),
        "postgres": ("postgres", False, "at-most-once, non-durable"),
    }[backend]
    sub = await client.pubsub_subscribe("kept")
    assert await client.maintain() == ()
    await client.pubsub_publish("kept", "after maintain")
    assert await next_payload(sub) == b"after maintain"


def test_documentation():
    assert Subscription.__doc__ == ("A live subscription, usable as a Python async iterator\n"
                                    "(`async for payload in subscription:`). Each item is `bytes`.")
    assert Subscription.aclose.__text_signature__ == "($self)"
    assert Subscription.aclose.__doc__.startswith("Unsubscribe now, releasing the broadcast receiver")
    assert TovikClient.pubsub_subscribe.__doc__ == (
        "Subscribe to a realtime topic. `await`s registration, then yields a\n"
        "[`Subscription`] usable as `async for payload in subscription:`.")
    channel_doc = TovikClient.pubsub_channel.__doc__
    assert channel_doc.startswith("The Postgres `LISTEN`/`NOTIFY` channel a topic maps to.")
    assert channel_doc.endswith("Prefer `pubsub_subscribe`.")
    with pytest.raises(TypeError, match="No constructor defined for Subscription"):
        Subscription()
