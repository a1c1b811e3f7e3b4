/*
 * Decides, without touching a database, which migrations a run applies and whether it refuses, and
 * builds the error texts for the runner's failures. plan_migrations makes two passes: the recorded
 * names are looked up in the known list first, then each known migration is looked up in the
 * record and its checksum compared. Its result can carry migrations to apply and a refusal at
 * once, so a caller has to handle both.
 */
#include "migrate/migration_history.hpp"

#include <algorithm>

namespace tovik::migrate {
namespace {

Error unknown_versions_error(const std::vector<std::string>& versions) {
  std::string list;
  for (const auto& v : versions) {
    if (!list.empty()) list += ", ";
    list += v;
  }
  return Error::config("database has migration(s) this binary does not know about: [" + list +
                       "]. Refusing to start. The schema is ahead of this binary; deploy the latest version.");
}

Error changed_migration_error(const Migration& m, const std::string& recorded, const std::string& now) {
  return Error::config("migration '" + m.version + "' has changed since it was applied (recorded " + recorded +
                       ", now " + now + "). Migrations are immutable once applied. Revert the file or add a new migration.");
}

// The decimal fraction of `value / unit` without trailing zeros: "300", "1.5".
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t unit) {
  std::string s = std::to_string(whole);
  if (frac == 0) return s;
  std::string digits;
  // Starting at unit / 10 keeps leading zeros: whole 1, frac 50, unit 1000 yields the digits
  // "050", trimmed to "05", so "1.05". This needs a unit that is a power of ten and a frac below
  // it.
  for (std::uint64_t u = unit / 10; u > 0; u /= 10) {
    digits.push_back(static_cast<char>('0' + (frac / u) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return s + "." + digits;
}

}  // namespace

MigrationPlan plan_migrations(const std::vector<Migration>& known, const MigrationHistory& recorded) {
  MigrationPlan plan;
  std::vector<std::string> unknown;
  for (const auto& [version, checksum] : recorded) {
    const bool is_known = std::any_of(known.begin(), known.end(), [&](const Migration& m) { return m.version == version; });
    if (!is_known) unknown.push_back(version);  // the map's order is ascending byte order already
  }
  if (!unknown.empty()) {
    plan.refusal = unknown_versions_error(unknown);
    return plan;
  }
  for (const Migration& m : known) {
    const auto it = recorded.find(m.version);
    if (it == recorded.end()) {
      plan.apply.push_back(&m);
      continue;
    }
    std::string now = m.checksum();
    if (it->second != now) {
      // What was collected so far stays in the plan: with v1 unrecorded and v2 changed, apply
      // holds v1 and refusal names v2.
      plan.refusal = changed_migration_error(m, it->second, now);
      return plan;
    }
  }
  return plan;
}

std::string format_wait(Duration d) {
  // The largest unit that gives a non-zero whole part is chosen: 1'500'000 ns becomes "1.5ms", and
  // a zero duration falls through to "0ns".
  if (d.secs > 0) return decimal(d.secs, d.nanos, 1'000'000'000) + "s";
  if (d.nanos >= 1'000'000) return decimal(d.nanos / 1'000'000, d.nanos % 1'000'000, 1'000'000) + "ms";
  if (d.nanos >= 1'000) return decimal(d.nanos / 1'000, d.nanos % 1'000, 1'000) + "us";
  return std::to_string(d.nanos) + "ns";
}

Error lock_wait_timeout_error(Duration wait_limit) {
  return Error::config("timed out after " + format_wait(wait_limit) +
                       " waiting for the migration advisory lock, another node is migrating or stalled holding it");
}

Error migration_failed_error(std::string_view version, std::string_view reason) {
  return Error::config("migration '" + std::string(version) + "' failed: " + std::string(reason));
}

}  // namespace tovik::migrate
