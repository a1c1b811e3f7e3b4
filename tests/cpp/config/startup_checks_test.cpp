/*
 * Runs configuration text through parsing and then through the checks made before any database
 * connection, comparing the refusal with its full message. The checks cover connection URLs, pool
 * sizes, the namespace and the filesystem root. One table takes the rules separately, a second one
 * breaks several rules at once to fix their order, and a last test covers the condition for using
 * the embedded server, on which the URL check depends.
 */
#include "config/startup_checks.hpp"

#include <gtest/gtest.h>

#include "config.hpp"
#include "fake_env.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

// A parse failure is returned like a failed check, and both are of kind Config. Only the message
// tells them apart, so a mistyped case shows up as an unexpected text. The environment is empty,
// so cases cannot use `${...}` references.
Status check(const std::string& text) {
  TOVIK_ASSIGN_OR_RETURN(const RuntimeConfig config, RuntimeConfig::parse(text, test::fake_env({})));
  return check_before_connecting(config);
}

constexpr const char* kEmptyUrl =
    "connection string is empty (set the connection URL for this database)";
// This applies to a pool size of exactly 1; a size of 0 gets the shorter `>= 1` message instead.
constexpr const char* kNeedsTwo =
    "max_connections must be >= 2: Tovik migrates this database at startup, holding one connection for the "
    "migration lock while a second runs the SQL";

// The expected message is an owning string because it is joined from parts at run time; a plain
// pointer would outlive the temporary it points into.
struct CheckCase {
  const char* name;
  const char* text;
  std::string display;  // empty: the checks pass
};

TEST(CheckBeforeConnecting, EachCheck) {
  const std::string e = "configuration error: ";
  // URLs are compared as exact text: with pool size 1, an entry on "u" passes beside a system URL
  // "u", while "u " counts as another database and needs two connections. Blankness is judged more
  // loosely, so a URL of only a space, a tab and U+3000 is empty. The filesystem root is not
  // trimmed: "" fails but " " passes.
  const CheckCase cases[] = {
      {"the defaults lack a URL", "", e + "postgres " + kEmptyUrl},
      {"every primitive in memory still needs the system database", "[backends]\ndefault = \"memory\"\n",
       e + "postgres " + kEmptyUrl},
      {"a URL of blanks is blank", "[postgres]\nurl = \" \\t\\u3000\"\n", e + "postgres " + kEmptyUrl},
      {"a URL with blanks around it passes", "[postgres]\nurl = \" postgres://db \"\n", ""},
      {"embedded with a blank URL is not examined", "[postgres]\nembedded = true\nurl = \"  \"\n", ""},
      {"embedded with a URL uses the URL", "[postgres]\nembedded = true\nurl = \"postgres://db\"\n", ""},
      {"pool size 0", "[postgres]\nurl = \"u\"\nmax_connections = 0\n", e + "postgres max_connections must be >= 1"},
      {"pool size 1", "[postgres]\nurl = \"u\"\nmax_connections = 1\n", e + "postgres " + kNeedsTwo},
      {"pool size 1 is refused before an embedded server starts",
       "[postgres]\nembedded = true\nmax_connections = 1\n", e + "postgres " + kNeedsTwo},
      {"pool size 2 passes", "[postgres]\nurl = \"u\"\nmax_connections = 2\n", ""},
      {"an entry with a blank URL, even in memory",
       "[postgres]\nurl = \"u\"\n[backends]\nqueue = \"memory\"\n[databases.Queue]\nurl = \"\"\n",
       e + "queue " + kEmptyUrl},
      {"an entry with pool size 0", "[postgres]\nurl = \"u\"\n[databases.auth]\nurl = \"a\"\nmax_connections = 0\n",
       e + "auth max_connections must be >= 1"},
      {"an entry with pool size 1 and its own database",
       "[postgres]\nurl = \"u\"\n[databases.kv]\nurl = \"k\"\nmax_connections = 1\n", e + "kv " + kNeedsTwo},
      {"an entry with pool size 1 on the system database's exact URL",
       "[postgres]\nurl = \"u\"\n[databases.kv]\nurl = \"u\"\nmax_connections = 1\n", ""},
      {"the same URL but other blanks is another text",
       "[postgres]\nurl = \"u\"\n[databases.kv]\nurl = \"u \"\nmax_connections = 1\n", e + "kv " + kNeedsTwo},
      {"an entry inherits a pool size of 1",
       "[postgres]\nurl = \"u\"\nmax_connections = 2\n[databases.kv]\nurl = \"k\"\nmax_connections = 1\n",
       e + "kv " + kNeedsTwo},
      {"a namespace with ':'", "[postgres]\nurl = \"u\"\n[tovik]\nnamespace = \"a:b\"\n",
       e + "namespace must not contain ':' (it is the reserved namespace separator)"},
      {"an empty filesystem root", "[postgres]\nurl = \"u\"\n[blob]\nbackend = \"fs\"\nfs_root = \"\"\n",
       e + "filesystem blob backend requires a non-empty root directory"},
      {"a root of one blank passes", "[postgres]\nurl = \"u\"\n[blob]\nbackend = \"fs\"\nfs_root = \" \"\n", ""},
      {"an empty root dropped by backends.blob passes",
       "[postgres]\nurl = \"u\"\n[blob]\nbackend = \"fs\"\nfs_root = \"\"\n[backends]\nblob = \"postgres\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.display.empty()) {
      EXPECT_OK(check(c.text));
    } else {
      EXPECT_ERROR(check(c.text), ErrorKind::Config, c.display);
    }
  }
}

