#include "client_methods.hpp"

#include <array>
#include <string>
#include <utility>

#include "exceptions.hpp"

namespace tovik::py {
namespace {

enum class Shape {
  Static,          // no self; arguments by position or keyword
  StaticNoArgs,    // no self; the interpreter refuses any argument
  Instance,        // arguments by position or keyword
  InstanceNoArgs,  // the interpreter refuses any argument
};

struct MethodSpec {
  const char* name;
  const char* signature;  // the text signature, name included
  const char* doc;        // empty: the documentation is the signature alone
  Shape shape;
  // The entry point for its shape; both null while the library has no provider for `primitive`.
  PyCFunctionWithKeywords with_args = nullptr;
  PyCFunction no_args = nullptr;
  const char* primitive = nullptr;
  // Said separately: comparing a function's address with null is no constant expression everywhere
  // (not under the sanitizers).
  bool built = true;
};

constexpr MethodSpec args(const char* name, const char* sig, const char* doc, PyCFunctionWithKeywords fn) {
  return {name, sig, doc, Shape::Instance, fn, nullptr, nullptr, true};
}
constexpr MethodSpec not_built(const char* name, const char* sig, const char* doc, const char* primitive,
                               Shape shape = Shape::Instance) {
  return {name, sig, doc, shape, nullptr, nullptr, primitive, false};
}

// Table order is the class's method order. When a primitive's methods land, their entries change from
// not_built(...) to args(...) with the entry points declared in client_methods.hpp.
constexpr MethodSpec kMethods[] = {
    {"init", "init()",
     "Read `tovik.toml` from the current directory and instantiate the runtime from it\n"
     "(mirrors the runtime's `Tovik::init`). The file is the single source of configuration; its\n"
     "string values may reference the environment as `${VAR}` / `${VAR:-default}`. Migrates\n"
     "the system database at startup. `await` it.",
     Shape::StaticNoArgs, nullptr, &client_init},
    {"init_from", "init_from(path)",
     "Like `init`, but reads the `tovik.toml` at `path` instead of the one in the current\n"
     "directory. `await` it.",
     Shape::Static, &client_init_from},
    args("kv_set", "kv_set($self, key, value, ttl_seconds=None, if_not_exists=None, if_exists=None)", "", &kv_set),
    args("kv_get", "kv_get($self, key)", "", &kv_get),
    args("kv_set_bytes", "kv_set_bytes($self, key, value, ttl_seconds=None, if_not_exists=None)",
         "`SET key` with raw value bytes (lossless, unlike `kv_set`). Returns whether\nthe write happened.",
         &kv_set_bytes),
    args("kv_get_bytes", "kv_get_bytes($self, key)",
         "`GET key` \u2192 the raw value bytes, or `None`. Lossless, unlike `kv_get`.", &kv_get_bytes),
    args("kv_mget", "kv_mget($self, keys)",
         "`MGET keys` \u2192 a list with one slot per input key (the value as a string, or\n"
         "`None` if missing/expired), in input order. One round-trip.",
         &kv_mget),
    args("kv_incr", "kv_incr($self, key, by)", "", &kv_incr),
    args("kv_delete", "kv_delete($self, key)", "", &kv_delete),
    args("kv_exists", "kv_exists($self, key)", "", &kv_exists),
    args("kv_scan", "kv_scan($self, prefix, limit)",
         "`SCAN prefix*` (first page) \u2192 up to `limit` matching keys.", &kv_scan),
    args("config_set", "config_set($self, key, value)", "", &config_set),
    args("config_get", "config_get($self, key)", "", &config_get),
    args("config_delete", "config_delete($self, key)", "", &config_delete),
    args("set_flag_percent", "set_flag_percent($self, key, percent)", "", &set_flag_percent),
    args("flag", "flag($self, key, default_value, targeting_key=None)", "", &flag),
    not_built("blob_put", "blob_put($self, key, data, content_type=None)",
              "Store an object from raw `bytes` (binary-safe; no base64 needed).", "blob"),
    not_built("blob_get", "blob_get($self, key)", "Fetch an object as raw `bytes`, or `None`.", "blob"),
    not_built("blob_presign_download", "blob_presign_download($self, key, expires_seconds)", "", "blob"),
    not_built("blob_presign_upload", "blob_presign_upload($self, key, expires_seconds, max_bytes)", "", "blob"),
    not_built("blob_content_type", "blob_content_type($self, key)", "", "blob"),
    not_built("blob_delete", "blob_delete($self, key)", "", "blob"),
    not_built("blob_verify_presign", "blob_verify_presign($self, method, key, expires_epoch, max_bytes, sig)",
              "Verify a presigned URL's query params against the signing secret. Returns\n"
              "`True` only if the signature matches and the URL has not expired.",
              "blob"),
    not_built("hash_password", "hash_password($self, plain)", "", "auth"),
    not_built("verify_password", "verify_password($self, plain, hash)", "", "auth"),
    not_built("needs_rehash", "needs_rehash($self, hash)",
              "Whether a stored PHC `hash` should be re-hashed (its argon2id params are below\n"
              "the current Tovik baseline). Call after a successful `verify_password`; if\n"
              "`True`, re-hash the plaintext and persist it (transparent upgrade, no reset).",
              "auth"),
    not_built("create_session", "create_session($self, user_id, idle_seconds=None, absolute_seconds=None)", "",
              "auth"),
    not_built("validate_session", "validate_session($self, token)", "", "auth"),
    not_built("revoke_session", "revoke_session($self, token)", "", "auth"),
    not_built("revoke_all_sessions", "revoke_all_sessions($self, user_id)", "", "auth"),
    not_built("create_api_key", "create_api_key($self, owner_id, label)",
              "Mint an `tk_` API key. Returns an `ApiKey` (id, secret, label,\ncreated_at_ms); the secret is shown once.",
              "auth"),
    not_built("verify_api_key", "verify_api_key($self, key)", "", "auth"),
    not_built("schedule_at", "schedule_at($self, when_epoch_ms, queue, payload, max_attempts=None)",
              "Schedule a one-shot enqueue at `when_epoch_ms`; returns the future JobId.", "schedule"),
    not_built("schedule_cron", "schedule_cron($self, name, expr, queue, payload, max_attempts=None)",
              "Upsert a recurring cron schedule. `max_attempts` overrides the delivery\n"
              "attempts of the job each tick enqueues (omit for the queue default of 5).",
              "schedule"),
    not_built("run_scheduler_once", "run_scheduler_once($self)", "", "schedule", Shape::InstanceNoArgs),
    {"maintain", "maintain($self)",
     "Run periodic housekeeping once: sweep expired kv keys, settled/dead queue\n"
     "jobs, stale ratelimit buckets, and expired sessions. Call on an interval\n"
     "alongside `run_scheduler_once` (mirrors the runtime's `Tovik::maintain` loop).",
     Shape::InstanceNoArgs, nullptr, &client_maintain},
    not_built("queue_depth", "queue_depth($self, queue)",
              "The approximate depth of a queue, as a `QueueDepth` (`visible`, `in_flight`,\n"
              "`delayed`). Pass a dead-letter queue's name (`\"<queue>.dlq\"`) to gauge its\n"
              "backlog without leasing its jobs. For a DLQ every job is `visible`, so\n"
              "`visible` is its size.",
              "queue"),
    not_built("queue_enqueue", "queue_enqueue($self, queue, payload, max_attempts=None, dedup_id=None, delay_seconds=None)",
              "", "queue"),
    not_built("queue_dequeue", "queue_dequeue($self, queue, visibility_seconds, wait_seconds)",
              "Lease one job, long-polling up to `wait_seconds`. Returns a `Job` (settle it\n"
              "with `queue_ack`/`queue_nack`/`queue_heartbeat` by `job.receipt`) or `None`.",
              "queue"),
    not_built("queue_ack", "queue_ack($self, receipt)",
              "Ack a leased job by its `receipt` (idempotent: a no-op if already settled).", "queue"),
    not_built("queue_nack", "queue_nack($self, receipt, retry_seconds=None)",
              "Nack a leased job by its `receipt`. Raises `Precondition` if the receipt is\n"
              "unknown (the lease was lost; stop working on this job).",
              "queue"),
    not_built("queue_heartbeat", "queue_heartbeat($self, receipt)",
              "Extend the lease on a job leased by this client by one visibility timeout, so a\n"
              "handler that may outlive its visibility window is not redelivered mid-flight.\n"
              "Raises `Precondition` if the receipt is unknown (the lease was lost).",
              "queue"),
    not_built("pubsub_publish", "pubsub_publish($self, topic, payload)",
              "Publish a payload to a realtime topic; returns once it is sent, without waiting for any delivery.",
              "pubsub"),
    not_built("pubsub_subscribe", "pubsub_subscribe($self, topic)",
              "Subscribe to a realtime topic. `await`s registration, then yields a\n"
              "[`Subscription`] usable as `async for payload in subscription:`.",
              "pubsub"),
    not_built("pubsub_channel", "pubsub_channel($self, topic)",
              "The Postgres `LISTEN`/`NOTIFY` channel a topic maps to. Pure and cheap: it\n"
              "touches no connection. Prefer `pubsub_subscribe`.",
              "pubsub"),
    {"postgres_url", "postgres_url($self)",
     "The resolved connection string of Tovik's system database \u2014 the configured\n"
     "`[postgres] url`, or the DSN an embedded server minted at init. Contains\n"
     "credentials; use it to point the app's own tables/pool at the same database\n"
     "(the only way to reach an embedded server from outside Tovik).",
     Shape::InstanceNoArgs, nullptr, &client_postgres_url},
    {"backend_report", "backend_report($self)",
     "A backend report: which provider powers each primitive (for health pages/logs).", Shape::InstanceNoArgs,
     nullptr, &client_backend_report},
    args("kv_expire", "kv_expire($self, key, ttl_seconds)",
         "`EXPIRE key ttl_seconds`. Sets/replaces the TTL on a live key; `False` if absent.", &kv_expire),
    args("kv_compare_and_swap", "kv_compare_and_swap($self, key, old, new_value)",
         "Atomic compare-and-swap (string values). Writes `new_value` iff the current value\n"
         "equals `old` (`old=None` means \"expected absent/expired\"). Returns success.",
         &kv_compare_and_swap),
    args("kv_scan_page", "kv_scan_page($self, prefix, cursor=None, limit=100)",
         "`SCAN prefix*` with cursor pagination. Returns a `ScanPage` (`keys` plus a\n"
         "next-page `cursor`); pass `cursor` back for the next page (`None` when done).",
         &kv_scan_page),
    not_built("blob_head", "blob_head($self, key)",
              "The object's full metadata as a `BlobInfo`, or `None` if it does not exist.", "blob"),
    not_built("blob_list", "blob_list($self, prefix, cursor=None, limit=100)",
              "Up to `limit` objects under `prefix`, in lexicographic key order, with cursor\n"
              "pagination. Returns a `BlobListPage` (`items` plus a next-page `cursor`).",
              "blob"),
    not_built("blob_put_object", "blob_put_object($self, key, data, content_type=None, metadata=None)",
              "Store an object from raw `bytes` with optional content type and user metadata.", "blob"),
    not_built("rate_limit_check", "rate_limit_check($self, bucket, key, max, per_seconds, fail_open=None, algo=None)",
              "Atomic check-and-consume of one unit, returning the full [`Decision`] (all\n"
              "IETF RateLimit fields). `fail_open` overrides the instance default for what\n"
              "happens on a backend error: `None` = default, `True` = allow, `False` = deny.\n"
              "`algo` selects the algorithm: `\"token_bucket\"` (default) or `\"sliding_window\"`.",
              "ratelimit"),
    not_built("schedule_cancel", "schedule_cancel($self, name)",
              "Cancel a schedule by name. `True` if one was removed, `False` if none existed.", "schedule"),
    not_built("schedule_cancel_at", "schedule_cancel_at($self, job_id)",
              "Cancel a one-shot scheduled by `schedule_at`, by the JobId it returned. `True`\n"
              "if it was still pending and removed, `False` otherwise.",
              "schedule"),
    not_built("schedule_list", "schedule_list($self, cursor=None, limit=100)",
              "List registered schedules, ordered by name, up to `limit` per page (default\n"
              "100) plus an opaque next-page `cursor` (`None` when done). Returns a\n"
              "`SchedulePage`; pass its `cursor` back for the next page.",
              "schedule"),
    args("set_flag_on", "set_flag_on($self, key)", "", &set_flag_on),
    args("set_flag_off", "set_flag_off($self, key)", "", &set_flag_off),
    args("set_flag_allow_list", "set_flag_allow_list($self, key, entries)",
         "Set a flag to an allow-list of targeting keys.", &set_flag_allow_list),
    args("delete_flag", "delete_flag($self, key)", "", &delete_flag),
    not_built("validate_session_info", "validate_session_info($self, token)",
              "Validate a session token; returns full [`SessionInfo`] (user id + times) or\n"
              "`None`. Use `validate_session` when only the user id is needed.",
              "auth"),
    not_built("verify_api_key_info", "verify_api_key_info($self, key)",
              "Verify an API key; returns full non-secret [`ApiKeyInfo`] or `None`. Use\n"
              "`verify_api_key` when only the owner id is needed.",
              "auth"),
    not_built("revoke_api_key", "revoke_api_key($self, id)",
              "Revoke an API key by its (non-secret) id. `True` if one was removed.", "auth"),
};

constexpr std::size_t kMethodCount = std::size(kMethods);
static_assert(kMethodCount == 64, "TovikClient has 64 methods");

template <PyCFunctionWithKeywords F>
PyObject* guarded_with_args(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return F(self, args, kwargs); });
}

