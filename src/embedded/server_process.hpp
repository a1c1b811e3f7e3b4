#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "error.hpp"
#include "embedded/fork_closed_fd.hpp"

namespace tovik::embedded::detail {

// The postmaster of a server of a data directory, verified and held by a process descriptor (pidfd)
// taken before it was looked at. What the looks read through its process number was of this very
// process, since it lived through them; its signal reaches it or nothing, never a process that took its
// number since. Not copyable; not held in a child that this process forks (ForkClosedFd).
class ServerProcess {
 public:
  // What besides its working directory ties the process to the data directory.
  enum class Tie {
    kHoldsServerLock,  // it holds the server lock file open, as every process of a server started with
                       // it does
    kCheckedBefore,    // nothing more: the caller has tied it already (a server of the directory answered
                       // at its address while the server lock was free)
  };

  // Holds process `pid` and verifies it as the postmaster of a server of `data_dir`: it works in that
  // directory, holds `lock_file` open when `tie` asks for it, and still lives after both looks. Errors:
  // kind Config, what was found instead ("process {pid} is not running here", "... does not run in the
  // data directory", "... does not hold {lock_file} open", "... ended while it was checked", "could not
  // hold process {pid}: {reason}"). Blocking reads of /proc only.
  [[nodiscard]] static Result<ServerProcess> verify(pid_t pid, const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& lock_file, Tie tie);

  pid_t pid() const noexcept { return pid_; }

  // Asks the server to stop in fast mode (SIGINT, which ends its sessions and writes a checkpoint) and
  // waits up to `bound` for its postmaster to end, which it does after every process of its server and
  // after it removed postmaster.pid. A postmaster that ended already is no error. Errors: kind Config,
  // "the server (PID {pid}) did not stop within {n} seconds", or the reason the signal or the wait
  // failed (in a forked child, where the process is not held, nothing is signalled).
  [[nodiscard]] Status stop_fast(std::chrono::seconds bound);

 private:
  ServerProcess(pid_t pid, ForkClosedFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_;
  ForkClosedFd pidfd_;
};

}  // namespace tovik::embedded::detail
