"""The fault suite's expectation of a cron schedule's fires (cron_fires.py), on made-up journals: no
database and no load, so it runs as root too."""
import datetime

import pytest

from cron_fires import cron_violations, tick_job_id

NS, NAME = "", "every-minute"
DAY = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)


def at(text):
    """Milliseconds of an "HH:MM" or "HH:MM:SS.fff" time on the day."""
    parts = text.split(":")
    h, m, s = int(parts[0]), int(parts[1]), float(parts[2]) if len(parts) > 2 else 0.0
    return int((DAY + datetime.timedelta(hours=h, minutes=m, seconds=s)).timestamp() * 1000)


def minutes(first, last):
    return list(range(at(first), at(last) + 1, 60_000))


def every_10s(first, last, ok=True):
    """Passes of 5 ms each, ten seconds apart, from `first` up to `last`."""
    return [(t, t + 5, ok) for t in range(at(first), at(last) + 1, 10_000)]


def ids(fires):
    return [tick_job_id(NS, NAME, m) for m in fires]


def without(fires, *dropped):
    return [m for m in fires if m not in {at(d) for d in dropped}]


# Passes every 10 s from 20:46 to 20:55:55: one fire a minute, next_run 20:56.
STEADY = every_10s("20:46:00.100", "20:55:55")
# The reviewer's run: the load's passes end in 20:55 (its fire claimed at 20:55:00); the checker's first
# pass comes at 20:57:21 and fires 20:56 and 20:57 at once, under 20:56's id.
LOAD_THEN_CHECKER = every_10s("20:46:00.100", "20:55:50") + [(at("20:57:21"), at("20:57:21.020"), True)]
# Passes failing in 20:50 until a slow one claims 20:50 at its end and moves the schedule on in 20:51.
SLOW_ACROSS_MINUTE = (every_10s("20:46:00.100", "20:49:50") + every_10s("20:50:00.100", "20:50:50", ok=False)
                      + [(at("20:50:59.900"), at("20:51:00.500"), True)] + every_10s("20:51:05", "20:55:55"))
# The same, a quick pass meanwhile finding the row taken by the slow one (SKIP LOCKED).
SKIPPED_WHILE_HELD = (every_10s("20:46:00.100", "20:49:50") + every_10s("20:50:00.100", "20:50:40", ok=False)
                      + [(at("20:50:50"), at("20:51:00.500"), True), (at("20:50:55"), at("20:50:55.010"), True)]
                      + every_10s("20:51:05", "20:55:55"))
# Passes failing in 20:50 until a lock hold begins; the ones in it skip the held row, and the first after
# it, in 20:51, fires 20:50 and moves on to 20:52.
HELD_ACROSS_MINUTE = (every_10s("20:46:00.100", "20:49:50") + every_10s("20:50:00.100", "20:50:50", ok=False)
                      + [(at("20:50:58"), at("20:50:58.005"), True)] + every_10s("20:51:03", "20:55:55"))
LOCK_HOLD = [(at("20:50:57.500"), at("20:51:01"))]

CASES = [
    # name, passes, lock holds, fire minutes (the jobs' ids), next_run, violations expected (their starts)
    ("a pass in every minute: a fire a minute", STEADY, [], minutes("20:46", "20:55"), "20:56", []),
    ("the checker's pass after a gap: 11 fires for 12 due minutes", LOAD_THEN_CHECKER, [],
     minutes("20:46", "20:56"), "20:58", []),
    ("minutes with no pass fire with the first pass after them, under the oldest id",
     every_10s("20:46:00.100", "20:49:50") + every_10s("20:52:30", "20:55:55"), [],
     minutes("20:46", "20:50") + minutes("20:53", "20:55"), "20:56", []),
    ("a pass moving the schedule on after its minute ended", SLOW_ACROSS_MINUTE, [],
     without(minutes("20:46", "20:55"), "20:51"), "20:56", []),
    ("a pass finding the row held by a slow one", SKIPPED_WHILE_HELD, [],
     without(minutes("20:46", "20:55"), "20:51"), "20:56", []),
    ("passes finding the row held by a lock hold", HELD_ACROSS_MINUTE, LOCK_HOLD,
     without(minutes("20:46", "20:55"), "20:51"), "20:56", []),
    ("no fire yet", [(at("20:45:30"), at("20:45:30.005"), True)], [], [], "20:46", []),
    ("a fire deleted", STEADY, [], without(minutes("20:46", "20:55"), "20:50"), "20:56",
     ["schedule: cron fire lost after 20:49"]),
    ("the last fire before the checker's deleted", LOAD_THEN_CHECKER, [], minutes("20:46", "20:55"), "20:58",
     ["schedule: cron fire lost after 20:55"]),
    ("the first fire deleted", STEADY, [], minutes("20:47", "20:55"), "20:56",
     ["schedule: cron never fired its first run, 20:46"]),
    ("a held row with no lock hold known to explain it", HELD_ACROSS_MINUTE, [],
     without(minutes("20:46", "20:55"), "20:51"), "20:56", ["schedule: cron fire lost after 20:50"]),
    ("every missed minute fired", LOAD_THEN_CHECKER, [], minutes("20:46", "20:57"), "20:58",
     ["schedule: cron fired a job too many: no pass ran in 20:56"]),
]


@pytest.mark.parametrize("name, passes, holds, fires, next_run, expected", CASES, ids=[c[0] for c in CASES])
def test_cron_fires_follow_the_scheduler_rule(name, passes, holds, fires, next_run, expected):
    found = cron_violations(NS, NAME, at("20:46"), at(next_run), ids(fires), passes, holds)
    assert len(found) == len(expected), found
    for text, start in zip(found, expected):
        assert text.startswith(start), found


def test_a_job_under_an_id_of_no_due_minute_is_reported():
    # Fired under the pass's own time instead of the oldest due minute's, and once past next_run.
    stray = [tick_job_id(NS, NAME, at("20:57:21")), tick_job_id(NS, NAME, at("20:58"))]
    found = cron_violations(NS, NAME, at("20:46"), at("20:58"), ids(minutes("20:46", "20:56")) + stray,
                            LOAD_THEN_CHECKER)
    assert found == [f"schedule: cron job {i} is the fire of no due minute" for i in stray]


@pytest.mark.parametrize("ns, name, fire, expected", [
    ("", "nightly", "2024-01-01T00:00", "ad7b0191-524e-815c-8e2c-ab03f4c24aee"),
    ("shop", "nightly", "2024-01-01T00:00", "5183121a-cdb5-8144-921e-9b35f270a042"),
    ("", "nightly", "1969-12-31T23:59", "fbf9ce52-de61-8636-9c29-11796a8a4ebf"),
    ("shop", "caf\u00e9", "2024-01-01T00:01", "c47a5430-5c83-83b8-a435-c9b4c1ecc8ca"),
])
def test_tick_job_id_is_the_schedulers(ns, name, fire, expected):
    ms = int(datetime.datetime.fromisoformat(fire).replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)
    assert tick_job_id(ns, name, ms) == expected
