/*
 * Checks how TOML syntax errors are reported: position, quoted source line, caret and description.
 * Most tests go through RuntimeConfig::parse and so also fix the order of its stages, with key
 * depth and syntax judged before references and schema. The depth tests build very long keys to
 * probe the limit from both sides, using a schema error or a successful parse as proof that the
 * text got past it. The last test calls the report builder directly.
 */
#include <gtest/gtest.h>

#include "config.hpp"
#include "config/toml_syntax.hpp"
#include "fake_env.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

struct SyntaxCase {
  const char* name;
  const char* text;
  // The report after "configuration error: invalid TOML config: ".
  const char* report;
};

// The first line and the marked line are ours; the last line is the TOML parser's own description.
TEST(TomlSyntax, ReportsTheFirstErrorWithLineColumnAndCaret) {
  // Columns start at 1 and count characters: in `a = "éé" x` the `x` is at column 10, though it is
  // the twelfth byte. A leading byte-order mark is not counted either, so `z` in `a = 1 z` stays
  // at column 7. The mark is a separate literal because a C++ hex escape takes in all hex digits
  // that follow, and would swallow the `a`.
  const SyntaxCase cases[] = {
      {"value missing at end of file", "a = ",
       "TOML parse error at line 1, column 5\n"
       "  |\n"
       "1 | a = \n"
       "  |     ^\n"
       "Error while parsing key-value pair: encountered end-of-file\n"},
      {"key defined twice", "x = 1\nx = 2\n",
       "TOML parse error at line 2, column 5\n"
       "  |\n"
       "2 | x = 2\n"
       "  |     ^\n"
       "Error while parsing key-value pair: cannot redefine existing integer 'x'\n"},
      {"table defined twice", "[postgres]\n[tovik]\n[postgres]\n",
       "TOML parse error at line 3, column 1\n"
       "  |\n"
       "3 | [postgres]\n"
       "  | ^\n"
       "Error while parsing table header: cannot redefine existing table 'postgres'\n"},
      {"columns count characters, not bytes", "a = \"\u00e9\u00e9\" x",
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | a = \"\u00e9\u00e9\" x\n"
       "  |          ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
      {"tabs are kept under the caret", "\tb = 1 2",
       "TOML parse error at line 1, column 8\n"
       "  |\n"
       "1 | \tb = 1 2\n"
       "  | \t      ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw '2'\n"},
      {"the gutter widens with the line number", "\n\n\n\n\n\n\n\n\n\nkey\n",
       "TOML parse error at line 11, column 4\n"
       "   |\n"
       "11 | key\n"
       "   |    ^\n"
       "Error while parsing key-value pair: expected '=', saw '\\n'\n"},
      {"CRLF line ends are not shown", "a = 1\r\nb = 1 2\r\n",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | b = 1 2\n"
       "  |       ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw '2'\n"},
      {"an error at the end of the file", "[postgres]\nurl = [\"a\",\n",
       "TOML parse error at line 2, column 13\n"
       "  |\n"
       "2 | url = [\"a\",\n"
       "  |             ^\n"
       "Error while parsing array: encountered end-of-file\n"},
      {"an integer beyond 64 bits", "[postgres]\nlock_timeout_ms = 99999999999999999999\n",
       "TOML parse error at line 2, column 39\n"
       "  |\n"
       "2 | lock_timeout_ms = 99999999999999999999\n"
       "  |                                       ^\n"
       "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 bits\n"},
      {"invalid UTF-8 in the file is shown replaced", "a = \"\xff\"",
       "TOML parse error at line 1, column 5\n"
       "  |\n"
       "1 | a = \"\xef\xbf\xbd\"\n"
       "  |     ^\n"
       "Encountered invalid utf-8 sequence\n"},
      {"the byte-order mark is not shown", "\xef\xbb\xbf" "a = 1 z",
       "TOML parse error at line 1, column 7\n"
       "  |\n"
       "1 | a = 1 z\n"
       "  |       ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'z'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(RuntimeConfig::parse(c.text, test::fake_env({})), ErrorKind::Config,
                 std::string("configuration error: invalid TOML config: ") + c.report);
  }
}

TEST(TomlSyntax, SyntaxErrorsComeBeforeReferencesAndSchema) {
  // An unset reference and an unknown table precede the syntax error in the text; the syntax error wins.
  const auto result = RuntimeConfig::parse("[bogus]\nurl = \"${UNSET}\"\nx = \n", test::fake_env({}));
  ASSERT_FALSE(result.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // Column 5 is the line break after `x = `, where a value was expected.
  EXPECT_EQ(result.error().message().rfind("invalid TOML config: TOML parse error at line 3, column 5\n", 0), 0u)
      << result.error();
}

// The parser descends once per dotted-key level; a pathological key must not overflow the stack.
TEST(TomlSyntax, RefusesKeysNestedBeyondTheLimitBeforeParsing) {
  // A key with n dots has n + 1 parts and 2n + 1 characters, and its n-th dot stands at column 2n.
  const auto dotted = [](int dots) {
    std::string key = "k";
    for (int i = 0; i < dots; ++i) key += ".k";
    return key;
  };
  const std::string e = "configuration error: invalid TOML config: TOML parse error at line ";
  // The limit applies to the combined depth: in the inline table each key has only 600 dots, but
  // one is nested in the other, giving 1200. Table headers are counted like keys.
  for (const std::string& text : {dotted(100000) + " = 1\n", "[" + dotted(50000) + "]\n",
                                  "x = { " + dotted(600) + " = { " + dotted(600) + " = 1 } }\n"}) {
    const auto result = RuntimeConfig::parse(text, test::fake_env({}));
    ASSERT_FALSE(result.has_value());
    // Only the start is printed on failure, since a report can quote the offending line and these
    // run to many thousands of characters.
    EXPECT_EQ(result.error().to_string().rfind(e + "1, column ", 0), 0u) << result.error().to_string().substr(0, 80);
    EXPECT_NE(result.error().message().find("\ndotted keys on this line nest more than 1000 levels deep\n"),
              std::string::npos);
  }
  // The column is that of the first dot over the limit, after a byte-order mark and on a later line.
  const auto late = RuntimeConfig::parse("\xef\xbb\xbf# c\n" + dotted(1001) + " = 1\n", test::fake_env({}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string().rfind(e + "2, column 2002\n", 0), 0u) << late.error().to_string().substr(0, 80);

  // Up to the limit the document reaches the schema, which knows no such key.
  EXPECT_ERROR(RuntimeConfig::parse(dotted(1000) + " = 1\n", test::fake_env({})), ErrorKind::Config,
               "configuration error: config does not match the expected schema: unknown field `k`, expected one of "
               "`postgres`, `tovik`, `queue`, `ratelimit`, `blob`, `backends`, `databases`\n");
  // Dots in strings, comments and numbers, and keys of one dot, do not count.
  const std::string dots(2000, '.');
  // The values must also come through intact. TOML drops a line break directly after an opening
  // `'''`, and a backslash at a line's end removes the break in a `"""` string, so the results are
  // exactly the dots and "a" plus the dots.
  const std::string many = "[postgres] # " + dots + "\nurl = \"" + dots + "\"\n[tovik]\nnamespace = '''\n" + dots +
                           "'''\n[blob]\nbase_url = \"\"\"a\\\n" + dots + "\"\"\"\n";
  const auto spaced = RuntimeConfig::parse(many, test::fake_env({}));
  ASSERT_OK(spaced);
  EXPECT_EQ(spaced->url, dots);
  EXPECT_EQ(spaced->ns, dots);
  EXPECT_EQ(spaced->base_url, "a" + dots);
  std::string floats = "x = [";
  for (int i = 0; i < 1500; ++i) floats += "1.5, ";
  floats += "2.5]\ny = {";
  // The number keeps the keys distinct, as a repeated `a.b` would be a syntax error and hide the
  // schema error expected here.
  for (int i = 0; i < 1500; ++i) floats += " a" + std::to_string(i) + ".b = 1,";
  floats += " z = 1 }\n";
  EXPECT_ERROR(RuntimeConfig::parse(floats, test::fake_env({})), ErrorKind::Config,
               "configuration error: config does not match the expected schema: unknown field `x`, expected one of "
               "`postgres`, `tovik`, `queue`, `ratelimit`, `blob`, `backends`, `databases`\n");
}

TEST(TomlSyntax, MarksAWholeSpanOnOneLine) {
  // The end column is exclusive: from 7 up to 10 gives three carets, under `xyz`.
  EXPECT_EQ(detail::toml_error_report("abc = xyz\n", 1, 7, 1, 10, "bad value"),
            "TOML parse error at line 1, column 7\n"
            "  |\n"
            "1 | abc = xyz\n"
            "  |       ^^^\n"
            "bad value\n");
}

}  // namespace
}  // namespace tovik