TEST(CheckBeforeConnecting, RunsInOrderAndStopsAtTheFirstFailure) {
  const std::string e = "configuration error: ";
  // The first case keeps a pointer into this string, so it must stay alive and unchanged until the
  // loop has finished.
  const std::string all_wrong =
      "[postgres]\nurl = \"\"\nmax_connections = 0\n[databases.pubsub]\nurl = \"\"\n[tovik]\nnamespace = \":\"\n"
      "[blob]\nbackend = \"fs\"\nfs_root = \"\"\n";
  // Entries are checked one at a time, not all URLs first. In the third case `pubsub` has an empty
  // URL and stands first in the file, but `blob` precedes it in Primitive order, so blob's pool
  // size of 0 is what gets reported.
  const CheckCase cases[] = {
      {"the system URL first", all_wrong.c_str(), e + "postgres " + kEmptyUrl},
      {"then its pool size", "[postgres]\nurl = \"u\"\nmax_connections = 0\n[databases.kv]\nurl = \"\"\n",
       e + "postgres max_connections must be >= 1"},
      {"then the entries, in Primitive order",
       "[postgres]\nurl = \"u\"\n[databases.pubsub]\nurl = \"\"\n[databases.blob]\nurl = \"b\"\nmax_connections = 0\n"
       "[tovik]\nnamespace = \":\"\n",
       e + "blob max_connections must be >= 1"},
      {"an entry's URL before its pool size", "[postgres]\nurl = \"u\"\n[databases.kv]\nurl = \"\"\nmax_connections = 0\n",
       e + "kv " + kEmptyUrl},
      {"then the namespace",
       "[postgres]\nurl = \"u\"\n[tovik]\nnamespace = \":\"\n[blob]\nbackend = \"fs\"\nfs_root = \"\"\n",
       e + "namespace must not contain ':' (it is the reserved namespace separator)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(check(c.text), ErrorKind::Config, c.display);
  }
}

TEST(RuntimeConfig, UsesEmbeddedServerOnlyWithABlankUrl) {
  // Each step builds on the one before. The default URL is already blank, so setting `embedded`
  // alone is enough; a no-break space still counts as blank, and a real URL wins over the flag.
  RuntimeConfig config;
  EXPECT_FALSE(config.uses_embedded_server());
  config.embedded = true;
  EXPECT_TRUE(config.uses_embedded_server());
  config.url = "\t \u00a0";
  EXPECT_TRUE(config.uses_embedded_server());
  config.url = "postgres://db";
  EXPECT_FALSE(config.uses_embedded_server());
}

}  // namespace
}  // namespace tovik
