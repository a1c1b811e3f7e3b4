"""The config-value and feature-flag methods of TovikClient, each case run against the in-memory and the
PostgreSQL store."""
import hashlib

import pytest
from toviklib import InvalidError, LimitError


def bucket(key, targeting_key):
    """The percentage bucket every process and store agrees on."""
    return int(hashlib.sha256(f"{key}:{targeting_key}".encode()).hexdigest()[:8], 16) % 100


USERS = [f"user-{i}" for i in range(200)]


async def test_flag_without_a_rule_answers_its_default(client):
    for default in (False, True):
        assert await client.flag("nothing", default) is default
        assert await client.flag("nothing", default, "alice") is default
        assert await client.flag("nothing", default, None) is default
        assert await client.flag("nothing", default, targeting_key=None) is default


async def test_on_and_off_ignore_the_default(client):
    assert await client.set_flag_on("on") == ()
    assert await client.set_flag_off("off") == ()
    for targeting in (None, "alice"):
        assert await client.flag("on", False, targeting) is True
        assert await client.flag("off", True, targeting) is False


async def test_percent_rollout_follows_the_shared_bucket(client):
    await client.set_flag_percent("rollout", 30)
    answers = [await client.flag("rollout", False, user) for user in USERS]
    assert answers == [bucket("rollout", user) < 30 for user in USERS]
    assert 0 < sum(answers) < len(USERS)
    # Without a targeting key a percentage has nothing to bucket: the default answers.
    assert await client.flag("rollout", True) is True
    assert await client.flag("rollout", False) is False


async def test_percent_bounds(client):
    await client.set_flag_percent("none", 0)
    await client.set_flag_percent("all", 100)
    assert not any([await client.flag("none", True, user) for user in USERS])
    assert await client.flag("none", True) is True
    assert all([await client.flag("all", False, user) for user in USERS])


async def test_percent_conversions(client):
    for value in (256, -1):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            client.set_flag_percent("p", value)
    with pytest.raises(TypeError, match=r"^argument 'percent': "):
        client.set_flag_percent("p", 50.0)
    with pytest.raises(TypeError, match=r"^argument 'percent': "):
        client.set_flag_percent("p", None)
    awaitable = client.set_flag_percent("p", 101)
    with pytest.raises(InvalidError) as caught:
        await awaitable
    assert str(caught.value) == "invalid input: Percent(p) must have p in 0..=100"
    assert caught.value.retryable is False
    assert await client.flag("p", True, "anyone") is True  # nothing was stored
    # True is the int 1: only targeting keys in bucket 0 are on.
    assert await client.set_flag_percent("p", True) == ()
    assert [await client.flag("p", False, u) for u in USERS] == [bucket("p", u) < 1 for u in USERS]


async def test_allow_list(client):
    await client.set_flag_allow_list("beta", ["a", "b"])
    assert await client.flag("beta", True, "a") is True
    assert await client.flag("beta", False, "b") is True
    assert await client.flag("beta", True, "A") is False
    assert await client.flag("beta", True, "c") is False
    assert await client.flag("beta", True) is False
    await client.set_flag_allow_list("nobody", [])
    assert await client.flag("nobody", True, "a") is False
    assert await client.flag("nobody", True, "") is False
    # Entries are kept as given: duplicates, empty and untrimmed texts.
    await client.set_flag_allow_list("odd", ("", " x", "x", "x"))
    assert await client.flag("odd", False, "") is True
    assert await client.flag("odd", False, " x") is True
    assert await client.flag("odd", False, "x ") is False


async def test_allow_list_limits(client):
    assert await client.set_flag_allow_list("wide", ["e" * 252 + f"{i:04d}" for i in range(10_000)]) == ()
    assert await client.flag("wide", False, "e" * 252 + "9999") is True
    with pytest.raises(LimitError) as caught:
        await client.set_flag_allow_list("wide", ["x"] * 10_001)
    assert str(caught.value) == "limit exceeded: AllowList has 10001 entries; max is 10000"
    with pytest.raises(LimitError) as caught:
        await client.set_flag_allow_list("wide", ["ok", "y" * 257])
    assert str(caught.value) == "limit exceeded: an AllowList entry exceeds 256 bytes"
    assert await client.flag("wide", False, "e" * 252 + "0000") is True  # the stored rule is unchanged


async def test_allow_list_conversions(client):
    with pytest.raises(TypeError, match=r"^argument 'entries': a str cannot be taken as a list of items$"):
        client.set_flag_allow_list("f", "ab")
    for entries in ({"a"}, ["a", 1], None, 5):
        with pytest.raises(TypeError, match=r"^argument 'entries': "):
            client.set_flag_allow_list("f", entries)


