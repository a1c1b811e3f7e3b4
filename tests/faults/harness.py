"""What every worker shares: the bounded call that sorts each outcome into acknowledged, refused with
one of toviklib's errors, or a violation (a hang past the suite's bound, a cancellation that does not
end, any other exception)."""
import asyncio
import collections
import time

import toviklib

# Longer than any call may take under the suite's settings: the acquire time-out (3 s), a statement
# time-out (2 s), the longest relay stall (4 s) and a server restart, with room to spare. A call still
# running at this bound is a hang.
CALL_BOUND_SECONDS = 20.0
# A cancelled call must end this soon.
CANCEL_BOUND_SECONDS = 5.0

# toviklib's product errors. NativePanic and OperationPanic are bugs, not allowed outcomes.
ALLOWED_ERRORS = (toviklib.TovikError,)


class Outcome:
    __slots__ = ("ok", "value", "error")

    def __init__(self, ok, value=None, error=None):
        self.ok, self.value, self.error = ok, value, error


class Calls:
    """Counts outcomes per operation and journals every violation."""

    def __init__(self, journal):
        self.journal = journal
        self.ok = collections.Counter()
        self.errors = collections.Counter()
        self.violations = 0
        self.slowest = 0.0
        # When each BackendError came (wall clock) and the operation it ended, in the same order: the
        # suite tells those of a server restart apart.
        self.backend_error_times = []
        self.backend_error_ops = []

    async def __call__(self, op, awaitable, bound=CALL_BOUND_SECONDS, may_time_out=False, ends=()):
        """Awaits `awaitable` for at most `bound` seconds. A wait that is unbounded by design passes
        may_time_out: reaching the bound then cancels it, which must end it cleanly. `ends` are
        exceptions that end an operation normally (StopAsyncIteration of an iterator)."""
        started = time.monotonic()
        task = asyncio.ensure_future(awaitable)
        try:
            done, _ = await asyncio.wait({task}, timeout=bound)
            if not done:
                return await self._cancel(op, task, bound, may_time_out)
            value = task.result()
        except asyncio.CancelledError:
            task.cancel()
            raise
        except ALLOWED_ERRORS as e:
            self.errors[f"{op}:{type(e).__name__}"] += 1
            if isinstance(e, toviklib.BackendError):
                self.backend_error_times.append(round(time.time(), 3))
                self.backend_error_ops.append(op)
            return Outcome(False, error=e)
        except ends as e:
            return Outcome(False, error=e)
        except BaseException as e:  # anything outside toviklib's error classes is a fault
            self.violation("unexpected-exception", op=op, error=f"{type(e).__name__}: {e}")
            return Outcome(False, error=e)
        finally:
            if not may_time_out:
                self.slowest = max(self.slowest, time.monotonic() - started)
        self.ok[op] += 1
        return Outcome(True, value)

    async def _cancel(self, op, task, bound, may_time_out):
        task.cancel()
        done, _ = await asyncio.wait({task}, timeout=CANCEL_BOUND_SECONDS)
        if not done:
            self.violation("cancel-hang", op=op, bound=CANCEL_BOUND_SECONDS)
            return Outcome(False, error="cancel-hang")
        if not task.cancelled():
            error = task.exception()
            if error is None:  # it completed just as the bound came: an ordinary outcome
                self.ok[op] += 1
                return Outcome(True, task.result())
            if not isinstance(error, ALLOWED_ERRORS):
                self.violation("unclean-cancel", op=op, error=repr(error))
        if not may_time_out:
            self.violation("hang", op=op, bound=bound)
            return Outcome(False, error="hang")
        self.ok[f"{op} cancelled at the bound"] += 1
        return Outcome(False, error="timed-out")

    def violation(self, what, **details):
        self.violations += 1
        self.journal.write(t="violation", what=what, **details)

    def write_stats(self):
        self.journal.write(t="stats", ok=dict(self.ok), errors=dict(self.errors), slowest=round(self.slowest, 3),
                           backend_error_times=self.backend_error_times, backend_error_ops=self.backend_error_ops)


async def gather_limited(awaitables, limit=32):
    """Awaits every awaitable, at most `limit` at a time, in order: the checker's sweeps of a long run."""
    gate = asyncio.Semaphore(limit)

    async def one(awaitable):
        async with gate:
            return await awaitable

    return await asyncio.gather(*(one(a) for a in awaitables))
