// The key-value methods: each converts its arguments on the calling thread and awaits one operation of
// the runtime's KvProvider. Every rule on keys, values, times-to-live and counters is the provider's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "kv/memory.hpp"
#include "kv/provider.hpp"
#include "result_rows.hpp"
#include "util/seconds.hpp"
#include "util/text.hpp"
#include "values.hpp"

namespace tovik::py {
namespace {

// None and False count the same. if_exists is tested first, so it wins when both are true: (True,
// True) gives IfExists, (True, None) gives IfNotExists, and (None, False) gives Always.
SetMode mode_of(std::optional<bool> if_not_exists, std::optional<bool> if_exists) {
  if (if_exists.value_or(false)) return SetMode::IfExists;
  if (if_not_exists.value_or(false)) return SetMode::IfNotExists;
  return SetMode::Always;
}

// An absent value stays absent instead of becoming empty text. Bytes that are not valid UTF-8 do
// not survive the conversion, which is why the kv_get_bytes path leaves it out.
std::optional<std::string> lossy(const std::optional<Bytes>& value) {
  if (!value) return std::nullopt;
  return utf8_lossy(value->view());
}

// Sign and range of ttl_seconds are judged on await, before the provider is called.
Result<SetOptions> set_options_of(std::optional<double> ttl_seconds, SetMode mode) {
  SetOptions options;
  options.mode = mode;
  // Without a TTL, options.ttl keeps the default that SetOptions gives it. A refused duration
  // returns its error here, before any options reach a caller.
  if (ttl_seconds) {
    TOVIK_ASSIGN_OR_RETURN(options.ttl, duration_from_secs(*ttl_seconds, "ttl_seconds"));
  }
  return options;
}

// Serves both kv_set and kv_set_bytes, since text and raw values are Bytes by this point. The TTL
// is still in plain seconds because its check belongs inside the coroutine: a bad one then fails
// the awaitable instead of raising at the call.
asio::awaitable<Result<bool>> kv_set_body(std::shared_ptr<Tovik> rt, std::string key, Bytes value,
                                          std::optional<double> ttl_seconds, SetMode mode) {
  TOVIK_CO_ASSIGN_OR_RETURN(SetOptions options, set_options_of(ttl_seconds, mode));
  co_return co_await rt->kv()->set(std::move(key), std::move(value), std::move(options));
}

asio::awaitable<Result<std::optional<std::string>>> kv_get_body(std::shared_ptr<Tovik> rt, std::string key) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<Bytes> value, co_await rt->kv()->get(std::move(key)));
  co_return lossy(value);
}

// Hands the stored bytes on unchanged; this is the one difference from kv_get_body.
asio::awaitable<Result<std::optional<Bytes>>> kv_get_bytes_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->kv()->get(std::move(key));
}

// Keeps one slot per input in the same order, with gaps preserved: {"a", absent, "b"} becomes
// {"a", None, "b"}. Dropping the absent ones would break the pairing of results with the requested
// keys.
std::vector<std::optional<std::string>> lossy_all(const std::vector<std::optional<Bytes>>& values) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(values.size());
  for (const auto& value : values) texts.push_back(lossy(value));
  return texts;
}

asio::awaitable<Result<std::vector<std::optional<std::string>>>> kv_mget_body(std::shared_ptr<Tovik> rt,
                                                                              std::vector<std::string> keys) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::vector<std::optional<Bytes>> values, co_await rt->kv()->mget(std::move(keys)));
  co_return lossy_all(values);
}

asio::awaitable<Result<std::int64_t>> kv_incr_body(std::shared_ptr<Tovik> rt, std::string key, std::int64_t by) {
  co_return co_await rt->kv()->incr(std::move(key), by);
}

asio::awaitable<Result<bool>> kv_delete_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->kv()->del(std::move(key));
}

asio::awaitable<Result<bool>> kv_exists_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->kv()->exists(std::move(key));
}

asio::awaitable<Result<std::vector<std::string>>> kv_scan_body(std::shared_ptr<Tovik> rt, std::string prefix,
                                                               std::uint32_t limit) {
  // An empty cursor asks for the first page. The page's own cursor is dropped below, so a caller
  // of kv_scan cannot continue from the result; kv_scan_page is the method for that.
  std::optional<std::string> no_cursor;
  TOVIK_CO_ASSIGN_OR_RETURN(ScanPage page, co_await rt->kv()->scan(std::move(prefix), std::move(no_cursor), limit));
  // The explicit move is needed: a member of a local variable is not moved implicitly by
  // co_return, so without it the whole key list would be copied.
  co_return std::move(page.keys);
}

