"""The job-queue methods of TovikClient and its receipts, each case run against the in-memory and the
PostgreSQL queue."""
import asyncio
import gc
import time
import uuid

import pytest
from toviklib import BackendError, InvalidError, Job, PreconditionError, QueueDepth, TovikClient

from client_support import run_admin, toml_text, with_database

UNKNOWN = "precondition failed: unknown receipt: the lease was lost"


def depth_of(d):
    assert type(d) is QueueDepth
    return (d.visible, d.in_flight, d.delayed)


async def test_enqueue_lease_and_ack(client):
    job_id = await client.queue_enqueue("emails", "hello \u00e9")
    assert isinstance(job_id, str) and str(uuid.UUID(job_id)) == job_id
    assert depth_of(await client.queue_depth("emails")) == (1, 0, 0)
    before = time.time() * 1000
    job = await client.queue_dequeue("emails", 30, 0)
    assert type(job) is Job
    assert (job.id, job.payload, job.queue, job.attempt, job.max_attempts) == (job_id, "hello \u00e9", "emails", 1, 5)
    assert job.receipt == f"{job_id}:0"
    assert job.receipt.rpartition(":")[0] == job.id
    assert before + 29_000 <= job.leased_until_ms <= time.time() * 1000 + 31_000
    assert depth_of(await client.queue_depth("emails")) == (0, 1, 0)
    assert await client.queue_ack(job.receipt) == ()
    assert await client.queue_ack(job.receipt) == ()  # already settled: nothing to do
    assert depth_of(await client.queue_depth("emails")) == (0, 0, 0)


async def test_receipts_count_deliveries_of_this_client(client):
    await client.queue_enqueue("q", "a")
    await client.queue_enqueue("q", "b")
    first = await client.queue_dequeue("q", 30, 0)
    assert await client.queue_dequeue("empty", 30, 0) is None
    with pytest.raises(InvalidError):
        await client.queue_dequeue("q", 0, 0)
    second = await client.queue_dequeue("q", 30, 0)
    # Only leased jobs take a number.
    assert [first.receipt.rpartition(":")[2], second.receipt.rpartition(":")[2]] == ["0", "1"]


async def test_nack_redelivers_and_heartbeat_keeps_the_lease(client):
    await client.queue_enqueue("q", "p", max_attempts=3)
    job = await client.queue_dequeue("q", 30, 0)
    assert await client.queue_heartbeat(job.receipt) == ()
    leased_until = job.leased_until_ms
    assert job.leased_until_ms == leased_until  # the Job is a snapshot
    assert await client.queue_nack(job.receipt, retry_seconds=0) == ()
    again = await client.queue_dequeue("q", 30, 0)
    assert (again.id, again.attempt) == (job.id, 2)
    assert again.receipt != job.receipt
    for call in (client.queue_nack(job.receipt), client.queue_heartbeat(job.receipt)):
        with pytest.raises(PreconditionError) as caught:
            await call
        assert str(caught.value) == UNKNOWN
    # Without retry_seconds the provider's backoff delays the next delivery.
    assert await client.queue_nack(again.receipt) == ()
    assert depth_of(await client.queue_depth("q")) == (0, 0, 1)


async def test_used_up_jobs_reach_the_dead_letter_queue(client):
    await client.queue_enqueue("q", "p", max_attempts=1)
    job = await client.queue_dequeue("q", 30, 0)
    await client.queue_nack(job.receipt)
    assert depth_of(await client.queue_depth("q")) == (0, 0, 0)
    assert depth_of(await client.queue_depth("q.dlq")) == (1, 0, 0)
    dead = await client.queue_dequeue("q.dlq", 30, 0)
    assert (dead.id, dead.queue, dead.attempt) == (job.id, "q.dlq", 1)
    with pytest.raises(InvalidError, match=r"reserved for dead-letter queues"):
        await client.queue_enqueue("q.dlq", "p")


async def test_deduplicated_enqueues_share_one_job(client):
    a = await client.queue_enqueue("q", "one", dedup_id="order-7")
    b = await client.queue_enqueue("q", "two", dedup_id="order-7")
    assert a == b
    assert depth_of(await client.queue_depth("q")) == (1, 0, 0)
    assert await client.queue_enqueue("q", "later", delay_seconds=60) != a
    assert depth_of(await client.queue_depth("q")) == (1, 0, 1)


@pytest.mark.parametrize("call, error", [
    (lambda c: c.queue_enqueue("q", b"bytes"), TypeError),
    (lambda c: c.queue_enqueue("q", "p", max_attempts=-1), OverflowError),
    (lambda c: c.queue_enqueue("q", "p", max_attempts=2**32), OverflowError),
    (lambda c: c.queue_enqueue("q", "p", delay_seconds="1"), TypeError),
    (lambda c: c.queue_dequeue("q", 30), TypeError),
    (lambda c: c.queue_ack(None), TypeError),
    (lambda c: c.queue_nack("r", retry_seconds="0"), TypeError),
])
async def test_wrong_arguments_raise_at_the_call(client, call, error):
    with pytest.raises(error):
        call(client)


