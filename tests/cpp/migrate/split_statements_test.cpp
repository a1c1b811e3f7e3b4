/*
 * Pins how a migration text is cut into single statements. split_statements cuts at semicolons
 * outside strings, comments and dollar-quoted bodies, trims the pieces and drops empty ones.
 * is_comment_only tells whether a piece holds nothing to execute, and read_dollar_tag measures the
 * tag at the start of a text. The built-in texts are run through the splitter as well, so an edit
 * to them that splits differently shows up here.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migrate/migration.hpp"
#include "migrate/migration_texts.hpp"

namespace tovik::migrate {
namespace {

using Statements = std::vector<std::string>;

struct SplitCase {
  const char* name;
  const char* sql;
  Statements want;
};

TEST(SplitStatements, Table) {
  const SplitCase cases[] = {
      {"plain", "SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"no final semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"empty statements dropped", " ;; ;\n;", {}},
      {"semicolon in string", "SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
      {"escaped quote stays in string", "SELECT 'it''s; fine'; SELECT 2", {"SELECT 'it''s; fine'", "SELECT 2"}},
      {"line comment keeps its semicolon", "-- one; two\nSELECT 1; SELECT 2",
       {"-- one; two\nSELECT 1", "SELECT 2"}},
      {"block comment keeps its semicolon", "SELECT /* a; b */ 1; SELECT 2", {"SELECT /* a; b */ 1", "SELECT 2"}},
      {"block comments do not nest", "/* /* x */ SELECT 1; */", {"/* /* x */ SELECT 1", "*/"}},
      {"dollar body", "DO $$ BEGIN PERFORM 1; END $$; SELECT 2", {"DO $$ BEGIN PERFORM 1; END $$", "SELECT 2"}},
      {"named tag holds a shorter tag", "DO $fn$ SELECT $$;$$; $fn$; SELECT 2",
       {"DO $fn$ SELECT $$;$$; $fn$", "SELECT 2"}},
      {"tag ends at its own text only", "SELECT $a$ x $b$; $a$; SELECT 2", {"SELECT $a$ x $b$; $a$", "SELECT 2"}},
      {"closing tag right after another tag", "SELECT $a$ x $b$a$; SELECT 2", {"SELECT $a$ x $b$a$", "SELECT 2"}},
      {"unicode letters in a tag", "SELECT $\xC3\xA9t\xC3\xA9$ ; $\xC3\xA9t\xC3\xA9$; SELECT 2",
       {"SELECT $\xC3\xA9t\xC3\xA9$ ; $\xC3\xA9t\xC3\xA9$", "SELECT 2"}},
      {"positional parameter opens nothing", "SELECT $1; SELECT $2", {"SELECT $1", "SELECT $2"}},
      {"lone dollar opens nothing", "SELECT 1 $ 2; SELECT 3", {"SELECT 1 $ 2", "SELECT 3"}},
      {"double quotes are ordinary text", "SELECT \"a;b\"", {"SELECT \"a", "b\""}},
      {"backslash does not escape", "SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},
      {"trailing comment is its own statement", "SELECT 1;\n-- done\n", {"SELECT 1", "-- done"}},
      {"unclosed string runs to the end", "SELECT 'a; b", {"SELECT 'a; b"}},
      {"unicode blanks trimmed", "\xE2\x80\x83SELECT 1\xC2\xA0;", {"SELECT 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_statements(c.sql), c.want);
  }
}

TEST(SplitStatements, BuiltinTexts) {
  const auto tracking = split_statements(kTrackingTableSql);
  ASSERT_EQ(tracking.size(), 1u);
  EXPECT_EQ(tracking[0].rfind("-- ", 0), 0u) << "the comment line belongs to the statement";
  EXPECT_NE(tracking[0].find("CREATE TABLE IF NOT EXISTS tovik_system_migrations"), std::string::npos);
  // The leading comment shares a piece with the CREATE, so the piece must not be taken for a mere
  // comment.
  EXPECT_FALSE(is_comment_only(tracking[0]));

  const auto v002 = split_statements(kMigrationV002DropBackoff);
  ASSERT_EQ(v002.size(), 2u);
  const auto comment_end = v002[0].find("ALTER TABLE tovik_jobs DROP COLUMN backoff");
  // Without a match, substr would take the entire statement as the header and make the checks
  // below meaningless.
  ASSERT_NE(comment_end, std::string::npos);
  const std::string header = v002[0].substr(0, comment_end);
  // Four newlines before the ALTER show that the comment lines stayed attached to it, despite the
  // semicolon in one of them.
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 4);
  EXPECT_NE(header.find(';'), std::string::npos) << "one comment line holds a semicolon";
  EXPECT_EQ(v002[1], "ALTER TABLE tovik_schedules DROP COLUMN backoff");

  // Every statement of the schema is a CREATE that may meet existing objects.
  const auto v001 = split_statements(kMigrationV001Schema);
  ASSERT_EQ(v001.size(), 22u);  // eleven tables, eleven indexes
  for (const auto& s : v001) {
    EXPECT_TRUE(s.find("CREATE TABLE IF NOT EXISTS") != std::string::npos ||
                s.find("CREATE INDEX IF NOT EXISTS") != std::string::npos)
        << s;
  }
}

// Only blanks and -- lines count as comment here. A block comment gives false even when it is
// alone, and so does a single dash. Empty text gives true.
TEST(IsCommentOnly, Table) {
  const struct {
    const char* statement;
    bool want;
  } cases[] = {
      {"", true},
      {"  \n\t", true},
      {"-- a\n-- b", true},
      {"-- a\n\n   --b\r\n", true},
      {"-- a\nSELECT 1", false},
      {"- a", false},
      {"/* only a block comment */", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(is_comment_only(c.statement), c.want);
  }
}

// The result is the length of the opening dollar, the letters, digits and underscores after it,
// and a closing dollar if one follows directly. Reading $a-b$ stops at the dash and gives 2. The
// length alone does not show that a tag is closed: $$ and $1 both give 2.
TEST(ReadDollarTag, Table) {
  const struct {
    const char* text;
    std::size_t want;
  } cases[] = {
      {"$$", 2}, {"$tag$ x", 5}, {"$a_1$", 5}, {"$1", 2}, {"$1$", 3}, {"$", 1}, {"$ab", 3}, {"$a-b$", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_dollar_tag(c.text), c.want);
  }
}

}  // namespace
}  // namespace tovik::migrate
