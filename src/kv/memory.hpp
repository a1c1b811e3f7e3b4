#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backend.hpp"
#include "kv/provider.hpp"
#include "util/clock.hpp"

namespace tovik {

// The in-process key-value store: one map behind one mutex held for each whole operation, so every
// operation is atomic. Expiry runs on the monotonic clock, immune to wall-clock changes. Nothing is
// durable or shared with other processes; records no metrics.
class MemoryKv final : public KvProvider, public BackendDescriptor {
 public:
  explicit MemoryKv(std::string ns, std::shared_ptr<const Clock> clock = system_clock());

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

  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return Primitive::Kv; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "in-process, not shared across replicas"; }
  // Removes every entry whose expiry is at or before the pass's start.
  asio::awaitable<Status> sweep() override;

  // The synchronous bodies of the operations above; the awaitable forms only wrap them.
  Result<std::optional<Bytes>> get_now(std::string_view key);
  Result<std::vector<std::optional<Bytes>>> mget_now(const std::vector<std::string>& keys);
  Result<bool> set_now(std::string_view key, Bytes value, const SetOptions& options);
  Result<bool> del_now(std::string_view key);
  Result<bool> exists_now(std::string_view key);
  Result<std::int64_t> incr_now(std::string_view key, std::int64_t amount);
  Result<bool> expire_now(std::string_view key, Duration ttl);
  Result<bool> cas_now(std::string_view key, const std::optional<Bytes>& expected, Bytes value);
  Result<ScanPage> scan_now(std::string_view prefix, const std::optional<std::string>& cursor, std::uint32_t limit);
  void sweep_now();

 private:
  struct Entry {
    Bytes value;
    std::optional<MonoTime> expires_at;
    bool live_at(MonoTime now) const { return !expires_at || now < *expires_at; }
  };

  // constant after construction
  const std::string ns_;
  const std::shared_ptr<const Clock> clock_;

  // guarded by mu_
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tovik
