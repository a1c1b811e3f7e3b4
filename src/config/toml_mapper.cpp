/*
 * Maps a parsed TOML tree onto typed records, refusing unknown keys and wrong types. Constant
 * tables pair each key with a reader function; map_record walks a TOML table, looks each key up
 * and calls its reader, which stores a scalar or descends into a section. One Path travels through
 * all calls by reference: it supplies the location for error messages and the secrets to mask in
 * them, which are gathered before the mapping starts. The first error ends the whole mapping.
 */
#include "config/toml_mapper.hpp"

#include <array>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/number_text.hpp"
#include "config/quote.hpp"
#include "config/secret_keys.hpp"
#include "util/secret_mask.hpp"

namespace tovik::detail {
namespace {

// The keys from the root to the value being mapped (views into the tree, which outlives the mapping),
// and the texts no report may show.
struct Path {
  std::vector<std::string_view> keys;
  // The signing secret and the passwords of the database URLs, as the file gives them (secrets_of).
  std::vector<std::string> secrets;

  void push_back(std::string_view key) { keys.push_back(key); }
  void pop_back() { keys.pop_back(); }
};

// Every schema error is built here. With the keys `databases` and `kv` the second line reads "in
// `databases.kv`"; for an error at the root it is left out.
Error mismatch(const std::string& report, const Path& path) {
  std::string message = "config does not match the expected schema: " + report + "\n";
  if (!path.keys.empty()) {
    message += "in `";
    for (std::size_t i = 0; i < path.keys.size(); ++i) {
      if (i > 0) message += '.';
      message += path.keys[i];
    }
    message += "`\n";
  }
  return Error::config(std::move(message));
}

// Whether the value at `path` is (or is inside) the signing secret, which no report shows.
bool in_secret_place(const Path& path) {
  // Looks at every key of the path, not only the last, so values nested below a secret key are
  // hidden as well.
  for (const auto& key : path.keys) {
    if (is_secret_key(key)) return true;
  }
  return false;
}

// A text found in a report: a connection string's password masked, and every known secret in it.
std::string shown_text(std::string_view text, const Path& path) {
  // The URL's password is masked first, then each known secret is replaced in the result of the
  // step before. With the secret "ab", the text "abxab" becomes mask, "x", mask.
  std::string out = mask_url_password(text);
  for (const auto& secret : path.secrets) {
    // An empty secret would match at `pos` without moving it, and the loop below would not end.
    if (secret.empty()) continue;
    std::string replaced;
    std::size_t pos = 0;
    // The search runs over `out` while the result grows in `replaced`, so a mask just inserted is
    // not searched again for the same secret.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, pos)) {
      replaced.append(out, pos, at - pos);
      replaced.append(kSecretMask);
      pos = at + secret.size();
    }
    // Copies what follows the last match, or the whole text when there was none.
    replaced.append(out, pos);
    out = std::move(replaced);
  }
  return out;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// How a found value is named in an "invalid type" report; a value in a secret's place is masked.
std::string found_text(const toml::node& node, const Path& path) {
  // In a secret's place even numbers, booleans and dates are masked: a secret written without
  // quotes may parse as one of them.
  const bool hidden = in_secret_place(path);
  auto scalar = [&](std::string_view word, const std::string& value) {
    return std::string(word) + " `" + (hidden ? std::string(kSecretMask) : value) + "`";
  };
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quote_text(hidden ? std::string(kSecretMask) : shown_text(node.as_string()->get(), path));
    case toml::node_type::integer: return scalar("integer", std::to_string(node.as_integer()->get()));
    case toml::node_type::floating_point:
      return scalar("floating point", float_with_point(node.as_floating_point()->get()));
    case toml::node_type::boolean: return scalar("boolean", node.as_boolean()->get() ? "true" : "false");
    // Arrays and tables are named by kind alone, so nothing they contain reaches the report.
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return scalar("date", streamed(node.as_date()->get()));
    case toml::node_type::time: return scalar("time", streamed(node.as_time()->get()));
    case toml::node_type::date_time: return scalar("date-time", streamed(node.as_date_time()->get()));
    case toml::node_type::none: break;
  }
  return "nothing";
}

// For `max_connections = true` under `postgres` the report is "invalid type: boolean `true`,
// expected u32", followed by the path `postgres.max_connections`.
Error invalid_type(const toml::node& node, std::string_view expected, const Path& path) {
  return mismatch("invalid type: " + found_text(node, path) + ", expected " + std::string(expected), path);
}

// The read_value overloads are chosen by the type of the record's member. They convert nothing
// between strings, booleans and numbers, and leave `out` untouched on failure.
Status read_value(std::optional<std::string>& out, const toml::node& node, const Path& path) {
  const auto* text = node.as_string();
  if (text == nullptr) return fail(invalid_type(node, "a string", path));
  out = text->get();
  return {};
}

Status read_value(std::optional<bool>& out, const toml::node& node, const Path& path) {
  const auto* flag = node.as_boolean();
  if (flag == nullptr) return fail(invalid_type(node, "a boolean", path));
  out = flag->get();
  return {};
}

// A TOML integer within [0, max], named `type_name` in reports.
Result<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max, std::string_view type_name,
                                    const Path& path) {
  // A float is refused even when it is whole: 10.0 is not accepted for 10.
  const auto* integer = node.as_integer();
  if (integer == nullptr) return fail(invalid_type(node, type_name, path));
  const std::int64_t value = integer->get();
  // The sign is tested before the cast, which would turn -1 into the largest 64-bit value and let
  // it pass a u64 limit.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    return fail(mismatch("invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(type_name),
                         path));
  }
  return static_cast<std::uint64_t>(value);
}

