"""The object-store methods of TovikClient, each case run against the in-memory, PostgreSQL and
filesystem stores."""
import asyncio
import hashlib
import math
import os
import urllib.parse

import pytest
from toviklib import BackendError, BlobInfo, BlobListPage, ConfigError, InvalidError, LimitError

SECRET = "py-s3cret"
MAX_OBJECT = 52_428_800
NO_SECRET = "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)"


class Text(str):
    pass


class Raw(bytes):
    pass


class Meta(dict):
    pass


def blob_table(store, root, secret=SECRET):
    lines = ["[blob]", f'backend = "{store}"']
    if store == "fs":
        lines.append(f'fs_root = "{root}"')
    if secret is not None:
        lines.append(f'signing_secret = "{secret}"')
    return "\n".join(lines) + "\n"


@pytest.fixture(params=["memory", "postgres", "fs"])
def store(request):
    return request.param


@pytest.fixture
def make_blob_client(pg_database, tmp_path, store):
    from client_support import fresh_namespace, toml_text
    import toviklib

    counter = iter(range(1000))

    async def make(secret=SECRET, namespace=None):
        path = tmp_path / f"tovik-blob-{next(counter)}.toml"
        extra = blob_table(store, tmp_path / "blobs", secret)
        path.write_text(toml_text(pg_database, "memory", namespace or fresh_namespace(), extra))
        return await toviklib.TovikClient.init_from(str(path))

    return make


@pytest.fixture
async def client(make_blob_client):
    return await make_blob_client()


def query_of(url):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    return {k: v[0] for k, v in query.items()}


async def test_the_report_names_the_configured_store(client, store):
    (line,) = [info for info in client.backend_report() if info.primitive == "blob"]
    expected = {
        "memory": ("memory", False, "in-process, not durable"),
        "postgres": ("postgres", True, "none"),
        "fs": ("filesystem", True, "local-dir, shared-mount-for-multi-replica, put-not-atomic-with-app-sql"),
    }[store]
    assert (line.provider, line.durable, line.caveats) == expected


async def test_put_head_get_delete(client, store):
    body = bytes(range(256)) * 3
    assert await client.blob_put_object("docs/a", Raw(body), "text/plain", Meta({"b": "2", Text("a"): Text("1")})) == ()
    info = await client.blob_head("docs/a")
    assert type(info) is BlobInfo
    assert (info.key, info.content_type, info.size) == ("docs/a", "text/plain", len(body))
    assert info.etag == hashlib.sha256(body).hexdigest()
    assert info.metadata == {"a": "1", "b": "2"}
    assert isinstance(info.last_modified_ms, float)
    if store == "memory":
        assert info.last_modified_ms % 1000.0 == 0.0
    got = await client.blob_get("docs/a")
    assert type(got) is bytes and got == body
    assert await client.blob_content_type("docs/a") == "text/plain"
    assert await client.blob_delete("docs/a") is True
    assert await client.blob_delete("docs/a") is False
    for call in (client.blob_get, client.blob_head, client.blob_content_type):
        assert await call("docs/a") is None


async def test_content_type_and_metadata_defaults(client):
    assert await client.blob_put("plain", b"x") == ()
    assert await client.blob_content_type("plain") == "application/octet-stream"
    assert (await client.blob_head("plain")).metadata == {}
    await client.blob_put("empty-type", b"x", content_type="")
    assert await client.blob_content_type("empty-type") == ""
    for metadata in ({}, None):
        await client.blob_put_object("m", b"x", metadata=metadata)
        assert (await client.blob_head("m")).metadata == {}
    await client.blob_put_object("m", b"", metadata={"k": "v"})
    info = await client.blob_head("m")
    assert (info.size, info.metadata) == (0, {"k": "v"})
    assert info.etag == hashlib.sha256(b"").hexdigest()


@pytest.mark.parametrize("call, name, got, expected", [
    (lambda c: c.blob_put("k", bytearray(b"x")), "data", "bytearray", "bytes"),
    (lambda c: c.blob_put("k", memoryview(b"x")), "data", "memoryview", "bytes"),
    (lambda c: c.blob_put("k", "x"), "data", "str", "bytes"),
    (lambda c: c.blob_put(1, bytearray(b"x")), "key", "int", "str"),
    (lambda c: c.blob_put("k", b"x", content_type=1), "content_type", "int", "str"),
    (lambda c: c.blob_put_object("k", b"x", metadata=[("a", "b")]), "metadata", "list", "dict"),
    (lambda c: c.blob_put_object("k", b"x", metadata={"a": 1}), "metadata", "int", "str"),
    (lambda c: c.blob_put_object("k", b"x", metadata={1: "a"}), "metadata", "int", "str"),
    (lambda c: c.blob_list(b"p"), "prefix", "bytes", "str"),
    (lambda c: c.blob_list("p", cursor=1), "cursor", "int", "str"),
    (lambda c: c.blob_verify_presign("GET", "k", 1, 0, 5), "sig", "int", "str"),
])
async def test_wrong_types_raise_at_the_call(client, call, name, got, expected):
    with pytest.raises(TypeError) as caught:
        call(client)
    assert str(caught.value) == f"argument '{name}': '{got}' object cannot be converted to '{expected}'"


