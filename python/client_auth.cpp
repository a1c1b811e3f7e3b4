// The password, session and API-key methods: each converts its arguments on the calling thread and
// awaits one operation of the runtime's AuthProvider (needs_rehash answers at once, on the calling
// thread). Every rule on passwords, hashes, ids, lifetimes and labels is the provider's; the only rule
// here is create_session's defaults of 1,800 s idle and 43,200 s absolute.
#include <cstdint>
#include <optional>
#include <string>

#include "auth/provider.hpp"
#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "result_rows.hpp"
#include "util/seconds.hpp"
#include "values.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovik::py {
namespace {

// Applies when `idle_seconds` is left out or None; 1800 s is 30 minutes.
constexpr Duration kDefaultIdle = Duration::from_secs(1800);
// Applies when `absolute_seconds` is left out or None; 43,200 s is 12 hours, 24 times the idle
// default.
constexpr Duration kDefaultAbsolute = Duration::from_secs(43'200);

// The bodies here take the runtime and their strings by value because they go on running after the
// Python call has returned. A reference into the ClientRecord or the converted arguments would
// dangle by then, and the copied shared_ptr keeps the runtime alive even if the client object is
// collected midway.
asio::awaitable<Result<std::string>> hash_password_body(std::shared_ptr<Tovik> rt, std::string plain) {
  co_return co_await rt->auth()->hash_password(std::move(plain));
}

// The provider's bool is an ordinary value: false resolves the future with False, and only a
// failed Result makes it raise.
asio::awaitable<Result<bool>> verify_password_body(std::shared_ptr<Tovik> rt, std::string plain, std::string hash) {
  co_return co_await rt->auth()->verify_password(std::move(plain), std::move(hash));
}

// Each lifetime falls back to its own default; the seconds are judged here, on await, idle first,
// before the provider sees either.
asio::awaitable<Result<std::string>> create_session_body(std::shared_ptr<Tovik> rt, std::string user_id,
                                                         std::optional<double> idle_seconds,
                                                         std::optional<double> absolute_seconds) {
  // Both fields start at their defaults so that each argument replaces only its own:
  // `idle_seconds=60` alone gives 60 s idle and still 43,200 s absolute.
  SessionTimeouts timeouts{kDefaultIdle, kDefaultAbsolute};
  if (idle_seconds) {
    // The test above is for presence, not for a non-zero number, so 0.0 is judged by
    // duration_from_secs instead of falling back to the default. A rejected value ends the
    // coroutine here and no session is created.
    TOVIK_CO_ASSIGN_OR_RETURN(timeouts.idle_timeout, duration_from_secs(*idle_seconds, "idle_seconds"));
  }
  if (absolute_seconds) {
    // Reached only once the idle value has passed, so when both are bad the caller hears of the
    // idle one alone.
    TOVIK_CO_ASSIGN_OR_RETURN(timeouts.absolute_timeout, duration_from_secs(*absolute_seconds, "absolute_seconds"));
  }
  co_return co_await rt->auth()->create_session(std::move(user_id), timeouts);
}

// Keeps three endings apart: a failed Result raises, an empty answer gives None, and a present one
// gives the user id.
asio::awaitable<Result<std::optional<std::string>>> validate_session_body(std::shared_ptr<Tovik> rt, std::string token) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<SessionInfo> info, co_await rt->auth()->validate_session(std::move(token)));
  // A successful Result that holds an empty optional. Returning an error here would turn the None
  // that callers test for into an exception.
  if (!info) co_return std::optional<std::string>();
  // `info` belongs to this frame and is not read again, so the id can be moved out of it; the
  // session's other fields are dropped.
  co_return std::optional<std::string>(std::move(info->user_id));
}

asio::awaitable<Result<std::optional<SessionInfoRow>>> validate_session_info_body(std::shared_ptr<Tovik> rt,
                                                                                  std::string token) {
  // The same provider call as in validate_session_body, so both methods judge a token alike and
  // differ only in how much of the answer they hand back.
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<SessionInfo> info, co_await rt->auth()->validate_session(std::move(token)));
  if (!info) co_return std::optional<SessionInfoRow>();
  // The row is built in the coroutine, without the interpreter lock, so it has to stay plain C++;
  // the Python object is made from it later, when the outcome is built.
  co_return std::optional<SessionInfoRow>(to_row(std::move(*info)));
}

// A Status has no value to carry, so success reaches Python as `()`. The caller learns that the
// call succeeded, not whether the token matched a session.
asio::awaitable<Status> revoke_session_body(std::shared_ptr<Tovik> rt, std::string token) {
  co_return co_await rt->auth()->revoke_session(std::move(token));
}

