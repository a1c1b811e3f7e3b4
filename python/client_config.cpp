// The config-value and feature-flag methods: each converts its arguments on the calling thread and
// awaits one operation of the runtime's ConfigStoreProvider. Key rules, limits and environment
// overrides are the store's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "config_store/provider.hpp"
#include "values.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovik::py {
namespace {

asio::awaitable<Status> config_set_body(std::shared_ptr<Tovik> rt, std::string key, std::string value) {
  co_return co_await rt->config()->set_raw(std::move(key), std::move(value));
}

asio::awaitable<Result<std::optional<std::string>>> config_get_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->config()->get_raw(std::move(key));
}

asio::awaitable<Result<bool>> config_delete_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->config()->delete_raw(std::move(key));
}

// The store answers every evaluation, so the body has no failure of its own.
asio::awaitable<Result<bool>> flag_body(std::shared_ptr<Tovik> rt, std::string key, bool default_value,
                                        std::optional<std::string> targeting_key) {
  co_return co_await rt->config()->flag(std::move(key), default_value, std::move(targeting_key));
}

asio::awaitable<Status> set_flag_body(std::shared_ptr<Tovik> rt, std::string key, FlagRule rule) {
  co_return co_await rt->config()->set_flag(std::move(key), std::move(rule));
}

asio::awaitable<Result<bool>> delete_flag_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->config()->delete_flag(std::move(key));
}

// set_flag_on and set_flag_off: a fixed rule for the key.
PyObject* set_fixed_rule(const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs, FlagRule rule) {
  PyObject* slots[1];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key;
  if (!convert("key", slots[0], key, extract_text)) return nullptr;
  return spawn_awaitable(set_flag_body(runtime_of(client), std::move(key), std::move(rule)));
}

}  // namespace

PyObject* config_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "config_set", {"key", "value"}, 2};
  PyObject* slots[2];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key, value;
  if (!convert("key", slots[0], key, extract_text) || !convert("value", slots[1], value, extract_text)) return nullptr;
  return spawn_awaitable(config_set_body(runtime_of(client), std::move(key), std::move(value)));
}

PyObject* config_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "config_get", {"key"}, 1};
  return key_only(sig, self, args, kwargs, config_get_body);
}

PyObject* config_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "config_delete", {"key"}, 1};
  return key_only(sig, self, args, kwargs, config_delete_body);
}

PyObject* delete_flag(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "delete_flag", {"key"}, 1};
  return key_only(sig, self, args, kwargs, delete_flag_body);
}

PyObject* flag(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "flag", {"key", "default_value", "targeting_key"}, 2};
  PyObject* slots[3];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key;
  bool default_value = false;
  std::optional<std::string> targeting_key;
  if (!convert("key", slots[0], key, extract_text) ||
      !convert("default_value", slots[1], default_value, extract_flag) ||
      !convert("targeting_key", slots[2], targeting_key, extract_optional_text)) {
    return nullptr;
  }
  return spawn_awaitable(flag_body(runtime_of(client), std::move(key), default_value, std::move(targeting_key)));
}

PyObject* set_flag_on(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "set_flag_on", {"key"}, 1};
  return set_fixed_rule(sig, self, args, kwargs, FlagRule::on());
}

PyObject* set_flag_off(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "set_flag_off", {"key"}, 1};
  return set_fixed_rule(sig, self, args, kwargs, FlagRule::off());
}

PyObject* set_flag_percent(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "set_flag_percent", {"key", "percent"}, 2};
  PyObject* slots[2];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key;
  std::uint8_t percent = 0;
  if (!convert("key", slots[0], key, extract_text) || !convert("percent", slots[1], percent, extract_u8_arg)) {
    return nullptr;
  }
  // 101 to 255 reach the store, which refuses them on await.
  return spawn_awaitable(set_flag_body(runtime_of(client), std::move(key), FlagRule::percent(percent)));
}

PyObject* set_flag_allow_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "set_flag_allow_list", {"key", "entries"}, 2};
  PyObject* slots[2];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key;
  std::vector<std::string> entries;
  if (!convert("key", slots[0], key, extract_text) || !convert("entries", slots[1], entries, extract_str_list_arg)) {
    return nullptr;
  }
  return spawn_awaitable(set_flag_body(runtime_of(client), std::move(key), FlagRule::allow_list(std::move(entries))));
}

}  // namespace tovik::py
