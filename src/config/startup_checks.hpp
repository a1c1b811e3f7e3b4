#pragma once

#include "config/runtime_config.hpp"
#include "error.hpp"

namespace tovik {

// The checks start-up makes before it touches any file, process or connection, in this order, stopping
// at the first failure (all Config errors):
//   1. the system database, named "postgres": a blank `url` (not examined when uses_embedded_server())
//      "{} connection string is empty (set the connection URL for this database)", then `max_connections`
//      0 "{} max_connections must be >= 1" and 1 "{} max_connections must be >= 2: ..." (the migration
//      holds one connection for its lock while a second runs the SQL);
//   2. every `databases` entry in Primitive order, named by its primitive, with the same messages; pool
//      size 1 is refused only when the entry's `url` is not byte for byte the system `url`, since that
//      database is migrated through the system pool;
//   3. a namespace holding ':' "namespace must not contain ':' (it is the reserved namespace separator)";
//   4. the filesystem object store with an empty root "filesystem blob backend requires a non-empty root
//      directory" (a root of blanks passes; creating it is the store's business).
[[nodiscard]] Status check_before_connecting(const RuntimeConfig& config);

}  // namespace tovik
