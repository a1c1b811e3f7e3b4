/*
 * Pins down how "${NAME}" and "${NAME:-default}" references are expanded, first on single values
 * through interpolate_value, then on whole documents through RuntimeConfig::parse. The value cases
 * and the document failures look names up in the shared kEnv, so a name missing there is an unset
 * variable. The document tests also show where the step sits: after the TOML is parsed and before
 * the schema is checked. One test reads and changes the real process environment.
 */
#include "config/interpolate.hpp"

#include <gtest/gtest.h>

#include "config.hpp"
#include "fake_env.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

// NESTED and BRACES hold reference syntax to show that inserted text is not read again, and the
// two UTF8 entries hold broken sequences that must count as unset. UNSET, MISSING and DB_URL have
// to stay out of this list: adding one would turn its default or failure cases into plain
// expansions.
const EnvLookup kEnv = test::fake_env({
    {"X", "x-value"},
    {"EMPTY", ""},
    {"HOME", "/home/me"},
    {"DIGITS", "42"},
    {"NESTED", "${X}"},
    {"NOT_UTF8", "\xff\xfe"},
    {"HALF_UTF8", "ok\xc3"},
    {"BRACES", "}{"},
});

struct ExpandCase {
  const char* value;
  const char* expanded;
};

// A reference runs from "${" to the first "}", and its name stops at the first ":-" inside. So
// "${UNSET:-${B}}" has the default "${B", and the second "}" follows it as plain text. In "$${X}"
// the first "$" is not an escape: it is copied, and the reference after it still expands.
TEST(InterpolateValue, ExpandsReferences) {
  const ExpandCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"${X}", "x-value"},
      {"a${X}b${X}c", "ax-valuebx-valuec"},
      {"a${UNSET:-b}c", "abc"},
      {"${UNSET:-}", ""},
      {"${EMPTY:-d}", ""},        // set but empty: the default is not used
      {"${EMPTY}", ""},
      {"${ HOME }", "/home/me"},  // the name is trimmed
      {"${\u00a0HOME\u3000}", "/home/me"},
      {"${UNSET:- y }", " y "},   // the default is not
      {"${X:-ignored}", "x-value"},
      {"${UNSET:-a:-b}", "a:-b"},  // the name ends at the first ":-"
      {"${UNSET:-${B}}", "${B}"},  // the default ends at the first "}", and is not scanned again
      {"$${X}", "$x-value"},
      {"$", "$"},
      {"a $ b { c } d", "a $ b { c } d"},
      {"}${X}{", "}x-value{"},
      {"${NESTED}", "${X}"},  // inserted text is never scanned again
      {"${BRACES}${X}", "}{x-value"},
      {"${NOT_UTF8:-fallback}", "fallback"},  // a value that is not UTF-8 counts as not set
      {"${HALF_UTF8:-}", ""},
      {"${DIGITS}", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = interpolate_value(c.value, kEnv);
    ASSERT_OK(result);
    EXPECT_EQ(*result, c.expanded);
  }
}

struct FailCase {
  const char* value;
  const char* display;
};

