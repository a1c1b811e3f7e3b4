"""A walk through Tovik from Python: the key-value store, config values and feature flags.

Run it with `scripts/example`, which builds and installs `toviklib` and runs this file against an
embedded PostgreSQL 17 that the library installs and starts itself.
"""

import asyncio
import gc
import os
import pathlib
import re
import sys
import time

import toviklib
from toviklib import InvalidError, TovikClient

CONFIG = pathlib.Path(__file__).with_name("tovik.toml")


_NOTHING = object()


def say(what, value=_NOTHING):
    print(f"  {what:<52} {value!r}" if value is not _NOTHING else f"  {what}")


async def key_value(client):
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
    cursor, pages = None, []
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


async def config_values(client):
    print("config values")
    await client.config_set("checkout.currency", "EUR")
    say("config_get('checkout.currency')", await client.config_get("checkout.currency"))
    # An environment variable TOVIK_CFG_<key> overrides the stored value at lookup time.
    os.environ["TOVIK_CFG_CHECKOUT.CURRENCY"] = "CHF"
    say("... with TOVIK_CFG_CHECKOUT.CURRENCY=CHF", await client.config_get("checkout.currency"))
    del os.environ["TOVIK_CFG_CHECKOUT.CURRENCY"]
    await client.config_delete("checkout.currency")
    say("config_get after config_delete", await client.config_get("checkout.currency"))


async def feature_flags(client):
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


async def scheduler(client):
    print("scheduler")
    # A cron schedule (five fields, UTC) and a one-shot; each fire enqueues one job into the queue.
    await client.schedule_cron("nightly-report", "0 3 * * *", "reports", "build the nightly report")
    when_ms = time.time() * 1000 - 1000  # a second ago: due at the next pass
    job_id = await client.schedule_at(when_ms, "mail", "send the welcome mail")
    say("schedule_at(a second ago, 'mail', ...)", job_id)
    for info in (await client.schedule_list()).items:
        say(f"  {info.kind:<4} {info.name[:40]}", f"queue {info.queue}, cron {info.cron_expr}")
    # The library never ticks by itself: the application runs a pass on its own interval. Passes in any
    # number of processes enqueue each fire exactly once.
    say("run_scheduler_once()", await client.run_scheduler_once())
    say("run_scheduler_once() again", await client.run_scheduler_once())
    job = await client.queue_dequeue("mail", 30.0, 0.0)
    say("queue_dequeue('mail'): the one-shot's job", (job.id == job_id, job.payload))
    await client.queue_ack(job.receipt)
    say("schedule_cancel('nightly-report')", await client.schedule_cancel("nightly-report"))


async def main():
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
    await scheduler(client)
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
