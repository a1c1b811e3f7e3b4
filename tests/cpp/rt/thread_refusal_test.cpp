// A container's pids limit, or an address space too small for one more stack, makes the system refuse
// a thread. The pool and the runtime must then fail the call that needed it and stay usable: their
// counts right, nothing left running on a context that was destroyed, the next call working once
// threads can be had again. To refuse threads at will, this test program stands in for pthread_create:
// once armed, it lets a given number of threads start and refuses every one after them with EAGAIN.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "rt/block_on.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/rt_test_util.hpp"
#include "rt/run_blocking.hpp"
#include "rt/runtime.hpp"

namespace {

// Threads still allowed before refusals begin; kAllowAll lets every one start. Constant-initialised:
// threads started while the program loads pass straight through.
constexpr int kAllowAll = -1;
std::atomic<int> g_threads_allowed{kAllowAll};

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                              void* arg) noexcept {
  int allowed = g_threads_allowed.load();
  while (allowed != kAllowAll) {
    if (allowed == 0) return EAGAIN;
    if (g_threads_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
  }
  static const auto real = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, body, arg);
}

namespace tovik::rt {
namespace {

// Refuses threads while in scope, once `allowed` more have started.
class RefusedThreads {
 public:
  explicit RefusedThreads(int allowed = 0) { g_threads_allowed = allowed; }
  ~RefusedThreads() { g_threads_allowed = kAllowAll; }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;
};

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

const std::string kRefusal =
    "could not start a thread: Resource temporarily unavailable (the process or its container may be at its "
    "thread or pids limit, or out of memory for the thread's stack)";

TEST(BlockingPoolWithoutThreads, ARefusedTaskIsNotRunAndTheNextSubmitStartsAThread) {
  BlockingPool pool(1);
  std::atomic<bool> refused_ran{false};
  {
    RefusedThreads refused;
    Started<void> submitted = pool.submit([&] { refused_ran = true; });
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().message(), kRefusal);
  }
  // A refused thread counted against the bound of one would leave this task queued with no thread.
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
  test::wait_for(ran_future);
  EXPECT_FALSE(refused_ran);
}

TEST(BlockingPoolWithoutThreads, ATaskThatFindsNoNewThreadWaitsForABusyOne) {
  BlockingPool pool(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> first_running;
  auto first_running_future = first_running.get_future();
  ASSERT_TRUE(pool.submit([&, released] {
    first_running.set_value();
    released.wait();
  }));
  test::wait_for(first_running_future);

  std::promise<void> second_ran;
  auto second_ran_future = second_ran.get_future();
  {
    RefusedThreads refused;
    ASSERT_TRUE(pool.submit([&] { second_ran.set_value(); }));
  }
  release.set_value();
  test::wait_for(second_ran_future);
}

// The checks of a fresh process, whose first use builds the runtime, as its exit code: 0 when all holds.
// gtest's assertions do not reach the parent from a forked child.
int refused_runtime_checks() {
  RuntimeSettings settings;
  settings.worker_threads = 4;
  store_settings(settings);
  const std::size_t threads_before = threads_of_this_process();
  for (int allowed : {0, 1, 3}) {
    RefusedThreads refused(allowed);
    Started<Runtime*> built = start_runtime();
    if (built) return 10;
    if (built.error().message() != kRefusal) return 11;
    if (runtime_built()) return 12;
    // The workers that did start were stopped and joined, not left on a destroyed context.
    if (threads_of_this_process() != threads_before) return 13;
  }
  if (!start_runtime()) return 14;

  // The new runtime's pool has no thread yet: a refusal comes back to the awaiting coroutine.
  std::atomic<bool> ran{false};
  auto work = [&ran] { ran = true; };
  {
    RefusedThreads refused;
    Started<void> outcome = block_on(run_blocking(work));
    if (outcome || outcome.error().message() != kRefusal || ran) return 15;
  }
  Started<void> outcome = block_on(run_blocking(work));
  if (!outcome || !ran) return 16;
  return 0;
}

TEST(RuntimeWithoutThreads, IsBuiltWholeOrNotAtAllAndAgainOnceThreadsCanBeHad) {
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::alarm(20);  // a child that hangs dies of SIGALRM instead of hanging the suite
    ::_exit(refused_runtime_checks());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovik::rt
