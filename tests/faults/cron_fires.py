"""Which jobs a cron schedule firing every minute owes, given when the scheduler's passes ran: a pure
function of the fire ids found and the journal's passes, so it is tested with a table.

The scheduler's rule (PostgresSchedule::tick_tx): a pass claims the schedule once next_run is at or
before its transaction's start, unless another pass holds the row (SKIP LOCKED); it enqueues one job
under tick_job_id(next_run) and sets next_run to the first minute after its own clock, read after the
enqueue. Minutes that no pass claimed in time are not replayed: they fire once, under the oldest one's
id. So the fires are f1 = the first run < f2 < ..., and the pass that fired fk moved the schedule on
during minute f(k+1) - 1, the last of fk's span [fk, f(k+1)) (the last span ends at the final next_run).

What the journal shows of that, each pass an interval (start, end, ok) that holds the call:
- A minute holding an acknowledged pass that overlapped no other pass and no lock hold ends a span: at
  that pass's claim the row was free and already due (or already moved on within the minute), so a
  fire committed within the minute. A span running on past such a minute lost the fire after it.
- The last minute of a span had a pass running in it. A span ending in a minute no pass ran in is a
  fire that no pass made: a fire too many.
"""
import bisect
import datetime
import hashlib
import uuid

MINUTE_MS = 60_000


def tick_job_id(ns, name, fire_ms):
    """The job id the scheduler gives the fire of `fire_ms` (schedule::tick_job_id, a stored format)."""
    h = hashlib.sha256()
    for part in ("tovik:schedule:tick:v1", ns, name):
        h.update(part.encode() + b"\0")
    h.update(str(fire_ms * 1_000_000).encode())
    b = bytearray(h.digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x80
    b[8] = (b[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(b)))


def cron_violations(ns, name, first_run, next_run, job_ids, passes, lock_holds=()):
    """The breaches of the rule above. `first_run` and `next_run` (ms, whole minutes) are the schedule's
    first fire and its next_run after the last pass; `job_ids` the ids of the jobs in its queue;
    `passes` (start_ms, end_ms, ok) every pass of the scheduler by anyone, a pass with no known end
    given one as late as it could have run; `lock_holds` (began_ms, released_ms) of every session
    that held the schedule's row other than a pass."""
    minute_of = {tick_job_id(ns, name, m): m for m in range(first_run, next_run, MINUTE_MS)}
    violations = [f"schedule: cron job {i} is the fire of no due minute" for i in job_ids if i not in minute_of]
    fires = sorted({minute_of[i] for i in job_ids if i in minute_of})
    if next_run > first_run and (not fires or fires[0] != first_run):
        violations.append(f"schedule: cron never fired its first run, {_minute(first_run)}")
        return violations

    alone = _passes_alone(passes, lock_holds)
    running = {m for start, end, _ in passes for m in range(_floor(start), _floor(end) + 1, MINUTE_MS)}
    for fire, after in zip(fires, fires[1:] + [next_run]):
        last = after - MINUTE_MS
        witnessed = [m for m in range(fire, last, MINUTE_MS) if m in alone]
        if witnessed:
            m = witnessed[0]
            violations.append(f"schedule: cron fire lost after {_minute(m)}: the pass at {_time(alone[m])} ran "
                              f"alone then, yet the fire of {_minute(fire)} stands for every minute to "
                              f"{_minute(last)}")
        if last not in running:
            violations.append(f"schedule: cron fired a job too many: no pass ran in {_minute(last)}, which ends "
                              f"the span of the fire of {_minute(fire)}")
    return violations


def _passes_alone(passes, lock_holds):
    """Minute -> the start of an acknowledged pass within that minute that overlapped no other pass and
    no lock hold."""
    ordered = sorted(passes)
    starts = [start for start, _, _ in ordered]
    holds = sorted(lock_holds)
    hold_starts = [began for began, _ in holds]
    alone = {}
    latest_end = None  # of the passes before the current one
    for i, (start, end, ok) in enumerate(ordered):
        overlapped = (latest_end is not None and latest_end >= start) or (
            i + 1 < len(ordered) and starts[i + 1] <= end)
        latest_end = end if latest_end is None else max(latest_end, end)
        if not ok or overlapped or _floor(start) != _floor(end):
            continue
        # A hold overlaps when it began by the pass's end and was released at or after its start.
        if any(released >= start for _, released in holds[:bisect.bisect_right(hold_starts, end)]):
            continue
        alone.setdefault(_floor(start), start)
    return alone


def _floor(ms):
    return ms - ms % MINUTE_MS


def _minute(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%H:%M")


def _time(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3]
