"""The password, session and API-key methods of TovikClient, each case run against the in-memory and the
PostgreSQL provider."""
import asyncio
import re
import time

import pytest
from toviklib import ApiKey, ApiKeyInfo, InvalidError, LimitError, SessionInfo

BASELINE = "$argon2id$v=19$m=19456,t=2,p=1$"
SALT_AND_OUTPUT = "$c29tZXNhbHRzb21lc2FsdA$ePRTZlxV5B9xY4g7mFDSfX/cth44zdjM"
# Written by libargon2 itself: "hunter2", argon2i, m=4096, t=3, p=2.
ARGON2I = "$argon2i$v=19$m=4096,t=3,p=2$c29tZXNhbHRzb21lc2FsdA$ePRTZlxV5B9xY4g7mFDSfX/cth44zdjM"


def now_ms():
    return time.time() * 1000.0


# --- passwords ---------------------------------------------------------------------------------------

async def test_hashes_are_fresh_baseline_strings_that_verify(client):
    first = await client.hash_password("correct horse")
    second = await client.hash_password("correct horse")
    assert first != second
    for phc in (first, second):
        assert type(phc) is str and len(phc) == 97 and phc.startswith(BASELINE)
        assert await client.verify_password("correct horse", phc) is True
        assert await client.verify_password("correct horsE", phc) is False
        assert client.needs_rehash(phc) is False
    assert await client.verify_password("hunter2", ARGON2I) is True


