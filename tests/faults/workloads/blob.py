"""Object store, on the file system and in PostgreSQL: numbered puts of bodies whose content the key and
number decide, reads that check them whole, kills mid-put. No object row may point at a missing or
short file, and every acknowledged put is readable with its last body."""
import asyncio
import hashlib
import os
import pathlib

import toviklib

KEYS_PER_TASK = 4

PROCESSES = [
    {"role": "putter", "count": 1, "relay": False, "max_connections": 3, "tasks": 3, "blob": "fs", "killable": True},
    {"role": "putter", "count": 1, "relay": True, "max_connections": 3, "tasks": 3, "blob": "fs", "killable": True},
    {"role": "putter", "count": 1, "relay": False, "max_connections": 3, "tasks": 3, "blob": "postgres",
     "killable": True},
]


def body_of(key, seq):
    """Up to 192 KiB, every byte a function of (key, seq), its length too."""
    seed = hashlib.sha256(f"{key}#{seq}".encode()).digest()
    size = 1 + int.from_bytes(seed[:4], "big") % (192 * 1024)
    return (seed * (size // len(seed) + 1))[:size]


def key_prefix(store):
    return f"obj-{store}/"


async def run(ctx):
    await asyncio.gather(*(putter(ctx, task) for task in range(ctx.params.get("tasks", 3))))


async def putter(ctx, task):
    store = ctx.params["blob"]
    acked, seq = {}, 0
    while ctx.loading():
        slot = ctx.rng.randrange(KEYS_PER_TASK)
        key = f"{key_prefix(store)}{ctx.index}/{task}/{slot}"
        if ctx.rng.random() < 0.6:
            seq += 1
            ctx.journal.write(t="put", k=key, s=seq)
            outcome = await ctx.calls("blob_put", ctx.client.blob_put(key, body_of(key, seq), f"x/{seq}"))
            if outcome.ok:
                ctx.journal.write(t="put-ok", k=key, s=seq)
                acked[slot] = seq
        else:
            outcome = await ctx.calls("blob_get", ctx.client.blob_get(key))
            if outcome.ok and slot in acked:
                seen = matching_seq(key, outcome.value, range(acked[slot], seq + 1))
                if seen is None:
                    ctx.calls.violation("blob-read", key=key, acked=acked[slot],
                                        got=None if outcome.value is None else len(outcome.value))
        await asyncio.sleep(ctx.rng.uniform(0, 0.05))


def matching_seq(key, data, seqs):
    if data is None:
        return None
    data = bytes(data)
    return next((s for s in seqs if body_of(key, s) == data), None)


def probe(ctx):
    return ctx.client.blob_head("probe")


async def check(cctx, workers):
    acked, attempted, acknowledged = {}, {}, 0
    for spec, records in workers:
        for r in records:
            if r.get("t") == "put":
                attempted.setdefault(r["k"], set()).add(r["s"])
            elif r.get("t") == "put-ok":
                acknowledged += 1
                acked[r["k"]] = max(acked.get(r["k"], 0), r["s"])

    figures = []
    fs_root = pathlib.Path(cctx.shared["blob"]["fs_root"])
    rows = await cctx.db.fetch("SELECT key, data_ref, size FROM tovik_fs_blobs")
    dangling = 0
    for row in rows:
        path = fs_root / row["data_ref"]
        actual = path.stat().st_size if path.exists() else None
        if actual != row["size"]:
            dangling += 1
            cctx.violation(f"blob: fs row {row['key']} points at {row['data_ref']} of {actual} bytes, "
                           f"the row says {row['size']}")
    figures.append(f"blob: {len(rows):,} file-system object rows, {dangling} pointing at a missing or short file")

    for store, client in (("fs", cctx.shared_objects["blob_fs_client"]), ("postgres", cctx.client)):
        keys = [k for k in acked if k.startswith(key_prefix(store))]
        readable, lost = 0, 0
        for key in keys:
            outcome = await cctx.read("blob_get", lambda: client.blob_get(key))
            later = {s for s in attempted[key] if s >= acked[key]}
            if outcome.ok and matching_seq(key, outcome.value, sorted(later)) is not None:
                readable += 1
            else:
                lost += 1
                cctx.violation(f"blob: {store} object {key} does not hold its last acknowledged body "
                               f"(seq {acked[key]}): {outcome.error or (outcome.value and len(outcome.value))!r}")
        figures.append(f"blob ({store}): {len(keys):,} objects with acknowledged puts, {readable:,} readable with "
                       f"their last body, {lost} lost")
    figures[0] = figures[0] + f" ({acknowledged:,} acknowledged puts in all)"
    return figures


async def setup(cctx):
    fs_root = cctx.run_dir / "blobs"
    fs_root.mkdir(exist_ok=True)
    config = cctx.run_dir / "checker-fs.toml"
    config.write_text(cctx.config_text("postgres", {"relay": False, "max_connections": 4, "blob": "fs"}))
    cctx.shared_objects["blob_fs_client"] = await toviklib.TovikClient.init_from(str(config))
    return {"fs_root": str(fs_root)}
