#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "embedded/embedded.hpp"
#include "support/other_user.hpp"
#include "support/shared_directory.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string error_text(const Result<EmbeddedStart>& started) {
  return started ? std::string("the start succeeded") : started.error().to_string();
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A second user plays the attacker in a directory that everyone may write, as /tmp. Each embedded
// directory that another user made or may write is refused before anything is locked, read as a
// password or initialised in it; one made by hand there is used.
TEST(TrustedEmbeddedDirectory, OneAnotherUserMadeOrMayWriteIsRefusedBeforeAnythingIsDone) {
  TOVIK_NEED_OTHER_USER();
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  test::SharedDirectory shared;
  const fs::path s = shared.path();

  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // returns D
    std::function<std::string(const fs::path&)> says;
    fs::path untouched;  // a directory that must stay as the case left it
  };
  const Case cases[] = {
      {"made by the other user, with a password file of its own",
       [&] {
         EXPECT_TRUE(shared.as_other("mkdir -m 777 theirs && printf attacker > theirs/pwfile && chmod 666 theirs/pwfile"));
         return s / "theirs";
       },
       [](const fs::path& d) { return "embedded postgres directory " + d.string() + " is owned by tovik-other"; },
       s / "theirs"},
      {"this user's, left writable by everyone",
       [&] {
         const fs::path d = s / "mine";
         fs::create_directory(d);
         std::ofstream(d / "pwfile") << "ours";
         fs::permissions(d / "pwfile", fs::perms(0600));
         fs::permissions(d, fs::perms(0777));
         return d;
       },
       [](const fs::path& d) {
         return "embedded postgres directory " + d.string() + " is writable by group and others (mode 0777)";
       },
       s / "mine"},
      {"below a directory that the other user owns",
       [&] {
         EXPECT_TRUE(shared.as_other("mkdir -m 777 their-parent"));
         return s / "their-parent" / "app" / "pg";
       },
       [&](const fs::path& d) {
         return "embedded postgres directory " + d.string() + " is not used: the directory " +
                (s / "their-parent").string() + " above it is owned by tovik-other";
       },
       s / "their-parent"},
      {"reached through a link that the other user made, to a directory of this user's",
       [&] {
         fs::create_directory(s / "ours");
         fs::permissions(s / "ours", fs::perms(0755));
         EXPECT_TRUE(shared.as_other("ln -s ours their-link"));
         return s / "their-link" / "pg";
       },
       [&](const fs::path& d) {
         return "embedded postgres directory " + d.string() + " is not used: the directory " +
                (s / "their-link").string() + " above it is a link owned by tovik-other";
       },
       s / "ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = c.arrange();
    std::vector<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(c.untouched)) before.push_back(entry.path().string());
    auto started = test::run(start_embedded(dir, installer));
    if (started) {
      ADD_FAILURE() << "started on a directory another user could change";
      continue;
    }
    EXPECT_EQ(started.error().kind(), ErrorKind::Config);
    EXPECT_TRUE(holds(error_text(started), c.says(dir))) << error_text(started);
    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(c.untouched)) after.push_back(entry.path().string());
    EXPECT_EQ(after, before) << "nothing was made, locked or initialised there";
  }
  EXPECT_EQ(test::read_file(s / "theirs" / "pwfile"), "attacker");

  // The rule keeps what it should: a directory made by hand, 0755 or 0700, in the shared directory, whose
  // sticky bit keeps others from replacing it.
  for (const fs::perms mode : {fs::perms(0755), fs::perms(0700)}) {
    const fs::path dir = s / ("by-hand-" + std::to_string(static_cast<int>(mode)));
    fs::create_directory(dir);
    fs::permissions(dir, mode);
    auto started = test::run(start_embedded(dir, installer));
    ASSERT_OK(started);
    EXPECT_EQ(test::query(started->url, "SELECT 1"), "1");
  }
}

