#pragma once

#include <string>

#include "backend.hpp"
#include "kv/provider.hpp"
#include "pg/pool.hpp"

namespace tovik {

// The key-value store on the table tovik_kv, shared by every process on the database. Each operation is
// one statement on a connection taken from the pool for it, atomic by itself; expiry follows the
// server's clock (now() at statement start). Expired rows stay in the table, invisible, until the sweep
// or an overwrite. Every call, a refused one included, is measured ("kv" metrics).
//
// Differences from MemoryKv a caller can see: incr accepts what the server's text-to-bigint conversion
// accepts (ASCII blanks around the digits, and since PostgreSQL 16 also 0x/0o/0b prefixes and "_"
// between digits), and a stored integer outside int64 fails with "counter overflow (exceeds i64)"
// rather than "value is not an integer". Keys must be valid UTF-8 without U+0000 (a text column);
// other keys fail with Backend "database error".
class PostgresKv final : public KvProvider, public BackendDescriptor {
 public:
  // Touches no database.
  PostgresKv(DbPool pool, std::string ns);

  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::optional<Bytes>>>> mget(std::vector<std::string> keys) override;
  asio::awaitable<Result<bool>> set(std::string key, Bytes value, SetOptions options) override;
  asio::awaitable<Result<bool>> del(std::string key) override;
  asio::awaitable<Result<bool>> exists(std::string key) override;
  asio::awaitable<Result<std::int64_t>> incr(std::string key, std::int64_t amount) override;
  asio::awaitable<Result<bool>> expire(std::string key, Duration ttl) override;
  asio::awaitable<Result<bool>> cas(std::string key, std::optional<Bytes> expected, Bytes value) override;
  asio::awaitable<Result<ScanPage>> scan(std::string prefix, std::optional<std::string> cursor,
                                         std::uint32_t limit) override;

  std::string_view provider() const noexcept override { return "postgres"; }
  Primitive primitive() const noexcept override { return Primitive::Kv; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override { return "none"; }
  // Deletes the expired rows of every namespace sharing the database. Unmeasured.
  asio::awaitable<Status> sweep() override;

 private:
  asio::awaitable<Result<std::optional<Bytes>>> get_op(std::string key);
  asio::awaitable<Result<std::vector<std::optional<Bytes>>>> mget_op(std::vector<std::string> keys);
  asio::awaitable<Result<bool>> set_op(std::string key, Bytes value, SetOptions options);
  asio::awaitable<Result<bool>> del_op(std::string key);
  asio::awaitable<Result<bool>> exists_op(std::string key);
  asio::awaitable<Result<std::int64_t>> incr_op(std::string key, std::int64_t amount);
  asio::awaitable<Result<bool>> expire_op(std::string key, Duration ttl);
  asio::awaitable<Result<bool>> cas_op(std::string key, std::optional<Bytes> expected, Bytes value);
  asio::awaitable<Result<ScanPage>> scan_op(std::string pattern, std::optional<std::string> cursor, std::uint32_t limit);

  // constant after construction
  const DbPool pool_;
  const std::string ns_;
};

// The LIKE pattern matching exactly the keys that begin with `stored_prefix`: '%', '_' and '\' escaped
// with '\', then '%'.
std::string like_prefix_pattern(std::string_view stored_prefix);

}  // namespace tovik