// The provider's number is passed on unchanged; zero is a normal result, not an error.
asio::awaitable<Result<std::uint64_t>> revoke_all_sessions_body(std::shared_ptr<Tovik> rt, std::string user_id) {
  co_return co_await rt->auth()->revoke_all_sessions(std::move(user_id));
}

// The row made here carries the secret as well as the id and label. The rows of
// verify_api_key_info hold non-secret fields only, so this result is the caller's chance to keep
// the secret.
asio::awaitable<Result<ApiKeyRow>> create_api_key_body(std::shared_ptr<Tovik> rt, std::string owner_id,
                                                       std::string label) {
  TOVIK_CO_ASSIGN_OR_RETURN(ApiKey key, co_await rt->auth()->create_api_key(std::move(owner_id), std::move(label)));
  co_return to_row(std::move(key));
}

asio::awaitable<Result<std::optional<std::string>>> verify_api_key_body(std::shared_ptr<Tovik> rt, std::string key) {
  // Takes the full key, unlike revoke_api_key_body, which takes the key's non-secret id.
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<ApiKeyInfo> info, co_await rt->auth()->verify_api_key(std::move(key)));
  // A key the provider does not accept gives None without raising, so callers have to test the
  // result before they use it as an owner id.
  if (!info) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(info->owner_id));
}

asio::awaitable<Result<std::optional<ApiKeyInfoRow>>> verify_api_key_info_body(std::shared_ptr<Tovik> rt,
                                                                               std::string key) {
  // Shares its provider call with verify_api_key_body; a change to how keys are checked belongs in
  // the provider, where both methods pick it up.
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<ApiKeyInfo> info, co_await rt->auth()->verify_api_key(std::move(key)));
  if (!info) co_return std::optional<ApiKeyInfoRow>();
  co_return std::optional<ApiKeyInfoRow>(to_row(std::move(*info)));
}

// False reports that no key was removed, so revoking the same id again need not be handled as an
// exception.
asio::awaitable<Result<bool>> revoke_api_key_body(std::shared_ptr<Tovik> rt, std::string id) {
  co_return co_await rt->auth()->revoke_api_key(std::move(id));
}

// Holds the method's Python name and its parameter names, which stand in the same order as the
// parameters of the `_op` function after `client`. Change the two together.
constexpr Declaration hash_password_decl{"hash_password", {"plain"}};
// Runs on the calling thread with the arguments already converted. Calling the body only creates a
// suspended coroutine; spawn_awaitable starts it and returns the future. `client` is a reference
// for this call alone, which is why the runtime is copied out of it.
PyObject* hash_password_op(const ClientRecord& client, std::string plain) {
  return spawn_awaitable(hash_password_body(client.runtime, std::move(plain)));
}

constexpr Declaration verify_password_decl{"verify_password", {"plain", "hash"}};
// Both arguments are strings, so swapping them still compiles; the order must stay plain text
// first, then hash, through the declaration, this function and the body.
PyObject* verify_password_op(const ClientRecord& client, std::string plain, std::string hash) {
  return spawn_awaitable(verify_password_body(client.runtime, std::move(plain), std::move(hash)));
}

constexpr Declaration needs_rehash_decl{
    "needs_rehash", {"hash"},
    "Whether a stored PHC `hash` should be re-hashed (its argon2id params are below\n"
    "the current Tovik baseline). Call after a successful `verify_password`; if\n"
    "`True`, re-hash the plaintext and persist it (transparent upgrade, no reset)."};
// Synchronous: a parse and a few comparisons, on the calling thread under the interpreter lock.
PyObject* needs_rehash_op(const ClientRecord& client, std::string hash) {
  // Returns the Python value itself rather than a future, so this method needs no running loop and
  // its result is not awaited. The provider is called before this function returns, so `hash` need
  // not be moved into a coroutine.
  return to_python(client.runtime->auth()->needs_rehash(hash));
}

// With kNone as default, each lifetime can be left out on its own; it then arrives below as an
// empty optional and create_session_body fills it in.
constexpr Declaration create_session_decl{"create_session", {"user_id", {"idle_seconds", kNone}, {"absolute_seconds", kNone}}};
PyObject* create_session_op(const ClientRecord& client, std::string user_id, std::optional<double> idle_seconds,
                            std::optional<double> absolute_seconds) {
  // The seconds are passed on unchecked: an argument of the wrong type fails at the call, a number
  // out of range fails the future.
  return spawn_awaitable(create_session_body(client.runtime, std::move(user_id), idle_seconds, absolute_seconds));
}