// An installation where another user could have put programs is never run: the start refuses it, saying
// where and why. The programs planted leave a mark when they run.
TEST(TrustedInstallation, OneAnotherUserCouldChangeIsNeverRun) {
  TOVIK_NEED_OTHER_USER();
  test::SharedDirectory shared;
  TempDir tmp;
  const fs::path s = shared.path();
  const std::string planted_program =
      "#!/bin/sh\ntouch \"" + s.string() + "/ran-$(basename \"$0\")\"\necho 'postgres (PostgreSQL) 17.6'\n";
  std::ofstream(tmp.path() / "planted") << planted_program;
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::permissions(tmp.path() / "planted", fs::perms(0755));
  // Makes an installation of the planted programs in pg17 under `root`, as whoever runs it.
  const std::string plant = "mkdir -p ROOT/pg17/bin ROOT/pg17/lib ROOT/pg17/share && for p in postgres initdb pg_ctl; "
                            "do cp '" + (tmp.path() / "planted").string() + "' ROOT/pg17/bin/$p; done";
  auto plant_in = [&plant](const std::string& root) {
    std::string script = plant;
    for (auto at = script.find("ROOT"); at != std::string::npos; at = script.find("ROOT", at)) script.replace(at, 4, root);
    return script;
  };

  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // returns the cache directory (what XDG_CACHE_HOME names)
    std::function<std::string(const fs::path&)> says;
  };
  const Case cases[] = {
      {"planted by the other user in a shared cache directory",
       [&] {
         EXPECT_TRUE(shared.as_other(plant_in("planted/tovik")));
         return s / "planted";
       },
       [](const fs::path& cache) {
         return "the directory for PostgreSQL installations " + (cache / "tovik").string() +
                " is not used: the directory " + cache.string() + " above it is owned by tovik-other";
       }},
      {"planted by the other user in this user's cache, which an earlier start left writable by everyone",
       [&] {
         fs::create_directories(s / "loose" / "tovik");
         fs::permissions(s / "loose" / "tovik", fs::perms(0777));
         EXPECT_TRUE(shared.as_other(plant_in("loose/tovik")));
         return s / "loose";
       },
       [](const fs::path& cache) {
         return "the directory for PostgreSQL installations " + (cache / "tovik").string() +
                " is writable by group and others (mode 0777)";
       }},
      {"this user's installation whose bin/ an earlier start left writable by everyone, its postgres swapped",
       [&] {
         fs::create_directories(s / "swapped");
         EXPECT_EQ(test::shell(plant_in(s.string() + "/swapped/tovik")), 0);
         fs::permissions(s / "swapped" / "tovik" / "pg17" / "bin", fs::perms(0777));
         EXPECT_TRUE(shared.as_other("cd swapped/tovik/pg17/bin && rm postgres && cp '" +
                                     (tmp.path() / "planted").string() + "' postgres"));
         return s / "swapped";
       },
       [](const fs::path& cache) {
         return "the PostgreSQL installation " + (cache / "tovik" / "pg17").string() + " is not used: " +
                (cache / "tovik" / "pg17" / "bin").string();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = c.arrange();
    // What InstallerOptions::from_environment makes of XDG_CACHE_HOME=cache, with an archive at hand.
    InstallerOptions installer;
    installer.install_root = cache / "tovik";
    installer.archive = test::real_archive().value_or((tmp.path() / "no-archive").string());
    auto started = test::run(start_embedded(tmp.path() / ("pg" + std::to_string(n++)), installer));
    if (started) {
      ADD_FAILURE() << "started with an installation another user could change";
      continue;
    }
    EXPECT_EQ(started.error().kind(), ErrorKind::Config);
    EXPECT_TRUE(holds(error_text(started), c.says(cache))) << error_text(started);
    for (const char* program : {"postgres", "initdb", "pg_ctl"}) {
      EXPECT_FALSE(fs::exists(s / (std::string("ran-") + program))) << program << " was run";
    }
  }
}

// The body of the worker below: a first start under umask 000.
TEST(TrustedModes, DISABLED_StartUnderUmaskZero) {
  ::umask(0);
  InstallerOptions installer;
  installer.install_root = fs::path(test::worker_env("TOVIK_TEST_CACHE")) / "tovik";
  installer.archive = test::worker_env("TOVIK_PG_ARCHIVE");
  auto started = test::run(start_embedded(test::worker_env("TOVIK_TEST_EMBEDDED_DIR"), installer));
  ASSERT_OK(started);
  EXPECT_EQ(test::query(started->url, "SELECT 1"), "1");
}

// A first start under umask 000, with a fresh cache and an embedded directory whose parents do not exist
// yet, makes nothing that group or others may write: not the directories, not the installation.
TEST(TrustedModes, AFirstStartUnderUmaskZeroMakesNothingOthersMayWrite) {
  const auto archive = test::real_archive();
  if (!archive) {
    if (test::in_ci()) FAIL() << "TOVIK_PG_ARCHIVE is not set under CI";
    GTEST_SKIP() << "TOVIK_PG_ARCHIVE is not set";
  }
  TempDir tmp;
  const fs::path cache = tmp.path() / "cache";
  const fs::path dir = tmp.path() / "app" / ".tovik" / "pg";
  test::WorkerProcess worker("TrustedModes.DISABLED_StartUnderUmaskZero",
                             {{"TOVIK_TEST_CACHE", cache.string()},
                              {"TOVIK_TEST_EMBEDDED_DIR", dir.string()},
                              {"TOVIK_PG_ARCHIVE", *archive}});
  bool ok = false;
  const auto lines = worker.wait(&ok);
  std::string output;
  for (const auto& line : lines) output += line + "\n";
  ASSERT_TRUE(ok) << output;
  ASSERT_TRUE(fs::exists(cache / "tovik" / "pg17" / "bin" / "postgres"));
  ASSERT_TRUE(fs::exists(dir / "data" / "postgresql.conf"));
  int looked_at = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    // A link's mode means nothing; the server's socket is its own to open to everyone.
    if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) continue;
    ++looked_at;
    EXPECT_EQ(st.st_mode & 022, 0u) << entry.path() << " has mode " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_GT(looked_at, 100);
}

}  // namespace
}  // namespace tovik::embedded
