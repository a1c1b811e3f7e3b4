"""Every primitive under load from worker processes while faults are injected, then the invariants
each one promises, printed as figures and asserted. See workloads/__init__.py for how a primitive plugs
in, and README.md for the commands."""
import asyncio
import collections
import importlib
import os
import pathlib
import shutil
import tempfile
import time

import pytest
import toviklib

from injector import Injector, draw_schedule
from journal import JournalRecords
from fleet import Fleet
from harness import CANCEL_BOUND_SECONDS, Calls
from pg_server import PgServer, pg17_bin_dir
from relay import Relay
import workloads

# Faults begin once every worker is loading and stop this long before the load ends, so the last
# moments of the load run against a server that is up.
FAULTS_BEGIN_SECONDS = 5.0
FAULTS_END_SECONDS = 8.0
WORKERS_FINISH_SECONDS = 150.0
READ_RETRY_SECONDS = 60.0


class CheckContext:
    """What a workload's setup and check get: the checker's client (opened before the faults and never
    re-created), the database (asyncpg, after the load), the run's directory, shared values."""

    def __init__(self, client, run_dir, config_text):
        self.client, self.run_dir, self.config_text = client, run_dir, config_text
        self.db = None
        self.shared = {}
        self.shared_objects = {}
        self.calls = Calls(_MemoryJournal())
        self.violations = []
        self.retried = 0
        # (began, released) of every lock_hold fault, wall clock: a check whose rule depends on which
        # rows were locked when needs them.
        self.lock_holds = []

    def violation(self, text):
        self.violations.append(text)

    async def read(self, op, make):
        """One read of the check through the checker's client: make() gives the awaitable. A read that
        is refused as Unavailable is made again for up to READ_RETRY_SECONDS (the machine may be short of
        something for a moment after the load); the last outcome is returned."""
        deadline = time.monotonic() + READ_RETRY_SECONDS
        while True:
            outcome = await self.calls(op, make())
            if outcome.ok or not isinstance(outcome.error, toviklib.UnavailableError) or time.monotonic() > deadline:
                return outcome
            self.retried += 1
            await asyncio.sleep(0.2)


class _MemoryJournal:
    def __init__(self):
        self.records = []

    def write(self, **record):
        self.records.append(record)


def test_every_primitive_keeps_its_promises_under_faults(seed, load_seconds, capsys):
    if os.geteuid() == 0:
        pytest.skip("PostgreSQL refuses to run as root: run the suite as an unprivileged user (scripts/faults)")
    bin_dir = pg17_bin_dir()
    if bin_dir is None:
        if os.environ.get("CI"):
            pytest.fail("TOVIK_FAULTS_PG_BIN does not name a PostgreSQL 17 bin directory")
        pytest.skip("TOVIK_FAULTS_PG_BIN is not set")

    def say(line):
        with capsys.disabled():
            print(line, flush=True)

    say(f"\nfaults: seed {seed} (replay: --seed={seed}), load {load_seconds:.0f} s")
    run_dir = pathlib.Path(tempfile.mkdtemp(prefix="tovik-faults-"))
    violations, figures = asyncio.run(run_suite(run_dir, bin_dir, seed, load_seconds, say))
    for line in figures:
        say(f"  {line}")
    for line in violations[:50]:
        say(f"  VIOLATION {line}")
    # The journals, the workers' output and the server's log stay for a failed run.
    assert not violations, f"{len(violations)} invariants broken (seed {seed}, kept in {run_dir}): {violations[:5]}"
    shutil.rmtree(run_dir, ignore_errors=True)