// Names are trimmed for the lookup and in the message, so "${ DB_URL }" and "${DB_URL}" fail
// alike. An unterminated reference is reported with the whole original value, even when an earlier
// reference in it could be expanded, as in "${X}${".
TEST(InterpolateValue, RefusesBrokenReferences) {
  const FailCase cases[] = {
      {"abc${X", "configuration error: unterminated `${` in config value: \"abc${X\""},
      {"${", "configuration error: unterminated `${` in config value: \"${\""},
      {"${X}${", "configuration error: unterminated `${` in config value: \"${X}${\""},
      // The placeholder is the value before expansion, escaped.
      {"say \"hi\"\\\t\n\x01${X",
       "configuration error: unterminated `${` in config value: \"say \\\"hi\\\"\\\\\\t\\n\\u{1}${X\""},
      {"${DB_URL}",
       "configuration error: config references ${DB_URL} but DB_URL is not set in the environment (use "
       "${DB_URL:-default} to supply a fallback)"},
      {"${ DB_URL }",
       "configuration error: config references ${DB_URL} but DB_URL is not set in the environment (use "
       "${DB_URL:-default} to supply a fallback)"},
      {"${NOT_UTF8}",
       "configuration error: config references ${NOT_UTF8} but NOT_UTF8 is not set in the environment (use "
       "${NOT_UTF8:-default} to supply a fallback)"},
      {"${}",
       "configuration error: config references ${} but  is not set in the environment (use "
       "${:-default} to supply a fallback)"},
      // Left to right: the missing variable comes before the unterminated reference.
      {"${MISSING}${",
       "configuration error: config references ${MISSING} but MISSING is not set in the environment (use "
       "${MISSING:-default} to supply a fallback)"},
      // A nested reference is not one: its inner "}" closes the outer one and leaves the rest as text,
      // so only an unset outer name without default fails.
      {"${A${X}}",
       "configuration error: config references ${A${X} but A${X is not set in the environment (use "
       "${A${X:-default} to supply a fallback)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_ERROR(interpolate_value(c.value, kEnv), ErrorKind::Config, c.display);
  }
}

// The variable is set in the test's own process, so it must be unset at the end, or tests that run
// later in the same process would see it.
TEST(InterpolateValue, ProcessEnvironmentIgnoresImpossibleNames) {
  ::setenv("TOVIK_CONFIG_TEST_VAR", "from-process", 1);
  const EnvLookup env = process_env();
  EXPECT_EQ(env("TOVIK_CONFIG_TEST_VAR"), "from-process");
  // getenv would match the prefix "TOVIK_CONFIG_TEST_VAR=" of the entry itself.
  EXPECT_EQ(env("TOVIK_CONFIG_TEST_VAR=from"), std::nullopt);
  // 21 characters of name, a NUL and an x make 23. Cut at the NUL, as getenv does with a C string,
  // the name would match the variable set above.
  EXPECT_EQ(env(std::string("TOVIK_CONFIG_TEST_VAR\0x", 23)), std::nullopt);
  EXPECT_EQ(env(""), std::nullopt);
  ::unsetenv("TOVIK_CONFIG_TEST_VAR");
}

// Interpolation runs over the whole parsed document before mapping looks at it.
TEST(InterpolateEnv, ReachesEveryStringOfTheDocument) {
  // REGION is missing here, so the namespace takes the written default: "${NS}-${REGION:-eu}"
  // becomes "shop-eu".
  const auto env = test::fake_env({{"URL", "postgres://db/app"}, {"NS", "shop"}, {"ROOT", "/srv/blobs"},
                                   {"KIND", "memory"}});
  // The references sit in basic, literal and multi-line strings and in nested tables, because
  // quoting style must not decide whether a value is expanded: TOML's single quotes switch off
  // backslash escapes, not references.
  const auto config = RuntimeConfig::parse(R"(
[postgres]
url = "${URL}"
[tovik]
namespace = "${NS}-${REGION:-eu}"
[blob]
backend = "fs"
fs_root = '${ROOT}'
[backends]
kv = """${KIND}"""
[databases.queue]
url = "${URL}?queue"
)",
                                           env);
  ASSERT_OK(config);
  EXPECT_EQ(config->url, "postgres://db/app");
  EXPECT_EQ(config->ns, "shop-eu");
  EXPECT_EQ(config->blob_backend, BlobBackendKind::fs("/srv/blobs"));
  EXPECT_EQ(config->backend_kind(Primitive::Kv), BackendKind::Memory);
  EXPECT_EQ(config->databases.at(Primitive::Queue).url, "postgres://db/app?queue");
}

struct DocumentCase {
  const char* name;
  const char* text;
  const char* display;
};

// A broken reference under the unknown key "bogus" is reported as such, since the schema check
// that would refuse the key has not run yet. The walk follows sorted keys, not file order: "Upper"
// (U is 0x55) comes before "tovik" (t is 0x74) although it is written later. The last two cases
// get past interpolation and fail in the stages after it.
TEST(InterpolateEnv, FailsBeforeMappingAndInKeyOrder) {
  const DocumentCase cases[] = {
      {"an unterminated reference in an array under an unknown key fails stage 2, not stage 3",
       "[postgres]\nbogus = [1, [\"${X\"]]\n",
       "configuration error: unterminated `${` in config value: \"${X\""},
      {"inline tables inside arrays are walked too",
       "junk = [{ a = \"ok\" }, { b = \"${NOPE}\" }]\n",
       "configuration error: config references ${NOPE} but NOPE is not set in the environment (use "
       "${NOPE:-default} to supply a fallback)"},
      {"the blob table is walked before the postgres table",
       "[postgres]\nurl = \"${PG\"\n[blob]\nbase_url = \"${BLOB}\"\n",
       "configuration error: config references ${BLOB} but BLOB is not set in the environment (use "
       "${BLOB:-default} to supply a fallback)"},
      {"keys within a table in byte order: B before a",
       "[tovik]\nnamespace = \"${LOWER}\"\n[Upper]\nB = \"${UPPER}\"\n",
       "configuration error: config references ${UPPER} but UPPER is not set in the environment (use "
       "${UPPER:-default} to supply a fallback)"},
      {"a reference stands for text only: digits from the environment are still a string",
       "[postgres]\nmax_connections = \"${DIGITS}\"\n",
       "configuration error: config does not match the expected schema: invalid type: string \"42\", expected "
       "u32\nin `postgres.max_connections`\n"},
      {"references in keys and table names are not expanded",
       "[databases.\"${X}\"]\nurl = \"u\"\n",
       "configuration error: unknown primitive \"${X}\" in [databases]; expected one of kv, queue, blob, auth, "
       "config, ratelimit, schedule, pubsub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(RuntimeConfig::parse(c.text, kEnv), ErrorKind::Config, c.display);
  }
}

}  // namespace
}  // namespace tovik
