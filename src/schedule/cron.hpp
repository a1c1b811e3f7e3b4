#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/clock.hpp"

// Five-field cron expressions, evaluated in UTC at minute resolution. There is no time zone and no
// daylight-saving rule anywhere in the scheduler.
namespace tovik {

// How far either search looks: 1464 days (four years of 366), in minutes. A leap day that lies further
// away than this is not found, so "0 0 29 2 *" can come back empty near the end of a century.
inline constexpr std::int64_t kCronSearchMinutes = 2'108'160;

// A name a field accepts in place of a number (matched ignoring ASCII case).
struct CronName {
  std::string_view name;
  std::uint64_t value;
};

// One parsed field: flags indexed directly by value (entry 0 of day of month and month is never
// consulted), and whether the field text was anything but a bare "*".
struct CronField {
  std::vector<bool> flags;
  bool restricted = false;
};

// A parsed expression. Immutable; every operation is a pure function of its arguments.
class CronExpr {
 public:
  // Accepts "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight" and "@hourly" as the whole
  // trimmed text, then exactly five fields: minute 0-59, hour 0-23, day of month 1-31, month 1-12 (or
  // JAN..DEC), day of week 0-7 (or SUN..SAT; 0 and 7 are Sunday), each a list of "*", values and ranges
  // with optional "/step". Every failure is Invalid; the first failing field decides.
  [[nodiscard]] static Result<CronExpr> parse(std::string_view text);

  // Whether the UTC minute containing `t` is a fire minute.
  bool matches(WallTime t) const noexcept;
  // The first fire minute strictly after `t`, or none within kCronSearchMinutes candidates.
  std::optional<WallTime> next_after(WallTime t) const noexcept;
  // The last fire minute at or before `t` (the minute containing `t` counts), or none within the window.
  std::optional<WallTime> latest_at_or_before(WallTime t) const noexcept;

 private:
  CronExpr() = default;
  bool day_matches(std::int64_t day) const noexcept;
  bool minute_of_day_matches(std::int64_t minute_of_day) const noexcept {
    return hours_[static_cast<std::size_t>(minute_of_day / 60)] && minutes_[static_cast<std::size_t>(minute_of_day % 60)];
  }

  std::array<bool, 60> minutes_{};
  std::array<bool, 24> hours_{};
  std::array<bool, 32> days_of_month_{};
  std::array<bool, 13> months_{};
  std::array<bool, 8> days_of_week_{};
  bool dom_restricted_ = false;
  bool dow_restricted_ = false;
};

// `t` with its seconds and sub-second part set to zero (UTC); none when that lies outside WallTime.
std::optional<WallTime> truncate_to_minute(WallTime t) noexcept;

// One field: a table of `highest` + 1 flags, or the first failing item's error.
[[nodiscard]] Result<CronField> parse_cron_field(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                                                 std::span<const CronName> names);
// One value of a field: a name of `names` or an unsigned decimal with an optional "+", within range.
[[nodiscard]] Result<std::uint64_t> parse_cron_value(std::string_view text, std::uint64_t lowest,
                                                     std::uint64_t highest, std::span<const CronName> names);

}  // namespace tovik
