/*
 * Tests the step that turns a parsed TOML document into a typed record, checking both the record
 * and the exact text of its refusals. The refusal tests fill an array of SchemaCase and pass it to
 * expect_schema_errors, which runs each text through RuntimeConfig::parse and compares the whole
 * message. The check ends at the first mismatch, so a text with several faults still yields one
 * report. The last two tests call read_toml_config directly to look at the record before defaults
 * and name matching are applied.
 */
#include <gtest/gtest.h>

#include "config.hpp"
#include "fake_env.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

// A report says what was found and what was expected and then, for a mismatch below the root, adds
// a line with the dotted path. It ends in a newline in both forms, and the comparison includes
// that newline.
struct SchemaCase {
  const char* name;
  const char* text;
  // The mismatch report after "configuration error: config does not match the expected schema: ".
  const char* report;
};

// Takes a half-open pointer range because the case arrays differ in length. The prefix shared by
// the messages is added here, so a change to it needs one edit.
void expect_schema_errors(const SchemaCase* begin, const SchemaCase* end) {
  for (const SchemaCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    // DIGITS is the one variable set, for the case in which "${DIGITS}" becomes the text "7" and
    // is still refused as a number.
    EXPECT_ERROR(RuntimeConfig::parse(c->text, test::fake_env({{"DIGITS", "7"}})), ErrorKind::Config,
                 std::string("configuration error: config does not match the expected schema: ") + c->report);
  }
}

// The wording follows the number of keys a table accepts: one is named alone, two are joined by
// "or", more are listed after "one of", in the record's own order and not sorted. The path names
// the table that holds the unknown key, not the key, so a key at the root has no path line. With
// "postgres.pool.size = 3" the report is about "pool"; "size" lies below it and is not mentioned.
TEST(TomlMapping, RefusesUnknownKeys) {
  const SchemaCase cases[] = {
      {"a key at the root: no path line", "namespace = \"app\"\n",
       "unknown field `namespace`, expected one of `postgres`, `tovik`, `queue`, `ratelimit`, `blob`, `backends`, "
       "`databases`\n"},
      {"a table of another letter case is unknown", "[Postgres]\nurl = \"x\"\n",
       "unknown field `Postgres`, expected one of `postgres`, `tovik`, `queue`, `ratelimit`, `blob`, `backends`, "
       "`databases`\n"},
      {"a record of one key", "[ratelimit]\nfail_closed = true\n",
       "unknown field `fail_closed`, expected `fail_open`\nin `ratelimit`\n"},
      {"a record of two keys", "[queue]\nretention = 5\n",
       "unknown field `retention`, expected `dedup_window_secs` or `retention_secs`\nin `queue`\n"},
      {"a record of many keys; letter case matters", "[postgres]\nURL = \"x\"\n",
       "unknown field `URL`, expected one of `url`, `embedded`, `embedded_dir`, `max_connections`, "
       "`acquire_timeout_secs`, `statement_timeout_ms`, `lock_timeout_ms`, `idle_in_transaction_timeout_ms`\n"
       "in `postgres`\n"},
      {"the backends record lists `default` first", "[backends]\nblobs = \"memory\"\n",
       "unknown field `blobs`, expected one of `default`, `kv`, `queue`, `blob`, `auth`, `config`, `ratelimit`, "
       "`schedule`, `pubsub`\nin `backends`\n"},
      {"a databases entry", "[databases.kv]\nurl = \"x\"\npool = 3\n",
       "unknown field `pool`, expected one of `url`, `max_connections`, `acquire_timeout_secs`, "
       "`statement_timeout_ms`, `lock_timeout_ms`, `idle_in_transaction_timeout_ms`\nin `databases.kv`\n"},
      {"the tovik record", "[tovik]\nname = \"x\"\n", "unknown field `name`, expected `namespace`\nin `tovik`\n"},
      {"the blob record", "[blob]\nroot = \"x\"\n",
       "unknown field `root`, expected one of `backend`, `fs_root`, `signing_secret`, `base_url`\nin `blob`\n"},
      {"a dotted key names a nested table", "postgres.pool.size = 3\n",
       "unknown field `pool`, expected one of `url`, `embedded`, `embedded_dir`, `max_connections`, "
       "`acquire_timeout_secs`, `statement_timeout_ms`, `lock_timeout_ms`, `idle_in_transaction_timeout_ms`\n"
       "in `postgres`\n"},
      {"a table where a count stands", "[postgres.max_connections]\nvalue = 3\n",
       "invalid type: map, expected u32\nin `postgres.max_connections`\n"},
  };
  expect_schema_errors(std::begin(cases), std::end(cases));
}

