# Type information for the extension module `toviklib`, shipped in the wheel as a stub-only package.
# `python -m mypy.stubtest toviklib` (run by scripts/test) holds every name, parameter and default here
# to the installed module, whose signatures come from the methods' declarations; the types are held to
# what the module returns by tests/python/test_stub_types.py. The one-line docstrings are this file's own.
#
# Every method but four (postgres_url, backend_report, needs_rehash, pubsub_channel) returns an asyncio
# future, not a coroutine: await it, or pass it to asyncio.ensure_future / gather / wait_for.

import asyncio
from collections.abc import Sequence
from typing import final

__all__ = [
    "TovikClient",
    "Subscription",
    "BlobInfo",
    "ScheduleInfo",
    "SchedulePage",
    "SessionInfo",
    "ApiKeyInfo",
    "BackendInfo",
    "ApiKey",
    "Job",
    "Decision",
    "QueueDepth",
    "ScanPage",
    "BlobListPage",
    "TovikError",
    "NotFoundError",
    "InvalidError",
    "LimitError",
    "PreconditionError",
    "UnavailableError",
    "ConfigError",
    "BackendError",
]

# What a method that returns nothing resolves to: the empty tuple, never None.
_Unit = tuple[()]

@final
class TovikClient:
    """A Tovik client: every primitive on a shared async runtime; made by `await TovikClient.init()`.

    With a PostgreSQL provider any awaited call may also raise UnavailableError (retryable) or
    BackendError on a database failure. Wrong argument types raise TypeError at the call.
    """

    # Runtime
    @staticmethod
    def init() -> asyncio.Future[TovikClient]:
        """Start a client from ./tovik.toml (migrates the database); raises ConfigError for a bad file or start-up."""
    @staticmethod
    def init_from(path: str) -> asyncio.Future[TovikClient]:
        """Start a client from the tovik.toml at `path` (migrates the database); raises ConfigError for a bad file or start-up."""
    def maintain(self) -> asyncio.Future[_Unit]:
        """Run every primitive's housekeeping sweep once; raises the first sweep's failure after all have run."""
    def backend_report(self) -> list[BackendInfo]:
        """Synchronous: one BackendInfo per primitive (kv, queue, blob, auth, config, ratelimit, schedule, pubsub); raises nothing."""
    def postgres_url(self) -> str:
        """Synchronous: the system database's connection URL, credentials included (the embedded server's when it runs); raises nothing."""

    # Key-value store
    def kv_set(
        self,
        key: str,
        value: str,
        ttl_seconds: float | None = None,
        if_not_exists: bool | None = None,
        if_exists: bool | None = None,
    ) -> asyncio.Future[bool]:
        """Write a text value (ttl in s, rounded up), True if written; InvalidError for a bad ttl, LimitError for key > 512 B or value > 1 MiB."""
    def kv_get(self, key: str) -> asyncio.Future[str | None]:
        """The live value as text (invalid UTF-8 replaced), or None; LimitError for a key over 512 bytes with the namespace."""
    def kv_set_bytes(
        self,
        key: str,
        value: bytes | bytearray | Sequence[int],
        ttl_seconds: float | None = None,
        if_not_exists: bool | None = None,
    ) -> asyncio.Future[bool]:
        """Write raw bytes (ttl in s, rounded up), True if written; InvalidError for a bad ttl, LimitError for key > 512 B or value > 1 MiB."""
    def kv_get_bytes(self, key: str) -> asyncio.Future[bytes | None]:
        """The live value as raw bytes, or None; LimitError for a key over 512 bytes with the namespace."""
    def kv_mget(self, keys: Sequence[str]) -> asyncio.Future[list[str | None]]:
        """One text value or None per key, in the given order, in one round trip; LimitError if any key is over 512 bytes."""
    def kv_incr(self, key: str, by: int) -> asyncio.Future[int]:
        """Add `by` to a decimal counter (absent counts as 0), resolving to the new value; InvalidError if not an integer, LimitError on i64 overflow."""
    def kv_delete(self, key: str) -> asyncio.Future[bool]:
        """Remove a key, True if a live key was removed; LimitError for a key over 512 bytes with the namespace."""
    def kv_exists(self, key: str) -> asyncio.Future[bool]:
        """Whether a live (unexpired) value exists; LimitError for a key over 512 bytes with the namespace."""
    def kv_scan(self, prefix: str, limit: int) -> asyncio.Future[list[str]]:
        """Up to `limit` keys starting with `prefix`, in byte order (first page only); raises only database errors."""
    def kv_expire(self, key: str, ttl_seconds: float) -> asyncio.Future[bool]:
        """Set a live key's ttl (s, rounded up), False if absent; InvalidError for a negative or zero ttl, LimitError above 100 years."""
    def kv_compare_and_swap(self, key: str, old: str | None, new_value: str) -> asyncio.Future[bool]:
        """Write `new_value` only if the value is `old` (None: absent), True if written; LimitError for key > 512 B or value > 1 MiB."""
    def kv_scan_page(self, prefix: str, cursor: str | None = None, limit: int = 100) -> asyncio.Future[ScanPage]:
        """One page of keys under `prefix` in byte order; pass `cursor` back for the next (None when done); raises only database errors."""

    # Config values and feature flags
    def config_set(self, key: str, value: str) -> asyncio.Future[_Unit]:
        """Store a config value; InvalidError for an empty key or one over 256 bytes, LimitError for a value over 64 KiB."""
    def config_get(self, key: str) -> asyncio.Future[str | None]:
        """The env override TOVIK_CFG_<key> (then upper-cased), else the stored value, else None; InvalidError for a bad key."""
    def config_delete(self, key: str) -> asyncio.Future[bool]:
        """Remove a stored config value, True if one was removed; InvalidError for an empty key or one over 256 bytes."""
    def set_flag_percent(self, key: str, percent: int) -> asyncio.Future[_Unit]:
        """Turn a flag on for `percent` (0-100) of targeting keys, stably per key; InvalidError above 100, OverflowError outside 0-255."""
    def flag(self, key: str, default_value: bool, targeting_key: str | None = None) -> asyncio.Future[bool]:
        """Evaluate a flag for an optional targeting key; `default_value` when no rule (or a database failure); never raises on await."""
    def set_flag_on(self, key: str) -> asyncio.Future[_Unit]:
        """Turn a flag on for everyone; InvalidError for an empty key or one over 256 bytes."""
    def set_flag_off(self, key: str) -> asyncio.Future[_Unit]:
        """Turn a flag off for everyone; InvalidError for an empty key or one over 256 bytes."""
    def set_flag_allow_list(self, key: str, entries: Sequence[str]) -> asyncio.Future[_Unit]:
        """Turn a flag on for exactly these targeting keys; LimitError for over 10,000 entries or an entry over 256 bytes."""
    def delete_flag(self, key: str) -> asyncio.Future[bool]:
        """Remove a flag's rule (evaluation then gives the default), True if one was removed; InvalidError for a bad key."""

    # Object store
    def blob_put(self, key: str, data: bytes, content_type: str | None = None) -> asyncio.Future[_Unit]:
        """Store an object, replacing any; InvalidError for an empty key, LimitError for key > 1024 B, body > 50 MiB, type > 256 B."""
    def blob_get(self, key: str) -> asyncio.Future[bytes | None]:
        """An object's body as bytes, or None; InvalidError for an empty key, LimitError for a key over 1024 bytes."""
    def blob_presign_download(self, key: str, expires_seconds: float) -> asyncio.Future[str]:
        """A signed GET URL valid for `expires_seconds` (up to 7 days); ConfigError without a signing secret, Invalid/LimitError for expiry."""
    def blob_presign_upload(self, key: str, expires_seconds: float, max_bytes: int) -> asyncio.Future[str]:
        """A signed PUT URL for at most `max_bytes` (1 B to 50 MiB), valid `expires_seconds` (<= 7 days); ConfigError without a secret."""
    def blob_content_type(self, key: str) -> asyncio.Future[str | None]:
        """An object's content type, or None if it does not exist; InvalidError for an empty key, LimitError over 1024 bytes."""
    def blob_delete(self, key: str) -> asyncio.Future[bool]:
        """Remove an object, True if one was removed; InvalidError for an empty key, LimitError for a key over 1024 bytes."""
    def blob_verify_presign(
        self, method: str, key: str, expires_epoch: int, max_bytes: int, sig: str
    ) -> asyncio.Future[bool]:
        """Check a presigned URL's query values (`expires_epoch` in s); ConfigError without a secret, InvalidError unless GET or PUT."""
    def blob_head(self, key: str) -> asyncio.Future[BlobInfo | None]:
        """An object's metadata, or None if it does not exist; InvalidError for an empty key, LimitError over 1024 bytes."""
    def blob_list(self, prefix: str, cursor: str | None = None, limit: int = 100) -> asyncio.Future[BlobListPage]:
        """Up to `limit` objects under `prefix` in key order; pass `cursor` back for the next page; raises only database errors."""
    def blob_put_object(
        self, key: str, data: bytes, content_type: str | None = None, metadata: dict[str, str] | None = None
    ) -> asyncio.Future[_Unit]:
        """Store an object with content type and metadata; InvalidError for an empty key, LimitError for oversize key/body/type/metadata."""

    # Passwords, sessions and API keys
    def hash_password(self, plain: str) -> asyncio.Future[str]:
        """Argon2id PHC string of a password, off the event loop; InvalidError if empty, LimitError over 4096 bytes."""
    def verify_password(self, plain: str, hash: str) -> asyncio.Future[bool]:
        """Whether `plain` matches a PHC hash; InvalidError for an empty password or malformed hash, LimitError for oversize input."""
    def needs_rehash(self, hash: str) -> bool:
        """Synchronous: whether a stored hash is below the current Argon2id baseline (re-hash after a good verify); raises nothing."""
    def create_session(
        self, user_id: str, idle_seconds: float | None = None, absolute_seconds: float | None = None
    ) -> asyncio.Future[str]:
        """A new session token (timeouts in s: idle 1800, absolute 43200 by default); Invalid/LimitError for a bad user id or timeouts."""
    def validate_session(self, token: str) -> asyncio.Future[str | None]:
        """The user id of a live session (sliding its idle timeout), or None; raises only database errors."""
    def revoke_session(self, token: str) -> asyncio.Future[_Unit]:
        """End a session (an unknown token is fine); raises only database errors."""
    def revoke_all_sessions(self, user_id: str) -> asyncio.Future[int]:
        """End every session of a user, resolving to how many were removed; raises only database errors."""
    def create_api_key(self, owner_id: str, label: str) -> asyncio.Future[ApiKey]:
        """Mint an API key; its secret is shown only in this result; InvalidError for an empty owner, LimitError over 255 bytes."""
    def verify_api_key(self, key: str) -> asyncio.Future[str | None]:
        """The owner id of a valid, unrevoked API key secret, or None; raises only database errors."""
    def validate_session_info(self, token: str) -> asyncio.Future[SessionInfo | None]:
        """A live session's user id and times (epoch ms), sliding its idle timeout, or None; raises only database errors."""
    def verify_api_key_info(self, key: str) -> asyncio.Future[ApiKeyInfo | None]:
        """A valid API key's id, owner and label, or None; raises only database errors."""
    def revoke_api_key(self, id: str) -> asyncio.Future[bool]:
        """Revoke an API key by its non-secret id, True if one was removed; raises only database errors."""

    # Scheduler
    def schedule_at(
        self, when_epoch_ms: float, queue: str, payload: str, max_attempts: int | None = None
    ) -> asyncio.Future[str]:
        """Enqueue once at `when_epoch_ms` (ms) on a later pass, resolving to the job id; InvalidError for a bad queue, LimitError > 256 KiB."""
    def schedule_cron(
        self, name: str, expr: str, queue: str, payload: str, max_attempts: int | None = None
    ) -> asyncio.Future[_Unit]:
        """Create or replace a 5-field UTC cron schedule enqueuing `payload`; InvalidError for a bad name, queue or expression."""
    def run_scheduler_once(self) -> asyncio.Future[int]:
        """Fire every due schedule once (the library never ticks by itself), resolving to the jobs enqueued; raises the enqueue errors."""
    def schedule_cancel(self, name: str) -> asyncio.Future[bool]:
        """Remove a schedule by name, True if one existed; raises only database errors."""
    def schedule_cancel_at(self, job_id: str) -> asyncio.Future[bool]:
        """Remove a pending one-shot by the id schedule_at returned, True if removed; raises only database errors."""
    def schedule_list(self, cursor: str | None = None, limit: int = 100) -> asyncio.Future[SchedulePage]:
        """One page of schedules; pass `cursor` back for the next page; raises only database errors."""

    # Job queue
    def queue_depth(self, queue: str) -> asyncio.Future[QueueDepth]:
        """Approximate counts of visible, in-flight and delayed jobs; InvalidError for a bad queue name."""
    def queue_enqueue(
        self,
        queue: str,
        payload: str,
        max_attempts: int | None = None,
        dedup_id: str | None = None,
        delay_seconds: float | None = None,
    ) -> asyncio.Future[str]:
        """Add a job (attempts 1-1000, default 5; delay <= 900 s), resolving to its id; InvalidError for a bad name or value, LimitError > 256 KiB."""
    def queue_dequeue(self, queue: str, visibility_seconds: float, wait_seconds: float) -> asyncio.Future[Job | None]:
        """Lease a job for `visibility_seconds` (<= 43200), waiting up to `wait_seconds` (at most 20 used), or None; InvalidError for bad input."""
    def queue_ack(self, receipt: str) -> asyncio.Future[_Unit]:
        """Finish a leased job by its receipt (an unknown receipt is a no-op); raises only database errors."""
    def queue_nack(self, receipt: str, retry_seconds: float | None = None) -> asyncio.Future[_Unit]:
        """Give a job back, retried after `retry_seconds` (<= 43200) or a backoff; PreconditionError for an unknown receipt (lease lost)."""
    def queue_heartbeat(self, receipt: str) -> asyncio.Future[_Unit]:
        """Extend a lease by its visibility time; PreconditionError if the lease was lost, NotFoundError if the job is gone."""

    # Pub/sub
    def pubsub_publish(self, topic: str, payload: str) -> asyncio.Future[_Unit]:
        """Publish to a topic without waiting for delivery; InvalidError for an empty topic or one over 256 B, LimitError over 7000 B."""
    def pubsub_subscribe(self, topic: str) -> asyncio.Future[Subscription]:
        """Subscribe to payloads published from now on (`async for`); InvalidError for a bad topic, UnavailableError if the listener stopped."""
    def pubsub_channel(self, topic: str) -> str:
        """Synchronous: the PostgreSQL LISTEN/NOTIFY channel of a topic; raises InvalidError for an empty topic or one over 256 bytes."""

    # Rate limiter
    def rate_limit_check(
        self,
        bucket: str,
        key: str,
        max: int,
        per_seconds: float,
        fail_open: bool | None = None,
        algo: str | None = None,
    ) -> asyncio.Future[Decision]:
        """Consume one unit of `max` per `per_seconds` (>= 1 s); InvalidError/LimitError for bad input; a store failure allows (fail_open) or raises."""

