#pragma once

#include <string>

#include "auth/provider.hpp"
#include "backend.hpp"
#include "pg/pool.hpp"

namespace tovik {

// Sessions in tovik_sessions and API keys in tovik_api_keys, shared by every process on the database;
// the namespace fills and filters their `app` column, so applications sharing a database never see
// each other's rows. Deadlines follow the server's clock. Each operation is one statement on a
// connection taken for it. Every operation, a refused one included, is measured ("auth" metrics).
class PostgresAuth final : public AuthProvider, public BackendDescriptor {
 public:
  // Touches no database.
  PostgresAuth(DbPool pool, std::string ns);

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

  std::string_view provider() const noexcept override { return "postgres"; }
  Primitive primitive() const noexcept override { return Primitive::Auth; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override { return "none"; }
  // Deletes the expired sessions of every namespace sharing the database. Unmeasured.
  asio::awaitable<Status> sweep() override;

 private:
  asio::awaitable<Result<std::string>> create_session_op(std::string user_id, SessionTimeouts timeouts);
  asio::awaitable<Result<std::optional<SessionInfo>>> validate_session_op(std::string token_hash);
  asio::awaitable<Status> revoke_session_op(std::string token_hash);
  asio::awaitable<Result<std::uint64_t>> revoke_all_sessions_op(std::string user_id);
  asio::awaitable<Result<ApiKey>> create_api_key_op(std::string id, std::string owner_id, std::string label);
  asio::awaitable<Result<std::optional<ApiKeyInfo>>> verify_api_key_op(std::string key_hash);
  asio::awaitable<Result<bool>> revoke_api_key_op(std::string id);

  // constant after construction
  const DbPool pool_;
  const std::string ns_;
};

}  // namespace tovik
