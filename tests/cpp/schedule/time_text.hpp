/*
 * Turns readable UTC text into WallTime and back, so tests can write and compare instants as
 * strings. The fraction of a second is read by utc but dropped by text_of, so a round trip keeps
 * whole seconds only.
 */
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "util/clock.hpp"

// Readable UTC instants for the scheduler's tests.
namespace tovik::test {

// "YYYY-MM-DDTHH:MM[:SS[.fff]]" in UTC.
inline WallTime utc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, ms = 0;
  double s = 0;
  // Parsing stops at the first absent field, so text without seconds leaves s at 0.
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s);
  // Adding 0.5 rounds to the nearest millisecond; plain truncation could lose one where the double
  // falls just below it.
  ms = static_cast<int>(s * 1000 + 0.5);
  using namespace std::chrono;
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  return WallTime(day) + hours{h} + minutes{mi} + milliseconds{ms};
}

inline std::string text_of(WallTime t) {
  using namespace std::chrono;
  // floor also rounds down before 1970, so the time of day is never negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto secs = floor<seconds>(t - day).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

inline std::string text_of(std::optional<WallTime> t) { return t ? text_of(*t) : "none"; }

}  // namespace tovik::test
