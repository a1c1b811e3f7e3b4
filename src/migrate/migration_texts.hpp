#pragma once

#include <string_view>
#include <vector>

#include "migrate/migration.hpp"

// The built-in schema. A released migration's text is fixed for good, comments and blanks included:
// its checksum is stored in every database that applied it, and any change to the trimmed text makes
// start-up refuse those databases. A schema change is always a new migration appended to the list.
namespace tovik::migrate {

// Every tovik_* table and index, written so that it can run where some of them already exist.
extern const std::string_view kMigrationV001Schema;
// Drops the retired backoff columns of tovik_jobs and tovik_schedules; no IF EXISTS: the tracking
// table makes it run exactly once.
extern const std::string_view kMigrationV002DropBackoff;
// The tracking table, created by the runner before it reads the history; part of no migration.
extern const std::string_view kTrackingTableSql;

// The built-in migrations in the order they are applied: "v001_schema", "v002_drop_backoff". Built on
// first use; safe to call from any thread.
const std::vector<Migration>& builtin_migrations();

}  // namespace tovik::migrate