Status read_value(std::optional<std::uint32_t>& out, const toml::node& node, const Path& path) {
  // Accepts 0 to 4294967295, so the narrowing cast below loses nothing; 4294967296 is reported as
  // an invalid value.
  TOVIK_ASSIGN_OR_RETURN(const std::uint64_t value,
                         read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32", path));
  out = static_cast<std::uint32_t>(value);
  return {};
}

Status read_value(std::optional<std::uint64_t>& out, const toml::node& node, const Path& path) {
  // TOML integers arrive as signed 64-bit values, so this limit is never exceeded: only negative
  // numbers fail, and 9223372036854775807 is the largest that can be read.
  TOVIK_ASSIGN_OR_RETURN(out, read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64", path));
  return {};
}

// Seconds: a float, or an integer taken as the float of the same value. The range is resolution's check.
Status read_value(std::optional<double>& out, const toml::node& node, const Path& path) {
  // `nan` and `inf` are TOML floats and pass through here.
  if (const auto* f = node.as_floating_point()) {
    out = f->get();
  } else if (const auto* i = node.as_integer()) {
    // 30 and 30.0 give the same value; integers beyond 2^53 may be rounded.
    out = static_cast<double>(i->get());
  } else {
    return fail(invalid_type(node, "f64", path));
  }
  return {};
}

// One row of a key table. The reader is a plain function pointer, which lets the tables be
// constexpr but means that it can't capture anything.
template <class Record>
struct Field {
  std::string_view key;
  Status (*read)(Record&, const toml::node&, Path&);
};

// Taking the member as a template argument gives every field its own function with the one
// signature that Field needs. The member's type picks the read_value overload, so changing that
// type also changes which TOML values are accepted.
template <class Record, auto Member>
Status read_member(Record& record, const toml::node& node, Path& path) {
  return read_value(record.*Member, node, path);
}

// The wording depends on the number of fields: "expected `a`", "expected `a` or `b`", "expected
// one of `a`, `b`, `c`". Keys appear in the order of the table's rows.
template <class Record, std::size_t N>
Error unknown_field(std::string_view key, const std::array<Field<Record>, N>& fields, const Path& path) {
  std::string report = "unknown field `" + std::string(key) + "`, expected ";
  if constexpr (N > 2) report += "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) report += N == 2 ? " or " : ", ";
    report += "`" + std::string(fields[i].key) + "`";
  }
  return mismatch(report, path);
}

// Maps one table onto a record: every key must be one of `fields`, visited in key order.
template <class Record, std::size_t N>
Result<Record> map_record(const toml::node& node, std::string_view expectation,
                          const std::array<Field<Record>, N>& fields, Path& path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return fail(invalid_type(node, expectation, path));
  // A key absent from the file leaves its member as initialised here. Required keys are the
  // caller's concern, as in map_database.
  Record record{};
  // Key order, not file order, decides which of several errors is reported: a bad `base_url` comes
  // before a bad `backend` only if `backend` is valid.
  for (auto&& [key, value] : *table) {
    const Field<Record>* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key.str()) field = &f;
    }
    // Checked before the key is pushed, so the path names the table and the message names the key.
    if (field == nullptr) return fail(unknown_field(key.str(), fields, path));
    path.push_back(key.str());
    // A failure returns without the pop below. That is fine only because the error already holds
    // the path's text and the whole mapping ends with it; code that goes on after an error would
    // have to restore the path.
    TOVIK_TRY(field->read(record, value, path));
    path.pop_back();
  }
  return record;
}

