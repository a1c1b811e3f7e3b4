/*
 * Parses five-field cron expressions into one table of flags per field and searches for the
 * minutes that match them. Parsing expands a macro, splits the text on whitespace and turns each
 * field into flags indexed by the value itself, so matching is plain array lookup. Times are
 * handled as whole minutes counted from 1970 in UTC, split into a day number and a minute of the
 * day. The searches look at a bounded window and return nothing when no minute in it matches.
 */
#include "schedule/cron.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "util/text.hpp"

namespace tovik {
namespace {

using std::int64_t;
using std::uint64_t;

static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds>,
              "minute arithmetic below assumes a nanosecond wall clock");

constexpr int64_t kNanosPerMinute = 60'000'000'000;
constexpr int64_t kMinutesPerDay = 1440;

constexpr CronName kMonthNames[] = {{"JAN", 1}, {"FEB", 2}, {"MAR", 3}, {"APR", 4},  {"MAY", 5},  {"JUN", 6},
                                    {"JUL", 7}, {"AUG", 8}, {"SEP", 9}, {"OCT", 10}, {"NOV", 11}, {"DEC", 12}};
constexpr CronName kDayNames[] = {{"SUN", 0}, {"MON", 1}, {"TUE", 2}, {"WED", 3}, {"THU", 4}, {"FRI", 5}, {"SAT", 6}};

struct Macro {
  std::string_view name;
  std::string_view expansion;
};
constexpr Macro kMacros[] = {{"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
                             {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},     {"@midnight", "0 0 * * *"},
                             {"@hourly", "0 * * * *"}};

// Rounds towards minus infinity, where plain division rounds towards zero. Times before 1970 need
// this: minute -1 belongs to day -1, and -1 / 1440 would give day 0. `b` must not be zero.
int64_t floor_div(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Minutes since 1970-01-01T00:00Z of the minute containing `t`.
int64_t minute_index(WallTime t) noexcept { return floor_div(t.time_since_epoch().count(), kNanosPerMinute); }

// The bound is checked before multiplying, so the product cannot overflow; a minute whose start a
// nanosecond clock cannot hold gives nullopt.
std::optional<WallTime> wall_of_minute(int64_t minute) noexcept {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosPerMinute;
  if (minute > kLimit || minute < -kLimit) return std::nullopt;
  return WallTime(std::chrono::nanoseconds(minute * kNanosPerMinute));
}

// Month (1-12) and day (1-31) of a day counted from 1970-01-01, proleptic Gregorian.
struct MonthDay {
  unsigned month;
  unsigned day;
};
// Counts days from 1 March of year 0, so that a leap day ends its year, within 400-year eras of
// 146097 days. Day 0 gives z = 719468, era 4, doe 135080, yoe 369 and doy 306, hence mp 10, which
// is 1 January.
MonthDay month_day_of(int64_t days) noexcept {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  return {mp < 10 ? mp + 3 : mp - 9, doy - (153 * mp + 2) / 5 + 1};
}

// A decimal unsigned 64-bit number with at most one leading "+".
std::optional<uint64_t> parse_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Also rejects a lone "+", which is empty by now.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Overflow is an error, so 18446744073709551616 is refused instead of wrapping to 0.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Parses one field and copies its flags into a fixed array. The parsed table has `highest` + 1
// entries, so N must not exceed that. On an error neither output is touched.
template <std::size_t N>
Status copy_field(std::string_view text, uint64_t lowest, uint64_t highest, std::span<const CronName> names,
                  std::array<bool, N>& flags, bool& restricted) {
  TOVIK_ASSIGN_OR_RETURN(CronField field, parse_cron_field(text, lowest, highest, names));
  for (std::size_t i = 0; i < N; ++i) flags[i] = field.flags[i];
  restricted = field.restricted;
  return {};
}

}  // namespace

// Names are tried before numbers and must match as a whole, in any case. The range check covers
// both.
Result<uint64_t> parse_cron_value(std::string_view text, uint64_t lowest, uint64_t highest,
                                  std::span<const CronName> names) {
  std::optional<uint64_t> value;
  for (const CronName& n : names) {
    if (equals_ignoring_ascii_case(text, n.name)) {
      value = n.value;
      break;
    }
  }
  if (!value) value = parse_decimal(text);
  if (!value) return fail(Error::invalid("invalid cron number: " + std::string(text)));
  if (*value < lowest || *value > highest) {
    return fail(Error::invalid("cron value " + std::to_string(*value) + " out of range " + std::to_string(lowest) +
                               "..=" + std::to_string(highest)));
  }
  return *value;
}

// Each comma-separated item adds to the same flags, so "10-20/5,40" sets 10, 15, 20 and 40. An
// empty item, as in "1,,2", fails as an invalid number.
Result<CronField> parse_cron_field(std::string_view text, uint64_t lowest, uint64_t highest,
                                   std::span<const CronName> names) {
  if (text.empty()) return fail(Error::invalid("empty cron field"));
  CronField field;
  field.flags.assign(highest + 1, false);
  field.restricted = text != "*";
  std::size_t item_start = 0;
  while (true) {
    const std::size_t comma = text.find(',', item_start);
    const std::string_view item =
        text.substr(item_start, comma == std::string_view::npos ? std::string_view::npos : comma - item_start);
    std::string_view base = item;
    uint64_t step = 1;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      const std::optional<uint64_t> parsed = parse_decimal(step_text);
      if (!parsed) return fail(Error::invalid("invalid cron step: " + std::string(step_text)));
      // A zero step would keep the marking loop below from ever ending.
      if (*parsed == 0) return fail(Error::invalid("cron step must be > 0"));
      step = *parsed;
    }
    uint64_t start = lowest;
    uint64_t end = highest;
    if (base != "*") {
      if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
        TOVIK_ASSIGN_OR_RETURN(start, parse_cron_value(base.substr(0, dash), lowest, highest, names));
        TOVIK_ASSIGN_OR_RETURN(end, parse_cron_value(base.substr(dash + 1), lowest, highest, names));
        if (end < start) return fail(Error::invalid("cron range start > end: " + std::string(base)));
      } else {
        TOVIK_ASSIGN_OR_RETURN(start, parse_cron_value(base, lowest, highest, names));
        // A single value stays single even with a step: "5/15" sets only 5.
        end = start;
      }
    }
    for (uint64_t v = start;; v += step) {
      field.flags[v] = true;
      // Compares the distance left before adding, so `v` neither passes `end` nor overflows under
      // a huge step. For 0-10/4 it marks 0, 4 and 8, then stops because 2 < 4. This relies on
      // start <= end.
      if (end - v < step) break;
    }
    if (comma == std::string_view::npos) break;
    item_start = comma + 1;
  }
  return field;
}

