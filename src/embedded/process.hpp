#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"

namespace tovik::embedded::detail {

class Launch;

// What a finished child process left behind.
struct ProcessOutcome {
  // The exit status, or -1 when a signal ended it.
  int exit_code = -1;
  // Standard output and standard error, interleaved as written, cut at 64 KiB.
  std::string output;
  // Empty, or why the exit status was lost (lost_status_cause): the program ended, and `output` is
  // whole, but `exit_code` says nothing. What it did is then told by what it left.
  std::string status_lost;

  bool succeeded() const noexcept { return exit_code == 0; }
};

// Runs `program` with `args` (argv[0] excluded) and the process's environment, with standard input
// from /dev/null, and waits for it. Blocking: call it on the pool for blocking work.
// Errors (kind Backend, the text being the reason only): the program could not be started, or it ran
// longer than `timeout`, in which case it is killed. A program that exits non-zero is not an error
// here; look at `exit_code`, and at `status_lost`. The program is held by a process descriptor from
// its start (ChildProcess): it is waited on and signalled through that alone, and the wait ends when it
// ends, whatever the application does with SIGCHLD. Descendants that keep the output pipe open do not
// keep the wait going once the program itself has exited. Thread-safe; no descriptor of this process leaks into the child
// but `descriptor_3`, when given (>= 0): the child gets that open file description as its descriptor 3,
// and keeps it across exec (the descriptor here is left as it is). With `launch`, the program runs in a
// session of its own, its children are recorded there while it runs, and it is left for `launch` to reap
// (Launch): what it started can be told by that afterwards.
[[nodiscard]] Result<ProcessOutcome> run_process(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds timeout, int descriptor_3 = -1,
                                                 Launch* launch = nullptr);

}  // namespace tovik::embedded::detail