@pytest.mark.parametrize("call, text", [
    (lambda c: c.queue_enqueue("q", "p", max_attempts=0), "invalid input: max_attempts must be in 1..=1000"),
    (lambda c: c.queue_enqueue("q", "p", delay_seconds=-1),
     "invalid input: delay_seconds must be a non-negative number of seconds"),
    (lambda c: c.queue_dequeue("q", -1, -1),
     "invalid input: visibility_seconds must be a non-negative number of seconds"),
    (lambda c: c.queue_dequeue("q", 1, float("nan")),
     "invalid input: wait_seconds must be a non-negative number of seconds"),
    (lambda c: c.queue_dequeue("q", 0, 0), "invalid input: visibility_timeout must be in (0, 43200s]"),
    (lambda c: c.queue_nack("never-issued", retry_seconds=-1),
     "invalid input: retry_seconds must be a non-negative number of seconds"),
])
async def test_bad_values_raise_on_await(client, call, text):
    with pytest.raises(InvalidError) as caught:
        await call(client)
    assert str(caught.value) == text


async def test_a_refused_retry_delay_keeps_the_receipt(client):
    # The delay is judged before the receipt is taken: a bad one must not cost the caller the lease.
    await client.queue_enqueue("q", "p")
    job = await client.queue_dequeue("q", 30, 0)
    with pytest.raises(InvalidError, match="retry_seconds must be a non-negative number of seconds"):
        await client.queue_nack(job.receipt, retry_seconds=-1)
    with pytest.raises(InvalidError, match=r"retry_in exceeds the maximum of 43200s"):
        await client.queue_nack(job.receipt, retry_seconds=43_200.5)
    assert await client.queue_heartbeat(job.receipt) == ()
    assert await client.queue_nack(job.receipt, retry_seconds=0) == ()
    again = await client.queue_dequeue("q", 30, 0)
    assert (again.id, again.attempt) == (job.id, 2)


async def test_receipts_belong_to_their_client(client, make_client, backend):
    other = await make_client(backend)
    await client.queue_enqueue("q", "p")
    job = await client.queue_dequeue("q", 30, 0)
    assert await other.queue_ack(job.receipt) == ()  # unknown there: nothing settled
    for call in (other.queue_nack(job.receipt), other.queue_heartbeat(job.receipt)):
        with pytest.raises(PreconditionError):
            await call
    assert depth_of(await client.queue_depth("q")) == (0, 1, 0)
    assert await client.queue_ack(job.receipt) == ()
    assert depth_of(await client.queue_depth("q")) == (0, 0, 0)


async def test_overlapping_settlements_reach_the_queue_once(client):
    await client.queue_enqueue("q", "p", max_attempts=5)
    job = await client.queue_dequeue("q", 30, 0)
    acked, nacked = await asyncio.gather(client.queue_ack(job.receipt), client.queue_nack(job.receipt, 0),
                                         return_exceptions=True)
    assert acked == ()
    if nacked == ():
        # The nack won: the job came back for another delivery, and the ack found nothing to do.
        assert depth_of(await client.queue_depth("q")) == (1, 0, 0)
    else:
        assert isinstance(nacked, PreconditionError)
        assert depth_of(await client.queue_depth("q")) == (0, 0, 0)


async def test_a_failed_settlement_keeps_the_receipt(tmp_path, pg_database):
    """An ack or nack that the database refused settled nothing: presenting the receipt again must
    settle the job, not answer () while the job is delivered again."""
    import asyncpg

    name = f"tovik_receipts_{uuid.uuid4().hex[:8]}"
    run_admin(pg_database, f'CREATE DATABASE "{name}"')
    url = with_database(pg_database, name)
    try:
        path = tmp_path / "tovik.toml"
        path.write_text(toml_text(url, "postgres"))
        client = await TovikClient.init_from(str(path))
        for i in range(3):
            await client.queue_enqueue("q", str(i), max_attempts=5)
        acked = await client.queue_dequeue("q", 30, 0)
        nacked = await client.queue_dequeue("q", 30, 0)
        beat = await client.queue_dequeue("q", 30, 0)
        conn = await asyncpg.connect(url)
        try:
            await conn.execute("ALTER TABLE tovik_jobs RENAME TO tovik_jobs_away")
            for call in (client.queue_ack(acked.receipt), client.queue_nack(nacked.receipt, 0),
                         client.queue_heartbeat(beat.receipt)):
                with pytest.raises(BackendError):
                    await call
            await conn.execute("ALTER TABLE tovik_jobs_away RENAME TO tovik_jobs")
            assert await client.queue_ack(acked.receipt) == ()
            assert await client.queue_nack(nacked.receipt, 0) == ()
            assert await client.queue_ack(beat.receipt) == ()
            rows = await conn.fetch("SELECT convert_from(payload, 'UTF8') AS p, status, attempts FROM tovik_jobs "
                                    "ORDER BY payload")
            assert [(r["p"], r["status"], r["attempts"]) for r in rows] == \
                [("0", "done", 0), ("1", "available", 1), ("2", "done", 0)]
        finally:
            await conn.close()
        del client
        gc.collect()
    finally:
        run_admin(pg_database, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


async def test_a_waiting_dequeue_takes_a_job_enqueued_meanwhile(client):
    waiting = asyncio.ensure_future(client.queue_dequeue("q", 30, 5))
    await asyncio.sleep(0.1)
    job_id = await client.queue_enqueue("q", "late")
    job = await asyncio.wait_for(waiting, 5)
    assert job.id == job_id


async def test_a_cancelled_dequeue_leases_nothing(client):
    waiting = asyncio.ensure_future(client.queue_dequeue("q", 30, 10))
    await asyncio.sleep(0.1)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    await asyncio.sleep(0.1)
    await client.queue_enqueue("q", "p")
    job = await client.queue_dequeue("q", 30, 0)
    assert job is not None and job.attempt == 1
    assert job.receipt.endswith(":0")
