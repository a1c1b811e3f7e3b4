"""The scheduler methods of TovikClient, each case run with schedules and jobs in memory and in PostgreSQL."""
import math
import time

import pytest
from toviklib import InvalidError, LimitError, SchedulePage, ScheduleInfo


def now_ms():
    return time.time() * 1000.0


async def drain(client, queue):
    jobs = []
    while (job := await client.queue_dequeue(queue, 60.0, 0.0)) is not None:
        jobs.append(job)
    return jobs


async def test_one_shot_is_listed_then_fires_once_under_its_id(client):
    when = math.floor(now_ms()) - 5000
    job_id = await client.schedule_at(when + 0.9, "mail", "hello")
    assert isinstance(job_id, str) and len(job_id) == 36
    assert [job_id[i] for i in (8, 13, 18, 23)] == ["-"] * 4
    assert job_id == job_id.lower()

    page = await client.schedule_list()
    assert isinstance(page, SchedulePage) and page.cursor is None
    [info] = page.items
    assert isinstance(info, ScheduleInfo)
    assert (info.name, info.kind, info.cron_expr, info.queue, info.last_run_ms) == (
        "at:" + job_id, "at", None, "mail", None)
    assert info.next_run_ms == pytest.approx(when, abs=0.01)

    assert await client.run_scheduler_once() == 1
    assert await client.run_scheduler_once() == 0
    [job] = await drain(client, "mail")
    assert (job.id, job.payload) == (job_id, "hello")
    assert (await client.schedule_list()).items == []
    assert await client.schedule_cancel_at(job_id) is False


async def test_cron_is_upserted_listed_and_cancelled(client):
    assert await client.schedule_cron("nightly", "0 3 * * *", "mail", "p") == ()
    assert await client.schedule_cron("nightly", "@hourly", "mail", "p", max_attempts=7) == ()
    [info] = (await client.schedule_list()).items
    assert (info.name, info.kind, info.cron_expr, info.queue, info.last_run_ms) == (
        "nightly", "cron", "@hourly", "mail", None)
    assert info.next_run_ms > now_ms()
    assert info.next_run_ms % 3_600_000 == 0
    assert await client.run_scheduler_once() == 0
    assert await client.schedule_cancel("nightly") is True
    assert await client.schedule_cancel("nightly") is False


async def test_cancel_at_matches_only_the_returned_text(client):
    job_id = await client.schedule_at(now_ms() + 3_600_000, "mail", "x")
    assert await client.schedule_cancel_at(job_id.upper()) is False
    assert await client.schedule_cancel_at(job_id.replace("-", "")) is False
    assert await client.schedule_cancel_at("") is False
    assert await client.schedule_cancel("") is False
    assert await client.schedule_cancel_at(job_id) is True
    assert await client.schedule_cancel_at(job_id) is False
    other = await client.schedule_at(now_ms() + 3_600_000, "mail", "x")
    assert await client.schedule_cancel("at:" + other) is True


async def test_paging(client):
    for name in ("a", "b", "c"):
        await client.schedule_cron(name, "@daily", "q", "")
    full = await client.schedule_list(limit=3)
    assert [i.name for i in full.items] == ["a", "b", "c"] and full.cursor == "c"
    rest = await client.schedule_list(full.cursor, 3)
    assert rest.items == [] and rest.cursor is None
    one = await client.schedule_list(None, 0)
    assert [i.name for i in one.items] == ["a"] and one.cursor == "a"
    assert [i.name for i in (await client.schedule_list("", 50_000)).items] == ["a", "b", "c"]
    # Each read of items builds new objects.
    assert full.items is not full.items and full.items[0] is not full.items[0]


async def test_max_attempts_reaches_the_job(client):
    await client.schedule_at(now_ms() - 1000, "plain", "x")
    await client.schedule_at(now_ms() - 1000, "three", "x", 3)
    await client.schedule_at(now_ms() - 1000, "one", "x", max_attempts=True)
    assert await client.run_scheduler_once() == 3
    assert [j.max_attempts for j in await drain(client, "plain")] == [5]
    assert [j.max_attempts for j in await drain(client, "three")] == [3]
    assert [j.max_attempts for j in await drain(client, "one")] == [1]


@pytest.mark.parametrize("value", [0, 1001])
async def test_max_attempts_the_queue_would_refuse_is_refused_at_definition(client, value):
    with pytest.raises(InvalidError, match=r"^invalid input: max_attempts must be in 1\.\.=1000$"):
        await client.schedule_cron("bad", "* * * * *", "q", "", value)
    with pytest.raises(InvalidError, match=r"^invalid input: max_attempts must be in 1\.\.=1000$"):
        await client.schedule_at(now_ms(), "q", "", value)
    assert (await client.schedule_list()).items == []