async def run_suite(run_dir, bin_dir, seed, load_seconds, say):
    import asyncpg
    import toviklib

    server = PgServer(bin_dir, run_dir / "pg")
    server.start()
    relay = Relay(server.port)
    relay.start()
    db = None
    try:
        modules = {name: importlib.import_module(f"workloads.{name}") for name in workloads.ALL}
        config = run_dir / "checker.toml"
        fleet_for_config = Fleet(run_dir, server, relay, seed, 0, {})
        config.write_text(fleet_for_config.config_text("postgres", {"relay": False, "max_connections": 8}))
        checker = await toviklib.TovikClient.init_from(str(config))
        cctx = CheckContext(checker, run_dir, fleet_for_config.config_text)
        for name, module in modules.items():
            if hasattr(module, "setup"):
                cctx.shared[name] = await module.setup(cctx)

        start = time.time() + 3
        load_deadline = start + load_seconds
        fleet = Fleet(run_dir, server, relay, seed, load_deadline, cctx.shared)
        for name, module in modules.items():
            for plan in module.PROCESSES:
                for _ in range(plan["count"]):
                    await fleet.spawn(name, plan)
        initial_workers = len(fleet.workers)

        window = load_seconds - FAULTS_BEGIN_SECONDS - FAULTS_END_SECONDS
        say(f"faults: {initial_workers} workers, {len(draw_schedule(seed, window))} faults over {window:.0f} s")
        injector = Injector(seed, server, relay, fleet, say)
        await injector.run(start + FAULTS_BEGIN_SECONDS, window)
        cctx.lock_holds = injector.lock_holds

        await asyncio.sleep(max(0, load_deadline - time.time()))
        loop = asyncio.get_running_loop()
        stuck = await loop.run_in_executor(None, fleet.wait_all, WORKERS_FINISH_SECONDS)
        for w in stuck:
            cctx.violation(f"worker {w.index} ({w.spec['workload']}/{w.spec['role']}) had not finished "
                           f"{WORKERS_FINISH_SECONDS:.0f} s after the load:\n{fleet.log_tail(w)}")

        # Opened after the faults: a restart ends every session.
        db = cctx.db = await asyncpg.connect(server.url())
        journals = collections.defaultdict(list)
        for w in fleet.workers:
            journals[w.spec["workload"]].append((w.spec, JournalRecords(w.spec["journal"])))

        figures = [f"faults injected: {dict(collections.Counter(kind for _, kind, _ in injector.injected))}"]
        figures += fleet_figures(cctx, fleet, journals)
        figures += restart_figures(fleet, injector.restarts, injector.lock_holds)
        for name, module in modules.items():
            figures += await module.check(cctx, journals[name])

        # The checker's client lived through every fault without being re-created: it must still work.
        again = await cctx.calls("kv_exists", checker.kv_exists("probe"))
        if not again.ok:
            cctx.violation(f"the checker's client failed after the faults: {again.error!r}")
        figures.append(f"checker: {sum(cctx.calls.ok.values()):,} calls succeeded, errors {dict(cctx.calls.errors)}, "
                       f"{cctx.retried:,} reads made again after Unavailable")
        for record in cctx.calls.journal.records:
            cctx.violation(f"checker call: {record}")
        del checker
        cctx.shared_objects.clear()
        left = await db.fetchval("SELECT count(*) FROM pg_stat_activity WHERE usename LIKE 'fw\\_%'")
        figures.append(f"connections of worker users left after every worker exited: {left}")
        if left:
            cctx.violation(f"{left} connections of worker users outlived their processes")
        return cctx.violations, figures
    finally:
        if db is not None:
            await db.close()
        relay.stop()
        server.stop()


# A call refused because of a restart ends at most this long after the server is back (a statement
# that was waiting for the acquire time-out, 3 s, or for a connection being opened).
RESTART_ERRORS_AFTER_SECONDS = 5.0


# A statement waiting for a row the lock_hold fault holds ends at the pool's lock_timeout (0.5 s), while
# the rows are held, as a BackendError: errors this close to a lock hold are most likely its.
LOCK_HOLD_ERRORS_AFTER_SECONDS = 1.0


