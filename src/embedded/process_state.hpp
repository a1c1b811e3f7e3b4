#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// What the kernel says about a process of this PID namespace, read from /proc (through proc_number
// when /proc is mounted for another PID namespace). Blocking file reads only; thread-safe.
namespace tovik::embedded::detail {

// The program name of process `pid` (at most 15 bytes, as the kernel keeps it); empty when unknown.
std::string process_name(pid_t pid);

// What a process number names, as this process sees it.
enum class ProcessSight {
  kGone,       // no such process: kill(pid, 0) fails with ESRCH
  kZombie,     // it ended and keeps its number until its parent reaps it
  kInDir,      // it runs with its working directory in the directory asked about
  kElsewhere,  // it runs, and its working directory was read: another directory
  kOtherUser,  // kill(pid, 0) fails with EPERM, and this process runs as the directory's owner: another
               // user's process here. That proves nothing of the server the number was written for,
               // which may run under it in another PID namespace.
  kUnknown,    // it may run, and what it is cannot be read from here (a non-dumpable process, a security
               // module, /proc hidden or absent, or not showing it)
};

// What process `pid` is with regard to `dir`; `pidfd`, a process descriptor of it (-1 for none), finds
// it in a /proc of another PID namespace. Only what was read counts: a failure to read is kUnknown,
// never kGone, kElsewhere or kOtherUser. kOtherUser needs `dir` to be owned by this process's effective
// user, and /proc, where it shows the process, to agree that its user is another. Its working directory
// is looked at as last known (identity_as_last_known): one on a file system that stopped answering
// holds up no start.
ProcessSight look_at_process(pid_t pid, const std::filesystem::path& dir, int pidfd = -1);

// Whether process `pid` holds the flock on `file` (proc_holds_flock): the lock's own open file
// description, which only the process that took the lock and those it handed it to have, never one that
// opened the file. std::nullopt when its descriptors cannot be read. `pidfd` as for look_at_process.
std::optional<bool> holds_lock(pid_t pid, const std::filesystem::path& file, int pidfd = -1);

}  // namespace tovik::embedded::detail
