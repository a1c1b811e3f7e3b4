#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "error.hpp"
#include "embedded/fork_closed_fd.hpp"
#include "embedded/launched_processes.hpp"

namespace tovik::embedded::detail {

// The postmaster of a server of a data directory, verified as such. Where the kernel gives process
// descriptors (pidfd, Linux 5.3, unless a seccomp filter refuses them) it is held by one taken before it
// was looked at: what the looks read through its number was of this very process, since it lived
// through them, and its signal reaches it or nothing, never a process that took its number since.
// Without them it is known by its number and start time, and looked at again right before its signal,
// which leaves the window between that look and the signal that `pg_ctl stop` has. Where /proc is
// mounted for another PID namespace, the process is looked at under the number /proc gives it.
// Not copyable; a copy that a fork made holds nothing in the child and signals nothing there.
class ServerProcess {
 public:
  // Verifies `launched`, the postmaster that a start of this library launched as its own record names
  // it (server_record), as the postmaster of a server of `data_dir`: the process under that number is the
  // recorded one (its start time), before its process descriptor is taken and again after, it works in
  // that directory and holds the lock on `lock_file` (its open file description, handed to every process
  // of such a server, never one that merely opened the file). Errors: kind Config, what was found instead
  // ("process {pid} is not running here", "... is not the server that this library launched", "... does
  // not run in the data directory", "... does not hold the lock on {lock_file}", "... ended while it was
  // checked"). Blocking reads of /proc only.
  [[nodiscard]] static Result<ServerProcess> verify(const ProcessId& launched, const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& lock_file);

  pid_t pid() const noexcept { return pid_; }
  ProcessId id() const noexcept { return {pid_, looked_.start_time}; }

  // Asks the server to stop in fast mode (SIGINT, which ends its sessions and writes a checkpoint) and
  // waits up to `bound` for its postmaster to end, which it does after every process of its server and
  // after it removed postmaster.pid. A postmaster that ended already is no error, and then nothing is
  // signalled; without process descriptors, neither is a process that the looks no longer tie to the
  // data directory. Errors: kind Config, "the server (PID {pid}) did not stop within {n} seconds", the
  // reason the looks, the signal or the wait failed, or that this is a copy in a forked child.
  [[nodiscard]] Status stop_fast(std::chrono::seconds bound);

 private:
  struct Looked {
    std::filesystem::path data_dir;
    std::filesystem::path lock_file;
    unsigned long long start_time;  // as /proc gave it when the process was verified
  };
  ServerProcess(pid_t pid, ForkClosedFd pidfd, Looked looked)
      : pid_(pid), pidfd_(std::move(pidfd)), looked_(std::move(looked)), generation_(fork_generation()) {}

  // The looks of verify, of the process under pid_ now: its start time when they tie it to the directory.
  Result<unsigned long long> look_again() const;
  // Whether the verified process has ended (a zombie included) or its number names another by now.
  bool ended() const;
  Status wait_until_ended(std::chrono::seconds bound) const;

  pid_t pid_;
  ForkClosedFd pidfd_;  // empty where the kernel gives no process descriptors
  Looked looked_;
  std::uint64_t generation_;  // of the process that verified it
};

}  // namespace tovik::embedded::detail
