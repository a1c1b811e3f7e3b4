// Starts that meet a server of their data directory which is still alive, though postmaster.pid says
// otherwise from here: its process number means nothing in this PID namespace, names some other process,
// or names a process that cannot be checked. None of them may start a second server on the live data.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "embedded/embedded.hpp"
#include "embedded/launcher.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

extern char** environ;

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::child_of;
using test::ended;
using test::eventually;
using test::expect_refusal;
using test::link_text;
using test::naming;
using test::parent_of;
using test::processes_in;
using test::query;
using test::read_file;
using test::TempDir;
using test::unlocked;

// A `sleep` child working in `dir`; killed and reaped at the end of its scope.
struct Sleeper {
  explicit Sleeper(const fs::path& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("120"), nullptr};
    if (::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Whether it still sleeps: not ended, so no signal reached it. Not reaped: until its end kills it,
  // its number is its own.
  bool running() const {
    siginfo_t info{};
    return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  pid_t pid = -1;
};

// The body of an owner run in a process of its own: starts the embedded server on TOVIK_OWNER_DIR, has a
// row written, writes the server's URL to TOVIK_OWNER_READY and dies by SIGKILL, leaving its server.
TEST(EmbeddedOwner, DISABLED_WritesARowAndIsKilled) {
  const fs::path dir = test::worker_env("TOVIK_OWNER_DIR");
  const std::string ready = test::worker_env("TOVIK_OWNER_READY");
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  auto started = test::run(start_embedded(dir, installer));
  ASSERT_OK(started);
  ASSERT_EQ(query(started->url, "CREATE TABLE acked (v text); INSERT INTO acked VALUES ('before')"), "ok");
  std::ofstream(ready + ".new") << started->url;
  fs::rename(ready + ".new", ready);
  ::kill(::getpid(), SIGKILL);
}

// The body of a reader: starts the embedded server on TOVIK_OWNER_DIR, stops it again, and writes what
// the table holds (or the failure) to TOVIK_OWNER_READY.
TEST(EmbeddedOwner, DISABLED_ReadsTheRowsBack) {
  const fs::path dir = test::worker_env("TOVIK_OWNER_DIR");
  const std::string ready = test::worker_env("TOVIK_OWNER_READY");
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  std::string rows;
  {
    auto started = test::run(start_embedded(dir, installer));
    rows = started ? query(started->url, "SELECT string_agg(v, ',' ORDER BY v) FROM acked")
                   : started.error().to_string();
  }
  std::ofstream(ready + ".new") << rows;
  fs::rename(ready + ".new", ready);
}

// A worker body of this binary run in new user, PID, IPC and mount namespaces (and a network namespace
// of its own, its loopback up, when asked), as in a second container that shares the directory. The
// namespace's first process outlives the worker, so a server the worker starts outlives it too; the end
// of this object (or end()) kills that first process, which ends every process of the namespace.
class NamespacedWorker {
 public:
  NamespacedWorker(const std::string& body, const fs::path& dir, const fs::path& ready, bool own_network)
      : process_(arguments(body, own_network),
                 {"TOVIK_OWNER_DIR=" + dir.string(), "TOVIK_OWNER_READY=" + ready.string()}, ready.string() + ".log") {}

  // Whether the namespace still runs.
  bool running() { return !process_.exited().has_value(); }
  void end() { process_.end(); }
  std::string log() const { return process_.log(); }

 private:
  static std::vector<std::string> arguments(const std::string& body, bool own_network) {
    const std::string exe = link_text("/proc/self/exe");
    const std::string script = std::string(own_network ? "ip link set lo up && " : "") +
                               "exec unshare --user --map-user=" + std::to_string(::getuid()) +
                               " --map-group=" + std::to_string(::getgid()) +
                               " sh -c '\"$0\" --gtest_filter=\"$1\" --gtest_also_run_disabled_tests; exec sleep 600'"
                               " \"$0\" \"$1\"";
    std::vector<std::string> args = {"unshare", "--user", "--map-root-user", "--pid", "--ipc", "--mount", "--fork",
                                     "--mount-proc", "--kill-child"};
    if (own_network) args.push_back("--net");
    for (const std::string& a : {std::string("sh"), std::string("-c"), script, exe, "EmbeddedOwner." + body}) {
      args.push_back(a);
    }
    return args;
  }

  test::Spawned process_;
};

// Whether this machine lets the test user make the namespaces of a second container; the reason when not.
std::optional<std::string> namespaces_unavailable(bool own_network) {
  const std::string command =
      std::string("unshare --user --map-root-user --pid --ipc --mount --fork --mount-proc ") +
      (own_network ? "--net sh -c 'ip link set lo up && " : "sh -c '") +
      "exec unshare --user --map-user=" + std::to_string(::getuid()) + " true' >/dev/null 2>&1";
  if (test::shell(command) == 0) return std::nullopt;
  return "cannot create user, PID, IPC, mount" + std::string(own_network ? " and network" : "") +
         " namespaces here (" + command + " failed)";
}

// Waits for a worker's ready file, while its namespace runs; its content, or "" when none came.
std::string wait_for(const fs::path& ready, NamespacedWorker& worker) {
  eventually([&] { return fs::exists(ready) || !worker.running(); }, std::chrono::seconds(120));
  return fs::exists(ready) ? read_file(ready) : "";
}

// An owner in another container (PID, IPC and mount namespaces of its own) started the server, had a
// write acknowledged and was killed; its server lives on there, and the process number in postmaster.pid
// names nothing of it here. A start from here finds the server lock held and refuses, once with the
// network shared (the server answers at the recorded address too) and once with a network of its own
// (nothing answers here). No second server runs on the live data, and every acknowledged write is there
// after both have ended.
TEST(EmbeddedLiveServer, AServerInAnotherPidNamespaceIsNeverTakenOver) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  const struct {
    const char* name;
    bool own_network;
  } cases[] = {{"network shared", false}, {"network of its own", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto why = namespaces_unavailable(c.own_network)) GTEST_SKIP() << *why;
    TempDir tmp;
    const fs::path dir = tmp.path() / "pg";
    const fs::path data = dir / "data";
    NamespacedWorker owner("DISABLED_WritesARowAndIsKilled", dir, tmp.path() / "owner.ready", c.own_network);
    const std::string url = wait_for(tmp.path() / "owner.ready", owner);
    ASSERT_FALSE(url.empty()) << owner.log();
    ASSERT_TRUE(eventually([&] { return unlocked(dir / "owner.lock"); })) << "the owner was not killed";
    const std::string pid_file = read_file(data / "postmaster.pid");
    EXPECT_FALSE(unlocked(dir / "server.lock")) << "the server does not hold its lock";

    auto refused = test::run(start_embedded(dir, installer));
    expect_refusal(refused, dir, pid_file);
    if (!refused) {
      EXPECT_NE(refused.error().message().find("server.lock is held"), std::string::npos) << refused.error();
    }
    EXPECT_EQ(read_file(data / "postmaster.pid"), pid_file);
    EXPECT_EQ(processes_in(data), std::vector<pid_t>{}) << "a server runs on the data directory here";
    std::string expected_rows = "before";
    if (!c.own_network) {
      // The server that lives on still takes writes.
      EXPECT_EQ(query(url, "INSERT INTO acked VALUES ('during')"), "ok");
      expected_rows = "before,during";
    }

    owner.end();
    ASSERT_TRUE(eventually([&] { return unlocked(dir / "server.lock"); })) << "the server outlived its namespace";
    refused = Result<EmbeddedStart>(fail(Error::config("released")));  // a second server, if one was started
    // A new container of the same kind reads the data: the old server's number names nothing there yet.
    NamespacedWorker reader("DISABLED_ReadsTheRowsBack", dir, tmp.path() / "reader.ready", c.own_network);
    EXPECT_EQ(wait_for(tmp.path() / "reader.ready", reader), expected_rows) << reader.log();
  }
}

// A server of the data directory started by hand in a container of its own (PID, IPC, mount and network
// namespaces), as a container's entry point starts it: the postmaster is the container's PID 1, and it
// holds no server lock. Its clients reach it through a Unix socket in a directory both sides share.
// postmaster.pid, written since the boot, names PID 1, which here is another user's process; under that
// number in the container the server lives. The start refuses, keeps the file and runs no second
// server, and the container's server goes on with all its data; once it has stopped, the next start
// serves everything it acknowledged.
TEST(EmbeddedLiveServer, AServerStartedByHandInAContainerOfItsOwnIsNeverJoined) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  if (auto why = namespaces_unavailable(true)) GTEST_SKIP() << *why;
  if (auto why = test::another_user_unavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path data = dir / "data";
  const fs::path sockets = tmp.path() / "s";
  fs::create_directories(sockets);
  {
    auto first = test::run(start_embedded(dir, installer));
    ASSERT_OK(first);
    ASSERT_EQ(query(first->url, "CREATE TABLE acked (v text); INSERT INTO acked VALUES ('before')"), "ok");
  }
  const std::string port = std::to_string(*detail::pick_free_port());
  const std::string script = "ip link set lo up && exec unshare --user --map-user=" + std::to_string(::getuid()) +
                             " --map-group=" + std::to_string(::getgid()) +
                             " \"$0\" -D \"$1\" -p \"$2\" -k \"$3\"";
  test::Spawned container({"unshare", "--user", "--map-root-user", "--pid", "--ipc", "--mount", "--fork",
                           "--mount-proc", "--net", "--kill-child", "sh", "-c", script,
                           (installer.install_root / "pg17" / "bin" / "postgres").string(), data.string(), port,
                           sockets.string()},
                          {}, tmp.path() / "container.log");
  const std::string url = "postgresql://postgres:" + read_file(dir / "pwfile") + "@/tovik?host=" + sockets.string() +
                          "&port=" + port;
  ASSERT_TRUE(eventually([&] { return query(url, "INSERT INTO acked VALUES ('in the container')") == "ok"; }))
      << container.log();
  const std::string pid_file = read_file(data / "postmaster.pid");
  ASSERT_EQ(test::line_of(pid_file, 1), "1") << pid_file;
  EXPECT_TRUE(unlocked(dir / "server.lock"));

  auto refused = test::run(start_embedded(dir, installer));
  expect_refusal(refused, dir, pid_file);
  if (!refused) {
    EXPECT_NE(refused.error().message().find("belongs to another user here, so it cannot be checked from here"),
              std::string::npos)
        << refused.error();
  }
  refused = Result<EmbeddedStart>(fail(Error::config("released")));  // a second server, if one was started
  EXPECT_EQ(read_file(data / "postmaster.pid"), pid_file);
  EXPECT_EQ(processes_in(data), std::vector<pid_t>{}) << "a server runs on the data directory here";
  EXPECT_EQ(query(url, "INSERT INTO acked VALUES ('still in the container')"), "ok");

  // The container's server stops as its entry point does when the container stops.
  const pid_t postmaster = child_of(container.pid());
  ASSERT_GT(postmaster, 0) << container.log();
  ASSERT_EQ(::kill(postmaster, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return container.exited().has_value(); })) << container.log();
  auto again = test::run(start_embedded(dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(query(again->url, "SELECT string_agg(v, ',' ORDER BY v) FROM acked"),
            "before,in the container,still in the container");
}

// A running server whose owner died, started here, whose postmaster.pid no longer names it: rewritten to
// name a process that is gone, an unrelated live process, or one that merely works in the data directory
// (as a shell there may). The lock it holds says it lives: the start refuses and leaves the file, the
// server serves on, and no process is signalled. With the file as the
// server wrote it, the next start stops that server and serves its data.
TEST(EmbeddedLiveServer, AServerWhosePidFileNamesAnotherProcessKeepsServing) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path data = dir / "data";
  const fs::path ready = tmp.path() / "owner.ready";
  {
    test::WorkerProcess owner("EmbeddedOwner.DISABLED_WritesARowAndIsKilled",
                              {{"TOVIK_OWNER_DIR", dir.string()}, {"TOVIK_OWNER_READY", ready.string()}});
    bool ok = true;
    const auto lines = owner.wait(&ok);
    ASSERT_TRUE(fs::exists(ready)) << ::testing::PrintToString(lines);
  }
  const std::string url = read_file(ready);
  const std::string pid_file = read_file(data / "postmaster.pid");
  const pid_t server = static_cast<pid_t>(std::stol(pid_file));
  EXPECT_FALSE(unlocked(dir / "server.lock")) << "the server does not hold its lock";
  // However the test ends, the server it left is stopped, while its number still names it.
  struct StopServer {
    pid_t pid;
    fs::path data;
    fs::path lock;
    ~StopServer() {
      if (test::works_in(data, pid) && ::kill(pid, SIGINT) == 0) {
        eventually([&] { return ended(pid) && unlocked(lock); });
      }
    }
  } stop_server{server, data, dir / "server.lock"};

  const pid_t gone = test::a_number_that_is_gone();
  ASSERT_GT(gone, 0);
  const Sleeper unrelated(tmp.path());
  const Sleeper in_data(data);

  const struct {
    const char* name;
    pid_t pid;
  } cases[] = {{"a process that is gone", gone},
               {"an unrelated live process", unrelated.pid},
               {"an unrelated process working in the data directory", in_data.pid}};
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rewritten = naming(pid_file, c.pid);
    std::ofstream(data / "postmaster.pid", std::ios::trunc) << rewritten;
    auto refused = test::run(start_embedded(dir, installer));
    expect_refusal(refused, dir, rewritten);
    refused = Result<EmbeddedStart>(fail(Error::config("released")));
    EXPECT_EQ(read_file(data / "postmaster.pid"), rewritten);
    EXPECT_TRUE(unrelated.running() && in_data.running()) << "a process was signalled";
    // Every process working in the data directory is the server, one of its own (a backend that ended
    // between the two looks included), or the sleeper there.
    for (const pid_t p : processes_in(data)) {
      const pid_t parent = parent_of(p);
      EXPECT_TRUE(p == server || p == in_data.pid || parent == server || parent == 0) << p << " of " << parent;
    }
    EXPECT_EQ(query(url, "INSERT INTO acked VALUES ('row " + std::to_string(++row) + "')"), "ok");
  }

