// Starts and releases after a crash: a power loss that took the owner and its server at once, or the
// kernel killing the server while its owner lives on. postmaster.pid then names a process number that
// the server no longer has: another user's process after a reboot, or whatever process the kernel gave
// the number to next. Such a process is never signalled, and the data is kept.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "embedded/embedded.hpp"
#include "support/fifo.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::another_user_unavailable;
using test::date_before_the_boot;
using test::ended;
using test::eventually;
using test::Findings;
using test::findings_in;
using test::expect_refusal;
using test::line_of;
using test::link_text;
using test::map_back_to_this_user;
using test::naming;
using test::parent_of;
using test::processes_in;
using test::query;
using test::read_file;
using test::rows_of;
using test::TempDir;
using test::unlocked;
using test::works_in;

// What process `pid` is: "{program}, running", "a zombie" or "ended".
std::string what_runs_as(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return "ended";
  if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return "a zombie";
  return stat.substr(open + 1, close - open - 1) + ", running";
}

// SIGKILLs every process working in `data` at once, as a power loss or the OOM killer ends them;
// whether none was left to kill.
bool killed_everything_in(const fs::path& data) {
  const auto left = processes_in(data);
  for (const pid_t p : left) ::kill(p, SIGKILL);
  return left.empty();
}

// Reaps every child that has ended; whether none is left at all.
bool no_child_left() {
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
  }
  return reaped < 0 && errno == ECHILD;
}

// The server an owner left when it was killed right after the server acknowledged the row 'before'
// (EmbeddedOwner.DISABLED_WritesARowAndIsKilled): it runs on and holds the server lock. However the test
// ends, it is stopped, though only while it still works in its data directory: a number the kernel has
// handed on is never signalled.
struct OrphanedServer {
  explicit OrphanedServer(const fs::path& dir) : data(dir / "data"), lock(dir / "server.lock") {
    const fs::path ready = dir.parent_path() / "owner.ready";
    test::WorkerProcess owner("EmbeddedOwner.DISABLED_WritesARowAndIsKilled",
                              {{"TOVIK_OWNER_DIR", dir.string()}, {"TOVIK_OWNER_READY", ready.string()}});
    bool ok = true;
    for (const auto& line : owner.wait(&ok)) output += line + "\n";
    if (!fs::exists(ready)) return;
    url = read_file(ready);
    pid_file = read_file(data / "postmaster.pid");
    if (!pid_file.empty()) pid = static_cast<pid_t>(std::stol(pid_file));
  }
  OrphanedServer(const OrphanedServer&) = delete;
  OrphanedServer& operator=(const OrphanedServer&) = delete;
  ~OrphanedServer() {
    if (pid > 0 && works_in(data, pid) && ::kill(pid, SIGINT) == 0) {
      eventually([&] { return ended(pid) && unlocked(lock); });
    }
  }

  fs::path data;
  fs::path lock;
  std::string output;    // the owner's
  std::string url;       // of the database the row is in
  std::string pid_file;  // as the server wrote it
  pid_t pid = -1;
};

// A server that an owner killed right after the row 'before' was acknowledged left running, whose
// postmaster.pid is about to name PID 1, a process of another user.
class EmbeddedPidFileOfAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_REAL_INSTALLER(found);
    installer = found;
    if (auto why = another_user_unavailable()) GTEST_SKIP() << *why;
    orphan.emplace(dir);
    ASSERT_GT(orphan->pid, 0) << orphan->output;
  }

  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path data = dir / "data";
  InstallerOptions installer;
  std::optional<OrphanedServer> orphan;
};

// After a power loss the owner and every process of its server are gone at once, and postmaster.pid
// stays behind, written before the boot; after the reboot its number names PID 1, a daemon of another
// user. No process of this boot wrote the file: with the server lock free and nothing answering at the
// recorded address, it is stale. The start serves the data that was acknowledged before, and the file
// then names the new server.
TEST_F(EmbeddedPidFileOfAnotherUser, IsStaleOnceAPowerLossEndedTheServer) {
  ASSERT_TRUE(eventually([&] { return killed_everything_in(data) && unlocked(dir / "server.lock"); }))
      << "the server outlived the power loss";
  std::ofstream(data / "postmaster.pid", std::ios::trunc) << naming(orphan->pid_file, 1);
  date_before_the_boot(data / "postmaster.pid");

  auto started = test::run(start_embedded(dir, installer));
  ASSERT_OK(started);
  EXPECT_EQ(rows_of(started->url), "before");
  const std::string written = read_file(data / "postmaster.pid");
  const std::string number = line_of(written, 1);
  ASSERT_NE(number, "1") << written;
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << written;
  EXPECT_TRUE(works_in(data, static_cast<pid_t>(std::stol(number))))
      << "postmaster.pid does not name the server that runs:\n"
      << written;
}