def restart_figures(fleet, restarts, lock_holds):
    """How many BackendErrors the workers got while the server restarted: the server ending sessions
    must fail only statements it had answered, or that ran in a caller's transaction. Then those errors
    per workload and operation, and how many of them came while the lock_hold fault held rows (the
    errors carry no SQLSTATE to Python: a lock hold soon after a restart shows up here by its timing)."""
    times, by_op, while_locked = [], collections.Counter(), 0
    for w in fleet.workers:
        stats = None
        for r in JournalRecords(w.spec["journal"]):
            if r.get("t") == "stats":
                stats = r
        if not stats:
            continue
        worker_times = stats.get("backend_error_times", [])
        times += worker_times
        for t, op in zip(worker_times, stats.get("backend_error_ops", [])):
            if within(t, restarts, RESTART_ERRORS_AFTER_SECONDS):
                by_op[f"{w.spec['workload']}.{op}"] += 1
                while_locked += within(t, lock_holds, LOCK_HOLD_ERRORS_AFTER_SECONDS)
    during = sum(1 for t in times if within(t, restarts, RESTART_ERRORS_AFTER_SECONDS))
    return [f"server restarts: {len(restarts)}, BackendErrors while restarting (up to "
            f"{RESTART_ERRORS_AFTER_SECONDS:.0f} s after): {during} of {len(times)} BackendErrors in all",
            f"BackendErrors while restarting, per operation: {dict(by_op.most_common())}; {while_locked} of "
            f"them while the lock_hold fault held rows (up to {LOCK_HOLD_ERRORS_AFTER_SECONDS:.0f} s after)"]


def within(t, windows, after_seconds):
    return any(began <= t <= ended + after_seconds for began, ended in windows)


def fleet_figures(cctx, fleet, journals):
    """What every worker shares: no hang, no exception outside toviklib's, the same client working
    again after the faults, no connection left once the client is gone."""
    calls_ok, errors, hangs, others, slowest = 0, collections.Counter(), 0, 0, 0.0
    finished, recovered, leaked, killed = 0, 0, 0, 0
    cancelled_at_bound = collections.Counter()
    for w in fleet.workers:
        stats, recovery, closed = None, None, None
        for r in JournalRecords(w.spec["journal"]):
            t = r.get("t")
            if t == "stats":
                stats = r
            elif t == "recovered":
                recovery = r
            elif t == "closed":
                closed = r
            elif t == "violation":
                if r["what"] == "hang":
                    hangs += 1
                elif r["what"] == "unexpected-exception":
                    others += 1
                cctx.violation(f"worker {w.index} ({w.spec['workload']}/{w.spec['role']}): {r}")
        if stats:
            for op, count in stats["ok"].items():
                if op.endswith(" cancelled at the bound"):
                    cancelled_at_bound[op.split(" ")[0]] += count
                else:
                    calls_ok += count
            for k, v in stats["errors"].items():  # per operation: summed per error class
                errors[k.split(":", 1)[1]] += v
            slowest = max(slowest, stats["slowest"])
        if w.killed:
            killed += 1
            continue
        if w.process.returncode != 0:
            cctx.violation(f"worker {w.index} exited with {w.process.returncode}:\n{fleet.log_tail(w)}")
            continue
        finished += 1
        if recovery and recovery["tries"]:
            recovered += 1
        else:
            cctx.violation(f"worker {w.index}: its client did not work again after the faults")
        if closed is None or closed["connections"]:
            leaked += 1
            cctx.violation(f"worker {w.index}: {closed and closed['connections']} connections left after its "
                           "client was released")
    return [
        f"workers: {len(fleet.workers)} started, {killed} killed, {finished} finished, {recovered} of {finished} "
        f"clients working again after the faults, {leaked} with connections left after release",
        f"calls: {calls_ok:,} succeeded, {sum(errors.values()):,} refused with toviklib errors {dict(errors)}, "
        f"{hangs} hung, {others} raised anything else; slowest {slowest:.2f} s",
        f"calls cancelled by the suite (kv calls mid-statement, reads of silent topics, subscribes during a "
        f"reconnect), each ending within {CANCEL_BOUND_SECONDS:.0f} s: {dict(cancelled_at_bound)}",
    ]
