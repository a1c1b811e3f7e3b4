#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// What the kernel says about a process, read from /proc. Blocking file reads only; thread-safe.
namespace tovik::embedded::detail {

// The state letter of process `pid` ('R', 'S', ...; 'Z' or 'X' for one that ended but keeps its number
// until its parent reaps it, and answers kill(pid, 0) meanwhile); std::nullopt when its state cannot be
// read (no such process, or /proc hides it).
std::optional<char> process_state(pid_t pid);

// The program name of process `pid` (at most 15 bytes, as the kernel keeps it); empty when unknown.
std::string process_name(pid_t pid);

// What a process number names, as this process sees it.
enum class ProcessSight {
  kGone,       // no such process: kill(pid, 0) fails with ESRCH
  kZombie,     // it ended and keeps its number until its parent reaps it
  kInDir,      // it runs with its working directory in the directory asked about
  kElsewhere,  // it runs, and its working directory was read: another directory
  kOtherUser,  // it runs as another user than the directory's owner, this process's user: kill(pid, 0)
               // fails with EPERM (no server of the directory, which runs as its owner)
  kUnknown,    // it may run, and what it is cannot be read from here (another user's or a non-dumpable
               // process, a security module, /proc hidden, absent or of another PID namespace)
};

// What process `pid` is with regard to `dir`. Only what was read counts: a failure to read is kUnknown,
// never kGone, kElsewhere or kOtherUser. kOtherUser needs `dir` to be owned by this process's effective
// user, and /proc, where it shows the process, to agree that its user is another.
ProcessSight look_at_process(pid_t pid, const std::filesystem::path& dir);

// Whether process `pid` holds `file` open (an open file with the same device and inode); std::nullopt
// when its descriptors cannot be read.
std::optional<bool> holds_open(pid_t pid, const std::filesystem::path& file);

}  // namespace tovik::embedded::detail