async def test_flag_conversions(client):
    for default in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match=r"^argument 'default_value': "):
            client.flag("f", default)
    with pytest.raises(TypeError, match=r"^argument 'targeting_key': "):
        client.flag("f", True, 5)
    with pytest.raises(TypeError, match=r"^argument 'key': "):
        client.flag(None, True)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'default_value'"):
        client.flag("f")
    with pytest.raises(UnicodeEncodeError):
        client.config_set("k", "\ud800")


async def test_flag_never_applies_key_rules(client):
    assert await client.flag("", True) is True
    assert await client.flag("k" * 300, True, "t") is True
    for awaitable in (client.set_flag_on(""), client.set_flag_off(""), client.set_flag_percent("", 5),
                      client.set_flag_allow_list("", []), client.delete_flag(""), client.config_set("", "v"),
                      client.config_get(""), client.config_delete("")):
        with pytest.raises(InvalidError) as caught:
            await awaitable
        assert str(caught.value) == "invalid input: config key must not be empty"


async def test_delete_flag(client):
    await client.set_flag_on("gone")
    assert await client.delete_flag("gone") is True
    assert await client.delete_flag("gone") is False
    assert await client.flag("gone", False) is False
    assert await client.flag("gone", True) is True


@pytest.mark.parametrize("key, accepted", [
    ("k" * 256, True),
    ("k" * 257, False),
    ("\u00e9" * 128, True),
    ("\u00e9" * 129, False),
])
async def test_key_length_counts_utf8_bytes(client, key, accepted):
    calls = [lambda: client.config_set(key, "v"), lambda: client.config_get(key), lambda: client.config_delete(key),
             lambda: client.set_flag_on(key), lambda: client.delete_flag(key)]
    for call in calls:
        if accepted:
            await call()
        else:
            with pytest.raises(InvalidError) as caught:
                await call()
            assert str(caught.value) == f"invalid input: config key is {len(key.encode())} bytes; max is 256"


async def test_config_values(client):
    assert await client.config_get("missing") is None
    assert await client.config_delete("missing") is False
    assert await client.config_set("k", "v") == ()
    assert await client.config_get("k") == "v"
    assert await client.config_set("k", "w") == ()
    assert await client.config_get("k") == "w"
    assert await client.config_delete("k") is True
    assert await client.config_delete("k") is False
    assert await client.config_get("k") is None
    assert await client.config_set("empty", "") == ()
    assert await client.config_get("empty") == ""


async def test_config_value_limit(client):
    assert await client.config_set("big", "v" * 65_536) == ()
    assert len(await client.config_get("big")) == 65_536
    with pytest.raises(LimitError) as caught:
        await client.config_set("big", "w" * 65_537)
    assert str(caught.value) == "limit exceeded: config value is 65537 bytes; max is 65536"
    assert await client.config_get("big") == "v" * 65_536


async def test_environment_overrides(client, monkeypatch):
    await client.config_set("feature.x", "stored")
    monkeypatch.setenv("TOVIK_CFG_FEATURE.X", "upper")
    assert await client.config_get("feature.x") == "upper"
    monkeypatch.setenv("TOVIK_CFG_feature.x", "")
    assert await client.config_get("feature.x") == ""  # the exact name first, even when empty
    # An override answers whatever is stored, even after a delete.
    assert await client.config_delete("feature.x") is True
    assert await client.config_get("feature.x") == ""
    monkeypatch.delenv("TOVIK_CFG_feature.x")
    monkeypatch.delenv("TOVIK_CFG_FEATURE.X")
    assert await client.config_get("feature.x") is None
    # A key without lower-case letters is looked up under its own name only.
    await client.config_set("FEATURE_X", "stored")
    monkeypatch.setenv("TOVIK_CFG_feature_x", "lower")
    assert await client.config_get("FEATURE_X") == "stored"
    monkeypatch.setenv("TOVIK_CFG_FEATURE_X", "override")
    assert await client.config_get("FEATURE_X") == "override"
    # The key rules come first: an empty key is refused even with TOVIK_CFG_ set.
    monkeypatch.setenv("TOVIK_CFG_", "bare")
    with pytest.raises(InvalidError):
        await client.config_get("")


async def test_config_values_and_flags_are_separate(client):
    await client.config_set("both", "value")
    await client.set_flag_on("both")
    assert await client.delete_flag("both") is True
    assert await client.config_get("both") == "value"
    assert await client.config_delete("both") is True
    assert await client.flag("both", False) is False