// The kind of the value decides, not whether it could be converted: 4.0 is no count and "10" is no
// number. Scalars are shown as found, with floats written out, so 1e20 appears as a 1, 20 zeros
// and ".0". Sequences and maps are named without their contents. Unlike the report on an unknown
// key, the path here goes down to the offending key itself.
TEST(TomlMapping, RefusesValuesOfTheWrongType) {
  const SchemaCase cases[] = {
      {"a float is not milliseconds", "[postgres]\nstatement_timeout_ms = 1.5\n",
       "invalid type: floating point `1.5`, expected u64\nin `postgres.statement_timeout_ms`\n"},
      {"a whole float is not a count", "[postgres]\nmax_connections = 4.0\n",
       "invalid type: floating point `4.0`, expected u32\nin `postgres.max_connections`\n"},
      {"a huge float is shown without exponent", "[postgres]\nmax_connections = 1e20\n",
       "invalid type: floating point `100000000000000000000.0`, expected u32\nin `postgres.max_connections`\n"},
      {"nan and inf as found floats", "[postgres]\nlock_timeout_ms = -inf\n",
       "invalid type: floating point `-inf`, expected u64\nin `postgres.lock_timeout_ms`\n"},
      {"a quoted number is not a number", "[postgres]\nmax_connections = \"10\"\n",
       "invalid type: string \"10\", expected u32\nin `postgres.max_connections`\n"},
      {"a reference only ever gives text", "[postgres]\nmax_connections = \"${DIGITS}\"\n",
       "invalid type: string \"7\", expected u32\nin `postgres.max_connections`\n"},
      {"a quoted true is not a boolean", "[postgres]\nembedded = \"true\"\n",
       "invalid type: string \"true\", expected a boolean\nin `postgres.embedded`\n"},
      {"a boolean is not text", "[postgres]\nurl = true\n",
       "invalid type: boolean `true`, expected a string\nin `postgres.url`\n"},
      {"an integer is not text", "[tovik]\nnamespace = -3\n",
       "invalid type: integer `-3`, expected a string\nin `tovik.namespace`\n"},
      {"an array is a sequence", "[blob]\nbase_url = [\"a\"]\n",
       "invalid type: sequence, expected a string\nin `blob.base_url`\n"},
      {"a table is a map", "[backends]\nkv = { kind = \"memory\" }\n",
       "invalid type: map, expected a string\nin `backends.kv`\n"},
      {"a boolean is not seconds", "[queue]\nretention_secs = false\n",
       "invalid type: boolean `false`, expected f64\nin `queue.retention_secs`\n"},
      {"text is not seconds, and is quoted with escapes", "[queue]\ndedup_window_secs = \"5 \\\"s\\\"\\t\"\n",
       "invalid type: string \"5 \\\"s\\\"\\t\", expected f64\nin `queue.dedup_window_secs`\n"},
      {"a date-time is not text", "[tovik]\nnamespace = 1979-05-27T07:32:00Z\n",
       "invalid type: date-time `1979-05-27T07:32:00Z`, expected a string\nin `tovik.namespace`\n"},
      {"a local date is not a boolean", "[ratelimit]\nfail_open = 1979-05-27\n",
       "invalid type: date `1979-05-27`, expected a boolean\nin `ratelimit.fail_open`\n"},
      {"a section that is not a table", "postgres = \"postgres://x\"\n",
       "invalid type: string \"postgres://x\", expected struct TomlPostgres\nin `postgres`\n"},
      {"a section written as an array is refused", "tovik = [\"app\"]\n",
       "invalid type: sequence, expected struct TomlTovik\nin `tovik`\n"},
      {"sections: queue", "queue = 1\n", "invalid type: integer `1`, expected struct TomlQueue\nin `queue`\n"},
      {"sections: ratelimit", "ratelimit = true\n",
       "invalid type: boolean `true`, expected struct TomlRatelimit\nin `ratelimit`\n"},
      {"sections: blob", "blob = 0.5\n", "invalid type: floating point `0.5`, expected struct TomlBlob\nin `blob`\n"},
      {"sections: backends", "backends = \"memory\"\n",
       "invalid type: string \"memory\", expected struct TomlBackends\nin `backends`\n"},
      {"an array of tables is a sequence", "[[backends]]\nkv = \"memory\"\n",
       "invalid type: sequence, expected struct TomlBackends\nin `backends`\n"},
      {"databases must be a map", "databases = [\"kv\"]\n", "invalid type: sequence, expected a map\nin `databases`\n"},
      {"a databases entry must be a table", "[databases]\nkv = \"postgres://x\"\n",
       "invalid type: string \"postgres://x\", expected struct TomlDatabase\nin `databases.kv`\n"},
      {"a wrong type inside a databases entry", "[databases.Queue]\nurl = \"x\"\nmax_connections = \"3\"\n",
       "invalid type: string \"3\", expected u32\nin `databases.Queue.max_connections`\n"},
  };
  expect_schema_errors(std::begin(cases), std::end(cases));
}