asio::awaitable<Result<bool>> kv_expire_body(std::shared_ptr<Tovik> rt, std::string key, double ttl_seconds) {
  // The duration is converted before the provider is reached, so a refused TTL leaves the key as
  // it was.
  TOVIK_CO_ASSIGN_OR_RETURN(Duration ttl, duration_from_secs(ttl_seconds, "ttl_seconds"));
  co_return co_await rt->kv()->expire(std::move(key), ttl);
}

// An empty `old` is passed on as such and not turned into empty bytes, because expecting no value
// and expecting an empty one are different conditions.
asio::awaitable<Result<bool>> kv_compare_and_swap_body(std::shared_ptr<Tovik> rt, std::string key,
                                                       std::optional<Bytes> old, Bytes new_value) {
  co_return co_await rt->kv()->cas(std::move(key), std::move(old), std::move(new_value));
}

asio::awaitable<Result<ScanPageRow>> kv_scan_page_body(std::shared_ptr<Tovik> rt, std::string prefix,
                                                       std::optional<std::string> cursor, std::uint32_t limit) {
  TOVIK_CO_ASSIGN_OR_RETURN(ScanPage page, co_await rt->kv()->scan(std::move(prefix), std::move(cursor), limit));
  co_return to_row(std::move(page));
}

// The in-memory store never waits: its operations run at the call and their futures come back
// completed, without a trip through the runtime. Null for any other store.
MemoryKv* memory_kv(const ClientRecord& client) { return dynamic_cast<MemoryKv*>(client.runtime->kv().get()); }

// kv_set_bytes' value: bytes and bytearray are copied whole; any other sequence goes item by item,
// with the refusals of the general conversion.
struct ValueBytes {
  // A type of its own, because Converter is chosen by parameter type: a plain std::string would
  // select extract_text, the conversion for text arguments.
  std::string bytes;
};

}  // namespace

// A specialisation must be declared in a namespace that encloses the template, so the unnamed
// namespace is closed above and reopened below. It also has to come before client_method
// instantiates the conversion for kv_set_bytes.
template <>
struct Converter<ValueBytes> {
  static bool convert(PyObject* o, ValueBytes& out) {
    if (PyBytes_Check(o)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      // Passing a size pointer makes CPython accept embedded null bytes: b"a\0b" yields size 3 and
      // is copied whole. On failure the interpreter's exception is already set, as the Converter
      // contract requires.
      if (PyBytes_AsStringAndSize(o, &data, &size) != 0) return false;
      out.bytes.assign(data, static_cast<std::size_t>(size));
      return true;
    }
    if (PyByteArray_Check(o)) {
      // The contents are copied at once because a bytearray is mutable: Python code could resize
      // or rewrite it after the call returns, while the operation is still pending.
      out.bytes.assign(PyByteArray_AsString(o), static_cast<std::size_t>(PyByteArray_Size(o)));
      return true;
    }
    return extract_byte_sequence(o, out.bytes);
  }
};

