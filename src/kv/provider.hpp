#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "util/bytes.hpp"
#include "util/duration.hpp"

namespace tovik {

enum class SetMode : std::uint8_t {
  Always = 0,       // write unconditionally
  IfNotExists = 1,  // write only when no live entry exists (an expired one is replaced)
  IfExists = 2,     // write only when a live entry exists
};

struct SetOptions {
  // Absent: the written entry never expires, and any earlier expiry of the key is removed.
  std::optional<Duration> ttl;
  SetMode mode = SetMode::Always;
};

struct ScanPage {
  // Ascending byte order, namespace prefix removed.
  std::vector<std::string> keys;
  // Present exactly when the page is full: the last key in stored form (namespace included). Pass it
  // back unchanged for the next page.
  std::optional<std::string> cursor;

  friend bool operator==(const ScanPage&, const ScanPage&) = default;
};

// Namespaced byte values with expiry, counters, compare-and-swap and cursor scans.
//
// Keys are the caller's keys before namespacing; an expired entry is invisible to every operation.
// Every operation checks its arguments before touching storage and fails with:
//   Limit   "key is {} bytes including the namespace prefix; max is 512" for a stored key over 512 bytes,
//   Limit   "value is {} bytes; max is 1048576" for a value over 1 MiB (set, and cas's new value),
//   Invalid "ttl must be positive" / Limit "ttl exceeds the backend maximum" for a bad ttl,
// and a database-backed store adds Unavailable (retryable) and Backend for failures of its database.
// All operations may run concurrently from any thread; each is atomic. A cancelled operation stops at
// its next wait and its outcome is unspecified.
class KvProvider {
 public:
  virtual ~KvProvider() = default;

  // The live value, or absent.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) = 0;
  // One answer per key, in input order; duplicates are answered independently. An over-long key
  // anywhere refuses the whole call.
  [[nodiscard]] virtual asio::awaitable<Result<std::vector<std::optional<Bytes>>>> mget(std::vector<std::string> keys) = 0;
  // Whether the write happened (the mode may skip it).
  [[nodiscard]] virtual asio::awaitable<Result<bool>> set(std::string key, Bytes value, SetOptions options) = 0;
  // Whether a live entry was removed.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> del(std::string key) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<bool>> exists(std::string key) = 0;
  // Adds `amount` to the decimal counter at key (0 when absent) and returns the new value.
  // Invalid "value is not an integer"; Limit "counter overflow (exceeds i64)".
  [[nodiscard]] virtual asio::awaitable<Result<std::int64_t>> incr(std::string key, std::int64_t amount) = 0;
  // Whether a live entry received the new expiry.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> expire(std::string key, Duration ttl) = 0;
  // Writes `value` (with no expiry) when the live value equals `expected`, or when there is no live
  // entry and `expected` is absent. Returns whether it wrote.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> cas(std::string key, std::optional<Bytes> expected, Bytes value) = 0;
  // One page of live keys starting with `prefix`, after `cursor`; limit 0 means 1, above 10,000 means 10,000.
  [[nodiscard]] virtual asio::awaitable<Result<ScanPage>> scan(std::string prefix, std::optional<std::string> cursor,
                                                               std::uint32_t limit) = 0;
};

}  // namespace tovik
