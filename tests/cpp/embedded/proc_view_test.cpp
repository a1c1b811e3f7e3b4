// A process's files under /proc open while it lives and then fail to read (ESRCH) once it is reaped:
// every look at a process that ends meanwhile must read as a process that is gone. The looks run in the
// release of a runtime, where an exception ends the program.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "embedded/proc_view.hpp"
#include "embedded/process_state.hpp"

namespace tovik::embedded::detail {
namespace {

extern "C" char** environ;

TEST(ProcView, AProcessReapedWhileItIsLookedAtIsGoneNeverAnError) {
  // The reap must land between a read's open and its read: many rounds, each with its own delay, make
  // that happen in most runs.
  for (int round = 0; round < 300; ++round) {
    pid_t child = -1;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "true", nullptr, nullptr, argv, environ), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped
    std::atomic<bool> reaped{false};
    std::thread reaper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 40));
      int status = 0;
      ::waitpid(child, &status, 0);
      reaped = true;
    });
    std::string thrown;
    while (!reaped && thrown.empty()) {
      try {
        (void)proc_file(child, "status");
        (void)proc_stat(child);
        (void)look_at_process(child, "/");
        (void)process_name(child);
      } catch (const std::exception& e) {
        thrown = e.what();
      }
    }
    reaper.join();
    ASSERT_EQ(thrown, "") << "round " << round;
  }
}

}  // namespace
}  // namespace tovik::embedded::detail
