// Which processes a start may signal. Anyone who can read the embedded directory can open server.lock:
// a backup tool, an editor, `tail -f`, a shell working in the data directory, a child that the
// application forks from another thread while it still has a copy of the lock's descriptor. None of them
// is the start's to end, however its start fails, and none is a server's orphan to stop: a start signals
// only what it launched, known by the lock it holds and by the processes it spawned.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "timed_start.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::kPrompt;
using test::read_file;
using test::rows_of;
using test::seconds_of;

// Whether process `pid` has a descriptor of `file` that holds its flock, as its fdinfo lists it.
bool holds_the_lock(pid_t pid, const fs::path& file) {
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listed = ::opendir(fds.c_str());
  if (listed == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = ::readdir(listed)) {
    struct stat st {};
    if (entry->d_name[0] == '.' || ::stat((fds + "/" + entry->d_name).c_str(), &st) != 0 ||
        st.st_ino != wanted.st_ino || st.st_dev != wanted.st_dev) {
      continue;
    }
    const std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
    if (info.find(" FLOCK ") != std::string::npos) holds = true;
  }
  ::closedir(listed);
  return holds;
}

class EmbeddedStartSignalsOnlyItsOwn : public test::ReleasedDataDirectory {
 protected:
  const fs::path lock = dir / "server.lock";
  const fs::path conf = data / "postgresql.conf";
};

