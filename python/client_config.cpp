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

namespace tovik::py {
namespace {

// Parameters are taken by value, here and in the bodies below, so that the coroutine frame owns
// them. The runtime pointer, key and value then outlive the op that started the coroutine; a
// reference to one of the op's locals would dangle as soon as the op returned its awaitable.
asio::awaitable<Status> config_set_body(std::shared_ptr<Tovik> rt, std::string key, std::string value) {
  co_return co_await rt->config()->set_raw(std::move(key), std::move(value));
}

// The two layers keep failure and absence apart: an error sits in the Result, while a successful
// read without a value is an empty optional. Flattening them would make a store error look like an
// unset key.
asio::awaitable<Result<std::optional<std::string>>> config_get_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->config()->get_raw(std::move(key));
}

asio::awaitable<Result<bool>> config_delete_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->config()->delete_raw(std::move(key));
}

// The store answers every evaluation, so the body has no failure of its own.
asio::awaitable<Result<bool>> flag_body(std::shared_ptr<Tovik> rt, std::string key, bool default_value,
                                        std::optional<std::string> targeting_key) {
  // default_value travels to the store instead of being applied here, so this layer takes no
  // decision on when the default wins.
  co_return co_await rt->config()->flag(std::move(key), default_value, std::move(targeting_key));
}

// Shared by the four set_flag_* methods. They differ in the FlagRule they build, and the rule is
// moved in complete.
asio::awaitable<Status> set_flag_body(std::shared_ptr<Tovik> rt, std::string key, FlagRule rule) {
  co_return co_await rt->config()->set_flag(std::move(key), std::move(rule));
}

asio::awaitable<Result<bool>> delete_flag_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->config()->delete_flag(std::move(key));
}

// The names are matched to the op's parameters by position. The compiler checks their count, not
// their meaning: with two strings, {"value", "key"} would also compile and silently swap the
// keywords.
constexpr Declaration config_set_decl{"config_set", {"key", "value"}};
// Runs on the calling thread, after binding and conversion. The record is borrowed for the
// duration of the call, so the runtime pointer is copied out of it into the coroutine; the
// coroutine must not hold on to `client` itself.
PyObject* config_set_op(const ClientRecord& client, std::string key, std::string value) {
  return spawn_awaitable(config_set_body(client.runtime, std::move(key), std::move(value)));
}

constexpr Declaration config_get_decl{"config_get", {"key"}};
PyObject* config_get_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(config_get_body(client.runtime, std::move(key)));
}

constexpr Declaration config_delete_decl{"config_delete", {"key"}};
PyObject* config_delete_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(config_delete_body(client.runtime, std::move(key)));
}

constexpr Declaration delete_flag_decl{"delete_flag", {"key"}};
PyObject* delete_flag_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(delete_flag_body(client.runtime, std::move(key)));
}

// Two parameters are required and one is optional. In flag("beta", True) the third slot stays
// null, convert_one leaves the value untouched, and targeting_key arrives as an empty optional.
// default_value has to be required: default_fits accepts neither None nor an integer for a plain
// bool.
constexpr Declaration flag_decl{"flag", {"key", "default_value", {"targeting_key", kNone}}};
PyObject* flag_op(const ClientRecord& client, std::string key, bool default_value,
                  std::optional<std::string> targeting_key) {
  return spawn_awaitable(flag_body(client.runtime, std::move(key), default_value, std::move(targeting_key)));
}

constexpr Declaration set_flag_on_decl{"set_flag_on", {"key"}};
PyObject* set_flag_on_op(const ClientRecord& client, std::string key) {
  // The rule is fixed by the method chosen, so the caller passes a key and nothing else.
  return spawn_awaitable(set_flag_body(client.runtime, std::move(key), FlagRule::on()));
}

constexpr Declaration set_flag_off_decl{"set_flag_off", {"key"}};
PyObject* set_flag_off_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(set_flag_body(client.runtime, std::move(key), FlagRule::off()));
}

constexpr Declaration set_flag_percent_decl{"set_flag_percent", {"key", "percent"}};
// The uint8_t parameter type selects extract_u8_arg as the conversion. Widening it would change
// which integers are refused at the call and which are left to the store.
PyObject* set_flag_percent_op(const ClientRecord& client, std::string key, std::uint8_t percent) {
  // 101 to 255 reach the store, which refuses them on await.
  return spawn_awaitable(set_flag_body(client.runtime, std::move(key), FlagRule::percent(percent)));
}

constexpr Declaration set_flag_allow_list_decl{"set_flag_allow_list", {"key", "entries"},
                                               "Set a flag to an allow-list of targeting keys."};
// The list is converted to C++ strings before this runs, so the coroutine holds no Python object.
// Both moves pass the strings along without copying the entries.
PyObject* set_flag_allow_list_op(const ClientRecord& client, std::string key, std::vector<std::string> entries) {
  return spawn_awaitable(set_flag_body(client.runtime, std::move(key), FlagRule::allow_list(std::move(entries))));
}

}  // namespace

namespace methods {
// constinit makes these records compile-time constants, ready before any dynamic initialiser runs,
// so a table in another source file can read them whatever the initialisation order. Each pairs a
// declaration with its op; a pair that does not fit fails to compile here.
constinit const ClientMethod config_set = client_method<config_set_decl, config_set_op>();
constinit const ClientMethod config_get = client_method<config_get_decl, config_get_op>();
constinit const ClientMethod config_delete = client_method<config_delete_decl, config_delete_op>();
constinit const ClientMethod delete_flag = client_method<delete_flag_decl, delete_flag_op>();
constinit const ClientMethod flag = client_method<flag_decl, flag_op>();
constinit const ClientMethod set_flag_on = client_method<set_flag_on_decl, set_flag_on_op>();
constinit const ClientMethod set_flag_off = client_method<set_flag_off_decl, set_flag_off_op>();
constinit const ClientMethod set_flag_percent = client_method<set_flag_percent_decl, set_flag_percent_op>();
constinit const ClientMethod set_flag_allow_list = client_method<set_flag_allow_list_decl, set_flag_allow_list_op>();
}  // namespace methods

}  // namespace tovik::py
