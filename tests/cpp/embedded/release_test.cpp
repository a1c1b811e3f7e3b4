// Dropping the runtime stops the server it started wherever a start works: where the kernel gives no
// process descriptors (a kernel before 5.3, a container runtime's seccomp profile that refuses them), and
// in a PID namespace whose /proc is its parent's (unshare --pid without a /proc of its own), where every
// process number in /proc is another one than here.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::Findings;
using test::findings_in;
using test::link_text;
using test::query;
using test::read_file;
using test::TempDir;

// Makes pidfd_open and pidfd_send_signal fail with ENOSYS in every thread of this process and in every
// program it starts, as older container runtimes' seccomp profiles do; whether the filter is in place.
bool refuse_process_descriptors() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// The body of an owner that opens the embedded directory TOVIK_OWNER_DIR and drops its runtime three
// times, writing a row each time, with process descriptors refused when TOVIK_OWNER_WITHOUT_PIDFD is
// set. What it found goes to TOVIK_OWNER_READY.
TEST(EmbeddedOwner, DISABLED_OpensAndDropsThreeTimes) {
  const fs::path dir = test::worker_env("TOVIK_OWNER_DIR");
  const fs::path data = dir / "data";
  Findings findings(test::worker_env("TOVIK_OWNER_READY"));
  if (!test::worker_env("TOVIK_OWNER_WITHOUT_PIDFD").empty()) {
    if (!refuse_process_descriptors()) {
      return findings.add("no seccomp filter", std::error_code(errno, std::generic_category()).message());
    }
    const bool opened = ::syscall(SYS_pidfd_open, ::getpid(), 0U) >= 0;
    findings.add("pidfd_open", opened ? "works" : std::error_code(errno, std::generic_category()).message());
  }
  findings.add("/proc shows this PID namespace", link_text("/proc/self") == std::to_string(::getpid()) ? "yes" : "no");
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  for (int round = 1; round <= 3; ++round) {
    const std::string name = "round " + std::to_string(round);
    auto started = test::run(start_embedded(dir, installer));
    if (!started) return findings.add(name, started.error().to_string());
    if (round == 1) query(started->url, "CREATE TABLE acked (v text)");
    findings.add(name + " wrote", query(started->url, "INSERT INTO acked VALUES ('" + std::to_string(round) + "')"));
    started->server.reset();
    findings.add(name, fs::exists(data / "postmaster.pid") ? "the server still runs" : "stopped");
  }
  auto last = test::run(start_embedded(dir, installer));
  findings.add("rows", last ? query(last->url, "SELECT string_agg(v, ',' ORDER BY v) FROM acked")
                            : last.error().to_string());
}

// However the test ends, a server that a drop left running on `data` is stopped, once seen working there.
struct StopWhatWasLeft {
  fs::path data;
  ~StopWhatWasLeft() {
    const std::string pid_file = read_file(data / "postmaster.pid");
    if (pid_file.empty()) return;
    const pid_t pid = static_cast<pid_t>(std::strtol(pid_file.c_str(), nullptr, 10));
    if (pid > 0 && test::works_in(data, pid) && ::kill(pid, SIGINT) == 0) {
      eventually([&] { return test::ended(pid); });
    }
  }
};

// Whether this machine lets the test user make a PID namespace without a /proc of its own, and run
// there as itself; the reason when not.
std::optional<std::string> pid_namespace_unavailable() {
  const std::string command = "unshare --user --map-root-user --pid --fork sh -c 'exec unshare --user --map-user=" +
                              std::to_string(::getuid()) + " true' >/dev/null 2>&1";
  if (test::shell(command) == 0) return std::nullopt;
  return "cannot create user and PID namespaces here (" + command + " failed)";
}

// Each drop stops the server it started, so that each next start finds the directory free, and every
// row written is there at the end.
TEST(EmbeddedRelease, EachDropStopsTheServerItStartedWhereProcessesAreHardToSee) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  const std::map<std::string, std::string> refused = {{"pidfd_open", "Function not implemented"}};
  const std::map<std::string, std::string> in_parents_proc = {{"/proc shows this PID namespace", "no"}};
  std::map<std::string, std::string> both = refused;
  both.insert(in_parents_proc.begin(), in_parents_proc.end());
  const struct {
    const char* name;
    bool without_pidfd;
    bool in_namespace;
    std::map<std::string, std::string> made;  // the findings that show the case was made
  } cases[] = {
      {"process descriptors refused", true, false, refused},
      {"a PID namespace whose /proc is its parent's", false, true, in_parents_proc},
      {"both", true, true, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "pg";
    const fs::path ready = tmp.path() / "owner.ready";
    const StopWhatWasLeft stop_what_was_left{dir / "data"};
    const std::string body = "EmbeddedOwner.DISABLED_OpensAndDropsThreeTimes";
    const std::string without_pidfd = c.without_pidfd ? "1" : "";
    std::string owner_output;  // what the owner printed, where it ran as a program of its own
    if (!c.in_namespace) {
      test::WorkerProcess owner(body, {{"TOVIK_OWNER_DIR", dir.string()},
                                       {"TOVIK_OWNER_READY", ready.string()},
                                       {"TOVIK_OWNER_WITHOUT_PIDFD", without_pidfd}});
      bool ok = true;
      owner.wait(&ok);
    } else {
      if (auto why = pid_namespace_unavailable()) GTEST_SKIP() << *why;
      // The owner is the namespace's first process: the postmasters it leaves to it are its children.
      const std::string script = "exec unshare --user --map-user=" + std::to_string(::getuid()) +
                                 " --map-group=" + std::to_string(::getgid()) +
                                 " \"$0\" --gtest_filter=\"$1\" --gtest_also_run_disabled_tests";
      test::Spawned owner({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "sh", "-c",
                           script, link_text("/proc/self/exe"), body},
                          {"TOVIK_OWNER_DIR=" + dir.string(), "TOVIK_OWNER_READY=" + ready.string(),
                           "TOVIK_OWNER_WITHOUT_PIDFD=" + without_pidfd},
                          tmp.path() / "namespace.log");
      EXPECT_TRUE(eventually([&] { return owner.exited().has_value(); }, std::chrono::seconds(180)))
          << owner.log();
      owner_output = "\nit printed (exit status " + std::to_string(owner.exited().value_or(-1)) + "):\n" + owner.log();
    }
    const std::string report = read_file(ready);
    SCOPED_TRACE("the owner found:\n" + report + owner_output);
    auto found = findings_in(report);
    if (found.count("no seccomp filter")) GTEST_SKIP() << "no seccomp filter here: " << found["no seccomp filter"];
    for (const auto& [what, value] : c.made) ASSERT_EQ(found[what], value) << what;
    for (const char* round : {"round 1", "round 2", "round 3"}) {
      EXPECT_EQ(found[std::string(round) + " wrote"], "ok");
      EXPECT_EQ(found[round], "stopped");
    }
    EXPECT_EQ(found["rows"], "1,2,3");
  }
}

}  // namespace
}  // namespace tovik::embedded