Result<CronExpr> CronExpr::parse(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  for (const Macro& m : kMacros) {
    // Macros match exactly, case included; "@Daily" stays as it is and fails the field count with
    // 1.
    if (trimmed == m.name) {
      trimmed = m.expansion;
      break;
    }
  }
  const std::vector<std::string_view> fields = split_unicode_whitespace(trimmed);
  if (fields.size() != 5) {
    return fail(Error::invalid("cron expression needs exactly 5 fields, got " + std::to_string(fields.size())));
  }
  CronExpr e;
  // Whether a field is restricted matters only for the two day fields; the others drop it here.
  bool unused = false;
  TOVIK_TRY(copy_field(fields[0], 0, 59, {}, e.minutes_, unused));
  TOVIK_TRY(copy_field(fields[1], 0, 23, {}, e.hours_, unused));
  TOVIK_TRY(copy_field(fields[2], 1, 31, {}, e.days_of_month_, e.dom_restricted_));
  TOVIK_TRY(copy_field(fields[3], 1, 12, kMonthNames, e.months_, unused));
  // Sunday may be 0 or 7, but SUN is 0: "FRI-7" is valid while "SAT-SUN" fails as a reversed
  // range.
  TOVIK_TRY(copy_field(fields[4], 0, 7, kDayNames, e.days_of_week_, e.dow_restricted_));
  return e;
}

// The month must always match. When both day fields are restricted, either one is enough: "0 0 13
// * 5" matches every 13th and every Friday.
bool CronExpr::day_matches(int64_t day) const noexcept {
  const MonthDay md = month_day_of(day);
  if (!months_[md.month]) return false;
  const bool dom = days_of_month_[md.day];
  // Adding 7 keeps the remainder from going negative: day -1 gives (6 + 4) % 7 = 3, a Wednesday.
  const auto weekday = static_cast<std::size_t>(((day % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  const bool dow = days_of_week_[weekday] || (weekday == 0 && days_of_week_[7]);
  if (dom_restricted_ && dow_restricted_) return dom || dow;
  if (dom_restricted_) return dom;
  if (dow_restricted_) return dow;
  return true;
}

// Seconds are ignored: any instant within a matching minute matches.
bool CronExpr::matches(WallTime t) const noexcept {
  const int64_t minute = minute_index(t);
  const int64_t day = floor_div(minute, kMinutesPerDay);
  return day_matches(day) && minute_of_day_matches(minute - day * kMinutesPerDay);
}

// Both searches test the same candidate minutes a minute-by-minute scan would, in the same order, but pass
// over a whole day at once when its date cannot match; so an expression that never fires costs one date
// test per day of the window instead of one test per minute.
std::optional<WallTime> CronExpr::next_after(WallTime t) const noexcept {
  // Starts one minute on, so the minute containing `t` is never returned, even when `t` is exactly
  // its start.
  const int64_t first = minute_index(t) + 1;
  const int64_t last = first + kCronSearchMinutes - 1;
  int64_t cur = first;
  while (cur <= last) {
    const int64_t day = floor_div(cur, kMinutesPerDay);
    // The last day is cut at the end of the window.
    const int64_t day_end = std::min(last, (day + 1) * kMinutesPerDay - 1);
    if (day_matches(day)) {
      for (; cur <= day_end; ++cur) {
        if (minute_of_day_matches(cur - day * kMinutesPerDay)) return wall_of_minute(cur);
      }
    }
    // Goes to the next midnight, whether the day was skipped or scanned without a match.
    cur = day_end + 1;
  }
  return std::nullopt;
}

// Mirrors next_after backwards but starts with the minute containing `t`, so that minute can be
// the answer.
std::optional<WallTime> CronExpr::latest_at_or_before(WallTime t) const noexcept {
  const int64_t first = minute_index(t);
  const int64_t last = first - (kCronSearchMinutes - 1);
  int64_t cur = first;
  while (cur >= last) {
    const int64_t day = floor_div(cur, kMinutesPerDay);
    const int64_t day_start = std::max(last, day * kMinutesPerDay);
    if (day_matches(day)) {
      for (; cur >= day_start; --cur) {
        if (minute_of_day_matches(cur - day * kMinutesPerDay)) return wall_of_minute(cur);
      }
    }
    // Lands on 23:59 of the day before, unless the window has ended.
    cur = day_start - 1;
  }
  return std::nullopt;
}

// Rounds down before 1970 too; nullopt when the start of the minute is out of the clock's range.
std::optional<WallTime> truncate_to_minute(WallTime t) noexcept { return wall_of_minute(minute_index(t)); }

}  // namespace tovik
