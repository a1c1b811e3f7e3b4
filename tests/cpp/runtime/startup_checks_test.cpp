/*
 * Pins the order in which startup faults in a configuration are reported, and that a refused one
 * leaves the disk alone. Rows of TOML text go through RuntimeConfig::parse and then
 * check_before_connecting, and the display text of the resulting error is compared in full. Rows
 * with several faults at once show the order: system url, system pool size, entries under
 * databases, namespace, filesystem root. A second test takes one refused configuration through
 * Tovik::open and looks for the directory it names.
 */
#include <filesystem>
#include <string>

#include <unistd.h>

#include "runtime/tovik.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

// Already starts with the name of the system database. The rows about an entry spell their text
// out instead, because there the entry's own name, such as kv or queue, comes first.
constexpr const char* kEmptyUrl = "postgres connection string is empty (set the connection URL for this database)";
// Starts with a blank because the name goes in front: "auth" + kNeedsTwo gives "auth
// max_connections must be >= 2...". A pool size of 0 never gets this text; it is refused earlier
// with ">= 1".
constexpr const char* kNeedsTwo =
    " max_connections must be >= 2: Tovik migrates this database at startup, holding one connection for the "
    "migration lock while a second runs the SQL";

struct CheckCase {
  const char* name;
  const char* toml;
  // The display text of the one error that wins; empty when every check passes.
  std::string expected;
};

// A bad parse is recorded as a failure and a default configuration is returned, since ASSERT
// macros cannot be used in a function that returns a value. The streamed error() is evaluated only
// when the expectation fails.
RuntimeConfig parsed(const std::string& toml) {
  auto config = RuntimeConfig::parse(toml);
  EXPECT_TRUE(config.has_value()) << toml << "\n" << config.error();
  return config ? std::move(*config) : RuntimeConfig{};
}

// Each configuration holds several faults; the first check in start-up order decides.
TEST(StartupChecks, FirstFailingCheckInOrderWins) {
  // Two pairs of rows are easy to misread. A pool size of 1 is accepted for an entry whose url
  // equals the system url, but the comparison is on the exact text, so one leading blank makes it
  // a different database. And a url of blanks counts as empty, while a filesystem root of one
  // blank does not.
  const CheckCase cases[] = {
      {"all memory and no url", R"([backends]
default = "memory"
[blob]
backend = "memory")",
       std::string("configuration error: ") + kEmptyUrl},
      {"blank url beats pool size, entries, namespace and root", R"([postgres]
url = " \t "
max_connections = 0
[tovik]
namespace = "a:b"
[blob]
backend = "fs"
fs_root = ""
[databases.kv]
url = "")",
       std::string("configuration error: ") + kEmptyUrl},
      {"pool size 0 beats a blank entry url", R"([postgres]
url = "postgresql://h/db"
max_connections = 0
[databases.kv]
url = "")",
       "configuration error: postgres max_connections must be >= 1"},
      {"pool size 1 beats the namespace", R"([postgres]
url = "postgresql://h/db"
max_connections = 1
[tovik]
namespace = "a:b")",
       std::string("configuration error: postgres") + kNeedsTwo},
      {"embedded with blank url still checks the pool size", R"([postgres]
embedded = true
url = "   "
max_connections = 1
[tovik]
namespace = "a:b")",
       std::string("configuration error: postgres") + kNeedsTwo},
      {"embedded with blank url skips the url check", R"([postgres]
embedded = true
url = "   "
[tovik]
namespace = "a:b")",
       "configuration error: namespace must not contain ':' (it is the reserved namespace separator)"},
      {"blank entry url beats the namespace", R"([postgres]
url = "postgresql://h/db"
[tovik]
namespace = "a:b"
[databases.queue]
url = " ")",
       "configuration error: queue connection string is empty (set the connection URL for this database)"},
      {"entry of an in-memory primitive is still checked", R"([postgres]
url = "postgresql://h/db"
[backends]
kv = "memory"
[databases.kv]
url = "")",
       "configuration error: kv connection string is empty (set the connection URL for this database)"},
      {"entry pool size 0", R"([postgres]
url = "postgresql://h/db"
[databases.Pubsub]
url = "postgresql://h/other"
max_connections = 0)",
       "configuration error: pubsub max_connections must be >= 1"},
      {"entry pool size 1 on a database of its own", R"([postgres]
url = "postgresql://h/db"
[databases.auth]
url = "postgresql://h/other"
max_connections = 1)",
       std::string("configuration error: auth") + kNeedsTwo},
      {"entry pool size 1 on the system url is accepted", R"([postgres]
url = "postgresql://h/db"
[databases.kv]
url = "postgresql://h/db"
max_connections = 1)",
       ""},
      {"entry pool size 1 on the system url with other blanks is refused", R"([postgres]
url = "postgresql://h/db"
[databases.kv]
url = " postgresql://h/db"
max_connections = 1)",
       std::string("configuration error: kv") + kNeedsTwo},
      {"namespace beats the filesystem root", R"([postgres]
url = "postgresql://h/db"
[tovik]
namespace = "app:"
[blob]
backend = "fs"
fs_root = "")",
       "configuration error: namespace must not contain ':' (it is the reserved namespace separator)"},
      {"empty filesystem root", R"([postgres]
url = "postgresql://h/db"
[blob]
backend = "fs"
fs_root = "")",
       "configuration error: filesystem blob backend requires a non-empty root directory"},
      {"a root of one blank passes", R"([postgres]
url = "postgresql://h/db"
[blob]
backend = "fs"
fs_root = " ")",
       ""},
      {"blanks around a real url pass", R"([postgres]
url = "  postgresql://h/db  ")",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = check_before_connecting(parsed(c.toml));
    if (c.expected.empty()) {
      EXPECT_OK(status);
    } else {
      // Must be fatal, because the lines below read error(), which a passing status does not have.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().kind(), ErrorKind::Config);
      EXPECT_EQ(status.error().to_string(), c.expected);
    }
  }
}

// The checks run before anything is touched: a refused embedded configuration creates no directory.
TEST(StartupChecks, RefusedConfigurationTouchesNothing) {
  const auto dir = std::filesystem::temp_directory_path() / ("tovik-untouched-" + std::to_string(::getpid()));
  // A directory left by an earlier process with the same id would make the last expectation fail.
  std::filesystem::remove_all(dir);
  // The pool size of 1 is the fault; embedded mode is on so that there is a directory to create at
  // all.
  auto config = parsed("[postgres]\nembedded = true\nmax_connections = 1\nembedded_dir = \"" + dir.string() + "\"\n");
  EXPECT_ERROR(test::run(Tovik::open(std::move(config))), ErrorKind::Config,
               std::string("configuration error: postgres") + kNeedsTwo);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace tovik