constexpr Declaration validate_session_decl{"validate_session", {"token"}};
PyObject* validate_session_op(const ClientRecord& client, std::string token) {
  return spawn_awaitable(validate_session_body(client.runtime, std::move(token)));
}

constexpr Declaration revoke_session_decl{"revoke_session", {"token"}};
// The `()` of success comes from the bridge, which maps a Result without a value to Unit.
PyObject* revoke_session_op(const ClientRecord& client, std::string token) {
  return spawn_awaitable(revoke_session_body(client.runtime, std::move(token)));
}

constexpr Declaration revoke_all_sessions_decl{"revoke_all_sessions", {"user_id"}};
PyObject* revoke_all_sessions_op(const ClientRecord& client, std::string user_id) {
  return spawn_awaitable(revoke_all_sessions_body(client.runtime, std::move(user_id)));
}

constexpr Declaration create_api_key_decl{
    "create_api_key", {"owner_id", "label"},
    "Mint an `tk_` API key. Returns an `ApiKey` (id, secret, label,\ncreated_at_ms); the secret is shown once."};
// Owner and label are both strings, in the declaration's order; a swap would compile and store the
// key under the wrong owner.
PyObject* create_api_key_op(const ClientRecord& client, std::string owner_id, std::string label) {
  return spawn_awaitable(create_api_key_body(client.runtime, std::move(owner_id), std::move(label)));
}

constexpr Declaration verify_api_key_decl{"verify_api_key", {"key"}};
PyObject* verify_api_key_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(verify_api_key_body(client.runtime, std::move(key)));
}

constexpr Declaration validate_session_info_decl{
    "validate_session_info", {"token"},
    "Validate a session token; returns full [`SessionInfo`] (user id + times) or\n"
    "`None`. Use `validate_session` when only the user id is needed."};
PyObject* validate_session_info_op(const ClientRecord& client, std::string token) {
  return spawn_awaitable(validate_session_info_body(client.runtime, std::move(token)));
}

constexpr Declaration verify_api_key_info_decl{
    "verify_api_key_info", {"key"},
    "Verify an API key; returns full non-secret [`ApiKeyInfo`] or `None`. Use\n"
    "`verify_api_key` when only the owner id is needed."};
PyObject* verify_api_key_info_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(verify_api_key_info_body(client.runtime, std::move(key)));
}

constexpr Declaration revoke_api_key_decl{"revoke_api_key", {"id"},
                                          "Revoke an API key by its (non-secret) id. `True` if one was removed."};
// `id` is the value returned by create_api_key beside the secret, so a key can be revoked without
// having the secret at hand.
PyObject* revoke_api_key_op(const ClientRecord& client, std::string id) {
  return spawn_awaitable(revoke_api_key_body(client.runtime, std::move(id)));
}

}  // namespace

namespace methods {
// constinit makes the compiler reject an entry that is not a constant expression. The entries are
// therefore ready before any dynamic initialisation runs, and no start-up order between source
// files matters.
constinit const ClientMethod hash_password = client_method<hash_password_decl, hash_password_op>();
constinit const ClientMethod verify_password = client_method<verify_password_decl, verify_password_op>();
// The one entry built with sync_client_method, to match an op that returns its value directly;
// every other op here returns a future.
constinit const ClientMethod needs_rehash = sync_client_method<needs_rehash_decl, needs_rehash_op>();
constinit const ClientMethod create_session = client_method<create_session_decl, create_session_op>();
constinit const ClientMethod validate_session = client_method<validate_session_decl, validate_session_op>();
constinit const ClientMethod revoke_session = client_method<revoke_session_decl, revoke_session_op>();
constinit const ClientMethod revoke_all_sessions = client_method<revoke_all_sessions_decl, revoke_all_sessions_op>();
constinit const ClientMethod create_api_key = client_method<create_api_key_decl, create_api_key_op>();
constinit const ClientMethod verify_api_key = client_method<verify_api_key_decl, verify_api_key_op>();
constinit const ClientMethod validate_session_info =
    client_method<validate_session_info_decl, validate_session_info_op>();
constinit const ClientMethod verify_api_key_info = client_method<verify_api_key_info_decl, verify_api_key_info_op>();
constinit const ClientMethod revoke_api_key = client_method<revoke_api_key_decl, revoke_api_key_op>();
}  // namespace methods

}  // namespace tovik::py