@pytest.mark.parametrize("when", [float("nan"), -5, -0.5, float("-inf")])
async def test_impossible_times_are_refused(client, when):
    with pytest.raises(InvalidError, match="^invalid input: when_epoch_ms must be a non-negative number of milliseconds$"):
        await client.schedule_at(when, "q", "")
    assert (await client.schedule_list()).items == []


async def test_epoch_itself_is_accepted_and_dropped_as_late(client):
    job_id = await client.schedule_at(-0.0, "q", "")
    [info] = (await client.schedule_list()).items
    assert info.next_run_ms == 0.0
    assert await client.run_scheduler_once() == 0
    assert await client.schedule_cancel_at(job_id) is False


@pytest.mark.parametrize("when", [float("inf"), 1e30, 2.0 ** 64, 36_526 * 86_400_000.0])
async def test_times_past_the_ceiling_are_refused(client, when):
    offset = 0 if when > 1e20 else now_ms()
    with pytest.raises(LimitError, match="^limit exceeded: at `when` exceeds the ~100-year ceiling$"):
        await client.schedule_at(when + offset, "q", "")


async def test_time_within_the_ceiling_is_accepted(client):
    await client.schedule_at(now_ms() + 36_500 * 86_400_000.0, "q", "")
    assert len((await client.schedule_list()).items) == 1


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.schedule_cron("", "* * * * *", "q", ""), InvalidError, "schedule name must not be empty"),
    (lambda c: c.schedule_cron("n" * 257, "* * * * *", "q", ""), LimitError, "schedule name is 257 bytes; max is 256"),
    (lambda c: c.schedule_cron("n", "1 2 3 4", "q", ""), InvalidError, "cron expression needs exactly 5 fields, got 4"),
    (lambda c: c.schedule_cron("n", "0 0 30 2 *", "q", ""), InvalidError, "cron expression never fires"),
    (lambda c: c.schedule_cron("n", "* * * * *", "jobs.dlq", ""), InvalidError,
     "target queue must not end in '.dlq' (reserved)"),
    (lambda c: c.schedule_at(0, "jobs.dlq", ""), InvalidError, "target queue must not end in '.dlq' (reserved)"),
    (lambda c: c.schedule_cron("n", "* * * * *", "q", "x" * 262_145), LimitError,
     "payload is 262145 bytes; max is 262144"),
    (lambda c: c.schedule_at(0, "q", "x" * 262_145), LimitError, "payload is 262145 bytes; max is 262144"),
    (lambda c: c.schedule_cron("n", "* * * * *", "q" * 257, ""), InvalidError, "queue name is 257 bytes; max is 256"),
])
async def test_definitions_refused_on_await(client, call, error, message):
    awaitable = call(client)
    with pytest.raises(error) as caught:
        await awaitable
    assert str(caught.value).endswith(message)
    assert caught.value.retryable is False
    assert (await client.schedule_list()).items == []


async def test_conversions_at_call_time(client):
    with pytest.raises(TypeError, match="^argument 'when_epoch_ms': "):
        client.schedule_at("soon", "q", "")
    with pytest.raises(OverflowError):
        client.schedule_at(10 ** 400, "q", "")
    for value in (-1, 2 ** 32):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            client.schedule_cron("n", "@daily", "q", "", value)
    with pytest.raises(TypeError, match="^argument 'max_attempts': "):
        client.schedule_at(0, "q", "", 5.0)
    with pytest.raises(TypeError, match="^argument 'limit': "):
        client.schedule_list(limit=None)
    with pytest.raises(OverflowError):
        client.schedule_list(limit=-1)
    with pytest.raises(TypeError):
        client.run_scheduler_once(1)
    with pytest.raises(TypeError):
        client.run_scheduler_once(x=1)


def test_signatures_and_docs():
    from toviklib import TovikClient

    assert TovikClient.schedule_at.__text_signature__ == "($self, when_epoch_ms, queue, payload, max_attempts=None)"
    assert TovikClient.schedule_list.__text_signature__ == "($self, cursor=None, limit=100)"
    assert TovikClient.run_scheduler_once.__text_signature__ == "($self)"
    assert TovikClient.schedule_cancel.__doc__.endswith(
        "Cancel a schedule by name. `True` if one was removed, `False` if none existed.")


async def test_backend_report_lists_the_scheduler(client, backend):
    report = {info.primitive: info for info in client.backend_report()}
    assert report["schedule"].provider == backend
    assert report["schedule"].durable is (backend == "postgres")
    assert report["schedule"].caveats == ("none" if backend == "postgres" else "in-process, not durable")
    await client.maintain()
