"""The key-value methods of TovikClient, each case run against the in-memory and the PostgreSQL store."""
import asyncio
import math

import pytest
from toviklib import InvalidError, LimitError, ScanPage

MAX_TTL = 3_153_600_000
MIB = 1_048_576
STR_AS_LIST = "a str cannot be taken as a list of items"


class Text(str):
    pass


async def test_set_and_get_round_trip(client):
    assert await client.kv_set("k", "v\u00e9") is True
    assert await client.kv_get("k") == "v\u00e9"
    assert await client.kv_get_bytes("k") == "v\u00e9".encode()
    assert await client.kv_exists("k") is True
    assert await client.kv_delete("k") is True
    assert await client.kv_delete("k") is False
    assert await client.kv_get("k") is None
    assert await client.kv_get_bytes("k") is None


@pytest.mark.parametrize("flags, over_missing, over_live", [
    ({}, True, True),
    ({"if_not_exists": False}, True, True),
    ({"if_not_exists": None, "if_exists": None}, True, True),
    ({"if_not_exists": True}, True, False),
    ({"if_exists": True}, False, True),
    ({"if_not_exists": True, "if_exists": True}, False, True),  # if_exists wins
])
async def test_write_modes(client, flags, over_missing, over_live):
    assert await client.kv_set("missing", "new", **flags) is over_missing
    assert await client.kv_get("missing") == ("new" if over_missing else None)
    await client.kv_set("live", "old")
    assert await client.kv_set("live", "new", **flags) is over_live
    assert await client.kv_get("live") == ("new" if over_live else "old")


async def test_set_bytes_if_not_exists(client):
    assert await client.kv_set_bytes("b", b"1", if_not_exists=True) is True
    assert await client.kv_set_bytes("b", b"2", if_not_exists=True) is False
    assert await client.kv_set_bytes("b", b"3", if_not_exists=False) is True
    assert await client.kv_get_bytes("b") == b"3"


@pytest.mark.parametrize("call", [
    lambda c: c.kv_set("k", "v", if_not_exists=1),
    lambda c: c.kv_set("k", "v", if_exists=0),
    lambda c: c.kv_set("k", "v", ttl_seconds="1"),
    lambda c: c.kv_set("k", b"v"),
    lambda c: c.kv_set(b"k", "v"),
    lambda c: c.kv_set_bytes("k", b"v", if_not_exists="yes"),
    lambda c: c.kv_expire("k", None),
    lambda c: c.kv_incr("k", 1.5),
    lambda c: c.kv_incr("k", None),
    lambda c: c.kv_scan_page("", limit=None),
    lambda c: c.kv_scan("", None),
    lambda c: c.kv_mget({"a"}),
    lambda c: c.kv_mget(["a", 1]),
    lambda c: c.kv_mget(k for k in "ab"),
    lambda c: c.kv_compare_and_swap("k", None),
    lambda c: c.kv_set_bytes("k", [1, "2"]),
    lambda c: c.kv_set_bytes("k", 5),
])
async def test_wrong_types_raise_type_error_at_the_call(client, call):
    with pytest.raises(TypeError):
        call(client)


async def test_type_errors_name_the_parameter(client):
    with pytest.raises(TypeError, match=r"^argument 'if_not_exists': "):
        client.kv_set("k", "v", if_not_exists=1)
    with pytest.raises(TypeError, match=r"^argument 'ttl_seconds': "):
        client.kv_set("k", "v", ttl_seconds="1")
    with pytest.raises(TypeError, match=rf"^argument 'value': {STR_AS_LIST}$"):
        client.kv_set_bytes("k", "text")
    with pytest.raises(TypeError, match=rf"^argument 'keys': {STR_AS_LIST}$"):
        client.kv_mget("ab")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'old'"):
        client.kv_compare_and_swap("k", new_value="v")


@pytest.mark.parametrize("call", [
    lambda c: c.kv_incr("k", 2**63),
    lambda c: c.kv_incr("k", -2**63 - 1),
    lambda c: c.kv_scan("", -1),
    lambda c: c.kv_scan("", 2**32),
    lambda c: c.kv_scan_page("", limit=-1),
    lambda c: c.kv_set_bytes("k", [0, 256]),
    lambda c: c.kv_set_bytes("k", [-1]),
])
async def test_out_of_range_integers_raise_overflow_error_at_the_call(client, call):
    with pytest.raises(OverflowError):
        call(client)