// The same file while the server that the killed owner left still lives, as one started in another
// container that shares the directory may: written since the boot, the number names another user's
// process here, which proves nothing of a server in another PID namespace; dated before the boot, it
// names no process of this boot. Either way the server lock is held, so the start refuses and leaves the
// file and the server be. With the file as the server wrote it, the next start stops that server and
// serves every row it acknowledged.
TEST_F(EmbeddedPidFileOfAnotherUser, WhileTheServerLivesStartsNoSecondServer) {
  ASSERT_FALSE(unlocked(dir / "server.lock")) << "the server does not hold its lock";
  const struct {
    const char* name;
    bool before_the_boot;
    const char* finding;
  } cases[] = {{"written since the boot", false, "belongs to another user"},
               {"dated before the boot", true, "it was written before this machine's boot"}};
  std::string rows = "before";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rewritten = naming(orphan->pid_file, 1);
    std::ofstream(data / "postmaster.pid", std::ios::trunc) << rewritten;
    if (c.before_the_boot) date_before_the_boot(data / "postmaster.pid");

    auto refused = test::run(start_embedded(dir, installer));
    expect_refusal(refused, dir, rewritten);
    if (!refused) {
      for (const char* finding : {c.finding, "server.lock is held"}) {
        EXPECT_NE(refused.error().message().find(finding), std::string::npos)
            << "missing: " << finding << "\nin: " << refused.error();
      }
    }
    refused = Result<EmbeddedStart>(fail(Error::config("released")));  // a second server, if one was started
    EXPECT_EQ(read_file(data / "postmaster.pid"), rewritten);
    // Every process working in the data directory is the server or one of its own (a backend that ended
    // between the two looks included).
    for (const pid_t p : processes_in(data)) {
      const pid_t parent = parent_of(p);
      EXPECT_TRUE(p == orphan->pid || parent == orphan->pid || parent == 0) << p << " of " << parent;
    }
    const std::string row = "during " + std::to_string(&c - cases + 1);
    EXPECT_EQ(query(orphan->url, "INSERT INTO acked VALUES ('" + row + "')"), "ok");
    rows += "," + row;
  }

  std::ofstream(data / "postmaster.pid", std::ios::trunc) << orphan->pid_file;
  auto taken_over = test::run(start_embedded(dir, installer));
  ASSERT_OK(taken_over);
  EXPECT_TRUE(ended(orphan->pid)) << "the server left running was not stopped";
  EXPECT_EQ(rows_of(taken_over->url), rows);
}

// After a power loss, postmaster.pid stays behind as the server last wrote it, dated before the boot, or
// half-written when the power went while the server wrote it, and another program may have taken the
// port it records meanwhile. Whatever it says, no process of this boot wrote it: with the server lock
// free and no server of this data directory at the recorded address, the start removes it and serves
// the data. A file written since the boot whose process is gone, with something at its port that cannot
// be told apart from a server, is refused instead, and the refusal says what to do about that program.
TEST(EmbeddedAfterAPowerLoss, AFileFromBeforeTheBootIsStaleWhateverItSays) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  const pid_t gone = test::a_number_that_is_gone();
  ASSERT_GT(gone, 0);
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> content;  // of the file as the server wrote it
    bool before_the_boot;
    bool recovers;
  } cases[] = {
      {"empty, from before the boot", [](const std::string&) { return std::string(); }, true, true},
      {"naming PID 1, from before the boot", [](const std::string& f) { return naming(f, 1); }, true, true},
      {"naming a process that is gone, since the boot", [gone](const std::string& f) { return naming(f, gone); },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "pg";
    const fs::path data = dir / "data";
    OrphanedServer orphan(dir);
    ASSERT_GT(orphan.pid, 0) << orphan.output;
    ASSERT_TRUE(eventually([&] { return killed_everything_in(data) && unlocked(dir / "server.lock"); }))
        << "the server outlived the power loss";
    const std::string written = c.content(orphan.pid_file);
    std::ofstream(data / "postmaster.pid", std::ios::trunc) << written;
    if (c.before_the_boot) date_before_the_boot(data / "postmaster.pid");
    // Not every case records an address: the program listens at the one the server had.
    const std::string address = "localhost:" + line_of(orphan.pid_file, 4);
    const test::SilentListener another_program(static_cast<std::uint16_t>(std::stoi(line_of(orphan.pid_file, 4))));
    ASSERT_TRUE(another_program.listening());

    auto started = test::run(start_embedded(dir, installer));
    if (c.recovers) {
      ASSERT_OK(started);
      EXPECT_EQ(rows_of(started->url), "before");
      const std::string number = line_of(read_file(data / "postmaster.pid"), 1);
      ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
      EXPECT_TRUE(works_in(data, static_cast<pid_t>(std::stol(number))));
    } else {
      expect_refusal(started, dir, written);
      if (!started) {
        const std::string advice = "If what listens at " + address +
                                   " is another program, stop it or wait until it lets go of that address";
        EXPECT_NE(started.error().message().find(advice), std::string::npos) << started.error();
      }
      EXPECT_EQ(read_file(data / "postmaster.pid"), written);
    }
  }
}

