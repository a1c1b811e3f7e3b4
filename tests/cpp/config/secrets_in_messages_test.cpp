/*
 * Feeds broken configuration texts to RuntimeConfig::parse and compares each resulting error with
 * the exact message expected, in which passwords and the signing secret appear as `***`. The texts
 * fail at different stages: TOML syntax, `${` references, schema types and the choice of a
 * backend. A secret reaches parse either written in the text or through a variable of the fake
 * environment, and one loop runs all cases through the same two checks. Masking has to hold at
 * each stage without hiding the key, position or reason that a user needs to repair the file.
 */
#include <gtest/gtest.h>

#include "config.hpp"
#include "fake_env.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

// The cases spell this value out inside their string literals, so changing it here alone would
// leave the search below looking for text that no case contains. The environment's DBURL value
// repeats it as well.
constexpr const char* kSecret = "Hunter2";

// Both texts are compared as written, so a message must include its final newline where the report
// has one: syntax and schema errors end in a newline, while those for references and backends do
// not.
struct LeakCase {
  const char* name;
  const char* text;
  // The whole message, the secret masked; everything else as reported for any other value.
  const char* message;
};

// A database URL's password and the signing secret never show in a configuration message, however the
// file is broken; the rest of each message is unchanged.
TEST(ConfigMessages, NeverShowASecret) {
  // Line and column refer to the original text, but the caret is placed under the masked line. In
  // `signing_secret = "Hunter2` the line break is at column 26, yet the carets start at column 18,
  // where `***` replaces the value with its quote. When the error lies after a masked password,
  // the caret moves left with the text: `x` at column 39 is marked at column 35, because `***` is
  // four characters shorter than `Hunter2`. An error within a masked value gets three carets,
  // whatever the value's length, so the width tells nothing about the secret.
  const LeakCase cases[] = {
      {"unterminated reference in the signing secret", "[blob]\nsigning_secret = \"Hunter2${oops\"\n",
       "configuration error: unterminated `${` in config value: \"***\""},
      {"unterminated reference in the password of a URL",
       "[postgres]\nurl = \"postgres://app:Hunter2${oops@db/app\"\n",
       "configuration error: unterminated `${` in config value: \"postgres://app:***@db/app\""},
      {"unterminated reference after the password of an entry's URL",
       "[databases.kv]\nurl = \"postgres://app:Hunter2@db/${oops\"\n",
       "configuration error: unterminated `${` in config value: \"postgres://app:***@db/${oops\""},
      {"syntax error inside the signing secret", "[blob]\nsigning_secret = \"Hunter2\n",
       "configuration error: invalid TOML config: TOML parse error at line 2, column 26\n"
       "  |\n"
       "2 | signing_secret = ***\n"
       "  |                  ^^^\n"
       "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
       "prohibited\n"},
      {"the parser's description quotes part of the secret", "[blob]\nsigning_secret = \"Hun\\qter2\"\n",
       "configuration error: invalid TOML config: TOML parse error at line 2, column 23\n"
       "  |\n"
       "2 | signing_secret = ***\n"
       "  |                  ^^^\n"
       "Error while parsing string: unknown escape sequence '***'\n"},
      {"the signing secret set twice", "[blob]\nsigning_secret = \"a\"\nsigning_secret = \"Hunter2\"\n",
       "configuration error: invalid TOML config: TOML parse error at line 3, column 18\n"
       "  |\n"
       "3 | signing_secret = ***\n"
       "  |                  ^^^\n"
       "Error while parsing key-value pair: cannot redefine existing string 'signing_secret'\n"},
      {"the signing secret in an inline table", "blob = { signing_secret = \"Hunter2\" x }\n",
       "configuration error: invalid TOML config: TOML parse error at line 1, column 37\n"
       "  |\n"
       "1 | blob = { signing_secret = ***\n"
       "  |                           ^^^\n"
       "Error while parsing inline table: expected comma or closing '}', saw '***'\n"},
      {"syntax error after a URL with a password", "[postgres]\nurl = \"postgres://app:Hunter2@db/app\" x\n",
       "configuration error: invalid TOML config: TOML parse error at line 2, column 39\n"
       "  |\n"
       "2 | url = \"postgres://app:***@db/app\" x\n"
       "  |                                   ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      {"a URL whose password has no end", "[postgres]\nurl = \"postgres://app:Hunter2\n",
       "configuration error: invalid TOML config: TOML parse error at line 2, column 30\n"
       "  |\n"
       "2 | url = \"postgres://app:***\n"
       "  |                       ^^^\n"
       "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
       "prohibited\n"},
      {"inside a multi-line signing secret", "[blob]\nsigning_secret = \"\"\"\nHun\\qter2\n\"\"\"\n",
       "configuration error: invalid TOML config: TOML parse error at line 3, column 5\n"
       "  |\n"
       "3 | ***\n"
       "  | ^^^\n"
       "Error while parsing string: unknown escape sequence '***'\n"},
      {"inside an array given for the signing secret", "[blob]\nsigning_secret = [\n  \"Hunter2\" x,\n]\n",
       "configuration error: invalid TOML config: TOML parse error at line 3, column 13\n"
       "  |\n"
       "3 | ***\n"
       "  | ^^^\n"
       "Error while parsing array: expected comma or closing ']', saw '***'\n"},
      {"the signing secret given as a number", "[blob]\nsigning_secret = 20240101\n",
       "configuration error: config does not match the expected schema: invalid type: integer `***`, expected a "
       "string\nin `blob.signing_secret`\n"},
      {"a URL given for the postgres table", "postgres = \"postgres://app:Hunter2@db/app\"\n",
       "configuration error: config does not match the expected schema: invalid type: string "
       "\"postgres://app:***@db/app\", expected struct TomlPostgres\nin `postgres`\n"},
      {"the password's variable given for a count",
       "[postgres]\nurl = \"postgres://app:${PW}@db/app\"\nmax_connections = \"${PW}\"\n",
       "configuration error: config does not match the expected schema: invalid type: string \"***\", expected "
       "u32\nin `postgres.max_connections`\n"},
      {"the secret's variable given for seconds", "[blob]\nsigning_secret = \"${PW}\"\n[queue]\nretention_secs = \"${PW}\"\n",
       "configuration error: config does not match the expected schema: invalid type: string \"***\", expected "
       "f64\nin `queue.retention_secs`\n"},
      {"a URL with a password given for a boolean", "[postgres]\nembedded = \"postgres://app:Hunter2@db/app\"\n",
       "configuration error: config does not match the expected schema: invalid type: string "
       "\"postgres://app:***@db/app\", expected a boolean\nin `postgres.embedded`\n"},
      {"the secret's variable given for a backend",
       "[blob]\nsigning_secret = \"${PW}\"\n[backends]\ndefault = \"${PW}\"\n",
       "configuration error: backends.default must be 'postgres' or 'memory', got \"***\""},
      {"the password given for the object store's backend",
       "[postgres]\nurl = \"postgres://app:Hunter2@db/app\"\n[blob]\nbackend = \"hunter2\"\n",
       "configuration error: blob.backend must be 'postgres', 'memory', or 'fs', got \"***\""},
      {"the signing secret's key spelled with an escape", "[blob]\n\"signing\\u005fsecret\" = \"Hunter2\" junk\n",
       "configuration error: invalid TOML config: TOML parse error at line 2, column 35\n"
       "  |\n"
       "2 | \"signing\\u005fsecret\" = ***\n"
       "  |                         ^^^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw '***'\n"},
      {"the signing secret's value on another broken line",
       "[blob]\nsigning_secret = \"Hunter2\"\n[postgres]\nembedded_dir = \"/srv/Hunter2\" x\n",
       "configuration error: invalid TOML config: TOML parse error at line 4, column 31\n"
       "  |\n"
       "4 | embedded_dir = \"/srv/***\" x\n"
       "  |                           ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      {"syntax error after a URL without its slashes", "[postgres]\nurl = \"postgresql:app:Hunter2@db/app\" x\n",
       "configuration error: invalid TOML config: TOML parse error at line 2, column 39\n"
       "  |\n"
       "2 | url = \"postgresql:app:***@db/app\" x\n"
       "  |                                   ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      {"unterminated reference in the password of a URL without its slashes",
       "[postgres]\nurl = \"postgresql:/app:Hunter2${oops@db/app\"\n",
       "configuration error: unterminated `${` in config value: \"postgresql:/app:***@db/app\""},
      {"a URL without its slashes given for the postgres table", "postgres = \"postgresql//app:Hunter2@db/app\"\n",
       "configuration error: config does not match the expected schema: invalid type: string "
       "\"postgresql//app:***@db/app\", expected struct TomlPostgres\nin `postgres`\n"},
      {"a URL's variable without its slashes given for a count",
       "[postgres]\nurl = \"${DBURL}\"\nmax_connections = \"${DBURL}\"\n",
       "configuration error: config does not match the expected schema: invalid type: string "
       "\"postgresql:app:***@db/app\", expected u32\nin `postgres.max_connections`\n"},
      {"an entry's password under another key",
       "[databases.kv]\nurl = \"postgresql:app:Hunter2@db/app\"\nmax_connections = \"Hunter2\"\n",
       "configuration error: config does not match the expected schema: invalid type: string \"***\", expected "
       "u32\nin `databases.kv.max_connections`\n"},
  };
  // Masking goes by value as well as by key: a secret repeated under `embedded_dir`,
  // `max_connections` or `retention_secs` is hidden there too, and `hunter2` is hidden although
  // the password is `Hunter2`. Inside a URL only the password goes, so user, host and database
  // stay readable, even when the slashes after the scheme are missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PW supplies a bare secret and DBURL a whole URL containing one. In the cases that use them
    // the file text holds only `${PW}` or `${DBURL}`, so the value to hide is known only after the
    // reference has been expanded. DBURL has no slashes after its scheme, which makes its password
    // harder to find.
    auto parsed =
        RuntimeConfig::parse(c.text, test::fake_env({{"PW", kSecret}, {"DBURL", "postgresql:app:Hunter2@db/app"}}));
    // Each text must be refused; without this stop a text that parsed would have no error to read
    // below.
    ASSERT_FALSE(parsed.has_value());
    // The complete text is checked, with the prefix for the error's kind, as a user would see it.
    const std::string shown = parsed.error().to_string();
    // This search finds only the full secret in its exact case. It would miss a fragment such as
    // `ter2` from the case with a bad escape, or the lower-case `hunter2`.
    EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
    // Equality catches those fragments, and also masking that goes too far: the key name
    // `signing_secret` must survive, and a first value of `a` must not blot out each letter a in
    // the parser's description.
    EXPECT_EQ(shown, c.message);
  }
}

}  // namespace
}  // namespace tovik