// A start fails, with a line that is no setting in postgresql.conf, or with a shared_buffers that the
// machine cannot give, while four programs of the same user have server.lock open: `tail -f`, a program
// that opened it, a sleep reading it as its standard input, and a shell that inherited a descriptor of
// it and works in the data directory. Each is alive afterwards; once the file is mended, the data is
// served.
TEST_F(EmbeddedStartSignalsOnlyItsOwn, AFailedStartLeavesEveryProgramThatOpenedTheLockFileRunning) {
  const std::string original = read_file(conf);
  ASSERT_FALSE(original.empty());
  const struct {
    const char* name;
    std::string line;
    std::string says;
  } cases[] = {
      {"a line that is no setting", "this is no setting\n", "pg_ctl start failed"},
      {"a shared_buffers the machine cannot give", "shared_buffers = '1TB'\n", "pg_ctl start failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir logs;
    const std::string l = fs::canonical(lock).string();
    test::Spawned tail({"tail", "-f", l}, {}, logs.path() / "tail");
    test::Spawned opened({"python3", "-c", "import sys, time\nf = open(sys.argv[1])\ntime.sleep(600)", l}, {},
                         logs.path() / "opened");
    test::Spawned input({"sh", "-c", "exec sleep 600 < \"$0\"", l}, {}, logs.path() / "input");
    test::Spawned shell({"sh", "-c", "exec 7<\"$0\"; cd \"$1\" && sh -c 'while :; do sleep 1; done'", l,
                         data.string()},
                        {}, logs.path() / "shell");
    const std::vector<std::pair<const char*, test::Spawned*>> named = {
        {"tail -f", &tail}, {"the program that opened it", &opened}, {"the sleep reading it", &input},
        {"the shell in the data directory", &shell}};
    std::vector<test::Spawned*> bystanders;
    for (const auto& [name, b] : named) bystanders.push_back(b);
    // Each has the file open before the start begins.
    ASSERT_TRUE(test::eventually(
        [&] {
          for (test::Spawned* b : bystanders) {
            bool has = false;
            const std::string fds = "/proc/" + std::to_string(b->pid()) + "/fd";
            for (int fd = 0; fd < 10 && !has; ++fd) has = test::link_text(fds + "/" + std::to_string(fd)) == l;
            if (!has) return false;
          }
          return true;
        },
        std::chrono::seconds(10)));

    std::ofstream(conf, std::ios::app) << c.line;
    const test::TimedStart started = test::start_waiting_at_most(dir, installer, [] {});
    ASSERT_FALSE(started.result.has_value()) << "the start went ahead";
    EXPECT_NE(started.result.error().message().find(c.says), std::string::npos) << started.result.error();
    for (const auto& [name, b] : named) EXPECT_FALSE(b->exited().has_value()) << name << " was ended";

    std::ofstream(conf, std::ios::trunc) << original;
    auto again = test::run(start_embedded(dir, installer));
    ASSERT_OK(again);
    EXPECT_EQ(rows_of(again->url), "before");
    for (const auto& [name, b] : named) EXPECT_FALSE(b->exited().has_value()) << name << " was ended later";
  }
}

// While a start fails, another thread of the application forks and spawns children. A child made by
// fork() closes its copy of the lock's descriptor in its fork handler; one made by a bare clone (as a
// vfork or a spawn makes it, which runs no fork handler), held between its fork and its exec, keeps it,
// and with it the lock, until it execs or exits. None of them is the start's, and none ends by a signal.
TEST_F(EmbeddedStartSignalsOnlyItsOwn, ChildrenTheApplicationForksWhileAStartFailsAreNeverSignalled) {
  const std::string original = read_file(conf);
  std::ofstream(conf, std::ios::app) << "this is no setting\n";
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  std::vector<pid_t> holding;  // those seen with the lock's descriptor right after the start
  std::atomic<bool> started_ended{false};
  std::thread forking([&] {
    // Each child waits at the gate for the start to end, then exits on its own. Only the test keeps the
    // gate's write end, so that closing it lets every child go.
    auto wait_at_gate = [&] {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    };
    for (int i = 0; i < 300 && !started_ended.load(); ++i) {
      pid_t child = -1;
      if (i % 3 == 0) {
        child = ::fork();
      } else if (i % 3 == 1) {
        child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
      } else {
        char* argv[] = {const_cast<char*>("true"), nullptr};
        if (::posix_spawnp(&child, "true", nullptr, nullptr, argv, environ) != 0) child = -1;
      }
      if (child == 0) wait_at_gate();
      if (child > 0) children.push_back(child);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  const test::TimedStart started = test::start_waiting_at_most(dir, installer, [] {});
  started_ended = true;
  forking.join();
  EXPECT_FALSE(started.result.has_value()) << "the start went ahead";
  for (const pid_t child : children) {
    if (holds_the_lock(child, lock)) holding.push_back(child);
  }
  ::close(gate[1]);  // every child at the gate goes on
  int signalled = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
      ++signalled;
      ADD_FAILURE() << "child " << child << " ended by signal " << WTERMSIG(status);
    }
  }
  ::close(gate[0]);
  EXPECT_EQ(signalled, 0) << "of " << children.size() << " children";
  // Without a child that had the lock while the start failed, the case would prove nothing.
  EXPECT_FALSE(holding.empty()) << "no child had the lock's descriptor while the start failed (" << children.size()
                                << " made)";

  std::ofstream(conf, std::ios::trunc) << original;
  auto again = test::run(start_embedded(dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before");
}

// After a power loss postmaster.pid, dated before the boot, names a number that a program of the same
// user took since: a shell working in the data directory with server.lock open. The start holds the
// lock, so no server of an ended owner can live; the shell is a sign of life like any other. It gets no
// signal, and the start ends within seconds, naming it. Once the shell has gone, the data is served.
TEST_F(EmbeddedStartSignalsOnlyItsOwn, APowerLossFileNamingAProgramWithTheLockFileOpenSignalsNothing) {
  const test::TempDir logs;
  const fs::path signals = logs.path() / "signals";
  std::optional<test::Spawned> innocent;
  innocent.emplace(std::vector<std::string>{"sh", "-c",
                                            "for s in INT TERM HUP QUIT USR1 USR2; do trap \"echo $s >> '$0'\" $s; "
                                            "done; exec 7<\"$1\"; cd \"$2\" && while :; do sleep 0.2; done",
                                            signals.string(), lock.string(), data.string()},
                   std::vector<std::string>{}, logs.path() / "innocent");
  const pid_t pid = innocent->pid();
  ASSERT_TRUE(test::eventually([&] { return test::works_in(data, pid); }, std::chrono::seconds(10)));
  const std::string written = test::naming(pid_file, pid);
  std::ofstream(data / "postmaster.pid", std::ios::trunc) << written;
  ASSERT_NO_FATAL_FAILURE(test::date_before_the_boot(data / "postmaster.pid"));

  const test::TimedStart started = test::start_waiting_at_most(dir, installer, [&] { innocent.reset(); });
  EXPECT_LT(started.took, kPrompt) << "the start took " << seconds_of(started.took) << " seconds";
  ASSERT_FALSE(started.result.has_value()) << "the start went ahead beside a process in the data directory";
  const std::string text = started.result.error().message();
  EXPECT_NE(text.find("names process " + std::to_string(pid) + " (sh), which runs in this data directory"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("could not stop"), std::string::npos) << text;
  ASSERT_TRUE(innocent.has_value());
  EXPECT_FALSE(innocent->exited().has_value()) << "the program was ended";
  EXPECT_EQ(read_file(signals), "") << "the program was signalled";
  EXPECT_EQ(read_file(data / "postmaster.pid"), written);

  innocent.reset();
  auto again = test::run(start_embedded(dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before");
}

}  // namespace
}  // namespace tovik::embedded
