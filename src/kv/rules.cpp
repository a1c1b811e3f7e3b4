/*
 * Checks arguments and does counter arithmetic without touching storage, so each failure comes
 * back as a value before a store acts. An increment passes the stored text through parse_counter,
 * then add_counter. No state is kept between calls.
 */
#include "kv/rules.hpp"

#include <cmath>
#include <string>

#include "util/text.hpp"

namespace tovik::kv {

Status check_key(std::string_view ns, std::string_view key) {
  // The separator byte counts only with a namespace: a 3-byte namespace and a 508-byte key make 3
  // + 1 + 508 = 512, which still passes.
  const std::size_t stored = ns.empty() ? key.size() : ns.size() + 1 + key.size();
  if (stored > kMaxStoredKeyBytes) {
    return fail(Error::limit("key is " + std::to_string(stored) + " bytes including the namespace prefix; max is " +
                             std::to_string(kMaxStoredKeyBytes)));
  }
  return {};
}

Status check_value(std::size_t value_size) {
  if (value_size > kMaxValueBytes) {
    return fail(Error::limit("value is " + std::to_string(value_size) + " bytes; max is " +
                             std::to_string(kMaxValueBytes)));
  }
  return {};
}

Result<std::uint64_t> ttl_whole_secs(Duration ttl) {
  if (ttl.is_zero()) return fail(Error::invalid("ttl must be positive"));
  // Rounding up keeps an entry from expiring early: 1.2 s becomes 2. The limit is compared as a
  // double, before the cast, so the cast stays in range.
  const double s = std::max(1.0, std::ceil(ttl.as_secs_f64()));
  if (s > kMaxTtlSecs) return fail(Error::limit("ttl exceeds the backend maximum"));
  return static_cast<std::uint64_t>(s);
}

std::uint32_t effective_scan_limit(std::uint32_t limit) noexcept {
  if (limit == 0) return 1;
  return std::min(limit, kMaxScanLimit);
}

std::optional<std::int64_t> parse_counter(std::string_view stored) noexcept {
  if (!is_valid_utf8(stored)) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(stored);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // A lone sign or blank text is no number, not zero.
  if (t.empty()) return std::nullopt;
  // Accumulate toward the negative side so that INT64_MIN parses.
  std::int64_t value = 0;
  // "12" goes 0, -1, -12 and is negated at the end.
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value)) return std::nullopt;
  }
  if (negative) return value;
  // Unsigned 9223372036854775808 lands here; its negation does not fit in int64.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

Result<std::int64_t> add_counter(std::int64_t old, std::int64_t amount) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(old, amount, &out)) return fail(Error::limit("counter overflow (exceeds i64)"));
  return out;
}

Error not_an_integer() { return Error::invalid("value is not an integer"); }

}  // namespace tovik::kv
