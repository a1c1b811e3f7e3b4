#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tovik {

// What `tovik.toml` says, key by key, before defaults are applied: a field is present exactly when the
// file gives its key. Fields are declared in the order the file's keys are listed in messages.

struct TomlPostgres {
  std::optional<std::string> url;
  std::optional<bool> embedded;
  std::optional<std::string> embedded_dir;
  std::optional<std::uint32_t> max_connections;
  std::optional<double> acquire_timeout_secs;
  std::optional<std::uint64_t> statement_timeout_ms;
  std::optional<std::uint64_t> lock_timeout_ms;
  std::optional<std::uint64_t> idle_in_transaction_timeout_ms;
};

struct TomlTovik {
  std::optional<std::string> ns;  // the key `namespace`
};

struct TomlQueue {
  std::optional<double> dedup_window_secs;
  std::optional<double> retention_secs;
};

struct TomlRatelimit {
  std::optional<bool> fail_open;
};

struct TomlBlob {
  std::optional<std::string> backend;
  std::optional<std::string> fs_root;
  std::optional<std::string> signing_secret;
  std::optional<std::string> base_url;
};

struct TomlBackends {
  std::optional<std::string> default_backend;  // the key `default`
  std::optional<std::string> kv;
  std::optional<std::string> queue;
  std::optional<std::string> blob;
  std::optional<std::string> auth;
  std::optional<std::string> config;
  std::optional<std::string> ratelimit;
  std::optional<std::string> schedule;
  std::optional<std::string> pubsub;
};

struct TomlDatabase {
  std::string url;  // the one required key
  std::optional<std::uint32_t> max_connections;
  std::optional<double> acquire_timeout_secs;
  std::optional<std::uint64_t> statement_timeout_ms;
  std::optional<std::uint64_t> lock_timeout_ms;
  std::optional<std::uint64_t> idle_in_transaction_timeout_ms;
};

struct TomlConfig {
  TomlPostgres postgres;
  TomlTovik tovik;
  TomlQueue queue;
  TomlRatelimit ratelimit;
  TomlBlob blob;
  TomlBackends backends;
  // Keyed by the sub-table's name exactly as written; matching it to a primitive is resolution's job.
  std::map<std::string, TomlDatabase> databases;
};

}  // namespace tovik
