/*
 * Keeps sessions and API keys in two maps keyed by a namespaced hash, so a plain token or secret
 * goes back to its creator and is not stored. Lookups hash what the caller presents and search for
 * that key. Hashing and clock reads happen before a lock is taken, which leaves only map work
 * under it. An expired session is refused at once but stays in its map until a sweep or a
 * revocation removes it.
 */
#include "auth/memory.hpp"

#include <stdexcept>

#include "auth/password.hpp"
#include "auth/phc.hpp"
#include "auth/rules.hpp"
#include "keys.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovik {

MemoryAuth::MemoryAuth(std::string ns, std::shared_ptr<const Clock> clock)
    : ns_(std::move(ns)), clock_(std::move(clock)) {}

std::string MemoryAuth::stored_key(std::string_view token) const { return ns_key(ns_, sha256_hex(token)); }

// Not a coroutine itself: it passes on the awaitable of the free function, and no state of this
// object is involved.
asio::awaitable<Result<std::string>> MemoryAuth::hash_password(std::string password) {
  return auth::hash_password(std::move(password));
}

asio::awaitable<Result<bool>> MemoryAuth::verify_password(std::string password, std::string stored) {
  return auth::verify_password(std::move(password), std::move(stored));
}

bool MemoryAuth::needs_rehash(std::string_view stored) const noexcept { return auth::needs_rehash(stored); }

// The inputs are checked before any randomness is drawn, and a failing random source becomes an
// error result instead of an exception.
Result<std::string> MemoryAuth::create_session_now(std::string_view user_id, const SessionTimeouts& timeouts) {
  TOVIK_TRY(auth::check_identifier(user_id));
  TOVIK_TRY(auth::check_timeouts(timeouts));
  std::string token;
  try {
    token = auth::new_session_token();
  } catch (const std::runtime_error&) {
    return fail(auth::random_source_error());
  }
  const WallTime now = clock_->wall_now();
  // The idle timeout is stored beside the deadlines because each successful validation needs it to
  // set the next idle deadline.
  StoredSession s{std::string(user_id), now, timeouts.idle_timeout, saturating_add(now, timeouts.idle_timeout),
                  saturating_add(now, timeouts.absolute_timeout)};
  std::string key = stored_key(token);
  std::lock_guard lock(sessions_mu_);
  sessions_.insert_or_assign(std::move(key), std::move(s));
  return token;
}

std::optional<SessionInfo> MemoryAuth::validate_session_now(std::string_view token) {
  const std::string key = stored_key(token);
  const WallTime now = clock_->wall_now();
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  StoredSession& s = it->second;
  // A session is already expired at the exact moment of either deadline, which matches the `<=` in
  // sweep_now.
  if (!(now < s.idle_deadline && now < s.abs_deadline)) return std::nullopt;
  // Use extends the idle deadline but never past the absolute one. With timeouts of 30 and 60
  // minutes, a validation at minute 25 moves it to 55, and one at minute 50 to 60, not 80.
  s.idle_deadline = std::min(saturating_add(now, s.idle_timeout), s.abs_deadline);
  return SessionInfo{s.user_id, s.created_at, s.idle_deadline};
}

void MemoryAuth::revoke_session_now(std::string_view token) {
  const std::string key = stored_key(token);
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(key);
}

// Sessions are keyed by token, so finding a user's means scanning the whole map; the count
// includes expired ones not yet swept.
std::uint64_t MemoryAuth::revoke_all_sessions_now(std::string_view user_id) {
  std::lock_guard lock(sessions_mu_);
  return std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user_id == user_id; });
}

Result<ApiKey> MemoryAuth::create_api_key_now(std::string_view owner_id, std::string_view label) {
  TOVIK_TRY(auth::check_identifier(owner_id));
  TOVIK_TRY(auth::check_label(label));
  ApiKey key;
  try {
    key.id = auth::new_uuid_v4();
    key.secret = auth::new_api_key_secret();
  } catch (const std::runtime_error&) {
    return fail(auth::random_source_error());
  }
  key.label = std::string(label);
  std::string map_key = stored_key(key.secret);
  key.created_at = clock_->wall_now();
  // The record leaves out the secret and the creation time, so verify_api_key_now can return
  // neither.
  StoredApiKey stored{key.id, std::string(owner_id), key.label};
  std::lock_guard lock(keys_mu_);
  keys_.insert_or_assign(std::move(map_key), std::move(stored));
  return key;
}

std::optional<ApiKeyInfo> MemoryAuth::verify_api_key_now(std::string_view key) {
  const std::string map_key = stored_key(key);
  std::lock_guard lock(keys_mu_);
  auto it = keys_.find(map_key);
  if (it == keys_.end()) return std::nullopt;
  return ApiKeyInfo{it->second.id, it->second.owner_id, it->second.label};
}

// The map is keyed by the secret's hash, so an id is found by a linear scan. Returning right after
// the erase matters, as the iterator is no longer valid.
bool MemoryAuth::revoke_api_key_now(std::string_view id) {
  std::lock_guard lock(keys_mu_);
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    if (it->second.id == id) {
      keys_.erase(it);
      return true;
    }
  }
  return false;
}

// API keys have no deadline, so only sessions are swept; other session operations wait while the
// scan holds the lock.
void MemoryAuth::sweep_now() {
  const WallTime now = clock_->wall_now();
  std::lock_guard lock(sessions_mu_);
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.idle_deadline <= now || entry.second.abs_deadline <= now;
  });
}

// The string parameter lives in the coroutine's frame, so the view passed on stays valid. Nothing
// is awaited inside, so no mutex is held across a suspension.
asio::awaitable<Result<std::string>> MemoryAuth::create_session(std::string user_id, SessionTimeouts timeouts) {
  co_return create_session_now(user_id, timeouts);
}

asio::awaitable<Result<std::optional<SessionInfo>>> MemoryAuth::validate_session(std::string token) {
  co_return validate_session_now(token);
}

// An unknown or already revoked token also gives success.
asio::awaitable<Status> MemoryAuth::revoke_session(std::string token) {
  revoke_session_now(token);
  co_return Status{};
}

asio::awaitable<Result<std::uint64_t>> MemoryAuth::revoke_all_sessions(std::string user_id) {
  co_return revoke_all_sessions_now(user_id);
}

asio::awaitable<Result<ApiKey>> MemoryAuth::create_api_key(std::string owner_id, std::string label) {
  co_return create_api_key_now(owner_id, label);
}

asio::awaitable<Result<std::optional<ApiKeyInfo>>> MemoryAuth::verify_api_key(std::string key) {
  co_return verify_api_key_now(key);
}

asio::awaitable<Result<bool>> MemoryAuth::revoke_api_key(std::string id) { co_return revoke_api_key_now(id); }

asio::awaitable<Status> MemoryAuth::sweep() {
  sweep_now();
  co_return Status{};
}

}  // namespace tovik
