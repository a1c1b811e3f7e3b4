"""Sessions and API keys: created, validated, revoked under faults. A revoked session or key never
validates again; an acknowledged one that was not revoked still validates after the faults."""
import asyncio

from harness import gather_limited

PROCESSES = [
    {"role": "auth", "count": 1, "relay": False, "max_connections": 3, "tasks": 3, "killable": True},
    {"role": "auth", "count": 1, "relay": True, "max_connections": 3, "tasks": 3, "killable": True},
]
SESSION_SECONDS = 86400.0


async def run(ctx):
    await asyncio.gather(*(sessions(ctx, task) for task in range(ctx.params.get("tasks", 3))), api_keys(ctx))


async def sessions(ctx, task):
    live, revoked, seq = [], [], 0
    while ctx.loading():
        roll = ctx.rng.random()
        if roll < 0.3 or not live:
            seq += 1
            user = f"u{ctx.index}:{task}:{seq}"
            outcome = await ctx.calls("create_session", ctx.client.create_session(user, SESSION_SECONDS,
                                                                                  SESSION_SECONDS))
            if outcome.ok:
                ctx.journal.write(t="session-ok", token=outcome.value, user=user)
                live.append((outcome.value, user))
        elif roll < 0.5:
            token, user = live.pop(ctx.rng.randrange(len(live)))
            ctx.journal.write(t="revoke", token=token)
            outcome = await ctx.calls("revoke_session", ctx.client.revoke_session(token))
            if outcome.ok:
                ctx.journal.write(t="revoke-ok", token=token)
                revoked.append(token)
        else:
            # Validate a live one or one revoked with an acknowledgement.
            if revoked and ctx.rng.random() < 0.4:
                token, expected = ctx.rng.choice(revoked), None
            else:
                token, expected = ctx.rng.choice(live)
            outcome = await ctx.calls("validate_session", ctx.client.validate_session(token))
            if outcome.ok and outcome.value != expected:
                ctx.calls.violation("session-validation", expected=expected, got=outcome.value)
        await asyncio.sleep(ctx.rng.uniform(0, 0.03))


async def api_keys(ctx):
    live, revoked, seq = [], [], 0
    while ctx.loading():
        roll = ctx.rng.random()
        if roll < 0.3 or not live:
            seq += 1
            owner = f"o{ctx.index}:{seq}"
            outcome = await ctx.calls("create_api_key", ctx.client.create_api_key(owner, "faults"))
            if outcome.ok:
                key = outcome.value
                ctx.journal.write(t="key-ok", id=key.id, secret=key.secret, owner=owner)
                live.append((key.id, key.secret, owner))
        elif roll < 0.5:
            key_id, secret, owner = live.pop(ctx.rng.randrange(len(live)))
            ctx.journal.write(t="key-revoke", id=key_id)
            outcome = await ctx.calls("revoke_api_key", ctx.client.revoke_api_key(key_id))
            if outcome.ok:
                ctx.journal.write(t="key-revoke-ok", id=key_id)
                revoked.append(secret)
        else:
            if revoked and ctx.rng.random() < 0.4:
                secret, expected = ctx.rng.choice(revoked), None
            else:
                _, secret, expected = ctx.rng.choice(live)
            outcome = await ctx.calls("verify_api_key", ctx.client.verify_api_key(secret))
            if outcome.ok and outcome.value != expected:
                ctx.calls.violation("api-key-verification", expected=expected, got=outcome.value)
        await asyncio.sleep(ctx.rng.uniform(0, 0.05))


def probe(ctx):
    return ctx.client.validate_session("not-a-token")


async def check(cctx, workers):
    sessions, revoked, keys, revoked_keys, attempted_key_revokes = {}, set(), {}, set(), set()
    for spec, records in workers:
        for r in records:
            t = r.get("t")
            if t == "session-ok":
                sessions[r["token"]] = r["user"]
            elif t == "revoke":
                revoked.add(r["token"])  # attempted: its outcome may be either
            elif t == "revoke-ok":
                revoked.add(r["token"])
            elif t == "key-ok":
                keys[r["id"]] = (r["secret"], r["owner"])
            elif t == "key-revoke":
                attempted_key_revokes.add(r["id"])
            elif t == "key-revoke-ok":
                revoked_keys.add(r["id"])
    acked_revokes = {r["token"] for _, records in workers for r in records if r.get("t") == "revoke-ok"}
    wrong_sessions, wrong_keys = 0, 0
    validated = await gather_limited(
        cctx.read("validate_session", lambda token=token: cctx.client.validate_session(token)) for token in sessions)
    for (token, user), outcome in zip(sessions.items(), validated):
        expected = None if token in acked_revokes else user
        # A revoke whose outcome is unknown may have happened or not.
        allowed = {expected} if token not in revoked or token in acked_revokes else {None, user}
        if not outcome.ok or outcome.value not in allowed:
            wrong_sessions += 1
            cctx.violation(f"auth: session of {user} validates as {outcome.value!r} "
                           f"({'revoked' if expected is None else 'live'}; {outcome.error!r})")
    verified = await gather_limited(
        cctx.read("verify_api_key", lambda secret=secret: cctx.client.verify_api_key(secret))
        for secret, _ in keys.values())
    for (key_id, (secret, owner)), outcome in zip(keys.items(), verified):
        if key_id in revoked_keys:
            ok = outcome.ok and outcome.value is None
        elif key_id in attempted_key_revokes:
            ok = outcome.ok and outcome.value in (owner, None)
        else:
            ok = outcome.ok and outcome.value == owner
        if not ok:
            wrong_keys += 1
            cctx.violation(f"auth: api key {key_id} verifies as {outcome.value!r} "
                           f"({'revoked' if key_id in revoked_keys else 'live'}; {outcome.error!r})")
    return [
        f"auth: {len(sessions):,} sessions ({len(acked_revokes):,} revoked with an acknowledgement), {wrong_sessions} "
        f"validating wrongly after the faults",
        f"auth: {len(keys):,} api keys ({len(revoked_keys):,} revoked with an acknowledgement), {wrong_keys} "
        f"verifying wrongly after the faults",
    ]
