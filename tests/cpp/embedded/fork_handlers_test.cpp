// A process may fork at any moment of its life, from any thread: a child forked while another thread
// makes the library's first use must still start on its own. Fork handlers put in place on first use
// leave such a child with a lock, or an initialisation guard, taken by a thread it lacks, and its start
// then waits for ever. To fork at that very moment, this test program intercepts pthread_atfork: once
// armed, the first registration waits until the fork has been made.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace {

enum Hold : int { kPassThrough, kArmed, kHolding };
// Constant-initialised: registrations made while the program loads pass straight through.
std::atomic<int> g_hold{kPassThrough};
std::atomic<bool> g_forked{false};

}  // namespace

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso);
extern void* __dso_handle;  // this program's, from crtbegin

extern "C" int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  int armed = kArmed;
  if (g_hold.compare_exchange_strong(armed, kHolding)) {
    while (!g_forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return __register_atfork(prepare, parent, child, __dso_handle);
}

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::Findings;

// A start that fails at its installation, past the runtime, the pending stops and the directory's
// locks: all that a start uses before it runs a server.
Result<EmbeddedStart> start_without_installation(const fs::path& dir) {
  return test::run(start_embedded(dir / "pg", InstallerOptions{dir / "cache", "", ""}));
}

// The body, run in a fresh process so that its start is the library's first use there.
TEST(EmbeddedFork, DISABLED_ForksWhileAnotherThreadMakesTheFirstUse) {
  const fs::path dir = test::worker_env("TOVIK_FORK_DIR");
  Findings findings(test::worker_env("TOVIK_FORK_READY"));
  g_hold = kArmed;
  std::thread first([&] { (void)start_without_installation(dir / "parent"); });
  // A first use that registers fork handlers is caught doing so; one that registers none (they were in
  // place when the program loaded) is forked beside as it runs.
  eventually([] { return g_hold.load() == kHolding; }, std::chrono::seconds(2));
  findings.add("fork handlers registered by the first use", g_hold.load() == kHolding ? "yes" : "no");
  const pid_t child = ::fork();
  if (child == 0) {
    (void)start_without_installation(dir / "child");
    ::_exit(0);
  }
  g_forked = true;
  first.join();
  ASSERT_GT(child, 0);
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  findings.add("the child's start", ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "returned"
                                                                                           : "waited for ever");
}

TEST(EmbeddedFork, AChildForkedWhileAnotherThreadMakesTheFirstUseStartsOnItsOwn) {
  test::TempDir tmp;
  const fs::path ready = tmp.path() / "fork.ready";
  test::WorkerProcess worker("EmbeddedFork.DISABLED_ForksWhileAnotherThreadMakesTheFirstUse",
                             {{"TOVIK_FORK_DIR", tmp.path().string()}, {"TOVIK_FORK_READY", ready.string()}});
  bool ok = true;
  const auto lines = worker.wait(&ok);
  const std::string report = test::read_file(ready);
  SCOPED_TRACE("the worker found:\n" + report);
  auto found = test::findings_in(report);
  EXPECT_TRUE(ok) << ::testing::PrintToString(lines);
  EXPECT_EQ(found["the child's start"], "returned");
  EXPECT_EQ(found["fork handlers registered by the first use"], "no");
}

}  // namespace
}  // namespace tovik::embedded
