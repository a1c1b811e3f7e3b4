/*
 * Refuses a resolved configuration on its values alone. Two helpers check the URL and pool size,
 * first for the system database and then for each `databases` entry; the namespace and object
 * store checks follow. The first failure returns at once.
 */
#include "config/startup_checks.hpp"

#include <string>
#include <string_view>

#include "util/text.hpp"

namespace tovik {
namespace {

Status check_url(std::string_view name, std::string_view url) {
  if (!trim_unicode_whitespace(url).empty()) return {};
  return fail(Error::config(std::string(name) + " connection string is empty (set the connection URL for this database)"));
}

// Zero is refused whatever the flag says; one is refused only with the flag set.
Status check_pool_size(std::string_view name, std::uint32_t max_connections, bool migrated_through_this_pool) {
  if (max_connections == 0) return fail(Error::config(std::string(name) + " max_connections must be >= 1"));
  if (max_connections == 1 && migrated_through_this_pool) {
    return fail(Error::config(std::string(name) +
                              " max_connections must be >= 2: Tovik migrates this database at startup, holding one "
                              "connection for the migration lock while a second runs the SQL"));
  }
  return {};
}

}  // namespace

Status check_before_connecting(const RuntimeConfig& config) {
  // The embedded server exempts only the URL; the pool size is checked either way.
  if (!config.uses_embedded_server()) TOVIK_TRY(check_url("postgres", config.url));
  TOVIK_TRY(check_pool_size("postgres", config.max_connections, true));

  for (const auto& [primitive, settings] : config.databases) {
    const std::string_view name = primitive_name(primitive);
    TOVIK_TRY(check_url(name, settings.url));
    // An entry repeating the system `url` may have pool size 1.
    TOVIK_TRY(check_pool_size(name, settings.max_connections, settings.url != config.url));
  }

  if (config.ns.find(':') != std::string::npos) {
    return fail(Error::config("namespace must not contain ':' (it is the reserved namespace separator)"));
  }
  // A null `fs` means another backend, which has no root to check.
  if (const auto* fs = config.blob_backend.fs(); fs != nullptr && fs->root.empty()) {
    return fail(Error::config("filesystem blob backend requires a non-empty root directory"));
  }
  return {};
}

}  // namespace tovik
