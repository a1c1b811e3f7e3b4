// Starts in an application that does not leave SIGCHLD to the library. Some services ignore it so that
// they leave no zombies (the kernel then reaps every child at once); others reap every child in a
// handler. Either way the programs that a start runs (postgres --version, initdb, pg_ctl) lose their
// exit statuses to the application. A start still ends when they end: it goes on from what they left,
// or refuses at once naming the cause, never waiting out its timeout or advising a reinstall. A number
// that a program of the start had, once the program has ended, names nothing of the start's: a process
// that takes it is never signalled.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "timed_start.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::findings_in;
using test::query;
using test::read_file;
using test::seconds_of;
using test::TempDir;

// The most that a start whose programs end at once may take, initdb included.
constexpr auto kQuick = std::chrono::seconds(10);

// Reaps every child that has ended, as an application's SIGCHLD handler does.
void reap_every_child(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// The application's handling of SIGCHLD for the scope of a case; the one before is put back at its end.
class SigchldHandling {
 public:
  explicit SigchldHandling(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &action, &before_);
  }
  SigchldHandling(const SigchldHandling&) = delete;
  SigchldHandling& operator=(const SigchldHandling&) = delete;
  ~SigchldHandling() { ::sigaction(SIGCHLD, &before_, nullptr); }

 private:
  struct sigaction before_ {};
};

// What every start in such an application must be: over within seconds, and either working or refused
// for the cause, never for an installation to delete.
void expect_prompt(const test::TimedStart& started, int attempt) {
  SCOPED_TRACE("start " + std::to_string(attempt));
  EXPECT_LT(started.took, kQuick) << "the start took " << seconds_of(started.took) << " seconds";
  if (started.result) {
    EXPECT_EQ(query(started.result->url, "SELECT 'served'"), "served");
    return;
  }
  const std::string text = started.result.error().to_string();
  const bool cause_named = text.find("the application ignores SIGCHLD") != std::string::npos ||
                           text.find("a child of the library was reaped by another part of the process") !=
                               std::string::npos;
  EXPECT_TRUE(cause_named) << text;
  for (const char* advice : {"delete it", "unusable", "did not finish within"}) {
    EXPECT_EQ(text.find(advice), std::string::npos) << text;
  }
}

TEST(EmbeddedStartInAnApplication, ThatIgnoresSigchldEndsPromptly) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  SigchldHandling ignored(SIG_IGN);
  // A fresh directory, so that initdb runs too; then a start on what the first left.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    test::TimedStart started = test::start_waiting_at_most(dir, installer, [] {});
    expect_prompt(started, attempt);
  }
}

TEST(EmbeddedStartInAnApplication, WhoseHandlerReapsEveryChildEndsPromptly) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  SigchldHandling reaping(reap_every_child);
  for (int attempt = 1; attempt <= 6; ++attempt) {
    test::TimedStart started = test::start_waiting_at_most(dir, installer, [] {});
    expect_prompt(started, attempt);
  }
}

// A release whose programs print what the real ones print and end at once; postgres --version writes
// its own number to the file TOVIK_VERSION_PID first.
std::vector<test::ArchiveMember> release_telling_its_number() {
  return {
      {"bin/postgres", "#!/bin/sh\necho $$ > \"$TOVIK_VERSION_PID\"\necho 'postgres (PostgreSQL) 17.0'\n", 0755, ""},
      {"bin/initdb", "#!/bin/sh\necho 'initdb: this release initialises nothing' >&2\nexit 1\n", 0755, ""},
      {"bin/pg_ctl", "#!/bin/sh\nexit 1\n", 0755, ""},
  };
}