@pytest.mark.parametrize("call, error", [
    (lambda c: c.blob_list("p", limit=None), TypeError),
    (lambda c: c.blob_list("p", limit=-1), OverflowError),
    (lambda c: c.blob_list("p", limit=2**32), OverflowError),
    (lambda c: c.blob_presign_upload("k", 1.0, -1), OverflowError),
    (lambda c: c.blob_presign_upload("k", 1.0, 2**64), OverflowError),
    (lambda c: c.blob_presign_download("k", "1"), TypeError),
    (lambda c: c.blob_verify_presign("GET", "k", 2**63, 0, "s"), OverflowError),
    (lambda c: c.blob_verify_presign("GET", "k", 1.5, 0, "s"), TypeError),
    (lambda c: c.blob_put("\ud800", b"x"), UnicodeEncodeError),
])
async def test_numbers_and_texts_refused_at_the_call(client, call, error):
    with pytest.raises(error):
        call(client)


async def test_provider_refusals_raise_on_await(client):
    cases = [
        (client.blob_put("", b"x"), InvalidError, "invalid input: blob key must not be empty"),
        (client.blob_get("k" * 1025), LimitError, "limit exceeded: key is 1025 bytes; max is 1024"),
        (client.blob_put("k", b"\0" * (MAX_OBJECT + 1), "t" * 300), LimitError,
         "limit exceeded: object is 52428801 bytes; max is 52428800"),
        (client.blob_put("k", b"x", "t" * 257), LimitError, "limit exceeded: content_type is 257 bytes; max is 256"),
        (client.blob_put_object("k", b"x", metadata={"k": "v" * 2048}), LimitError,
         "limit exceeded: metadata is 2049 bytes; max is 2048"),
    ]
    for awaitable, cls, text in cases:
        with pytest.raises(cls) as caught:
            await awaitable
        assert str(caught.value) == text
        assert caught.value.retryable is False
    assert await client.blob_get("k") is None


async def test_listing_pages_with_cursor(client):
    for key in ["a1", "a3", "b1", "a2", "A", "a_x", "a%x"]:
        await client.blob_put(key, b"v")
    page = await client.blob_list("a", limit=2)
    assert type(page) is BlobListPage
    assert [i.key for i in page.items] == ["a%x", "a1"]
    assert page.cursor is not None and page.cursor.endswith(":a1")
    page = await client.blob_list("a", page.cursor, 10)
    assert [i.key for i in page.items] == ["a2", "a3", "a_x"]
    assert page.cursor is None
    assert [i.key for i in (await client.blob_list("a_")).items] == ["a_x"]
    assert [i.key for i in (await client.blob_list("a%")).items] == ["a%x"]
    assert len((await client.blob_list("", limit=0)).items) == 1
    assert len((await client.blob_list("", limit=5000)).items) == 7
    assert all(type(i) is BlobInfo for i in (await client.blob_list("")).items)


async def test_presigned_urls_verify_and_refuse_tampering(client):
    url = await client.blob_presign_upload("dir/my file.txt", 600, 1000)
    assert url.startswith("/api/files?key=dir%2Fmy%20file%2Etxt&expires=")
    q = query_of(url)
    key, expires, max_bytes, sig = q["key"], int(q["expires"]), int(q["max_bytes"]), q["sig"]
    assert (key, max_bytes, len(sig)) == ("dir/my file.txt", 1000, 64)
    assert await client.blob_verify_presign("PUT", key, expires, max_bytes, sig) is True
    assert await client.blob_verify_presign("put", key, expires, max_bytes, sig.upper()) is True
    for method, k, e, m, s in [("GET", key, expires, max_bytes, sig), ("PUT", key + "x", expires, max_bytes, sig),
                               ("PUT", key, expires + 1, max_bytes, sig), ("PUT", key, expires, max_bytes + 1, sig),
                               ("PUT", key, expires, max_bytes, sig[:-1]), ("PUT", key, 1, max_bytes, sig)]:
        assert await client.blob_verify_presign(method, k, e, m, s) is False

    assert await client.blob_presign_download("k", 0.5)  # a fraction of a second is a positive expiry
    down = query_of(await client.blob_presign_download("dir/my file.txt", 60))
    assert down["max_bytes"] == "0"
    assert await client.blob_verify_presign("get", down["key"], int(down["expires"]), 0, down["sig"]) is True
    with pytest.raises(InvalidError) as caught:
        await client.blob_verify_presign("post", key, expires, max_bytes, sig)
    assert str(caught.value) == "invalid input: presign method must be GET or PUT, got POST"


