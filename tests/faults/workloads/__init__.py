"""Workloads: one module per primitive, each plugging into the suite through the same five names.

    PROCESSES: list of dicts {"role": str, "count": int, "relay": bool, "max_connections": int,
               "killable": bool}; the worker processes of the workload (the suite spreads them over the
               direct and the relayed address as "relay" says, and respawns a killed one with the same
               role).
    async def setup(cctx) -> dict          (optional) before the load, in the suite's process, with the
                                           checker client cctx.client; the dict (JSON) reaches every
                                           worker as ctx.shared and the check as cctx.shared[name];
                                           objects for the check only go in cctx.shared_objects.
    async def run(ctx)                     in a worker process: the load, until ctx.loading() is False.
                                           Every operation goes through `await ctx.calls(op, awaitable)`,
                                           which bounds it and sorts its outcome (Outcome.ok/.value/
                                           .error); what the invariants need goes to the journal,
                                           ctx.journal.write(t=..., ...): an attempt before the call, its
                                           acknowledgement after. ctx.rng is seeded from the run's seed.
    async def finish(ctx)                  (optional) in the worker after the load and the probe, with
                                           the same client: checks of its own that need the process.
    def probe(ctx) -> awaitable            (optional) one cheap operation that must succeed again on the
                                           same client after the faults (default: kv_exists).
    async def check(cctx, workers) -> list[str]
                                           after every worker has exited, in the suite's process:
                                           `workers` is a list of (spec, records) with the role in
                                           spec["role"]; the database is cctx.db (asyncpg), the checker
                                           client cctx.client with its bounded calls cctx.calls, and
                                           cctx.read(op, make) for a read made again while it is refused
                                           as Unavailable (make() gives a fresh awaitable). Returns
                                           the figures to print, and reports each broken invariant with
                                           cctx.violation(text).

The suite itself checks what every workload shares: no call hung or raised outside toviklib's error
classes, every surviving worker's client worked again after the faults, and no connection outlived its
client."""

ALL = ["kv", "queue", "schedule", "pubsub", "blob", "auth", "ratelimit"]