// The body of an application that ignores SIGCHLD, run as the first process of a PID namespace of its
// own where it may choose the number of the next process. While its start runs, the number of the
// start's postgres --version, once that has ended and the kernel has reaped it, goes to a `sleep`. What
// it found goes to TOVIK_APP_FINDINGS.
TEST(EmbeddedApplication, DISABLED_IgnoresSigchldAndHandsOnTheNumberOfAProgramOfTheStart) {
  const fs::path work = test::worker_env("TOVIK_APP_DIR");
  const fs::path number_file = work / "version.pid";
  test::Findings findings(test::worker_env("TOVIK_APP_FINDINGS"));
  const fs::path archive = work / "release.tar.gz";
  test::write_tar_gz(archive, release_telling_its_number());
  InstallerOptions installer;
  installer.install_root = work / "installations";
  installer.archive = archive.string();
  ::setenv("TOVIK_VERSION_PID", number_file.c_str(), 1);
  SigchldHandling ignored(SIG_IGN);

  pid_t placed = -1;
  std::thread placing([&] {
    pid_t number = 0;
    if (!eventually([&] { return (number = static_cast<pid_t>(std::atol(read_file(number_file).c_str()))) > 0; },
                    std::chrono::seconds(20))) {
      return;
    }
    // Reaped by the kernel as it ended: its number is free.
    if (!eventually([&] { return ::kill(number, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(20))) return;
    std::ofstream(fs::path("/proc/sys/kernel/ns_last_pid")) << number - 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    findings.add("number", std::to_string(number));
    findings.add("the process placed at it", child == number ? "placed" : "got " + std::to_string(child));
    placed = child;
  });
  const auto begun = std::chrono::steady_clock::now();
  auto started = test::run(start_embedded(work / "pg", installer));
  const auto took = std::chrono::steady_clock::now() - begun;
  placing.join();
  findings.add("start seconds", std::to_string(seconds_of(took)));
  findings.add("start", started ? "went ahead" : started.error().to_string());
  findings.add("the process at the number after the start",
               placed > 0 && ::kill(placed, 0) == 0 ? "running" : "ended");
  if (placed > 0) ::kill(placed, SIGKILL);
}

// Whether the test user may choose the next process number of a PID namespace of its own; the reason
// when not.
std::optional<std::string> number_choice_unavailable() {
  const std::string command =
      "unshare --user --map-root-user --pid --fork --mount-proc sh -c 'echo 300 > /proc/sys/kernel/ns_last_pid' "
      ">/dev/null 2>&1";
  if (test::shell(command) == 0) return std::nullopt;
  return "cannot choose the next process number of a PID namespace here (" + command + " failed)";
}

// postgres --version of an application that ignores SIGCHLD ends and is reaped at once; its number
// passes to a `sleep`. The start goes on from the version it printed, ends within seconds (here at the
// release's initdb, which fails), and the sleep is never signalled.
TEST(EmbeddedStartInAnApplication, ThatIgnoresSigchldSignalsNoProcessThatTookTheNumberOfItsProgram) {
  if (auto why = number_choice_unavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  const fs::path report = tmp.path() / "findings";
  test::Spawned in_namespace({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
                              "--kill-child", test::link_text("/proc/self/exe"),
                              "--gtest_filter=EmbeddedApplication."
                              "DISABLED_IgnoresSigchldAndHandsOnTheNumberOfAProgramOfTheStart",
                              "--gtest_also_run_disabled_tests"},
                             {"TOVIK_APP_DIR=" + tmp.path().string(), "TOVIK_APP_FINDINGS=" + report.string()},
                             tmp.path() / "namespace.log");
  eventually([&] { return in_namespace.exited().has_value(); }, std::chrono::seconds(90));
  in_namespace.end();
  ASSERT_TRUE(fs::exists(report)) << "the application found nothing:\n" << in_namespace.log();
  const std::string text = read_file(report);
  SCOPED_TRACE("the application found:\n" + text);
  auto found = findings_in(text);
  ASSERT_EQ(found["the process placed at it"], "placed") << in_namespace.log();
  EXPECT_EQ(found["the process at the number after the start"], "running") << "it was signalled";
  ASSERT_FALSE(found["start seconds"].empty());
  EXPECT_LT(std::stol(found["start seconds"]), 10);
  EXPECT_NE(found["start"].find("initdb"), std::string::npos) << "the start did not go on past the version";
  EXPECT_EQ(found["start"].find("delete it"), std::string::npos);
}

}  // namespace
}  // namespace tovik::embedded