namespace {

// Two parameters are required and three default to None. An omitted one and an explicit None both
// lead to an empty optional, which mode_of and set_options_of treat as not given.
constexpr Declaration kv_set_decl{
    "kv_set", {"key", "value", {"ttl_seconds", kNone}, {"if_not_exists", kNone}, {"if_exists", kNone}}};
PyObject* kv_set_op(const ClientRecord& client, std::string key, std::string value, std::optional<double> ttl_seconds,
                    std::optional<bool> if_not_exists, std::optional<bool> if_exists) {
  // Worked out before the branch, so both stores follow the same precedence between the two flags.
  const SetMode mode = mode_of(if_not_exists, if_exists);
  if (MemoryKv* memory = memory_kv(client)) {
    // The lambda captures locals by reference and moves from `value`. That works because it runs
    // during this call, before those locals go away; a deferred lambda would have to own them, as
    // the coroutine below does.
    return settle_result_now([&] {
      // and_then skips set_now when the TTL is refused, so nothing is written. This keeps the
      // order of kv_set_body: options first, then the store.
      return set_options_of(ttl_seconds, mode).and_then(
          [&](const SetOptions& options) { return memory->set_now(key, Bytes(std::move(value)), options); });
    });
  }
  return spawn_awaitable(kv_set_body(client.runtime, std::move(key), Bytes(std::move(value)), ttl_seconds, mode));
}

constexpr Declaration kv_set_bytes_decl{
    "kv_set_bytes",
    {"key", "value", {"ttl_seconds", kNone}, {"if_not_exists", kNone}},
    "`SET key` with raw value bytes (lossless, unlike `kv_set`). Returns whether\nthe write happened."};
PyObject* kv_set_bytes_op(const ClientRecord& client, std::string key, ValueBytes value,
                          std::optional<double> ttl_seconds, std::optional<bool> if_not_exists) {
  // This method has no if_exists parameter, so the empty optional stands in for it and the result
  // is either IfNotExists or Always.
  const SetMode mode = mode_of(if_not_exists, std::nullopt);
  if (MemoryKv* memory = memory_kv(client)) {
    return settle_result_now([&] {
      return set_options_of(ttl_seconds, mode).and_then(
          [&](const SetOptions& options) { return memory->set_now(key, Bytes(std::move(value.bytes)), options); });
    });
  }
  return spawn_awaitable(kv_set_body(client.runtime, std::move(key), Bytes(std::move(value.bytes)), ttl_seconds, mode));
}

constexpr Declaration kv_get_decl{"kv_get", {"key"}};
PyObject* kv_get_op(const ClientRecord& client, std::string key) {
  if (MemoryKv* memory = memory_kv(client)) {
    // map applies lossy to a successful result and lets an error through untouched, matching what
    // kv_get_body does after its await.
    return settle_result_now([&] { return memory->get_now(key).map(lossy); });
  }
  return spawn_awaitable(kv_get_body(client.runtime, std::move(key)));
}

constexpr Declaration kv_get_bytes_decl{
    "kv_get_bytes", {"key"}, "`GET key` \u2192 the raw value bytes, or `None`. Lossless, unlike `kv_get`."};
PyObject* kv_get_bytes_op(const ClientRecord& client, std::string key) {
  // No map step here: the raw bytes go to the result as they are, so this branch and
  // kv_get_bytes_body return the same type.
  if (MemoryKv* memory = memory_kv(client)) return settle_result_now([&] { return memory->get_now(key); });
  return spawn_awaitable(kv_get_bytes_body(client.runtime, std::move(key)));
}

constexpr Declaration kv_mget_decl{"kv_mget", {"keys"},
                                   "`MGET keys` \u2192 a list with one slot per input key (the value as a string, or\n"
                                   "`None` if missing/expired), in input order. One round-trip."};
PyObject* kv_mget_op(const ClientRecord& client, std::vector<std::string> keys) {
  if (MemoryKv* memory = memory_kv(client)) {
    // Uses the same lossy_all as the awaited path, so slot order and absent entries come out alike
    // for either kind of store.
    return settle_result_now([&] { return memory->mget_now(keys).map(lossy_all); });
  }
  return spawn_awaitable(kv_mget_body(client.runtime, std::move(keys)));
}

// `by` has no default, so kv_incr("hits") is refused while binding, before the client is borrowed
// or any store is touched. The type is signed, so a negative step is passed on as given.
constexpr Declaration kv_incr_decl{"kv_incr", {"key", "by"}};
PyObject* kv_incr_op(const ClientRecord& client, std::string key, std::int64_t by) {
  if (MemoryKv* memory = memory_kv(client)) return settle_result_now([&] { return memory->incr_now(key, by); });
  return spawn_awaitable(kv_incr_body(client.runtime, std::move(key), by));
}

constexpr Declaration kv_delete_decl{"kv_delete", {"key"}};
PyObject* kv_delete_op(const ClientRecord& client, std::string key) {
  if (MemoryKv* memory = memory_kv(client)) return settle_result_now([&] { return memory->del_now(key); });
  return spawn_awaitable(kv_delete_body(client.runtime, std::move(key)));
}

constexpr Declaration kv_exists_decl{"kv_exists", {"key"}};
PyObject* kv_exists_op(const ClientRecord& client, std::string key) {
  if (MemoryKv* memory = memory_kv(client)) return settle_result_now([&] { return memory->exists_now(key); });
  return spawn_awaitable(kv_exists_body(client.runtime, std::move(key)));
}

constexpr Declaration kv_scan_decl{"kv_scan", {"prefix", "limit"},
                                   "`SCAN prefix*` (first page) \u2192 up to `limit` matching keys."};
PyObject* kv_scan_op(const ClientRecord& client, std::string prefix, std::uint32_t limit) {
  if (MemoryKv* memory = memory_kv(client)) {
    // The inner lambda takes the page by value so that it owns the keys it moves out. std::nullopt
    // asks for the first page, and the next cursor is discarded, as in kv_scan_body.
    return settle_result_now(
        [&] { return memory->scan_now(prefix, std::nullopt, limit).map([](ScanPage page) { return std::move(page.keys); }); });
  }
  return spawn_awaitable(kv_scan_body(client.runtime, std::move(prefix), limit));
}

constexpr Declaration kv_expire_decl{
    "kv_expire", {"key", "ttl_seconds"}, "`EXPIRE key ttl_seconds`. Sets/replaces the TTL on a live key; `False` if absent."};
PyObject* kv_expire_op(const ClientRecord& client, std::string key, double ttl_seconds) {
  if (MemoryKv* memory = memory_kv(client)) {
    return settle_result_now([&] {
      // Same sequence as kv_expire_body: a refused duration ends the chain with its error and
      // expire_now is not called.
      return duration_from_secs(ttl_seconds, "ttl_seconds").and_then([&](Duration ttl) {
        return memory->expire_now(key, ttl);
      });
    });
  }
  return spawn_awaitable(kv_expire_body(client.runtime, std::move(key), ttl_seconds));
}

// `old` has no default even though it may be None: expecting an absent key must be written out. It
// could not have one in this position either, since the required new_value follows it and
// DeclarationFits rejects that order.
constexpr Declaration kv_compare_and_swap_decl{
    "kv_compare_and_swap",
    {"key", "old", "new_value"},
    "Atomic compare-and-swap (string values). Writes `new_value` iff the current value\n"
    "equals `old` (`old=None` means \"expected absent/expired\"). Returns success."};
PyObject* kv_compare_and_swap_op(const ClientRecord& client, std::string key, std::optional<std::string> old,
                                 std::string new_value) {
  // None leaves `expected` empty, while a string becomes its bytes. The conversion comes before
  // the branch because both stores compare bytes, not text.
  std::optional<Bytes> expected;
  if (old) expected = Bytes(std::move(*old));
  if (MemoryKv* memory = memory_kv(client)) {
    return settle_result_now([&] { return memory->cas_now(key, expected, Bytes(std::move(new_value))); });
  }
  return spawn_awaitable(
      kv_compare_and_swap_body(client.runtime, std::move(key), std::move(expected), Bytes(std::move(new_value))));
}

// kv_scan_page("user:") runs with an empty cursor and a limit of 100. The integer default is
// checked at compile time against the op's uint32_t, so a negative number here would not build.
constexpr Declaration kv_scan_page_decl{
    "kv_scan_page",
    {"prefix", {"cursor", kNone}, {"limit", 100}},
    "`SCAN prefix*` with cursor pagination. Returns a `ScanPage` (`keys` plus a\n"
    "next-page `cursor`); pass `cursor` back for the next page (`None` when done)."};
PyObject* kv_scan_page_op(const ClientRecord& client, std::string prefix, std::optional<std::string> cursor,
                          std::uint32_t limit) {
  if (MemoryKv* memory = memory_kv(client)) {
    // to_row builds the result on both paths, so callers get the same row type from either store,
    // with the next cursor still in it.
    return settle_result_now([&] { return memory->scan_now(prefix, cursor, limit).map([](ScanPage page) { return to_row(std::move(page)); }); });
  }
  return spawn_awaitable(kv_scan_page_body(client.runtime, std::move(prefix), std::move(cursor), limit));
}

}  // namespace

