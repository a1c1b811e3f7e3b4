"""A walk through Tovik from Python: the key-value store, config values, feature flags, the job queue,
the object store, rate limits, the auth helpers, pub/sub and the scheduler.

Run it with `scripts/example`, which builds and installs `toviklib` and runs this file against an
embedded PostgreSQL 17 that the library installs and starts itself.
"""

import asyncio
import gc
import os
import pathlib
import re
import sys
import tempfile
import time
import urllib.parse
import uuid

import toviklib
from toviklib import Decision, InvalidError, TovikClient

CONFIG = pathlib.Path(__file__).with_name("tovik.toml")


_NOTHING = object()


def say(what: str, value: object = _NOTHING) -> None:
    print(f"  {what:<52} {value!r}" if value is not _NOTHING else f"  {what}")


async def key_value(client: TovikClient) -> None:
    print("key-value store")
    await client.kv_set("greeting", "hello")
    say("kv_get('greeting')", await client.kv_get("greeting"))

    # A time-to-live is in seconds and rounds up to whole seconds; the key disappears after it.
    await client.kv_set("session:42", "token", ttl_seconds=1)
    say("kv_exists('session:42') right away", await client.kv_exists("session:42"))
    await asyncio.sleep(1.2)
    say("kv_exists('session:42') after its ttl", await client.kv_exists("session:42"))

    # Conditional writes: if_not_exists makes a lock-like claim, if_exists an update-only write.
    await client.kv_delete("leader")
    say("first claim of 'leader'", await client.kv_set("leader", "worker-a", if_not_exists=True))
    say("second claim of 'leader'", await client.kv_set("leader", "worker-b", if_not_exists=True))

    # Counters are decimal text; incr is atomic across every process on the database.
    await client.kv_delete("visits")
    for _ in range(3):
        visits = await client.kv_incr("visits", 1)
    say("kv_incr('visits', 1) three times", visits)

    # Compare-and-swap writes only over the expected value (None expects no value).
    say("cas 'greeting' hello -> bonjour", await client.kv_compare_and_swap("greeting", "hello", "bonjour"))
    say("cas 'greeting' hello -> hola (stale)", await client.kv_compare_and_swap("greeting", "hello", "hola"))

    # Scans page through keys in byte order; pass the cursor back for the next page.
    for i in range(1, 6):
        await client.kv_set(f"user:{i}", f"name {i}")
    cursor: str | None = None
    pages: list[list[str]] = []
    while True:
        page = await client.kv_scan_page("user:", cursor, 2)
        pages.append(page.keys)
        cursor = page.cursor
        if cursor is None:
            break
    say("kv_scan_page('user:', limit=2), page by page", pages)
    say("kv_mget(['user:1', 'nobody'])", await client.kv_mget(["user:1", "nobody"]))

    # Bad input fails with an exception of the library, before anything is stored.
    try:
        await client.kv_set("bad", "x", ttl_seconds=-1)
    except InvalidError as e:
        print(f"  {'kv_set with ttl_seconds=-1 raises':<52} {type(e).__name__}: {e} (retryable={e.retryable})")


async def config_values(client: TovikClient) -> None:
    print("config values")
    await client.config_set("checkout.currency", "EUR")
    say("config_get('checkout.currency')", await client.config_get("checkout.currency"))
    # An environment variable TOVIK_CFG_<key> overrides the stored value at lookup time.
    os.environ["TOVIK_CFG_CHECKOUT.CURRENCY"] = "CHF"
    say("... with TOVIK_CFG_CHECKOUT.CURRENCY=CHF", await client.config_get("checkout.currency"))
    del os.environ["TOVIK_CFG_CHECKOUT.CURRENCY"]
    await client.config_delete("checkout.currency")
    say("config_get after config_delete", await client.config_get("checkout.currency"))


async def feature_flags(client: TovikClient) -> None:
    print("feature flags")
    await client.set_flag_on("new-ui")
    await client.set_flag_off("legacy-export")
    await client.set_flag_percent("fast-search", 30)
    await client.set_flag_allow_list("beta-reports", ["alice", "bob"])
    say("flag('new-ui')", await client.flag("new-ui", False))
    say("flag('legacy-export')", await client.flag("legacy-export", True))
    # A percentage rollout puts each targeting key in a stable bucket: the same user always gets the
    # same answer.
    users = [f"user-{i}" for i in range(1000)]
    enabled = sum([await client.flag("fast-search", False, u) for u in users])
    say("flag('fast-search') at 30%: users enabled of 1000", enabled)
    say("flag('beta-reports', targeting_key='alice')", await client.flag("beta-reports", False, "alice"))
    say("flag('beta-reports', targeting_key='carol')", await client.flag("beta-reports", False, "carol"))
    say("flag('no-such-flag', default True)", await client.flag("no-such-flag", True))