@pytest.mark.parametrize("call, cls, text", [
    (lambda c: c.blob_presign_download("k", -1), InvalidError,
     "invalid input: expires_seconds must be a non-negative number of seconds"),
    (lambda c: c.blob_presign_download("k", math.nan), InvalidError,
     "invalid input: expires_seconds must be a non-negative number of seconds"),
    (lambda c: c.blob_presign_download("k", 0), InvalidError, "invalid input: presign expires must be positive"),
    (lambda c: c.blob_presign_download("k", 604800.5), LimitError,
     "limit exceeded: presign expires exceeds the 7-day maximum"),
    (lambda c: c.blob_presign_upload("k", 60, 0), InvalidError,
     "invalid input: presign_upload max_bytes must be positive (0 admits only empty bodies)"),
    (lambda c: c.blob_presign_upload("k", 60, MAX_OBJECT + 1), LimitError,
     "limit exceeded: presign max_bytes exceeds the 50 MiB object cap"),
])
async def test_presign_refusals(client, call, cls, text):
    with pytest.raises(cls) as caught:
        await call(client)
    assert str(caught.value) == text
    assert await client.blob_presign_download("k", 604800) != ""


# An empty secret, written so or left by an unset variable's empty default, is no secret at all.
@pytest.mark.parametrize("secret", [None, "", "${TOVIK_TEST_BLOB_SECRET_NEVER_SET:-}"])
async def test_without_a_secret_presigning_is_a_config_error(make_blob_client, monkeypatch, secret):
    monkeypatch.delenv("TOVIK_TEST_BLOB_SECRET_NEVER_SET", raising=False)
    client = await make_blob_client(secret=secret)
    with pytest.raises(InvalidError):
        await client.blob_presign_download("", 60)  # the key check comes first
    with pytest.raises(LimitError):
        await client.blob_presign_upload("k", 60, MAX_OBJECT + 1)  # so does the size cap
    for awaitable in (client.blob_presign_download("k", 60), client.blob_presign_upload("k", 60, 1),
                      client.blob_verify_presign("GET", "k", 1, 0, "00")):
        with pytest.raises(ConfigError) as caught:
            await awaitable
        assert str(caught.value) == NO_SECRET


async def test_concurrent_puts_and_gets(client):
    bodies = {f"k{i}": bytes([i]) * (1000 + i) for i in range(16)}
    await asyncio.gather(*(client.blob_put(k, v) for k, v in bodies.items()))
    got = await asyncio.gather(*(client.blob_get(k) for k in bodies))
    assert got == list(bodies.values())


async def test_large_bodies_reach_their_own_callers_also_when_some_calls_are_cancelled(client):
    """Many gets at once, of bodies on both sides of the size from which the bridge copies a body into
    its bytes object away from the loop's thread, some of the calls cancelled before and some while
    their bodies arrive: every other caller gets exactly its own body, and the loop hears of no error."""
    loop = asyncio.get_running_loop()
    loop_errors = []
    loop.set_exception_handler(lambda _loop, context: loop_errors.append(context))
    sizes = (1, 128 * 1024 - 1, 128 * 1024, 1024 * 1024 + 7)
    bodies = {}
    for i, size in enumerate(sizes * 4):
        key = f"big-{i}-"
        bodies[key] = (key.encode() * (size // len(key) + 1))[:size]
    await asyncio.gather(*(client.blob_put(k, v) for k, v in bodies.items()))
    keys = list(bodies)
    for round_ in range(3):
        calls = {k: client.blob_get(k) for k in keys}
        at_once, soon = keys[round_::5], keys[round_ + 1::5]
        for k in at_once:
            calls[k].cancel()
        await asyncio.sleep(0.002)
        for k in soon:
            calls[k].cancel()
        got = await asyncio.gather(*calls.values(), return_exceptions=True)
        for k, value in zip(calls, got):
            if k in at_once or (k in soon and isinstance(value, asyncio.CancelledError)):
                assert isinstance(value, asyncio.CancelledError), k
            else:
                assert type(value) is bytes and value == bodies[k], k
    await asyncio.sleep(0.05)  # outcomes of the cancelled calls may still arrive
    assert loop_errors == []


@pytest.mark.parametrize("store", ["fs"])
async def test_a_fifo_in_place_of_a_data_file_is_refused_without_waiting(client, tmp_path):
    assert await client.blob_put("k", b"mine") == ()
    (data_file,) = [p for p in (tmp_path / "blobs").rglob("*") if p.is_file()]
    data_file.unlink()
    os.mkfifo(data_file)
    try:
        for call in (lambda: client.blob_get("k"), lambda: client.blob_put("k", b"next")):
            with pytest.raises(BackendError) as caught:
                await asyncio.wait_for(call(), 10)
            assert str(caught.value) == "backend error: blob filesystem error"
    finally:
        # A call that waited on the FIFO holds a thread of the blocking pool: free it either way.
        os.close(os.open(data_file, os.O_RDWR | os.O_NONBLOCK))
    assert data_file.is_fifo()
