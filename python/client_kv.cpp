// The key-value methods: each converts its arguments on the calling thread and awaits one operation of
// the runtime's KvProvider. Every rule on keys, values, times-to-live and counters is the provider's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "kv/provider.hpp"
#include "result_rows.hpp"
#include "util/seconds.hpp"
#include "util/text.hpp"
#include "values.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovik::py {
namespace {

// A byte sequence as the value of kv_set_bytes. bytes and bytearray are copied whole; any other
// sequence goes item by item, with the refusals of the general conversion.
bool extract_value_bytes(PyObject* o, std::string& out) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o, &data, &size) != 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyByteArray_Check(o)) {
    out.assign(PyByteArray_AsString(o), static_cast<std::size_t>(PyByteArray_Size(o)));
    return true;
  }
  return extract_byte_sequence(o, out);
}

SetMode mode_of(std::optional<bool> if_not_exists, std::optional<bool> if_exists) {
  if (if_exists.value_or(false)) return SetMode::IfExists;
  if (if_not_exists.value_or(false)) return SetMode::IfNotExists;
  return SetMode::Always;
}

std::optional<std::string> lossy(const std::optional<Bytes>& value) {
  if (!value) return std::nullopt;
  return utf8_lossy(value->view());
}

// Sign and range of ttl_seconds are judged on await, before the provider is called.
asio::awaitable<Result<bool>> kv_set_body(std::shared_ptr<Tovik> rt, std::string key, Bytes value,
                                          std::optional<double> ttl_seconds, SetMode mode) {
  SetOptions options;
  options.mode = mode;
  if (ttl_seconds) {
    TOVIK_CO_ASSIGN_OR_RETURN(options.ttl, duration_from_secs(*ttl_seconds, "ttl_seconds"));
  }
  co_return co_await rt->kv()->set(std::move(key), std::move(value), std::move(options));
}

asio::awaitable<Result<std::optional<std::string>>> kv_get_body(std::shared_ptr<Tovik> rt, std::string key) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<Bytes> value, co_await rt->kv()->get(std::move(key)));
  co_return lossy(value);
}

asio::awaitable<Result<std::optional<Bytes>>> kv_get_bytes_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->kv()->get(std::move(key));
}

asio::awaitable<Result<std::vector<std::optional<std::string>>>> kv_mget_body(std::shared_ptr<Tovik> rt,
                                                                              std::vector<std::string> keys) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::vector<std::optional<Bytes>> values, co_await rt->kv()->mget(std::move(keys)));
  std::vector<std::optional<std::string>> texts;
  texts.reserve(values.size());
  for (const auto& value : values) texts.push_back(lossy(value));
  co_return texts;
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
  std::optional<std::string> no_cursor;
  TOVIK_CO_ASSIGN_OR_RETURN(ScanPage page, co_await rt->kv()->scan(std::move(prefix), std::move(no_cursor), limit));
  co_return std::move(page.keys);
}

asio::awaitable<Result<bool>> kv_expire_body(std::shared_ptr<Tovik> rt, std::string key, double ttl_seconds) {
  TOVIK_CO_ASSIGN_OR_RETURN(Duration ttl, duration_from_secs(ttl_seconds, "ttl_seconds"));
  co_return co_await rt->kv()->expire(std::move(key), ttl);
}

asio::awaitable<Result<bool>> kv_compare_and_swap_body(std::shared_ptr<Tovik> rt, std::string key,
                                                       std::optional<Bytes> old, Bytes new_value) {
  co_return co_await rt->kv()->cas(std::move(key), std::move(old), std::move(new_value));
}

asio::awaitable<Result<ScanPageRow>> kv_scan_page_body(std::shared_ptr<Tovik> rt, std::string prefix,
                                                       std::optional<std::string> cursor, std::uint32_t limit) {
  TOVIK_CO_ASSIGN_OR_RETURN(ScanPage page, co_await rt->kv()->scan(std::move(prefix), std::move(cursor), limit));
  co_return to_row(std::move(page));
}

}  // namespace

PyObject* kv_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_set", {"key", "value", "ttl_seconds", "if_not_exists", "if_exists"}, 2};
  PyObject* slots[5];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key, value;
  std::optional<double> ttl_seconds;
  std::optional<bool> if_not_exists, if_exists;
  if (!convert("key", slots[0], key, extract_text) || !convert("value", slots[1], value, extract_text) ||
      !convert("ttl_seconds", slots[2], ttl_seconds, extract_optional_secs) ||
      !convert("if_not_exists", slots[3], if_not_exists, extract_optional_flag) ||
      !convert("if_exists", slots[4], if_exists, extract_optional_flag)) {
    return nullptr;
  }
  return spawn_awaitable(kv_set_body(runtime_of(client), std::move(key), Bytes(std::move(value)), ttl_seconds,
                                     mode_of(if_not_exists, if_exists)));
}