@final
class Subscription:
    """A live subscription, usable as a Python async iterator (`async for payload in subscription:`). Each item is `bytes`."""

    def __aiter__(self) -> Subscription: ...
    def __anext__(self) -> asyncio.Future[bytes]:
        """The next payload; raises StopAsyncIteration once the subscription has ended or been closed."""
    def aclose(self) -> asyncio.Future[_Unit]:
        """Unsubscribe now instead of when collected; idempotent; the iterator then stops."""

@final
class BlobInfo:
    """The metadata of one stored object. `last_modified_ms` is epoch milliseconds."""

    @property
    def key(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def content_type(self) -> str: ...
    @property
    def etag(self) -> str: ...
    @property
    def last_modified_ms(self) -> float: ...
    @property
    def metadata(self) -> dict[str, str]: ...

@final
class ScheduleInfo:
    """A registered schedule. `kind` is "cron" or "at"; `cron_expr` is set only for crons. Times are epoch milliseconds."""

    @property
    def name(self) -> str: ...
    @property
    def kind(self) -> str: ...
    @property
    def cron_expr(self) -> str | None: ...
    @property
    def queue(self) -> str: ...
    @property
    def next_run_ms(self) -> float: ...
    @property
    def last_run_ms(self) -> float | None: ...

@final
class SchedulePage:
    """One page of a schedule list: the schedules plus an opaque next-page `cursor` (None when complete)."""

    @property
    def items(self) -> list[ScheduleInfo]: ...
    @property
    def cursor(self) -> str | None: ...

@final
class SessionInfo:
    """A validated session's metadata. Times are epoch milliseconds."""

    @property
    def user_id(self) -> str: ...
    @property
    def created_at_ms(self) -> float: ...
    @property
    def expires_at_ms(self) -> float: ...

@final
class ApiKeyInfo:
    """Non-secret API-key metadata."""

    @property
    def id(self) -> str: ...
    @property
    def owner_id(self) -> str: ...
    @property
    def label(self) -> str: ...

@final
class BackendInfo:
    """One line of a backend report: which provider powers a primitive."""

    @property
    def primitive(self) -> str: ...
    @property
    def provider(self) -> str: ...
    @property
    def durable(self) -> bool: ...
    @property
    def caveats(self) -> str: ...

@final
class ApiKey:
    """A freshly minted API key. `secret` is shown exactly once."""

    @property
    def id(self) -> str: ...
    @property
    def secret(self) -> str: ...
    @property
    def label(self) -> str: ...
    @property
    def created_at_ms(self) -> float: ...

@final
class Job:
    """A leased job. Settle it with ack/nack/heartbeat using `receipt` (not `id`, which is stable across redeliveries)."""

    @property
    def id(self) -> str: ...
    @property
    def receipt(self) -> str:
        """The delivery-unique handle that queue_ack, queue_nack and queue_heartbeat take."""
    @property
    def payload(self) -> str: ...
    @property
    def attempt(self) -> int: ...
    @property
    def max_attempts(self) -> int: ...
    @property
    def leased_until_ms(self) -> float: ...
    @property
    def queue(self) -> str: ...

@final
class Decision:
    """A rate-limit decision (maps onto the IETF RateLimit header fields)."""

    @property
    def allowed(self) -> bool: ...
    @property
    def limit(self) -> int: ...
    @property
    def remaining(self) -> int: ...
    @property
    def reset_after_seconds(self) -> float:
        """Seconds until the limit fully resets (the IETF `RateLimit-Reset` value)."""
    @property
    def retry_after_seconds(self) -> float | None: ...

@final
class QueueDepth:
    """The approximate depth of one queue."""

    @property
    def visible(self) -> int: ...
    @property
    def in_flight(self) -> int: ...
    @property
    def delayed(self) -> int: ...

@final
class ScanPage:
    """One page of a kv scan: the keys plus an opaque next-page `cursor` (None when complete)."""

    @property
    def keys(self) -> list[str]: ...
    @property
    def cursor(self) -> str | None: ...

@final
class BlobListPage:
    """One page of a blob list: the objects plus an opaque next-page `cursor` (None when complete)."""

    @property
    def items(self) -> list[BlobInfo]: ...
    @property
    def cursor(self) -> str | None: ...

class TovikError(Exception):
    """Base class for all Tovik errors. Every raised instance carries a `retryable: bool` attribute."""

    retryable: bool

class NotFoundError(TovikError): ...
class InvalidError(TovikError): ...
class LimitError(TovikError): ...
class PreconditionError(TovikError): ...
class UnavailableError(TovikError): ...
class ConfigError(TovikError): ...
class BackendError(TovikError): ...
