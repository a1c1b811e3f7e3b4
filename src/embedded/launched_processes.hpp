#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "error.hpp"
#include "embedded/child_process.hpp"

// What a start launched and gave up on. pg_ctl stops waiting for a server that has not come up in time
// and leaves it (or the shell that is to become it, still opening the log) running, owned by nobody:
// once it comes up, or while it holds the server lock, no later start can go ahead. Such processes are
// ended, and only they: a process is taken for one only on proof that the start launched it, never
// because it has the lock file open (anyone who can read the directory can open it), nor because it has
// the lock's descriptor (a child that the application forks from another thread has a copy of it until
// its exec).
namespace tovik::embedded::detail {

// A process for the life of the machine: its number and its start time.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long start_time = 0;
  bool operator==(const ProcessId&) const = default;
};

// The program that a start runs, in a session of its own, and the children seen of it while it ran.
// The program is held by its process descriptor and reaped only at the end of this object, so its
// number, and with it its session's, names nothing else meanwhile; where the application reaped it
// first (SIGCHLD ignored, or a handler that reaps every child), its session's number stays taken for as
// long as any process is in that session. Not copyable; one thread at a time.
class Launch {
 public:
  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  ~Launch();

  // For run_process: `process` was spawned, in a session of its own; it is not reaped until this object
  // ends.
  void spawned(ChildProcess process) noexcept;
  const ChildProcess& process() const noexcept { return process_; }
  // For run_process, while the program has not been reaped: records the children it has now, which stay
  // known as the start's once the program has exited and they were given to another parent.
  void look_at_children() noexcept;

  pid_t program() const noexcept { return program_.pid; }

  // Calls `seen` from look_at_children, once, with the first child of the program seen leading a
  // session of its own: the process that `pg_ctl start` forks and that becomes the postmaster calls
  // setsid() before its exec, which keeps its number and its start time. Called while the program runs,
  // so that what is learnt of that process is not lost should this process end before the program.
  void on_session_leader(std::function<void(const ProcessId&)> seen) { on_session_leader_ = std::move(seen); }

  // Whether process `seen` (of this PID namespace, /proc mounted for it) was launched: it is the
  // program or a child seen of it, or descends from one (through its parents, or by the session it is
  // in, which only the program's descendants can be in while its leader's number is held), and it
  // started no earlier than the program.
  bool launched(pid_t seen) const noexcept;

 private:
  ChildProcess process_;
  ProcessId program_;
  std::vector<ProcessId> children_;
  std::function<void(const ProcessId&)> on_session_leader_;
  bool session_leader_seen_ = false;
};

// Ends (SIGKILL) every process of this user that holds the lock on `lock_file` (processes_holding_lock)
// and that `launch` launched, again until none does or `bound` has passed. Meant for right after a start
// failed, while this process holds the lock: a server that never came up has acknowledged nothing, so
// ending it loses no data. A process is signalled through a process descriptor where the kernel gives
// them, after it was seen again holding the lock as one that `launch` launched, so that its number never
// reaches a process that took it since. Errors: kind Config, "{lock_file} is still held by process {pid}
// ({name}), which the start launched", with why it could not be ended. Blocking reads of /proc.
[[nodiscard]] Status end_launched_processes(const std::filesystem::path& lock_file, const Launch& launch,
                                            std::chrono::milliseconds bound);

}  // namespace tovik::embedded::detail