// These values have the right type but do not fit, so the report says "invalid value" instead of
// "invalid type". A u32 ends at 4294967295, which makes 4294967296 the first count to be refused.
// TOML integers are signed 64-bit numbers, so what a u64 field has to refuse among them is the
// negative ones.
TEST(TomlMapping, RefusesIntegersOutOfRange) {
  const SchemaCase cases[] = {
      {"a negative count", "[postgres]\nmax_connections = -1\n",
       "invalid value: integer `-1`, expected u32\nin `postgres.max_connections`\n"},
      {"one past the largest count", "[postgres]\nmax_connections = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32\nin `postgres.max_connections`\n"},
      {"negative milliseconds", "[postgres]\nlock_timeout_ms = -1\n",
       "invalid value: integer `-1`, expected u64\nin `postgres.lock_timeout_ms`\n"},
      {"the smallest TOML integer", "[postgres]\nidle_in_transaction_timeout_ms = -9223372036854775808\n",
       "invalid value: integer `-9223372036854775808`, expected u64\nin `postgres.idle_in_transaction_timeout_ms`\n"},
      {"in a databases entry", "[databases.kv]\nurl = \"x\"\nmax_connections = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32\nin `databases.kv.max_connections`\n"},
  };
  expect_schema_errors(std::begin(cases), std::end(cases));
}

// The path ends at the entry's name, since there is no url key to point to. An empty entry counts
// as present and is refused, not skipped.
TEST(TomlMapping, RequiresTheUrlOfEveryDatabasesEntry) {
  const SchemaCase cases[] = {
      {"an entry without url", "[databases.kv]\nmax_connections = 4\n", "missing field `url`\nin `databases.kv`\n"},
      {"an empty entry", "[databases]\nauth = {}\n", "missing field `url`\nin `databases.auth`\n"},
      // Keys are visited before the missing url is noticed.
      {"a wrong key before the missing url", "[databases.kv]\nmax_connections = true\n",
       "invalid type: boolean `true`, expected u32\nin `databases.kv.max_connections`\n"},
  };
  expect_schema_errors(std::begin(cases), std::end(cases));
}

