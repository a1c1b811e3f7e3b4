import types

import pytest
import toviklib

# class name: (class docstring, [(attribute, attribute docstring)])
CLASSES = {
    "Job": ("A leased job. Settle it with ack/nack/heartbeat using the opaque, delivery-unique `receipt`\n"
            "(not `id`, which is stable across redeliveries and is the natural idempotency key).",
            ["id", "receipt", "payload", "attempt", "max_attempts", "leased_until_ms", "queue"]),
    "ApiKey": ("A freshly minted API key. `secret` is shown exactly once.", ["id", "secret", "label", "created_at_ms"]),
    "ApiKeyInfo": ("Non-secret API-key metadata.", ["id", "owner_id", "label"]),
    "SessionInfo": ("A validated session's metadata. Times are epoch milliseconds.",
                    ["user_id", "created_at_ms", "expires_at_ms"]),
    "Decision": ("A rate-limit decision (maps onto the IETF RateLimit header fields).",
                 ["allowed", "limit", "remaining", "reset_after_seconds", "retry_after_seconds"]),
    "QueueDepth": (None, ["visible", "in_flight", "delayed"]),
    "ScanPage": ("One page of a kv scan: the keys plus an opaque next-page `cursor` (absent when iteration is\n"
                 "complete).", ["keys", "cursor"]),
    "BlobInfo": (None, ["key", "size", "content_type", "etag", "last_modified_ms", "metadata"]),
    "BlobListPage": ("One page of a blob list: the objects plus an opaque next-page `cursor` (absent when\n"
                     "iteration is complete).", ["items", "cursor"]),
    "ScheduleInfo": ("A registered schedule. `kind` is \"cron\" or \"at\"; `cron_expr` is set only for crons. Times\n"
                     "are epoch milliseconds.", ["name", "kind", "cron_expr", "queue", "next_run_ms", "last_run_ms"]),
    "SchedulePage": ("One page of a schedule list: the schedules plus an opaque next-page `cursor` (absent when\n"
                     "iteration is complete).", ["items", "cursor"]),
    "BackendInfo": ("One line of a backend report: which provider powers a primitive.",
                    ["primitive", "provider", "durable", "caveats"]),
}

ATTRIBUTE_DOCS = {
    ("Decision", "reset_after_seconds"): "Seconds until the limit fully resets (the IETF `RateLimit-Reset` value).",
}


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_shape(name):
    doc, attributes = CLASSES[name]
    cls = getattr(toviklib, name)
    if doc is not None:
        assert cls.__doc__ == doc
    else:
        assert isinstance(cls.__doc__, str) and cls.__doc__
    descriptors = [k for k, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]
    assert descriptors == attributes
    methods = [k for k, v in vars(cls).items() if callable(v) and not k.startswith("__")]
    assert methods == []
    for attribute in attributes:
        expected = ATTRIBUTE_DOCS.get((name, attribute))
        got = vars(cls)[attribute].__doc__
        if expected is not None:
            assert got == expected
        elif (name, attribute) == ("Job", "receipt"):
            assert got
        else:
            assert got == ""
    assert "ack" in cls.__doc__ if name == "Job" else True
    assert "last_modified_ms` is epoch milliseconds." in toviklib.BlobInfo.__doc__


async def test_job(T):
    job = await T.result("job")
    assert type(job) is T.Job
    assert job.id == "6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b"
    assert job.receipt == job.id + ":0"
    assert job.payload == "h\ufffdi"  # invalid UTF-8 replaced
    assert (job.attempt, job.max_attempts) == (1, 5)
    assert job.leased_until_ms == (1_700_000_000 + 250_000_000 / 1e9) * 1000.0
    assert job.queue == "emails"


async def test_attributes_are_read_only(T):
    job = await T.result("job")
    for attribute in ["queue", "id", "attempt"]:
        before = getattr(job, attribute)
        with pytest.raises(AttributeError):
            setattr(job, attribute, "x")
        with pytest.raises(AttributeError):
            delattr(job, attribute)
        assert getattr(job, attribute) == before
    with pytest.raises(AttributeError):
        job.extra = 1


async def test_times_durations_and_optionals(T):
    granted = await T.result("decision_granted")
    assert (granted.allowed, granted.limit, granted.remaining) == (True, 10, 9)
    assert granted.reset_after_seconds == 1.5 and granted.retry_after_seconds is None
    refused = await T.result("decision_refused")
    assert (refused.allowed, refused.remaining, refused.retry_after_seconds) == (False, 0, 0.25)
    session = await T.result("session_info")
    assert (session.user_id, session.created_at_ms, session.expires_at_ms) == ("u1", 0.0, 2000.0)  # before 1970: 0.0
    key = await T.result("api_key")
    assert (key.id, key.secret, key.label, key.created_at_ms) == ("id-1", "tk_secret", "", 2000.0)
    info = await T.result("api_key_info")
    assert (info.id, info.owner_id, info.label) == ("id-1", "owner", "ci")
    backend = await T.result("backend_info")
    assert (backend.primitive, backend.provider, backend.durable) == ("kv", "memory", False)
    assert backend.caveats == "in-process, not shared across replicas"


async def test_large_integers_are_exact(T):
    depth = await T.result("queue_depth")
    assert (depth.visible, depth.in_flight, depth.delayed) == (2**32 + 1, 2**64 - 1, 0)
    blob = await T.result("blob_info")
    assert blob.size == 2**53 + 1 and type(blob.size) is int


async def test_containers_are_fresh_on_every_read(T):
    page = await T.result("scan_page")
    keys = page.keys
    assert keys == ["a", "b"] and page.cursor == "ns:b"
    keys.append("c")
    assert page.keys == ["a", "b"] and page.keys is not page.keys
    done = await T.result("scan_page_done")
    assert done.keys == [] and done.cursor is None

    blob = await T.result("blob_info")
    metadata = blob.metadata
    assert metadata == {"a": "1", "b": "2"}
    metadata["c"] = "3"
    assert blob.metadata == {"a": "1", "b": "2"}
    assert (await T.result("blob_info_bare")).metadata == {}

    listing = await T.result("blob_list_page")
    first, second = listing.items, listing.items
    assert first is not second and first[0] is not second[0]
    assert [type(i) for i in first] == [T.BlobInfo, T.BlobInfo]
    assert [(i.key, i.size, i.content_type, i.etag, i.last_modified_ms, i.metadata) for i in first] == \
        [(i.key, i.size, i.content_type, i.etag, i.last_modified_ms, i.metadata) for i in second] == \
        [("k1", 1, "text/plain", "\"etag-1\"", 1500.0, {"x": "y"}), ("k2", 2, "text/plain", "\"etag-1\"", 1500.0, {})]
    first.append(None)
    assert len(second) == 2 and len(listing.items) == 2
    assert listing.cursor == "ns:k2"


async def test_schedule_page(T):
    page = await T.result("schedule_page")
    cron, at = page.items
    assert (cron.name, cron.kind, cron.cron_expr, cron.queue) == ("nightly", "cron", "0 3 * * *", "jobs")
    assert (cron.next_run_ms, cron.last_run_ms) == (120_000.0, 60_000.0)
    assert (at.kind, at.cron_expr, at.last_run_ms, at.next_run_ms) == ("at", None, None, 30_000.0)
    assert page.cursor is None
