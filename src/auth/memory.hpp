#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "auth/provider.hpp"
#include "backend.hpp"
#include "util/clock.hpp"

namespace tovik {

// Sessions and API keys in process memory, each map behind its own mutex held for a whole operation,
// so each operation is atomic. Deadlines follow the wall clock. Nothing is durable or shared with
// other processes; records no metrics.
class MemoryAuth final : public AuthProvider, public BackendDescriptor {
 public:
  explicit MemoryAuth(std::string ns, std::shared_ptr<const Clock> clock = system_clock());

  asio::awaitable<Result<std::string>> hash_password(std::string password) override;
  asio::awaitable<Result<bool>> verify_password(std::string password, std::string stored) override;
  bool needs_rehash(std::string_view stored) const noexcept override;
  asio::awaitable<Result<std::string>> create_session(std::string user_id, SessionTimeouts timeouts) override;
  asio::awaitable<Result<std::optional<SessionInfo>>> validate_session(std::string token) override;
  asio::awaitable<Status> revoke_session(std::string token) override;
  asio::awaitable<Result<std::uint64_t>> revoke_all_sessions(std::string user_id) override;
  asio::awaitable<Result<ApiKey>> create_api_key(std::string owner_id, std::string label) override;
  asio::awaitable<Result<std::optional<ApiKeyInfo>>> verify_api_key(std::string key) override;
  asio::awaitable<Result<bool>> revoke_api_key(std::string id) override;

  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return Primitive::Auth; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "in-process, not durable"; }
  // Removes every session whose idle or absolute deadline is at or before the pass's start.
  asio::awaitable<Status> sweep() override;

  // The synchronous bodies of the session and key operations; the awaitable forms only wrap them.
  Result<std::string> create_session_now(std::string_view user_id, const SessionTimeouts& timeouts);
  std::optional<SessionInfo> validate_session_now(std::string_view token);
  void revoke_session_now(std::string_view token);
  std::uint64_t revoke_all_sessions_now(std::string_view user_id);
  Result<ApiKey> create_api_key_now(std::string_view owner_id, std::string_view label);
  std::optional<ApiKeyInfo> verify_api_key_now(std::string_view key);
  bool revoke_api_key_now(std::string_view id);
  void sweep_now();

 private:
  struct StoredSession {
    std::string user_id;
    WallTime created_at;
    Duration idle_timeout;
    WallTime idle_deadline;
    WallTime abs_deadline;
  };
  struct StoredApiKey {
    std::string id;
    std::string owner_id;
    std::string label;
  };

  // The map key of a token or secret: the namespace and its SHA-256 hex.
  std::string stored_key(std::string_view token) const;

  // constant after construction
  const std::string ns_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex sessions_mu_;
  // guarded by sessions_mu_
  std::unordered_map<std::string, StoredSession> sessions_;
  std::mutex keys_mu_;
  // guarded by keys_mu_
  std::unordered_map<std::string, StoredApiKey> keys_;
};

}  // namespace tovik