@pytest.mark.parametrize("plain, error, message", [
    ("", InvalidError, "invalid input: password must not be empty"),
    ("p" * 4097, LimitError, "limit exceeded: password is 4097 bytes; max is 4096"),
    ("\u00e9" * 2049, LimitError, "limit exceeded: password is 4098 bytes; max is 4096"),
])
async def test_password_sizes_count_utf8_bytes(client, plain, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$") as caught:
        await client.hash_password(plain)
    assert caught.value.retryable is False


async def test_the_longest_password_hashes(client):
    plain = "\u00e9" * 2048
    assert await client.verify_password(plain, await client.hash_password(plain)) is True


@pytest.mark.parametrize("plain, stored, error, message", [
    ("", "not a hash", InvalidError, "invalid input: password must not be empty"),
    ("pw", "$" * 1025, LimitError, "limit exceeded: password hash exceeds the maximum size"),
    ("pw", "", InvalidError, "invalid input: malformed password hash: password hash string missing field"),
    ("pw", "plain text", InvalidError, "invalid input: malformed password hash: password hash string missing field"),
    ("pw", "$md5" + SALT_AND_OUTPUT, InvalidError, "invalid input: malformed password hash: unsupported algorithm"),
    ("pw", "$argon2id$v=19$m=4294967295,t=2,p=1" + SALT_AND_OUTPUT, InvalidError,
     "invalid input: malformed password hash: memory cost m=4294967295 KiB is above the accepted maximum of 1048576 KiB"),
])
async def test_verify_refusals(client, plain, stored, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        await client.verify_password(plain, stored)


@pytest.mark.parametrize("stored, needs", [
    ("", True),
    ("not a hash", True),
    (ARGON2I, True),
    ("$argon2id$v=19$m=19455,t=2,p=1" + SALT_AND_OUTPUT, True),
    ("$argon2id$v=19$m=19456,t=1,p=1" + SALT_AND_OUTPUT, True),
    ("$argon2id$v=19$m=19456,t=2,p=1" + SALT_AND_OUTPUT, False),
    ("$argon2id$v=16$m=19456,t=2,p=1" + SALT_AND_OUTPUT, False),
    ("$argon2id$v=19$m=65536,t=3,p=4" + SALT_AND_OUTPUT, False),
    # Costs above what verify_password accepts: the string can never verify again.
    ("$argon2id$v=19$m=1048577,t=2,p=1" + SALT_AND_OUTPUT, True),
])
async def test_needs_rehash(client, stored, needs):
    assert client.needs_rehash(stored) is needs


async def test_needs_rehash_needs_no_event_loop(client):
    # From a thread of its own, where no loop runs.
    answer = await asyncio.get_running_loop().run_in_executor(None, client.needs_rehash, ARGON2I)
    assert answer is True


@pytest.mark.parametrize("call, name", [
    (lambda c: c.hash_password(b"pw"), "plain"),
    (lambda c: c.verify_password("pw", b"$argon2id"), "hash"),
    (lambda c: c.needs_rehash(None), "hash"),
    (lambda c: c.create_session("u", "60"), "idle_seconds"),
    (lambda c: c.create_api_key("o", b"label"), "label"),
    (lambda c: c.verify_api_key(b"tk_"), "key"),
    (lambda c: c.revoke_api_key(1), "id"),
])
async def test_wrong_argument_types_raise_at_the_call(client, call, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        call(client)


async def test_loop_timers_stay_on_time_while_hashes_run(make_client):
    client = await make_client("memory")
    loop = asyncio.get_running_loop()
    lateness = []

    async def ticker():
        while True:
            due = loop.time() + 0.010
            await asyncio.sleep(0.010)
            lateness.append(loop.time() - due)

    tick = asyncio.create_task(ticker())
    try:
        hashes = await asyncio.gather(*(client.hash_password(f"pw{i}") for i in range(16)))
    finally:
        tick.cancel()
    assert len(set(hashes)) == 16
    assert len(lateness) >= 3
    # Hashing on the loop's thread, or holding the interpreter lock while hashing, would make the
    # timer wait for whole Argon2 computations (tens of ms each, sixteen of them).
    assert max(lateness) < 0.1, f"worst timer lateness {max(lateness) * 1000:.1f} ms"


# --- sessions ----------------------------------------------------------------------------------------

async def test_a_session_with_default_lifetimes(client):
    token = await client.create_session("alice")
    assert re.fullmatch("[0-9a-f]{64}", token)
    assert await client.validate_session(token) == "alice"
    before = now_ms()
    info = await client.validate_session_info(token)
    assert type(info) is SessionInfo
    assert info.user_id == "alice"
    assert info.created_at_ms <= before + 1000
    assert before + 1_800_000 - 5000 <= info.expires_at_ms <= now_ms() + 1_800_000 + 5000
    again = await client.validate_session_info(token)
    assert again.created_at_ms == info.created_at_ms
    assert info.expires_at_ms <= again.expires_at_ms <= info.created_at_ms + 43_200_000
    same = await client.create_session("alice", None, None)
    assert await client.validate_session(same) == "alice"


@pytest.mark.parametrize("user, idle, absolute, error, message", [
    ("u", None, 600, InvalidError, "invalid input: idle_timeout must be <= absolute_timeout"),
    ("u", 50_000, None, InvalidError, "invalid input: idle_timeout must be <= absolute_timeout"),
    ("", -1, -1, InvalidError, "invalid input: idle_seconds must be a non-negative number of seconds"),
    ("u", 1, float("nan"), InvalidError, "invalid input: absolute_seconds must be a non-negative number of seconds"),
    ("u", 0, None, InvalidError, "invalid input: session timeouts must be positive"),
    ("u", -0.0, None, InvalidError, "invalid input: session timeouts must be positive"),
    ("u", 1, 315_360_001, LimitError, "limit exceeded: absolute_timeout exceeds the maximum"),
    ("", None, None, InvalidError, "invalid input: user/owner id must not be empty"),
    ("u" * 256, None, None, LimitError, "limit exceeded: id is 256 bytes; max is 255"),
    ("\u00e9" * 128, None, None, LimitError, "limit exceeded: id is 256 bytes; max is 255"),
])
async def test_create_session_refusals(client, user, idle, absolute, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        await client.create_session(user, idle, absolute)


@pytest.mark.parametrize("user, idle, absolute", [
    ("u", 300, 600),
    ("u", 50_000, 50_000),
    ("u", 1, 315_360_000),
    ("u" * 255, None, None),
])
async def test_create_session_accepts(client, user, idle, absolute):
    token = await client.create_session(user, idle_seconds=idle, absolute_seconds=absolute)
    assert await client.validate_session(token) == user


async def test_unknown_revoked_and_expired_tokens_validate_to_none(client):
    token = await client.create_session("bob")
    short = await client.create_session("bob", idle_seconds=0.2, absolute_seconds=10)
    for unknown in ("", "0" * 64, token.upper()):
        assert await client.validate_session(unknown) is None
        assert await client.validate_session_info(unknown) is None
    assert await client.revoke_session(token) == ()
    assert await client.revoke_session(token) == ()
    assert await client.validate_session(token) is None
    await asyncio.sleep(0.3)
    assert await client.validate_session(short) is None
    # Expired but not yet swept: revoke-all still finds it.
    assert await client.revoke_all_sessions("bob") == 1


async def test_revoke_all_sessions_counts_and_spares_other_users(client):
    tokens = [await client.create_session("carol") for _ in range(3)]
    other = await client.create_session("dave")
    assert await client.revoke_all_sessions("nobody") == 0
    assert await client.revoke_all_sessions("carol") == 3
    assert [await client.validate_session(t) for t in tokens] == [None, None, None]
    assert await client.validate_session(other) == "dave"


async def test_maintain_sweeps_expired_sessions(client):
    await client.create_session("erin", idle_seconds=0.2, absolute_seconds=0.2)
    live = await client.create_session("erin")
    await asyncio.sleep(0.3)
    await client.maintain()
    assert await client.revoke_all_sessions("erin") == 1
    assert await client.validate_session(live) is None


# --- API keys ----------------------------------------------------------------------------------------

async def test_api_key_life(client):
    before = now_ms()
    key = await client.create_api_key("owner-1", "deploy")
    assert type(key) is ApiKey
    assert re.fullmatch("tk_[0-9a-f]{64}", key.secret)
    assert re.fullmatch("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", key.id)
    assert key.label == "deploy"
    assert abs(key.created_at_ms - before) < 60_000
    assert await client.verify_api_key(key.secret) == "owner-1"
    info = await client.verify_api_key_info(key.secret)
    assert type(info) is ApiKeyInfo
    assert (info.id, info.owner_id, info.label) == (key.id, "owner-1", "deploy")
    for other in (key.id, key.secret.upper(), key.secret[3:], ""):
        assert await client.verify_api_key(other) is None
        assert await client.verify_api_key_info(other) is None
    assert await client.revoke_api_key(key.secret) is False
    assert await client.verify_api_key(key.secret) == "owner-1"
    assert await client.revoke_api_key(key.id) is True
    assert await client.revoke_api_key(key.id) is False
    assert await client.verify_api_key(key.secret) is None


@pytest.mark.parametrize("owner, label, error, message", [
    ("", "l" * 300, InvalidError, "invalid input: user/owner id must not be empty"),
    ("o" * 256, "", LimitError, "limit exceeded: id is 256 bytes; max is 255"),
    ("o", "l" * 256, LimitError, "limit exceeded: label is 256 bytes; max is 255"),
])
async def test_create_api_key_refusals(client, owner, label, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        await client.create_api_key(owner, label)


async def test_empty_and_longest_labels(client):
    for label in ("", "l" * 255):
        key = await client.create_api_key("o", label)
        assert (await client.verify_api_key_info(key.secret)).label == label


async def test_namespaces_keep_sessions_and_keys_apart(make_client, backend):
    shop = await make_client(backend)
    blog = await make_client(backend)
    token = await shop.create_session("alice")
    key = await shop.create_api_key("alice", "ci")
    assert await blog.validate_session(token) is None
    assert await blog.verify_api_key(key.secret) is None
    assert await blog.revoke_api_key(key.id) is False
    assert await blog.revoke_all_sessions("alice") == 0
    assert await shop.validate_session(token) == "alice"
    assert await shop.verify_api_key(key.secret) == "alice"