// Order means byte order of the key names, not their place in the file. An unknown key takes its
// turn like the others: "extra" sorts before "max_connections" and is reported first, while "zzz"
// sorts after "tovik" and is not reached. "Z" (0x5A) comes before "base_url" (b is 0x62). The same
// holds among databases entries, so the bad url of "auth" wins over the missing url of "kv".
TEST(TomlMapping, ReportsTheFirstMismatchInKeyOrder) {
  const SchemaCase cases[] = {
      {"backends comes before postgres", "[postgres]\nurl = 1\n[backends]\nkv = 2\n",
       "invalid type: integer `2`, expected a string\nin `backends.kv`\n"},
      {"within a table: acquire_timeout_secs before url", "[postgres]\nurl = 1\nacquire_timeout_secs = \"x\"\n",
       "invalid type: string \"x\", expected f64\nin `postgres.acquire_timeout_secs`\n"},
      {"an unknown key sorted before a wrong value", "[postgres]\nmax_connections = -1\nextra = 1\n",
       "unknown field `extra`, expected one of `url`, `embedded`, `embedded_dir`, `max_connections`, "
       "`acquire_timeout_secs`, `statement_timeout_ms`, `lock_timeout_ms`, `idle_in_transaction_timeout_ms`\n"
       "in `postgres`\n"},
      {"an unknown root key sorted after a wrong section", "zzz = 1\n[tovik]\nnamespace = 1\n",
       "invalid type: integer `1`, expected a string\nin `tovik.namespace`\n"},
      {"upper-case keys sort before lower-case ones", "[blob]\nbase_url = 1\nZ = 1\n",
       "unknown field `Z`, expected one of `backend`, `fs_root`, `signing_secret`, `base_url`\nin `blob`\n"},
      {"databases entries in byte order of their names", "[databases.kv]\n[databases.auth]\nurl = 1\n",
       "invalid type: integer `1`, expected a string\nin `databases.auth.url`\n"},
  };
  expect_schema_errors(std::begin(cases), std::end(cases));
}

TEST(TomlMapping, EmptyTextGivesAnEmptyRecord) {
  // read_toml_config stops before resolution, so fields that the text leaves out stay empty here;
  // RuntimeConfig::parse would show defaults for the same text.
  const auto file = read_toml_config("", test::fake_env({}));
  ASSERT_OK(file);
  EXPECT_FALSE(file->postgres.url.has_value());
  EXPECT_FALSE(file->postgres.max_connections.has_value());
  EXPECT_FALSE(file->tovik.ns.has_value());
  EXPECT_FALSE(file->blob.backend.has_value());
  EXPECT_FALSE(file->backends.default_backend.has_value());
  EXPECT_TRUE(file->databases.empty());
}

// The numbers sit at upper edges: 4294967295 is 2^32 - 1, the largest u32, and 9223372036854775807
// is 2^63 - 1, the largest TOML integer. An empty url counts as given, and "users" is accepted
// although it names no primitive; a full parse would refuse that name.
TEST(TomlMapping, KeepsValuesAsTheFileGivesThem) {
  const auto file = read_toml_config(R"(
[postgres]
acquire_timeout_secs = 5
max_connections = 4294967295
statement_timeout_ms = 9223372036854775807
[databases.KV]
url = " postgres://kv "
[databases.users]
url = ""
)",
                                     test::fake_env({}));
  ASSERT_OK(file);
  // An optional without a value compares unequal to a number, so these checks also prove that the
  // fields were set.
  EXPECT_EQ(file->postgres.acquire_timeout_secs, 5.0);  // an integer is taken as seconds
  EXPECT_EQ(file->postgres.max_connections, 4294967295u);
  EXPECT_EQ(file->postgres.statement_timeout_ms, 9223372036854775807u);
  // Entry names are kept as written; matching them to primitives is resolution's job.
  ASSERT_EQ(file->databases.size(), 2u);
  EXPECT_EQ(file->databases.at("KV").url, " postgres://kv ");
  EXPECT_EQ(file->databases.at("users").url, "");
}

}  // namespace
}  // namespace tovik
