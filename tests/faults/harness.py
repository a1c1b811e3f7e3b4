"""What every worker shares: the bounded call that sorts each outcome into acknowledged, refused with
one of toviklib's errors, or a violation (a hang past the suite's bound, any other exception)."""
import asyncio
import collections
import time

import toviklib

# Longer than any call may take under the suite's settings: the acquire time-out, a statement time-out,
# the longest relay stall and a server restart, with room to spare. A call still running at this bound
# is a hang.
CALL_BOUND_SECONDS = 30.0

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

    async def __call__(self, op, awaitable, bound=CALL_BOUND_SECONDS):
        started = time.monotonic()
        try:
            value = await asyncio.wait_for(awaitable, bound)
        except ALLOWED_ERRORS as e:
            self.errors[f"{op}:{type(e).__name__}"] += 1
            return Outcome(False, error=e)
        except asyncio.TimeoutError:
            self.violation("hang", op=op, bound=bound)
            return Outcome(False, error="hang")
        except asyncio.CancelledError:
            raise
        except BaseException as e:  # anything outside toviklib's error classes is a fault
            self.violation("unexpected-exception", op=op, error=f"{type(e).__name__}: {e}")
            return Outcome(False, error=e)
        finally:
            self.slowest = max(self.slowest, time.monotonic() - started)
        self.ok[op] += 1
        return Outcome(True, value)

    def violation(self, what, **details):
        self.violations += 1
        self.journal.write(t="violation", what=what, **details)

    def write_stats(self):
        self.journal.write(t="stats", ok=dict(self.ok), errors=dict(self.errors), slowest=round(self.slowest, 3))
