#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "util/duration.hpp"

// The argument rules and counter arithmetic every key-value store shares.
namespace tovik::kv {

inline constexpr std::size_t kMaxStoredKeyBytes = 512;
inline constexpr std::size_t kMaxValueBytes = 1'048'576;
inline constexpr double kMaxTtlSecs = 3'153'600'000.0;  // 100 years of 365 days
inline constexpr std::uint32_t kMaxScanLimit = 10'000;

[[nodiscard]] Status check_key(std::string_view ns, std::string_view key);
[[nodiscard]] Status check_value(std::size_t value_size);
// The ttl rounded up to whole seconds (at least 1), or the ttl errors.
[[nodiscard]] Result<std::uint64_t> ttl_whole_secs(Duration ttl);
std::uint32_t effective_scan_limit(std::uint32_t limit) noexcept;

// A stored counter: trimmed of Unicode white space, an optional sign and ASCII digits, within int64.
std::optional<std::int64_t> parse_counter(std::string_view stored) noexcept;
// old + amount, or Limit "counter overflow (exceeds i64)".
[[nodiscard]] Result<std::int64_t> add_counter(std::int64_t old, std::int64_t amount);

Error not_an_integer();

}  // namespace tovik::kv