template <PyCFunction F>
PyObject* guarded_no_args(PyObject* self, PyObject* unused) {
  return guarded([&] { return F(self, unused); });
}

template <std::size_t I>
PyObject* raise_not_built() {
  PyErr_Format(PyExc_NotImplementedError,
               "TovikClient.%s() is not available yet: this build of toviklib has no %s provider",
               kMethods[I].name, kMethods[I].primitive);
  return nullptr;
}

template <std::size_t I>
PyObject* not_built_with_args(PyObject*, PyObject*, PyObject*) {
  return raise_not_built<I>();
}

template <std::size_t I>
PyObject* not_built_no_args(PyObject*, PyObject*) {
  return raise_not_built<I>();
}

template <std::size_t I>
PyMethodDef method_def(const std::string& doc) {
  constexpr MethodSpec spec = kMethods[I];
  constexpr bool no_args = spec.shape == Shape::StaticNoArgs || spec.shape == Shape::InstanceNoArgs;
  constexpr bool is_static = spec.shape == Shape::Static || spec.shape == Shape::StaticNoArgs;
  int flags = no_args ? METH_NOARGS : (METH_VARARGS | METH_KEYWORDS);
  if (is_static) flags |= METH_STATIC;
  PyCFunction fn = nullptr;
  if constexpr (no_args) {
    if constexpr (spec.built) {
      fn = &guarded_no_args<spec.no_args>;
    } else {
      fn = &not_built_no_args<I>;
    }
  } else {
    PyCFunctionWithKeywords kw = nullptr;
    if constexpr (spec.built) {
      kw = &guarded_with_args<spec.with_args>;
    } else {
      kw = &not_built_with_args<I>;
    }
    // CPython's own idiom: keyword functions travel in the PyCFunction slot, told apart by METH_KEYWORDS.
    fn = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kw));
  }
  return PyMethodDef{spec.name, fn, flags, doc.c_str()};
}

template <std::size_t... I>
void fill(PyMethodDef* defs, const std::string* docs, std::index_sequence<I...>) {
  ((defs[I] = method_def<I>(docs[I])), ...);
}

}  // namespace

PyMethodDef* client_method_defs() {
  // Kept for the process: the class keeps pointers into both arrays.
  static PyMethodDef* defs = [] {
    auto* docs = new std::string[kMethodCount];
    for (std::size_t i = 0; i < kMethodCount; ++i) {
      // The interpreter publishes the part before "\n--\n\n" as __text_signature__, the rest as __doc__.
      docs[i] = std::string(kMethods[i].signature) + "\n--\n\n" + kMethods[i].doc;
    }
    auto* table = new PyMethodDef[kMethodCount + 1];
    fill(table, docs, std::make_index_sequence<kMethodCount>{});
    table[kMethodCount] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    return table;
  }();
  return defs;
}

}  // namespace tovik::py