PyObject* kv_set_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_set_bytes", {"key", "value", "ttl_seconds", "if_not_exists"}, 2};
  PyObject* slots[4];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key, value;
  std::optional<double> ttl_seconds;
  std::optional<bool> if_not_exists;
  if (!convert("key", slots[0], key, extract_text) || !convert("value", slots[1], value, extract_value_bytes) ||
      !convert("ttl_seconds", slots[2], ttl_seconds, extract_optional_secs) ||
      !convert("if_not_exists", slots[3], if_not_exists, extract_optional_flag)) {
    return nullptr;
  }
  return spawn_awaitable(kv_set_body(runtime_of(client), std::move(key), Bytes(std::move(value)), ttl_seconds,
                                     mode_of(if_not_exists, std::nullopt)));
}

PyObject* kv_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_get", {"key"}, 1};
  return key_only(sig, self, args, kwargs, kv_get_body);
}

PyObject* kv_get_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_get_bytes", {"key"}, 1};
  return key_only(sig, self, args, kwargs, kv_get_bytes_body);
}

PyObject* kv_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_delete", {"key"}, 1};
  return key_only(sig, self, args, kwargs, kv_delete_body);
}

PyObject* kv_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_exists", {"key"}, 1};
  return key_only(sig, self, args, kwargs, kv_exists_body);
}

PyObject* kv_mget(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_mget", {"keys"}, 1};
  PyObject* slots[1];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::vector<std::string> keys;
  if (!convert("keys", slots[0], keys, extract_str_list_arg)) return nullptr;
  return spawn_awaitable(kv_mget_body(runtime_of(client), std::move(keys)));
}

PyObject* kv_incr(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_incr", {"key", "by"}, 2};
  PyObject* slots[2];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key;
  std::int64_t by = 0;
  if (!convert("key", slots[0], key, extract_text) || !convert("by", slots[1], by, extract_i64_arg)) return nullptr;
  return spawn_awaitable(kv_incr_body(runtime_of(client), std::move(key), by));
}

PyObject* kv_scan(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_scan", {"prefix", "limit"}, 2};
  PyObject* slots[2];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string prefix;
  std::uint32_t limit = 0;
  if (!convert("prefix", slots[0], prefix, extract_text) || !convert("limit", slots[1], limit, extract_u32_arg)) {
    return nullptr;
  }
  return spawn_awaitable(kv_scan_body(runtime_of(client), std::move(prefix), limit));
}

PyObject* kv_expire(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_expire", {"key", "ttl_seconds"}, 2};
  PyObject* slots[2];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key;
  double ttl_seconds = 0;
  if (!convert("key", slots[0], key, extract_text) || !convert("ttl_seconds", slots[1], ttl_seconds, extract_secs)) {
    return nullptr;
  }
  return spawn_awaitable(kv_expire_body(runtime_of(client), std::move(key), ttl_seconds));
}

PyObject* kv_compare_and_swap(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_compare_and_swap", {"key", "old", "new_value"}, 3};
  PyObject* slots[3];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key, new_value;
  std::optional<std::string> old;
  if (!convert("key", slots[0], key, extract_text) || !convert("old", slots[1], old, extract_optional_text) ||
      !convert("new_value", slots[2], new_value, extract_text)) {
    return nullptr;
  }
  std::optional<Bytes> expected;
  if (old) expected = Bytes(std::move(*old));
  return spawn_awaitable(
      kv_compare_and_swap_body(runtime_of(client), std::move(key), std::move(expected), Bytes(std::move(new_value))));
}

PyObject* kv_scan_page(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "kv_scan_page", {"prefix", "cursor", "limit"}, 1};
  PyObject* slots[3];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string prefix;
  std::optional<std::string> cursor;
  std::uint32_t limit = 100;
  if (!convert("prefix", slots[0], prefix, extract_text) ||
      !convert("cursor", slots[1], cursor, extract_optional_text) ||
      (slots[2] && !convert("limit", slots[2], limit, extract_u32_arg))) {
    return nullptr;
  }
  return spawn_awaitable(kv_scan_page_body(runtime_of(client), std::move(prefix), std::move(cursor), limit));
}

}  // namespace tovik::py