async def test_u32_and_byte_refusals_keep_their_own_message(client):
    for call in (lambda: client.kv_scan("", -1), lambda: client.kv_set_bytes("k", [256])):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            call()


@pytest.mark.parametrize("ttl", [-1, -0.5, math.nan, math.inf, -math.inf, 2.0**64])
async def test_bad_ttl_is_refused_on_await_and_nothing_is_written(client, ttl):
    for make in (lambda: client.kv_set("t", "v", ttl_seconds=ttl),
                 lambda: client.kv_set_bytes("t", b"v", ttl_seconds=ttl),
                 lambda: client.kv_expire("t", ttl)):
        awaitable = make()
        with pytest.raises(InvalidError) as caught:
            await awaitable
        assert str(caught.value) == "invalid input: ttl_seconds must be a non-negative number of seconds"
        assert caught.value.retryable is False
    assert await client.kv_exists("t") is False


async def test_zero_ttl_is_refused_by_the_store(client):
    with pytest.raises(InvalidError, match=r"^invalid input: ttl must be positive$"):
        await client.kv_set("t", "v", ttl_seconds=0)
    await client.kv_set("t", "v")
    with pytest.raises(InvalidError, match=r"^invalid input: ttl must be positive$"):
        await client.kv_expire("t", 0.0)


async def test_longest_ttl(client):
    assert await client.kv_set("t", "v", ttl_seconds=MAX_TTL) is True
    assert await client.kv_set_bytes("t", b"v", ttl_seconds=MAX_TTL) is True
    assert await client.kv_expire("t", MAX_TTL) is True
    for awaitable in (client.kv_set("t2", "v", ttl_seconds=MAX_TTL + 0.5),
                      client.kv_set_bytes("t2", b"v", ttl_seconds=MAX_TTL + 0.5),
                      client.kv_expire("t", MAX_TTL + 0.5)):
        with pytest.raises(LimitError, match=r"^limit exceeded: ttl exceeds the backend maximum$"):
            await awaitable
    assert await client.kv_exists("t2") is False


async def test_expiry_rounds_up_to_whole_seconds_and_what_keeps_it(client):
    await client.kv_set("rounded", "v", ttl_seconds=0.2)
    # Keys that lose their expiry: a set without ttl, a successful compare-and-swap, incr on an expired key.
    await client.kv_set("reset", "v", ttl_seconds=1)
    await client.kv_set("reset", "v2")
    await client.kv_set("swapped", "a", ttl_seconds=1)
    assert await client.kv_compare_and_swap("swapped", "a", "b") is True
    await client.kv_set("counter", "5", ttl_seconds=1)
    assert await client.kv_incr("counter", 2) == 7  # keeps the expiry of a live key
    await client.kv_set("revived", "5", ttl_seconds=1)
    await client.kv_set_bytes("expiring", b"x", ttl_seconds=1)
    await asyncio.sleep(0.6)
    assert await client.kv_exists("rounded") is True  # 0.2 s lives for a whole second
    await asyncio.sleep(0.7)
    assert await client.kv_exists("rounded") is False
    assert await client.kv_exists("expiring") is False
    assert await client.kv_get("counter") is None
    assert await client.kv_get("reset") == "v2"
    assert await client.kv_get("swapped") == "b"
    assert await client.kv_incr("revived", 3) == 3  # expired: counts from 0, stored without expiry
    assert await client.kv_expire("missing", 10) is False
    assert await client.kv_expire("reset", 1) is True
    await asyncio.sleep(1.1)
    assert await client.kv_get("revived") == "3"
    assert await client.kv_exists("reset") is False


async def test_set_bytes_accepts_any_byte_sequence(client):
    for i, value in enumerate([bytes([0, 1, 255]), bytearray([0, 1, 255]), [0, 1, 255], (0, 1, 255)]):
        assert await client.kv_set_bytes(f"b{i}", value) is True
        assert await client.kv_get_bytes(f"b{i}") == b"\x00\x01\xff"
    assert await client.kv_set_bytes("empty", b"") is True
    assert await client.kv_get_bytes("empty") == b""
    assert await client.kv_get("empty") == ""


