#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "embedded/unique_fd.hpp"

// A program that the library runs, held by a process descriptor from the moment it exists. The
// descriptor is made by the clone that makes the process (CLONE_PIDFD), so no other process can ever be
// behind it: not one that took the program's number after the application reaped it, nor one that took
// it after the program ended. The program is waited on and signalled through it alone. The application
// may ignore SIGCHLD (the kernel then reaps every child at once) or reap every child in a handler: the
// wait still ends when the program ends, and only its exit status is lost.
namespace tovik::embedded::detail {

// How a child is started. The descriptors are this process's and are left as they are.
struct ChildSetup {
  std::string program;
  std::vector<std::string> args;  // argv[0] excluded
  int input = -1;                 // becomes the child's descriptor 0
  int output = -1;                // becomes its descriptors 1 and 2
  int descriptor_3 = -1;          // when >= 0, becomes its descriptor 3, kept across exec
  bool own_session = false;       // setsid() before exec
};

// What a wait on a child found.
struct ChildExit {
  // The wait status, or std::nullopt when it was lost: the child ended, and the kernel (SIGCHLD ignored,
  // or SA_NOCLDWAIT) or another part of this process reaped it first.
  std::optional<int> status;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `setup.program` with the process's environment. The child runs with SIGCHLD and every
  // signal that this process handles at their defaults, and no descriptor of this process but the ones
  // `setup` gives it. Thread-safe. The errno when it could not be started (that of the exec). A kernel
  // before Linux 5.2 gives no descriptor: the child is then known by its number alone.
  static tl::expected<ChildProcess, int> spawn(const ChildSetup& setup);

  pid_t pid() const noexcept { return pid_; }
  // The process descriptor: it polls readable once the child has ended. -1 where the kernel gives none.
  int descriptor() const noexcept { return pidfd_.get(); }

  // Whether the child has ended, and how; std::nullopt while it runs (or, with `block`, never).
  // `keep` leaves an ended child unreaped (a zombie), so that its number names nothing else until
  // reap(); a lost status leaves nothing to keep.
  std::optional<ChildExit> wait(bool keep, bool block) const;
  // Reaps the child once it has ended (blocking until it does), unless its status was lost.
  void reap() const;
  // Sends `signal` to the child itself, never to a process that took its number since; 0 when sent or
  // when the child has ended meanwhile, else the errno.
  int signal(int signal) const;

 private:
  // waitid on the child, through its descriptor where it has one; retried on EINTR.
  int wait_id(siginfo_t& info, int options) const;

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  // Set once a wait found the child reaped elsewhere: its number is no longer its own.
  mutable bool lost_ = false;
};

// Why the exit status of a child of this process was lost, as this process's handling of SIGCHLD
// tells it: "the application ignores SIGCHLD" (SIG_IGN or SA_NOCLDWAIT, so the kernel reaps every child
// at once), or "a child of the library was reaped by another part of the process".
std::string lost_status_cause();

}  // namespace tovik::embedded::detail