// An owner was killed and its server runs on, holding the server lock, and the clock was set forward
// since the server started (a virtual machine paused and resumed), so postmaster.pid, as the server
// wrote it, is dated before the boot. Its date says nothing of a server that holds the lock: the process
// it names works in the data directory and holds the lock, so it is that server, and the next start
// stops it and serves the row it acknowledged.
TEST(EmbeddedAfterACrash, AServerLeftRunningIsStoppedThoughItsFileIsDatedBeforeTheBoot) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path data = dir / "data";
  OrphanedServer orphan(dir);
  ASSERT_GT(orphan.pid, 0) << orphan.output;
  ASSERT_FALSE(unlocked(dir / "server.lock")) << "the server does not hold its lock";
  date_before_the_boot(data / "postmaster.pid");

  auto started = test::run(start_embedded(dir, installer));
  ASSERT_OK(started);
  EXPECT_TRUE(ended(orphan.pid)) << "the server left running was not stopped";
  EXPECT_EQ(rows_of(started->url), "before");
  const std::string number = line_of(read_file(data / "postmaster.pid"), 1);
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
  EXPECT_TRUE(works_in(data, static_cast<pid_t>(std::stol(number))));
}

// Writes `number` to the FIFO `fifo` once a reader has it open; false while none has.
bool hand_over(const fs::path& fifo, pid_t number) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(number) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The body of an owner that outlives its server, run in a PID namespace of its own: the kernel kills
// the server's processes while the owner lives (the OOM killer may pick the postmaster). It reaps them,
// so that their numbers are free again, writes the postmaster's number to the FIFO TOVIK_OWNER_FIFO,
// waits until a `sleep` has that number, drops its runtime and starts again on TOVIK_OWNER_DIR. What it
// found goes to TOVIK_OWNER_READY.
TEST(EmbeddedOwner, DISABLED_OutlivesItsServerAndDropsItsRuntime) {
  const fs::path dir = test::worker_env("TOVIK_OWNER_DIR");
  const fs::path data = dir / "data";
  const fs::path fifo = test::worker_env("TOVIK_OWNER_FIFO");
  Findings findings(test::worker_env("TOVIK_OWNER_READY"));
  // pg_ctl's shell leaves the postmaster as soon as it is started: as the subreaper this process gets
  // it, and so can reap it. A postmaster nobody reaps would keep its number.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  auto started = test::run(start_embedded(dir, installer));
  ASSERT_OK(started);
  ASSERT_EQ(query(started->url, "CREATE TABLE acked (v text); INSERT INTO acked VALUES ('before')"), "ok");
  const std::string pid_file = read_file(data / "postmaster.pid");
  const pid_t postmaster = static_cast<pid_t>(std::stol(pid_file));
  ASSERT_TRUE(eventually([&] { return killed_everything_in(data) && no_child_left(); }))
      << "the server's processes could not be killed and reaped";
  findings.add("number", std::to_string(postmaster));
  // Only the server's processes held its lock: a runtime that lives on does not keep it.
  findings.add("the server lock once the server is gone", unlocked(dir / "server.lock") ? "free" : "held");
  ASSERT_TRUE(eventually([&] { return hand_over(fifo, postmaster); })) << "nobody reads " << fifo;
  ASSERT_TRUE(eventually([&] { return what_runs_as(postmaster) == "sleep, running"; }))
      << "process " << postmaster << " is " << what_runs_as(postmaster);

  const auto dropping = std::chrono::steady_clock::now();
  started->server.reset();
  const auto took = std::chrono::steady_clock::now() - dropping;
  findings.add("drop milliseconds",
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  findings.add("the sleep after the drop", what_runs_as(postmaster));
  const std::string left = read_file(data / "postmaster.pid");
  findings.add("postmaster.pid after the drop", left == pid_file ? "kept" : left.empty() ? "removed" : "rewritten");
  auto again = test::run(start_embedded(dir, installer));
  findings.add("rows after a new start", again ? rows_of(again->url) : again.error().to_string());
}

// Whether this machine lets the test user set the next process number of a PID namespace of its own and
// run the server in a user namespace mapped back to this user there; the reason when not.
std::optional<std::string> number_reuse_unavailable() {
  const std::string command =
      "unshare --user --map-root-user --pid --ipc --mount --fork --mount-proc sh -c 'echo 300 > "
      "/proc/sys/kernel/ns_last_pid && env --default-signal=INT true && exec unshare --user " +
      map_back_to_this_user() + " true' >/dev/null 2>&1";
  if (test::shell(command) == 0) return std::nullopt;
  return "cannot choose the next process number of a PID namespace here (" + command + " failed)";
}

// The kernel kills the server (the OOM killer may pick the postmaster) while its owner lives on; once
// the postmaster is reaped its number is free, and the kernel gives it to an unrelated process of the
// same user. The server's lock went with its processes, though the owner lives. postmaster.pid still
// names that number when the owner drops its runtime: the release signals nothing, since the number no
// longer names the server, ends promptly and leaves the file, and the next start serves the data.
TEST(EmbeddedAfterACrash, DroppingTheRuntimeSignalsNoProcessThatTookTheServersNumber) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  if (auto why = number_reuse_unavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  const fs::path number = tmp.path() / "number";
  const fs::path go = tmp.path() / "go";
  const fs::path ready = tmp.path() / "owner.ready";
  test::make_fifo(number);
  test::make_fifo(go);
  // The namespace's first process is root of its user namespace, the one that may set the number the
  // next process gets. The owner and the sleep run in a user namespace of their own mapped back to this
  // user, as PostgreSQL refuses root: there the sleep is a process of the owner's user like any other,
  // one it may look into. Only builtins run between reading the number and starting the sleep, so no
  // other process can take the number first. The sleep works in "/", and takes SIGINT as a program
  // started by its user would, not ignoring it as a background job of a script does.
  const std::string script =
      "cd / || exit 1\n"
      "unshare --user " + map_back_to_this_user() + " sh -c '"
      "\"$0\" --gtest_filter=EmbeddedOwner.DISABLED_OutlivesItsServerAndDropsItsRuntime"
      " --gtest_also_run_disabled_tests & owner=$!; "
      "read go < \"$1\" || exit 2; env --default-signal=INT sleep 600 & wait $owner' \"$0\" \"$2\" &\n"
      "owners=$!\n"
      "read number < \"$1\" || exit 2\n"
      "echo $((number - 1)) > /proc/sys/kernel/ns_last_pid || exit 3\n"
      "echo go > \"$2\"\n"
      "wait $owners\n";
  test::Spawned in_namespace({"unshare", "--user", "--map-root-user", "--pid", "--ipc", "--mount", "--fork",
                        "--mount-proc", "--kill-child", "sh", "-c", script, link_text("/proc/self/exe"),
                        number.string(), go.string()},
                       {"TOVIK_OWNER_DIR=" + (tmp.path() / "pg").string(), "TOVIK_OWNER_FIFO=" + number.string(),
                        "TOVIK_OWNER_READY=" + ready.string()},
                       tmp.path() / "namespace.log");
  eventually([&] { return fs::exists(ready) || in_namespace.exited().has_value(); }, std::chrono::seconds(120));
  eventually([&] { return in_namespace.exited().has_value(); }, std::chrono::seconds(30));
  const std::optional<int> status = in_namespace.exited();
  in_namespace.end();
  ASSERT_TRUE(fs::exists(ready)) << "the owner found nothing:\n" << in_namespace.log();
  const std::string report = read_file(ready);
  SCOPED_TRACE("the owner found:\n" + report);
  auto found = findings_in(report);
  EXPECT_EQ(status, 0) << in_namespace.log();
  EXPECT_EQ(found["the sleep after the drop"], "sleep, running") << "the process that took the number was signalled";
  EXPECT_EQ(found["the server lock once the server is gone"], "free");
  EXPECT_EQ(found["postmaster.pid after the drop"], "kept");
  const std::string took = found["drop milliseconds"];
  ASSERT_FALSE(took.empty()) << in_namespace.log();
  EXPECT_LT(std::stol(took), 30'000) << "the drop waited for a server that is gone";
  EXPECT_EQ(found["rows after a new start"], "before");
}

}  // namespace
}  // namespace tovik::embedded