async def test_invalid_utf8_reads_back_with_replacement(client):
    await client.kv_set_bytes("ff", b"\xff")
    assert await client.kv_get("ff") == "\ufffd"
    assert await client.kv_get_bytes("ff") == b"\xff"
    await client.kv_set_bytes("mixed", b"a\xe2\x82b\xf0\x9f\x98\x80")
    assert await client.kv_get("mixed") == "a\ufffdb\U0001F600"
    assert await client.kv_mget(["ff", "mixed"]) == ["\ufffd", "a\ufffdb\U0001F600"]


async def test_mget(client):
    assert await client.kv_mget([]) == []
    await client.kv_set("a", "1")
    await client.kv_set("b", "2", ttl_seconds=1)
    assert await client.kv_mget(["a", "missing", "a", "b"]) == ["1", None, "1", "2"]
    assert await client.kv_mget(("b",)) == ["2"]
    await asyncio.sleep(1.1)
    assert await client.kv_mget(["b", "a"]) == [None, "1"]


async def test_incr(client):
    assert await client.kv_incr("n", 5) == 5
    assert await client.kv_incr("n", True) == 6
    assert await client.kv_incr("n", -10) == -4
    assert await client.kv_get("n") == "-4"
    await client.kv_set("max", str(2**63 - 1))
    with pytest.raises(LimitError, match=r"^limit exceeded: counter overflow \(exceeds i64\)$"):
        await client.kv_incr("max", 1)
    await client.kv_set("text", "twelve")
    with pytest.raises(InvalidError, match=r"^invalid input: value is not an integer$"):
        await client.kv_incr("text", 1)
    assert await client.kv_get("text") == "twelve"


async def test_compare_and_swap(client):
    assert await client.kv_compare_and_swap("c", None, "first") is True
    assert await client.kv_compare_and_swap("c", None, "again") is False
    assert await client.kv_compare_and_swap("c", "wrong", "x") is False
    assert await client.kv_compare_and_swap("c", "first", "second") is True
    assert await client.kv_get("c") == "second"
    for old in (None, "second"):
        with pytest.raises(LimitError, match=rf"^limit exceeded: value is {MIB + 1} bytes; max is {MIB}$"):
            await client.kv_compare_and_swap("c", old, "x" * (MIB + 1))
    assert await client.kv_get("c") == "second"


async def test_value_size_limit(client):
    assert await client.kv_set("big", "x" * MIB) is True
    assert len(await client.kv_get_bytes("big")) == MIB
    with pytest.raises(LimitError, match=rf"^limit exceeded: value is {MIB + 1} bytes; max is {MIB}$"):
        await client.kv_set("too-big", "x" * (MIB + 1))
    with pytest.raises(LimitError):
        await client.kv_set_bytes("too-big", bytes(MIB + 1))
    assert await client.kv_exists("too-big") is False


async def test_empty_and_subclassed_keys_are_accepted(client):
    assert await client.kv_set("", "empty key") is True
    assert await client.kv_get(Text("")) == "empty key"
    assert await client.kv_set(Text("sub"), Text("value")) is True
    assert await client.kv_get("sub") == "value"
    assert await client.kv_exists(Text("sub")) is True


async def test_lone_surrogates_raise_unicode_encode_error_at_the_call(client):
    with pytest.raises(UnicodeEncodeError):
        client.kv_set("\ud800", "v")
    with pytest.raises(UnicodeEncodeError):
        client.kv_get("\udfff")