template <class Record, auto Member>
constexpr Field<Record> field(std::string_view key) {
  return {key, &read_member<Record, Member>};
}

// Keep the size equal to the number of rows. Too small a number doesn't compile, but too large a
// one does, leaving a row with an empty key and a null reader.
constexpr std::array<Field<TomlPostgres>, 8> kPostgresFields = {
    field<TomlPostgres, &TomlPostgres::url>("url"),
    field<TomlPostgres, &TomlPostgres::embedded>("embedded"),
    field<TomlPostgres, &TomlPostgres::embedded_dir>("embedded_dir"),
    field<TomlPostgres, &TomlPostgres::max_connections>("max_connections"),
    field<TomlPostgres, &TomlPostgres::acquire_timeout_secs>("acquire_timeout_secs"),
    field<TomlPostgres, &TomlPostgres::statement_timeout_ms>("statement_timeout_ms"),
    field<TomlPostgres, &TomlPostgres::lock_timeout_ms>("lock_timeout_ms"),
    field<TomlPostgres, &TomlPostgres::idle_in_transaction_timeout_ms>("idle_in_transaction_timeout_ms"),
};

// `namespace` is a C++ keyword, hence the member `ns`.
constexpr std::array<Field<TomlTovik>, 1> kTovikFields = {
    field<TomlTovik, &TomlTovik::ns>("namespace"),
};

constexpr std::array<Field<TomlQueue>, 2> kQueueFields = {
    field<TomlQueue, &TomlQueue::dedup_window_secs>("dedup_window_secs"),
    field<TomlQueue, &TomlQueue::retention_secs>("retention_secs"),
};

constexpr std::array<Field<TomlRatelimit>, 1> kRatelimitFields = {
    field<TomlRatelimit, &TomlRatelimit::fail_open>("fail_open"),
};

// The spelling of `signing_secret` must agree with is_secret_key and secrets_of, or its value
// would no longer be masked.
constexpr std::array<Field<TomlBlob>, 4> kBlobFields = {
    field<TomlBlob, &TomlBlob::backend>("backend"),
    field<TomlBlob, &TomlBlob::fs_root>("fs_root"),
    field<TomlBlob, &TomlBlob::signing_secret>("signing_secret"),
    field<TomlBlob, &TomlBlob::base_url>("base_url"),
};

// `default` is a C++ keyword as well, so its member carries a longer name.
constexpr std::array<Field<TomlBackends>, 9> kBackendsFields = {
    field<TomlBackends, &TomlBackends::default_backend>("default"),
    field<TomlBackends, &TomlBackends::kv>("kv"),
    field<TomlBackends, &TomlBackends::queue>("queue"),
    field<TomlBackends, &TomlBackends::blob>("blob"),
    field<TomlBackends, &TomlBackends::auth>("auth"),
    field<TomlBackends, &TomlBackends::config>("config"),
    field<TomlBackends, &TomlBackends::ratelimit>("ratelimit"),
    field<TomlBackends, &TomlBackends::schedule>("schedule"),
    field<TomlBackends, &TomlBackends::pubsub>("pubsub"),
};

// A `databases` entry while it is mapped: `url` is required, so its absence must be seen.
struct DatabaseDraft {
  std::optional<std::string> url;
  std::optional<std::uint32_t> max_connections;
  std::optional<double> acquire_timeout_secs;
  std::optional<std::uint64_t> statement_timeout_ms;
  std::optional<std::uint64_t> lock_timeout_ms;
  std::optional<std::uint64_t> idle_in_transaction_timeout_ms;
};

// The optional keys match the pool keys of `postgres` in name and type, and both tables must be
// changed together to keep it so.
constexpr std::array<Field<DatabaseDraft>, 6> kDatabaseFields = {
    field<DatabaseDraft, &DatabaseDraft::url>("url"),
    field<DatabaseDraft, &DatabaseDraft::max_connections>("max_connections"),
    field<DatabaseDraft, &DatabaseDraft::acquire_timeout_secs>("acquire_timeout_secs"),
    field<DatabaseDraft, &DatabaseDraft::statement_timeout_ms>("statement_timeout_ms"),
    field<DatabaseDraft, &DatabaseDraft::lock_timeout_ms>("lock_timeout_ms"),
    field<DatabaseDraft, &DatabaseDraft::idle_in_transaction_timeout_ms>("idle_in_transaction_timeout_ms"),
};

