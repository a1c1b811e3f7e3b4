/*
 * Turns configuration text into a RuntimeConfig. parse reads the text into a TomlConfig and passes
 * it to resolve_config, which lays the values present in the file over the defaults of a new
 * RuntimeConfig and stops at the first one it refuses. The order there matters: the `postgres`
 * table comes first because each `databases` entry starts from its settings, and the `blob` table
 * comes before `backends`, which may override it. Errors from resolve_config are masked in parse
 * before they reach the caller.
 */
#include "config/runtime_config.hpp"

#include <array>

#include "config/ascii.hpp"
#include "config/quote.hpp"
#include "config/read_toml_config.hpp"
#include "config/secret_keys.hpp"
#include "config/seconds.hpp"
#include "util/text.hpp"

namespace tovik {
namespace {

Result<BlobBackendKind> resolve_blob_backend(const std::string& backend, const std::optional<std::string>& fs_root) {
  // Lower-cased but deliberately not trimmed: " memory" is refused, unlike in `backends`.
  const std::string choice = detail::ascii_lower(backend);
  // Empty text selects PostgreSQL just as the written name does. `fs_root` is looked at only for
  // the filesystem choice, so giving it alongside another backend is not an error.
  if (choice.empty() || choice == "postgres") return BlobBackendKind::postgres();
  if (choice == "memory") return BlobBackendKind::memory();
  if (choice == "fs" || choice == "filesystem") {
    if (!fs_root) return fail(Error::config("blob.backend = \"fs\" requires blob.fs_root (the blob directory)"));
    return BlobBackendKind::fs(*fs_root);
  }
  return fail(Error::config("blob.backend must be 'postgres', 'memory', or 'fs', got " + quote_text(choice)));
}

Duration millis(std::uint64_t ms) { return Duration::from_millis(ms); }

// The `backends` keys after `default`, in Primitive order.
std::array<std::pair<Primitive, const std::optional<std::string>*>, 8> primitive_backends(const TomlBackends& b) {
  // Holds pointers into `b`, not copies, so the array must not outlive it. An absent key is an
  // empty optional behind its pointer, not a null pointer.
  return {{{Primitive::Kv, &b.kv},
           {Primitive::Queue, &b.queue},
           {Primitive::Blob, &b.blob},
           {Primitive::Auth, &b.auth},
           {Primitive::Config, &b.config},
           {Primitive::Ratelimit, &b.ratelimit},
           {Primitive::Schedule, &b.schedule},
           {Primitive::Pubsub, &b.pubsub}}};
}

// Folding letter case means that `kv` and `KV` reach the same primitive, which is why
// resolve_config has to look for two entries with one target.
std::optional<Primitive> primitive_named(std::string_view name) {
  return primitive_from_name(detail::ascii_lower(name));
}

// Starts from the system settings and replaces what the entry gives. The URL is taken from the
// entry in every case, while other omitted keys are inherited: if `postgres` sets max_connections
// to 20 and the entry sets only lock_timeout_ms, the pool keeps 20. `system` must therefore
// already hold the resolved `postgres` values.
Result<PoolSettings> resolve_database(const std::string& name, const TomlDatabase& entry, const RuntimeConfig& system) {
  PoolSettings settings = system.system_database();
  settings.url = entry.url;
  if (entry.max_connections) settings.max_connections = *entry.max_connections;
  if (entry.acquire_timeout_secs) {
    TOVIK_ASSIGN_OR_RETURN(settings.acquire_timeout,
                           seconds_to_duration("databases." + name + ".acquire_timeout_secs", *entry.acquire_timeout_secs));
  }
  if (entry.statement_timeout_ms) settings.statement_timeout = millis(*entry.statement_timeout_ms);
  if (entry.lock_timeout_ms) settings.lock_timeout = millis(*entry.lock_timeout_ms);
  if (entry.idle_in_transaction_timeout_ms) {
    settings.idle_in_transaction_session_timeout = millis(*entry.idle_in_transaction_timeout_ms);
  }
  return settings;
}

// The signing secret and the passwords of the database URLs.
std::vector<std::string> secrets_of(const TomlConfig& file) {
  std::vector<std::string> out;
  if (file.blob.signing_secret) out.push_back(*file.blob.signing_secret);
  if (file.postgres.url) {
    for (auto& password : detail::passwords_of(*file.postgres.url)) out.push_back(std::move(password));
  }
  for (const auto& [name, entry] : file.databases) {
    for (auto& password : detail::passwords_of(entry.url)) out.push_back(std::move(password));
  }
  return out;
}

}  // namespace

// A key absent from the file leaves the member untouched, so the defaults are those of
// RuntimeConfig itself. On failure the partly filled config is discarded. Messages can still
// contain secrets of the file at this point; parse masks the rest.
Result<RuntimeConfig> resolve_config(const TomlConfig& file) {
  RuntimeConfig config;

  const TomlPostgres& pg = file.postgres;
  if (pg.url) config.url = *pg.url;
  if (pg.embedded) config.embedded = *pg.embedded;
  if (pg.embedded_dir) config.embedded_dir = *pg.embedded_dir;
  if (pg.max_connections) config.max_connections = *pg.max_connections;
  if (pg.acquire_timeout_secs) {
    TOVIK_ASSIGN_OR_RETURN(config.acquire_timeout,
                           seconds_to_duration("postgres.acquire_timeout_secs", *pg.acquire_timeout_secs));
  }
  if (pg.statement_timeout_ms) config.statement_timeout = millis(*pg.statement_timeout_ms);
  if (pg.lock_timeout_ms) config.lock_timeout = millis(*pg.lock_timeout_ms);
  if (pg.idle_in_transaction_timeout_ms) {
    config.idle_in_transaction_session_timeout = millis(*pg.idle_in_transaction_timeout_ms);
  }

  if (file.tovik.ns) config.ns = *file.tovik.ns;

  if (file.queue.dedup_window_secs) {
    TOVIK_ASSIGN_OR_RETURN(config.dedup_window,
                           seconds_to_duration("queue.dedup_window_secs", *file.queue.dedup_window_secs));
  }
  if (file.queue.retention_secs) {
    TOVIK_ASSIGN_OR_RETURN(config.retention, seconds_to_duration("queue.retention_secs", *file.queue.retention_secs));
  }

  if (file.ratelimit.fail_open) config.fail_open = *file.ratelimit.fail_open;

  // A refused choice is shown in its message, as the mask when it holds a secret of the file.
  const std::vector<std::string> secrets = secrets_of(file);
  // The check runs on the value as written because the message shows it lower-cased: a secret
  // `AbC` would appear as `abc`, which a later search for the original spelling could miss.
  // Parsing the mask in its place rebuilds the same message around the mask.
  auto parse_kind = [&](const std::string& name, const std::string& value) {
    auto kind = parse_backend_kind(name, value);
    if (!kind && detail::holds_secret(value, secrets)) return parse_backend_kind(name, kSecretMask);
    return kind;
  };

  const TomlBlob& blob = file.blob;
  if (blob.signing_secret) config.signing_secret = *blob.signing_secret;
  if (blob.base_url) config.base_url = *blob.base_url;
  if (blob.backend) {
    auto kind = resolve_blob_backend(*blob.backend, blob.fs_root);
    // Same reason as in parse_kind: resolve_blob_backend lower-cases the choice before quoting it,
    // so the secret has to be recognised here, in its original spelling.
    if (!kind && detail::holds_secret(*blob.backend, secrets)) {
      kind = resolve_blob_backend(std::string(kSecretMask), blob.fs_root);
    }
    TOVIK_ASSIGN_OR_RETURN(config.blob_backend, std::move(kind));
  }

  if (file.backends.default_backend) {
    TOVIK_ASSIGN_OR_RETURN(config.default_backend, parse_kind("backends.default", *file.backends.default_backend));
  }
  for (const auto& [primitive, value] : primitive_backends(file.backends)) {
    // An absent key adds no entry to `backends`, and backend_kind then answers with
    // default_backend.
    if (!*value) continue;
    TOVIK_ASSIGN_OR_RETURN(const BackendKind kind,
                           parse_kind("backends." + std::string(primitive_name(primitive)), **value));
    if (primitive == Primitive::Blob) {
      // The `backends` table overrides the `blob` table's choice, the filesystem store included.
      config.blob_backend = kind == BackendKind::Memory ? BlobBackendKind::memory() : BlobBackendKind::postgres();
    } else {
      config.backends[primitive] = kind;
    }
  }

  // Entry name as written, per primitive: two names differing only in letter case are refused rather
  // than one silently replacing the other.
  std::map<Primitive, const std::string*> entry_names;
  // Runs after the `postgres` table has been applied, since resolve_database copies its starting
  // values from `config`.
  for (const auto& [name, entry] : file.databases) {
    const std::optional<Primitive> primitive = primitive_named(name);
    if (!primitive) {
      return fail(Error::config("unknown primitive " + quote_text(name) +
                                " in [databases]; expected one of kv, queue, blob, auth, config, ratelimit, "
                                "schedule, pubsub"));
    }
    // Resolved before the duplicate check, so when the second of two clashing entries also has a
    // refused timeout, the timeout is what gets reported.
    TOVIK_ASSIGN_OR_RETURN(PoolSettings settings, resolve_database(name, entry, config));
    if (const auto seen = entry_names.find(*primitive); seen != entry_names.end()) {
      return fail(Error::config("[databases] entries " + quote_text(*seen->second) + " and " + quote_text(name) +
                                " both name the primitive " + std::string(primitive_name(*primitive))));
    }
    // Keeps the address of the key inside `file`, not a copy, which holds because `file` is not
    // changed during this call.
    entry_names.emplace(*primitive, &name);
    config.databases.emplace(*primitive, std::move(settings));
  }
  return config;
}

// Errors from read_toml_config arrive already masked and pass through as they are. Those from
// resolve_config are masked here, which also covers a secret that turns up in an unexpected place,
// such as a password written as an entry name in `databases`.
Result<RuntimeConfig> RuntimeConfig::parse(std::string_view text, const EnvLookup& env) {
  TOVIK_ASSIGN_OR_RETURN(const TomlConfig file, read_toml_config(text, env));
  Result<RuntimeConfig> config = resolve_config(file);
  if (!config) {
    std::vector<std::string> secrets;
    // Searches for each form that secret_forms gives, not the plain value alone, because quoting
    // on the way into a message can change how a secret looks.
    for (const auto& secret : secrets_of(file)) {
      for (auto& form : secret_forms(secret)) secrets.push_back(std::move(form));
    }
    return fail(without_secrets(std::move(config).error(), secrets));
  }
  return config;
}

// Collects from the resolved configuration, so each `databases` URL is covered as well as the main
// one. Duplicates are kept: a password shared by two URLs is added for each of them.
std::vector<std::string> RuntimeConfig::secrets() const {
  std::vector<std::string> out;
  auto add = [&](std::string_view value) {
    for (auto& form : secret_forms(value)) out.push_back(std::move(form));
  };
  if (signing_secret) add(*signing_secret);
  for (const auto& password : detail::passwords_of(url)) add(password);
  for (const auto& [primitive, settings] : databases) {
    for (const auto& password : detail::passwords_of(settings.url)) add(password);
  }
  return out;
}

Result<RuntimeConfig> RuntimeConfig::parse(std::string_view text) { return parse(text, process_env()); }

// The object store's provider is held in blob_backend; resolve_config puts no entry for it in
// `backends`.
BackendKind RuntimeConfig::backend_kind(Primitive primitive) const {
  const auto it = backends.find(primitive);
  return it == backends.end() ? default_backend : it->second;
}

// Taking the entry as a whole loses nothing, because resolve_database has already filled its
// omitted keys from the system settings.
PoolSettings RuntimeConfig::pubsub_database() const {
  const auto it = databases.find(Primitive::Pubsub);
  return it == databases.end() ? system_database() : it->second;
}

// A URL wins over `embedded`. One made only of white space counts as not given, so it does not
// keep the embedded server from being used.
bool RuntimeConfig::uses_embedded_server() const { return embedded && trim_unicode_whitespace(url).empty(); }

PoolSettings RuntimeConfig::system_database() const {
  // Initialised by position, so these must follow the member order of PoolSettings; a swap between
  // neighbouring timeouts could compile without notice.
  return PoolSettings{url, acquire_timeout, statement_timeout, lock_timeout, idle_in_transaction_session_timeout,
                      max_connections};
}

}  // namespace tovik
