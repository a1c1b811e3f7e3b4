#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "embedded/process_state.hpp"
#include "embedded/server_answer.hpp"
#include "embedded/server_pid_file.hpp"

// What a start finds of an earlier server of its data directory, and what it may do about it. The rule
// is one of safety: two servers on one data directory lose acknowledged writes, so the way is cleared
// only on what was seen, and whatever could not be seen counts against it.
namespace tovik::embedded::detail {

enum class ServerLockState {
  kFree,     // this start took the server lock: no process of an earlier server lives, in any namespace
  kHeld,     // a process of a server of this data directory lives, possibly in another namespace
  kUnknown,  // the lock file could not be opened or locked
};

struct StartFindings {
  ServerLockState lock = ServerLockState::kUnknown;
  std::string lock_reason;  // for kUnknown
  // The data directory's postmaster.pid; none when absent.
  std::optional<ServerPidFile> pid_file;
  // Whether the file was last written before this machine's boot: no process of the server that wrote
  // it lives, whatever it says. Its process is then not looked at.
  bool written_before_boot = false;
  // What the file's process number names here (kUnknown when it names none or was not looked at).
  ProcessSight process = ProcessSight::kUnknown;
  // For a process in the data directory: whether it holds the server lock file open, as every process
  // of a server started with the lock does.
  std::optional<bool> process_holds_lock;
  // What answers at the address the file records.
  AddressFinding address{AddressAnswer::kNothing, {}};
};

enum class StartVerdict {
  kStart,            // no earlier server: start (the lock is free)
  kRemoveStaleFile,  // postmaster.pid is left by a server that is gone everywhere: remove it, then start
  kStopServer,       // a server of this data directory runs here and was verified: stop it, then start
  kRefuse,           // a server of this data directory lives or cannot be ruled out: start nothing
};

// The verdict on `found`; pure. A process number proves nothing by itself (it may be another PID
// namespace's); what is relied on is the server lock, the file's age and what was seen of the process.
//  - kRemoveStaleFile, for a file written before the boot: the server lock is free and no server of this
//    data directory answers at the recorded address. What the file says is not looked at: it may be
//    empty or cut short.
//  - kStopServer: the process runs in the data directory and is verified as its server: it holds the
//    server lock file open, or (the lock being free) a server of this data directory answers at the
//    recorded address.
//  - kRemoveStaleFile, for a file written since the boot: the process is gone, a zombie or runs in
//    another directory, the server lock is free, and nothing or a server of another cluster answers at
//    the recorded address. Another user's process is no such proof.
//  - kStart: no postmaster.pid (or one written since the boot that names no process) and a free lock.
//  - kRefuse: anything else.
StartVerdict decide_start(const StartFindings& found);

// Why a start refused, for its error message: the file's process number and address and what was seen
// of them, what was found of the server lock, and which finding says that a server may live.
std::string refusal_reason(const StartFindings& found, const std::filesystem::path& data_dir,
                           const std::filesystem::path& lock_file);

// What to do after a refusal, for its error message, starting ". ": stop the server where it runs; when
// only what listens at the recorded address kept the start back, stop that program or wait for it too.
std::string refusal_advice(const StartFindings& found, const std::filesystem::path& data_dir);

// The step that a start leaves to whoever runs a server of `data_dir` that it cannot reach, starting
// ". ".
std::string elsewhere_advice(const std::filesystem::path& data_dir);

// "{data_dir}/postmaster.pid names process 123 (postgres), which ...", or "... is absent or names no
// process", for the report of a start that failed.
std::string describe_pid_file(const std::optional<ServerPidFile>& file, ProcessSight process,
                              const std::filesystem::path& data_dir);

}  // namespace tovik::embedded::detail