@pytest.mark.parametrize("namespace, longest", [(None, 512), ("app", 508)])
async def test_key_length_limit_counts_the_namespace(make_client, backend, namespace, longest):
    client = await make_client(backend, namespace=namespace)
    # Two-byte characters, so the limit is seen to count UTF-8 bytes; a distinct key per case.
    key = "\u00e9" * (longest // 2 - 2) + f"{backend[:2]}{longest % 100:02d}"
    assert len(key.encode()) == longest
    assert await client.kv_set(key, "v") is True
    assert await client.kv_get(key) == "v"
    stored = longest + 1 if namespace is None else longest + 1 + len(namespace) + 1
    too_long = key + "x"
    for awaitable in (client.kv_set(too_long, "v"), client.kv_get(too_long), client.kv_get_bytes(too_long),
                      client.kv_exists(too_long), client.kv_delete(too_long), client.kv_incr(too_long, 1),
                      client.kv_expire(too_long, 1), client.kv_compare_and_swap(too_long, None, "v"),
                      client.kv_mget(["short", too_long])):
        with pytest.raises(LimitError) as caught:
            await awaitable
        assert str(caught.value) == \
            f"limit exceeded: key is {stored} bytes including the namespace prefix; max is 512"
    await client.kv_delete(key)


async def test_scan_limits(client):
    await asyncio.gather(*(client.kv_set(f"s:{i:05d}", "v") for i in range(10_001)))
    assert await client.kv_scan("s:", 0) == ["s:00000"]
    assert len(await client.kv_scan("s:", 20_000)) == 10_000
    page = await client.kv_scan_page("s:")
    assert type(page) is ScanPage and len(page.keys) == 100 and page.cursor is not None
    first = await client.kv_scan_page("s:", None, 3)
    assert first.keys == ["s:00000", "s:00001", "s:00002"]
    assert (await client.kv_scan_page("s:", cursor=first.cursor, limit=1)).keys == ["s:00003"]


async def test_scan_pages_until_the_cursor_is_none(client):
    for i in range(6):
        await client.kv_set(f"user:{i}", "v")
    await client.kv_set("users", "not under user:")
    await client.kv_set("user:gone", "v", ttl_seconds=1)
    await asyncio.sleep(1.1)
    pages, cursor = [], None
    while True:
        page = await client.kv_scan_page("user:", cursor, 3)
        pages.append(page.keys)
        if page.cursor is None:
            break
        cursor = page.cursor
    # A full page always carries a cursor, so exactly `limit` remaining keys end with an empty page.
    assert pages == [["user:0", "user:1", "user:2"], ["user:3", "user:4", "user:5"], []]
    assert await client.kv_scan("user:", 100) == [f"user:{i}" for i in range(6)]


async def test_scan_hides_the_namespace_except_in_the_cursor(make_client, backend):
    client = await make_client(backend, namespace="app")
    for key in ("a:1", "a:2", "a:3"):
        await client.kv_set(key, "v")
    page = await client.kv_scan_page("a:", limit=2)
    assert page.keys == ["a:1", "a:2"]
    assert page.cursor == "app:a:2"
    rest = await client.kv_scan_page("a:", page.cursor, 2)
    assert rest.keys == ["a:3"] and rest.cursor is None
    assert await client.kv_scan("a:", 10) == ["a:1", "a:2", "a:3"]
    for key in ("a:1", "a:2", "a:3"):
        await client.kv_delete(key)


async def test_scan_prefix_matches_wildcards_literally(client):
    for key in ("100%", "100x", "a_b", "axb", "c\\d", "c\\\\d", "cxd"):
        await client.kv_set(key, "v")
    assert await client.kv_scan("100%", 10) == ["100%"]
    assert await client.kv_scan("a_", 10) == ["a_b"]
    assert await client.kv_scan("c\\", 10) == ["c\\\\d", "c\\d"]


# Every method that changes the store, called where no loop runs: the call is refused before anything
# is done, on either store, whether the store answers at the call or through the runtime.
WRITES_WITHOUT_A_LOOP = [
    lambda c: c.kv_set("k", "new"),
    lambda c: c.kv_set_bytes("k", b"new"),
    lambda c: c.kv_incr("n", 5),
    lambda c: c.kv_delete("kept"),
    lambda c: c.kv_expire("kept", 0.001),
    lambda c: c.kv_compare_and_swap("kept", "old", "new"),
]


def test_a_call_without_a_running_loop_changes_nothing(make_client, backend):
    async def open_with_a_key():
        client = await make_client(backend)
        await client.kv_set("kept", "old")
        return client

    client = asyncio.run(open_with_a_key())
    for call in WRITES_WITHOUT_A_LOOP:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call(client)

    async def read_back():
        await asyncio.sleep(0.05)  # room for the expiry, had it been set
        return [await client.kv_get(k) for k in ("k", "n", "kept")]

    assert asyncio.run(read_back()) == [None, None, "old"]


async def test_calls_take_effect_in_the_order_they_were_made_on_one_loop(client, backend):
    # Without awaiting in between, the in-memory store applies the calls in order; the PostgreSQL
    # store makes no such promise, so only the memory case checks the interleaving.
    futures = [client.kv_incr("n", 1) for _ in range(50)]
    if backend == "memory":
        reads = [client.kv_get("n"), client.kv_set("n", "0"), client.kv_incr("n", 2)]
        assert await asyncio.gather(*futures, *reads) == list(range(1, 51)) + ["50", True, 2]
    else:
        assert sorted(await asyncio.gather(*futures)) == list(range(1, 51))