namespace methods {
// These constants are what the rest of the binding sees of this file; the ops and declarations
// stay in the unnamed namespace. A new method needs its declaration, its op and a line here.
constinit const ClientMethod kv_set = client_method<kv_set_decl, kv_set_op>();
constinit const ClientMethod kv_set_bytes = client_method<kv_set_bytes_decl, kv_set_bytes_op>();
constinit const ClientMethod kv_get = client_method<kv_get_decl, kv_get_op>();
constinit const ClientMethod kv_get_bytes = client_method<kv_get_bytes_decl, kv_get_bytes_op>();
constinit const ClientMethod kv_mget = client_method<kv_mget_decl, kv_mget_op>();
constinit const ClientMethod kv_incr = client_method<kv_incr_decl, kv_incr_op>();
constinit const ClientMethod kv_delete = client_method<kv_delete_decl, kv_delete_op>();
constinit const ClientMethod kv_exists = client_method<kv_exists_decl, kv_exists_op>();
constinit const ClientMethod kv_scan = client_method<kv_scan_decl, kv_scan_op>();
constinit const ClientMethod kv_expire = client_method<kv_expire_decl, kv_expire_op>();
constinit const ClientMethod kv_compare_and_swap = client_method<kv_compare_and_swap_decl, kv_compare_and_swap_op>();
constinit const ClientMethod kv_scan_page = client_method<kv_scan_page_decl, kv_scan_page_op>();
}  // namespace methods

}  // namespace tovik::py
