"""The seeded fault schedule and its injection. The schedule is drawn from the seed alone, so a run
replays with --seed; which worker or session a fault hits is drawn from the same source."""
import asyncio
import random
import time

import asyncpg

# Every kind is in every run at least once; the rest of the schedule is drawn with these weights.
WEIGHTS = {
    "kill": 3,                # SIGKILL of any worker
    "kill_mid_lease": 2,      # ... of a queue consumer, which holds leases most of its time
    "kill_mid_put": 2,        # ... of an object putter, most of whose time is a put
    "terminate": 4,           # pg_terminate_backend of a few client sessions
    "terminate_listener": 1,  # ... of a LISTEN session, the pub/sub listener's
    "restart": 1,             # pg_ctl restart -m fast
    "relay_delay": 2,         # every relayed chunk delayed
    "relay_stall": 2,         # relayed connections stop moving for a while
    "relay_cut": 2,           # relayed connections reset
    "lock_hold": 3,           # a session holds row locks the load needs, past lock_timeout
}
SECONDS_PER_FAULT = 4.0


def draw_schedule(seed, window_seconds):
    rng = random.Random(f"schedule:{seed}")
    count = max(len(WEIGHTS), int(window_seconds / SECONDS_PER_FAULT))
    kinds = list(WEIGHTS)
    kinds += rng.choices(list(WEIGHTS), weights=list(WEIGHTS.values()), k=count - len(kinds))
    rng.shuffle(kinds)
    step = window_seconds / len(kinds)
    return [(i * step + rng.uniform(0, step * 0.5), kind, rng.random()) for i, kind in enumerate(kinds)]


class Injector:
    def __init__(self, seed, server, relay, fleet, log):
        self.seed, self.server, self.relay, self.fleet, self.log = seed, server, relay, fleet, log
        self.rng = random.Random(f"targets:{seed}")
        self.injected = []
        self.restarts = []  # (began, back) of each server restart, wall clock
        self.lock_holds = []  # (began, released) of each lock_hold, wall clock

    async def run(self, start, window_seconds):
        for offset, kind, strength in draw_schedule(self.seed, window_seconds):
            delay = start + offset - time.time()
            if delay > 0:
                await asyncio.sleep(delay)
            try:
                detail = await getattr(self, kind)(strength)
            except Exception as e:  # a fault that could not be injected is reported, not fatal
                detail = f"not injected: {type(e).__name__}: {e}"
            self.injected.append((round(time.time() - start, 1), kind, detail))
            self.log(f"  t+{time.time() - start:5.1f}s {kind}: {detail}")

    async def kill(self, strength, role=None):
        live = sorted((w for w in self.fleet.live(killable_only=True) if role in (None, w.spec["role"])),
                      key=lambda w: w.index)
        if not live:
            return "no worker"
        victim = self.rng.choice(live)
        await self.fleet.kill_and_replace(victim)
        return f"worker {victim.index} ({victim.spec['workload']}/{victim.spec['role']})"

    async def kill_mid_lease(self, strength):
        return await self.kill(strength, role="consumer")

    async def kill_mid_put(self, strength):
        return await self.kill(strength, role="putter")

    async def terminate(self, strength):
        return await self._terminate("usename LIKE 'fw\\_%'", 1 + int(strength * 4))

    async def terminate_listener(self, strength):
        return await self._terminate("usename LIKE 'fw\\_%' AND query ILIKE 'LISTEN%'", 1)

    async def _terminate(self, where, count):
        conn = await asyncpg.connect(self.server.url(), timeout=5)
        try:
            pids = sorted(r["pid"] for r in await conn.fetch(f"SELECT pid FROM pg_stat_activity WHERE {where}"))
            victims = self.rng.sample(pids, min(count, len(pids)))
            for pid in victims:
                await conn.fetchval("SELECT pg_terminate_backend($1)", pid)
            return f"{len(victims)} of {len(pids)} sessions"
        finally:
            await conn.close()

    async def restart(self, strength):
        started, began = time.monotonic(), time.time()
        await asyncio.get_running_loop().run_in_executor(None, self.server.restart_fast)
        self.restarts.append((began, time.time()))
        return f"back after {time.monotonic() - started:.1f}s"

    async def relay_delay(self, strength):
        delay = 0.02 + strength * 0.2
        self.relay.set_delay(delay)
        await asyncio.sleep(3)
        self.relay.set_delay(0)
        return f"{delay * 1000:.0f} ms per chunk for 3 s"

    async def relay_stall(self, strength):
        seconds = 1 + strength * 3
        self.relay.stall()
        await asyncio.sleep(seconds)
        self.relay.resume()
        return f"{seconds:.1f} s"

    async def relay_cut(self, strength):
        return f"{self.relay.cut() // 2} connections"

    async def lock_hold(self, strength):
        seconds = 1.5 + strength * 2.5
        began = time.time()
        conn = await asyncpg.connect(self.server.url(), timeout=5)
        try:
            async with conn.transaction():
                kv = await conn.fetch("SELECT key FROM tovik_kv WHERE key LIKE 'ctr:%' OR key LIKE 'kv:%:0:0' "
                                      "FOR UPDATE")
                jobs = await conn.fetch("SELECT id FROM tovik_jobs WHERE status = 'leased' LIMIT 20 FOR UPDATE")
                schedules = await conn.fetch("SELECT name FROM tovik_schedules FOR UPDATE")
                others = 0
                for table in ("tovik_ratelimit", "tovik_fs_blobs", "tovik_blobs"):
                    others += len(await conn.fetch(f"SELECT 1 FROM {table} LIMIT 20 FOR UPDATE"))
                await asyncio.sleep(seconds)
            return (f"{len(kv)} kv rows, {len(jobs)} leased jobs, {len(schedules)} schedules, {others} rate-limit "
                    f"and object rows for {seconds:.1f} s")
        finally:
            await conn.close()
            self.lock_holds.append((began, time.time()))