async def object_store(client: TovikClient) -> None:
    print("object store")
    await client.blob_put("reports/2024.csv", b"month,total\n1,100\n", content_type="text/csv")
    await client.blob_put_object("reports/2025.csv", b"month,total\n", "text/csv", {"owner": "finance"})
    say("blob_get('reports/2024.csv')", await client.blob_get("reports/2024.csv"))
    info = await client.blob_head("reports/2025.csv")
    assert info is not None
    say("blob_head('reports/2025.csv'): size, type, metadata", (info.size, info.content_type, info.metadata))
    say("blob_list('reports/') keys", [i.key for i in (await client.blob_list("reports/")).items])

    # A presigned URL lets a party without credentials upload or download one object for a while; the
    # host's HTTP endpoint hands the URL's query values back to blob_verify_presign.
    upload = await client.blob_presign_upload("uploads/avatar.png", 300, 1_000_000)
    say("blob_presign_upload (300 s, 1 MB cap)", upload)
    q = {k: v[0] for k, v in urllib.parse.parse_qs(urllib.parse.urlsplit(upload).query).items()}
    args = (q["key"], int(q["expires"]), int(q["max_bytes"]), q["sig"])
    say("verify it as a PUT", await client.blob_verify_presign("PUT", *args))
    say("verify it with a larger size cap", await client.blob_verify_presign("PUT", *args[:2], 2_000_000, args[3]))
    download = await client.blob_presign_download("reports/2024.csv", 60)
    q = {k: v[0] for k, v in urllib.parse.parse_qs(urllib.parse.urlsplit(download).query).items()}
    say("verify the download URL as a GET",
        await client.blob_verify_presign("GET", q["key"], int(q["expires"]), 0, q["sig"]))


async def auth_helpers(client: TovikClient) -> None:
    print("passwords, sessions and API keys")
    # Hashes are Argon2id PHC strings, computed off the event loop; store the string with the user.
    stored = await client.hash_password("correct horse battery staple")
    say("hash_password(...) begins with", stored[:31])
    say("verify_password with the right password", await client.verify_password("correct horse battery staple", stored))
    say("verify_password with a wrong one", await client.verify_password("Tr0ub4dor&3", stored))
    say("needs_rehash(stored)", client.needs_rehash(stored))

    # A session lasts 30 minutes without use (each validation slides that) and 12 hours at most.
    token = await client.create_session("alice")
    say("validate_session(token)", await client.validate_session(token))
    await client.revoke_session(token)
    say("validate_session after revoke_session", await client.validate_session(token))

    # An API key's secret is shown once; only its SHA-256 is stored.
    key = await client.create_api_key("alice", "ci deploys")
    say("create_api_key(...).secret starts", key.secret[:7] + "...")
    say("verify_api_key(secret)", await client.verify_api_key(key.secret))
    say("revoke_api_key(key.id)", await client.revoke_api_key(key.id))
    say("verify_api_key after revocation", await client.verify_api_key(key.secret))


async def job_queue(client: TovikClient) -> None:
    print("job queue")
    # Queue names of this run alone: the embedded database keeps jobs between runs.
    run = uuid.uuid4().hex[:6]
    emails, reports, signups = f"emails-{run}", f"reports-{run}", f"signups-{run}"
    job_id = await client.queue_enqueue(emails, "welcome alice", max_attempts=3)
    say("queue_enqueue(emails, 'welcome alice')", job_id)
    # Within the de-duplication window, an enqueue with a dedup_id already used answers with the first job.
    say("same dedup_id twice gives one job", await client.queue_enqueue(signups, "x", dedup_id="w-1") ==
        await client.queue_enqueue(signups, "y", dedup_id="w-1"))
    # A dequeue leases one job for the visibility timeout; settle it by its receipt.
    job = await client.queue_dequeue(emails, visibility_seconds=30, wait_seconds=1)
    assert job is not None
    say("queue_dequeue: payload, attempt", (job.payload, job.attempt))
    say("its receipt", job.receipt)
    # A handler that may outlive its lease extends it.
    say("queue_heartbeat(receipt)", await client.queue_heartbeat(job.receipt))
    # A nack without a delay backs off exponentially with jitter: about 1 s after the first failure.
    await client.queue_nack(job.receipt)
    depth = await client.queue_depth(emails)
    say("after queue_nack: visible, in_flight, delayed", (depth.visible, depth.in_flight, depth.delayed))
    again = await client.queue_dequeue(emails, visibility_seconds=30, wait_seconds=3)
    assert again is not None
    say("redelivered after the backoff: attempt", again.attempt)
    await client.queue_ack(again.receipt)
    # A job that uses up its attempts moves to the queue's dead-letter queue "<name>.dlq".
    await client.queue_enqueue(reports, "monthly report", max_attempts=1)
    failing = await client.queue_dequeue(reports, visibility_seconds=30, wait_seconds=1)
    assert failing is not None
    await client.queue_nack(failing.receipt)
    dlq = await client.queue_depth(reports + ".dlq")
    say("depth of the dead-letter queue: visible", dlq.visible)
    dead = await client.queue_dequeue(reports + ".dlq", visibility_seconds=30, wait_seconds=1)
    assert dead is not None
    say("leased from the dead-letter queue", (dead.queue.split("-")[0], dead.payload))
    await client.queue_ack(dead.receipt)


