#include "lib/startup_checks.hpp"

#include <string>
#include <string_view>

#include "util/text.hpp"

namespace tovik {
namespace {

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

Status check_url(std::string_view name, std::string_view url) {
  if (!is_blank(url)) return {};
  return fail(Error::config(std::string(name) +
                            " connection string is empty (set the connection URL for this database)"));
}

// A pool that migrates its database needs one connection for the lock and another for the SQL.
Status check_pool_size(std::string_view name, std::uint32_t max_connections, bool migrates_through_it) {
  if (max_connections == 0) return fail(Error::config(std::string(name) + " max_connections must be >= 1"));
  if (max_connections == 1 && migrates_through_it) {
    return fail(Error::config(std::string(name) +
                              " max_connections must be >= 2: Tovik migrates this database at startup, holding "
                              "one connection for the migration lock while a second runs the SQL"));
  }
  return {};
}

}  // namespace

bool uses_embedded_server(const RuntimeConfig& config) { return config.embedded && is_blank(config.url); }

Status check_startup(const RuntimeConfig& config) {
  if (!uses_embedded_server(config)) TOVIK_TRY(check_url("postgres", config.url));
  TOVIK_TRY(check_pool_size("postgres", config.max_connections, true));

  for (const auto& [primitive, settings] : config.databases) {
    const std::string_view name = primitive_name(primitive);
    TOVIK_TRY(check_url(name, settings.url));
    // An entry naming exactly the system URL is migrated through the system pool, so its own pool
    // may hold a single connection.
    TOVIK_TRY(check_pool_size(name, settings.max_connections, settings.url != config.url));
  }

  if (config.ns.find(':') != std::string::npos) {
    return fail(Error::config("namespace must not contain ':' (it is the reserved namespace separator)"));
  }
  if (const auto* fs = config.blob_backend.fs(); fs && fs->root.empty()) {
    return fail(Error::config("filesystem blob backend requires a non-empty root directory"));
  }
  return {};
}

}  // namespace tovik
