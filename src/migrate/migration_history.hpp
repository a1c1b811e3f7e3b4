#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "migrate/migration.hpp"
#include "util/duration.hpp"

// The runner's decisions that need no database: what to apply against a recorded history, and the
// texts of its refusals.
namespace tovik::migrate {

// Version name -> recorded checksum, as read from the tracking table.
using MigrationHistory = std::map<std::string, std::string>;

// What one run does, in order: apply `apply` one after the other (the walk stops at the first failure),
// then, when `refusal` is set, fail with it. A refusal found before anything is applied leaves `apply`
// empty.
struct MigrationPlan {
  std::vector<const Migration*> apply;
  std::optional<Error> refusal;
};

// Walks `known` in order against `recorded`. Recorded versions that `known` does not contain refuse the
// whole run first (Config, listing them in ascending byte order). A recorded migration is verified: a
// checksum that differs from its own as exact text (case included) refuses the run there, and nothing
// after it is verified or applied. Unrecorded migrations before that point are applied. The pointers
// point into `known`.
MigrationPlan plan_migrations(const std::vector<Migration>& known, const MigrationHistory& recorded);

// A Duration written as the wait limit appears in messages: "300s", "1.5s", "250ms", "40us", "7ns".
std::string format_wait(Duration d);

// Config "timed out after {wait} waiting for the migration advisory lock, ...".
Error lock_wait_timeout_error(Duration wait_limit);
// Config "migration '{version}' failed: {server message}".
Error migration_failed_error(std::string_view version, std::string_view reason);

}  // namespace tovik::migrate