async def rate_limits(client: TovikClient) -> None:
    print("rate limits")
    # A key of its own per run: the limiter's state is in the database and outlasts the process.
    key = f"client-{uuid.uuid4().hex[:8]}"

    def shown(d: Decision) -> str:
        retry = None if d.retry_after_seconds is None else round(d.retry_after_seconds, 2)
        return f"allowed={d.allowed} remaining={d.remaining} retry_after_seconds={retry}"

    # The token bucket (the default): 3 per 60 s, refilling continuously, one unit every 20 s.
    for i in range(1, 5):
        print(f"  {f'token bucket, 3 per 60 s, check {i}':<52} "
              f"{shown(await client.rate_limit_check('api', key, 3, 60))}")
    # The sliding window: 2 per 10 s window (windows start at multiples of 10 s of UTC time); a refused
    # caller may come back when the window ends.
    for i in range(1, 4):
        d = await client.rate_limit_check("login", key, 2, 10, algo="sliding_window")
        print(f"  {f'sliding window, 2 per 10 s, check {i}':<52} {shown(d)}")


async def scheduler(client: TovikClient) -> None:
    print("scheduler")
    # A cron schedule (five fields, UTC) and a one-shot; each fire enqueues one job into the queue.
    # A queue name of this run alone: the embedded database keeps jobs between runs.
    mail = f"mail-{uuid.uuid4().hex[:6]}"
    await client.schedule_cron("nightly-report", "0 3 * * *", "reports", "build the nightly report")
    when_ms = time.time() * 1000 - 1000  # a second ago: due at the next pass
    job_id = await client.schedule_at(when_ms, mail, "send the welcome mail")
    say("schedule_at(a second ago, mail, ...)", job_id)
    for info in (await client.schedule_list()).items:
        say(f"  {info.kind:<4} {info.name[:40]}", f"queue {info.queue}, cron {info.cron_expr}")
    # The library never ticks by itself: the application runs a pass on its own interval. Passes in any
    # number of processes enqueue each fire exactly once.
    say("run_scheduler_once()", await client.run_scheduler_once())
    say("run_scheduler_once() again", await client.run_scheduler_once())
    job = await client.queue_dequeue(mail, 30.0, 0.0)
    assert job is not None
    say("queue_dequeue(mail): is the one-shot's job, payload", (job.id == job_id, job.payload))
    await client.queue_ack(job.receipt)
    say("schedule_cancel('nightly-report')", await client.schedule_cancel("nightly-report"))


async def pub_sub(client: TovikClient) -> None:
    print("pub/sub")
    # A second client on the same database and namespace stands in for another process of the
    # application: payloads travel between them through PostgreSQL's LISTEN/NOTIFY.
    with tempfile.TemporaryDirectory() as tmp:
        url = client.postgres_url().replace("\\", "\\\\").replace('"', '\\"')
        namespace = os.environ.get("EXAMPLE_NAMESPACE", "example")
        config = pathlib.Path(tmp) / "tovik.toml"
        config.write_text(f'[postgres]\nurl = "{url}"\nmax_connections = 2\n[tovik]\nnamespace = "{namespace}"\n')
        publisher = await TovikClient.init_from(str(config))
    say("pubsub_channel('orders')", client.pubsub_channel("orders"))
    # Only what is published after the subscription resolved is delivered.
    subscription = await client.pubsub_subscribe("orders")
    for n in (1, 2, 3):
        await publisher.pubsub_publish("orders", f"order {n} placed")
    received: list[bytes] = []
    async for payload in subscription:
        received.append(payload)
        if len(received) == 3:
            break
    say("received with async for", received)
    # aclose unsubscribes at once; the iterator then stops.
    say("aclose()", await subscription.aclose())
    try:
        await subscription.__anext__()
    except StopAsyncIteration as e:
        say("next read after aclose raises", f"StopAsyncIteration: {e}")


async def main() -> None:
    client = await TovikClient.init_from(str(CONFIG))
    # Which provider serves each primitive: PostgreSQL here, as `[backends]` defaults to it.
    print("backends")
    for info in client.backend_report():
        print(f"  {info.primitive:<10} {info.provider:<10} durable={info.durable}")
    # The system database's connection string, for the application's own tables on the same server. It
    # carries the embedded server's password, hidden here.
    say("postgres_url() (password hidden)", re.sub(r":[^:@/]*@", ":***@", client.postgres_url(), count=1))
    # The embedded server keeps its data under .tovik/pg between runs, and so does this counter.
    say("runs of this walk-through on this database", await client.kv_incr("walkthrough:runs", 1))
    await key_value(client)
    await config_values(client)
    await feature_flags(client)
    await job_queue(client)
    await object_store(client)
    await rate_limits(client)
    await auth_helpers(client)
    await scheduler(client)
    await pub_sub(client)
    await client.maintain()
    print("maintenance pass done")


if __name__ == "__main__":
    print(f"toviklib from {toviklib.__file__}")
    asyncio.run(main())
    # The last reference to the client releases the runtime: the pools close and the embedded server
    # stops; its data stays for the next run.
    gc.collect()
    print("done")
    sys.exit(0)
