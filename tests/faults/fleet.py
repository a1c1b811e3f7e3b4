"""The worker processes: each started from a spec with a database user, a tovik.toml and a journal of
its own, killed by the injector and replaced by a fresh one of the same role."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import asyncpg

HERE = pathlib.Path(__file__).resolve().parent

# Short time-outs, so that waits on a lock or a dead pool end as errors well inside the suite's bound.
POOL_SETTINGS = {"acquire_timeout_secs": 3, "statement_timeout_ms": 2000, "lock_timeout_ms": 500,
                 "idle_in_transaction_timeout_ms": 5000}
SIGNING_SECRET = "faults-suite-signing-secret-0123456789"


class Worker:
    def __init__(self, spec, process, plan):
        self.spec, self.process, self.plan = spec, process, plan
        self.killed = False

    @property
    def index(self):
        return self.spec["index"]


class Fleet:
    def __init__(self, run_dir, server, relay, seed, load_deadline, shared):
        self.run_dir = pathlib.Path(run_dir)
        self.server, self.relay, self.seed = server, relay, seed
        self.load_deadline = load_deadline
        self.shared = shared
        self.workers = []
        self._next_index = 0

    def config_text(self, user, plan):
        port = self.relay.port if plan["relay"] else self.server.port
        lines = ["[postgres]", f'url = "{self.server.url(user, port)}"', f"max_connections = {plan['max_connections']}"]
        lines += [f"{key} = {value}" for key, value in dict(POOL_SETTINGS, **plan.get("pool", {})).items()]
        lines += ["", "[ratelimit]", "fail_open = false", "", "[blob]", f'signing_secret = "{SIGNING_SECRET}"']
        if plan.get("blob") == "fs":
            lines += ['backend = "fs"', f'fs_root = "{self.run_dir / "blobs"}"']
        lines += ["", "[backends]", 'default = "postgres"']
        return "\n".join(lines) + "\n"

    async def spawn(self, workload, plan):
        index = self._next_index
        self._next_index += 1
        user = f"fw_{index}"
        await create_role(self.server.url(), user)
        config = self.run_dir / f"w{index}.toml"
        config.write_text(self.config_text(user, plan))
        spec = {"index": index, "workload": workload, "role": plan["role"], "params": plan, "seed": self.seed,
                "config": str(config), "journal": str(self.run_dir / f"w{index}.jsonl"), "user": user,
                "admin_url": self.server.url(), "load_deadline": self.load_deadline,
                "shared": self.shared.get(workload, {})}
        log = open(self.run_dir / f"w{index}.log", "wb")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + [p for p in sys.path if p]))
        process = subprocess.Popen([sys.executable, str(HERE / "worker.py"), json.dumps(spec)], stdout=log,
                                   stderr=subprocess.STDOUT, env=env, cwd=self.run_dir)
        log.close()
        worker = Worker(spec, process, plan)
        self.workers.append(worker)
        return worker

    def live(self, killable_only=False):
        return [w for w in self.workers
                if w.process.poll() is None and (w.plan.get("killable", True) or not killable_only)]

    async def kill_and_replace(self, worker):
        worker.killed = True
        worker.process.send_signal(signal.SIGKILL)
        worker.process.wait()
        if time.time() < self.load_deadline - 5:
            await self.spawn(worker.spec["workload"], worker.plan)

    def wait_all(self, seconds):
        """Waits for every worker; returns those still running at the end, which are killed."""
        deadline = time.monotonic() + seconds
        stuck = []
        for w in self.workers:
            try:
                w.process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                w.process.kill()
                w.process.wait()
                stuck.append(w)
        return stuck

    def log_tail(self, worker, lines=20):
        text = (self.run_dir / f"w{worker.index}.log").read_text(errors="replace")
        return "\n".join(text.splitlines()[-lines:])


async def create_role(admin_url, user):
    # A role per worker lets pg_stat_activity tell whose connections are left after its client closed.
    for attempt in range(60):
        try:
            conn = await asyncpg.connect(admin_url, timeout=5)
            try:
                await conn.execute(f'CREATE ROLE "{user}" LOGIN SUPERUSER')
                return
            finally:
                await conn.close()
        except asyncpg.DuplicateObjectError:
            return
        except (OSError, asyncpg.PostgresError, asyncpg.InterfaceError, TimeoutError):
            if attempt == 59:
                raise
            import asyncio
            await asyncio.sleep(0.5)