Result<TomlDatabase> map_database(const toml::node& node, Path& path) {
  TOVIK_ASSIGN_OR_RETURN(DatabaseDraft draft, map_record(node, "struct TomlDatabase", kDatabaseFields, path));
  // The caller pops the entry's name only afterwards, so the message says which database lacks its
  // `url`.
  if (!draft.url) return fail(mismatch("missing field `url`", path));
  // The values are matched to members by position. The three timeouts in milliseconds share one
  // type, so swapping two of them would compile unnoticed.
  return TomlDatabase{std::move(*draft.url),        draft.max_connections, draft.acquire_timeout_secs,
                      draft.statement_timeout_ms,   draft.lock_timeout_ms, draft.idle_in_transaction_timeout_ms};
}

// Entry names are data here, not fields: there is no table to look them up in, and any name is
// accepted at this stage.
Status read_databases(TomlConfig& config, const toml::node& node, Path& path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return fail(invalid_type(node, "a map", path));
  for (auto&& [name, value] : *table) {
    path.push_back(name.str());
    TOVIK_ASSIGN_OR_RETURN(TomlDatabase database, map_database(value, path));
    path.pop_back();
    // The name is copied because key views belong to the tree. A parsed table has no duplicate
    // keys, so emplace always inserts.
    config.databases.emplace(std::string(name.str()), std::move(database));
  }
  return {};
}

// Maps a section and stores it only once all of it has been read; on failure the member keeps its
// earlier value.
template <class Record, std::size_t N, Record TomlConfig::*Member>
Status read_section(TomlConfig& config, const toml::node& node, Path& path, std::string_view expectation,
                    const std::array<Field<Record>, N>& fields) {
  TOVIK_ASSIGN_OR_RETURN(config.*Member, map_record(node, expectation, fields, path));
  return {};
}

// Sections need an expectation and a key table besides the three arguments that Field passes, so
// captureless lambdas supply them and still convert to function pointers. The number given to
// read_section must equal the size of its table, or the call doesn't compile.
constexpr std::array<Field<TomlConfig>, 7> kRootFields = {
    Field<TomlConfig>{"postgres",
                      [](TomlConfig& c, const toml::node& n, Path& p) {
                        return read_section<TomlPostgres, 8, &TomlConfig::postgres>(c, n, p, "struct TomlPostgres",
                                                                                   kPostgresFields);
                      }},
    Field<TomlConfig>{"tovik",
                      [](TomlConfig& c, const toml::node& n, Path& p) {
                        return read_section<TomlTovik, 1, &TomlConfig::tovik>(c, n, p, "struct TomlTovik",
                                                                             kTovikFields);
                      }},
    Field<TomlConfig>{"queue",
                      [](TomlConfig& c, const toml::node& n, Path& p) {
                        return read_section<TomlQueue, 2, &TomlConfig::queue>(c, n, p, "struct TomlQueue",
                                                                             kQueueFields);
                      }},
    Field<TomlConfig>{"ratelimit",
                      [](TomlConfig& c, const toml::node& n, Path& p) {
                        return read_section<TomlRatelimit, 1, &TomlConfig::ratelimit>(
                            c, n, p, "struct TomlRatelimit", kRatelimitFields);
                      }},
    Field<TomlConfig>{"blob",
                      [](TomlConfig& c, const toml::node& n, Path& p) {
                        return read_section<TomlBlob, 4, &TomlConfig::blob>(c, n, p, "struct TomlBlob", kBlobFields);
                      }},
    Field<TomlConfig>{"backends",
                      [](TomlConfig& c, const toml::node& n, Path& p) {
                        return read_section<TomlBackends, 9, &TomlConfig::backends>(c, n, p, "struct TomlBackends",
                                                                                   kBackendsFields);
                      }},
    Field<TomlConfig>{"databases", &read_databases},
};

}  // namespace

Result<TomlConfig> map_toml_config(const toml::table& root) {
  Path path;
  // Collected before any mapping because sections are visited in key order: an error under `blob`
  // arises before `postgres` is reached, yet may have to mask the password from its `url`.
  path.secrets = secrets_of(root);
  return map_record(root, "struct TomlConfig", kRootFields, path);
}

}  // namespace tovik::detail
