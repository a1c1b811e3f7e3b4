#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"

namespace tovik {

// The lifetimes of a new session.
struct SessionTimeouts {
  // How long the session stays valid without a validation.
  Duration idle_timeout;
  // How long it can live at all, counted from its creation.
  Duration absolute_timeout;
};

// A session as a successful validation sees it.
struct SessionInfo {
  std::string user_id;
  WallTime created_at{};
  // The idle deadline as this validation has just moved it; never past the absolute deadline.
  WallTime expires_at{};

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// A newly minted API key: the only time its secret is ever available.
struct ApiKey {
  std::string id;      // a random UUID (version 4), lower-case hyphenated
  std::string secret;  // "tk_" and 64 lower-case hex digits
  std::string label;
  WallTime created_at{};
};

// What a verified key may tell: nothing secret.
struct ApiKeyInfo {
  std::string id;
  std::string owner_id;
  std::string label;

  friend bool operator==(const ApiKeyInfo&, const ApiKeyInfo&) = default;
};

// Password hashes, server-side sessions and API keys.
//
// Passwords: Argon2id PHC strings; nothing is stored. The computations run in a lane of the pool for
// blocking work with one place per processor, never on a runtime worker; further callers wait their
// turn without holding a thread. Errors as auth/password.hpp says.
//
// Sessions and keys are kept per namespace, and only the SHA-256 of a token or secret is stored, so
// a token matches only in exactly the form it was handed out. Presented tokens, keys and ids are not
// checked: whatever does not match is "none" (or false), never an error. A database-backed provider
// adds Unavailable (retryable) and Backend for failures of its database.
//
// Every operation may run concurrently with every other, from any thread, and each is atomic. A
// cancelled operation stops at its next wait; what it stored stays stored (its token is lost), and a
// hash computation it started runs to its end with the result discarded.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  [[nodiscard]] virtual asio::awaitable<Result<std::string>> hash_password(std::string password) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<bool>> verify_password(std::string password, std::string stored) = 0;
  // Whether a stored hash falls short of the baseline (argon2id, m >= 19456, t >= 2, p >= 1) or is no
  // usable Argon2 string. Synchronous and cheap: parses, computes nothing.
  virtual bool needs_rehash(std::string_view stored) const noexcept = 0;

  // A new session's token: 64 lower-case hex digits of 32 random bytes. Checks in order:
  //   Invalid "user/owner id must not be empty"; Limit "id is {} bytes; max is {}" (over 255 bytes);
  //   Invalid "session timeouts must be positive"; Invalid "idle_timeout must be <= absolute_timeout";
  //   Limit "absolute_timeout exceeds the maximum" (over 315,360,000 s).
  [[nodiscard]] virtual asio::awaitable<Result<std::string>> create_session(std::string user_id,
                                                                            SessionTimeouts timeouts) = 0;
  // The session of a live token, its idle deadline moved to the earlier of now + idle timeout and the
  // absolute deadline; none for an unknown, revoked or expired one (an expired session stays as it is
  // until the sweep).
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<SessionInfo>>> validate_session(std::string token) = 0;
  // Removes the token's session if there is one.
  [[nodiscard]] virtual asio::awaitable<Status> revoke_session(std::string token) = 0;
  // Removes every session of the user, expired ones included, and returns how many.
  [[nodiscard]] virtual asio::awaitable<Result<std::uint64_t>> revoke_all_sessions(std::string user_id) = 0;

  // A new key. Checks in order: the two id checks of create_session; Limit "label is {} bytes; max
  // is {}" (over 255 bytes; the empty label is accepted).
  [[nodiscard]] virtual asio::awaitable<Result<ApiKey>> create_api_key(std::string owner_id, std::string label) = 0;
  // The key presented in exactly the form create_api_key returned, or none.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<ApiKeyInfo>>> verify_api_key(std::string key) = 0;
  // Whether a key of that id was removed.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> revoke_api_key(std::string id) = 0;
};

}  // namespace tovik