  std::ofstream(data / "postmaster.pid", std::ios::trunc) << pid_file;
  auto taken_over = test::run(start_embedded(dir, installer));
  ASSERT_OK(taken_over);
  EXPECT_TRUE(ended(server)) << "the server left running was not stopped";
  EXPECT_EQ(query(taken_over->url, "SELECT string_agg(v, ',' ORDER BY v) FROM acked"), "before,row 1,row 2,row 3");
  EXPECT_TRUE(unrelated.running() && in_data.running()) << "a process was signalled";
}

// postmaster.pid names a process that works in the data directory but cannot be looked into (it made
// itself non-dumpable, as a process of another container or user may be); no server runs. Whether it is
// a server cannot be told, so the start refuses, and that process is not signalled.
TEST(EmbeddedLiveServer, AProcessThatCannotBeCheckedIsNeitherJudgedStaleNorSignalled) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path data = dir / "data";
  std::string pid_file;
  {
    auto first = test::run(start_embedded(dir, installer));
    ASSERT_OK(first);
    pid_file = read_file(data / "postmaster.pid");
  }
  const std::string data_text = data.string();
  int settled[2];
  ASSERT_EQ(::pipe2(settled, O_CLOEXEC), 0);
  const pid_t hidden = ::fork();
  ASSERT_GE(hidden, 0);
  if (hidden == 0) {
    // Only system calls between fork and exit: the parent runs threads.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::chdir(data_text.c_str()) != 0) ::_exit(1);
    const char ok = 1;
    if (::write(settled[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(settled[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{hidden};
  char ok = 0;
  const bool settled_in_data = ::read(settled[0], &ok, 1) == 1;
  ::close(settled[0]);
  ASSERT_TRUE(settled_in_data);
  const std::string written = naming(pid_file, hidden);
  std::ofstream(data / "postmaster.pid", std::ios::trunc) << written;

  auto refused = test::run(start_embedded(dir, installer));
  expect_refusal(refused, dir, written);
  if (!refused && ::geteuid() != 0) {
    EXPECT_NE(refused.error().message().find("which cannot be checked from here"), std::string::npos)
        << refused.error();
  }
  refused = Result<EmbeddedStart>(fail(Error::config("released")));
  EXPECT_EQ(read_file(data / "postmaster.pid"), written);
  for (const pid_t p : processes_in(data)) EXPECT_EQ(p, hidden) << "a server runs on the data directory";
  int status = 0;
  EXPECT_EQ(::waitpid(hidden, &status, WNOHANG), 0) << "the process was signalled";
  EXPECT_EQ(::kill(hidden, 0), 0);
}

}  // namespace
}  // namespace tovik::embedded
