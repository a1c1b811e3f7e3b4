#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "embedded/process_state.hpp"
#include "embedded/server_answer.hpp"
#include "embedded/server_pid_file.hpp"
#include "embedded/server_sighting.hpp"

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
  // Whether the file was last written before this machine's boot, by the clock: no process of the
  // server that wrote it should live. A clock set forward since a server started (a virtual machine
  // resumed after a pause, a board whose time is set over the network) dates a live server's file so
  // too, so the date decides only where nothing was seen of a server.
  bool written_before_boot = false;
  // Whether this machine's boot time could not be read, so that no file's date could be weighed.
  bool boot_time_unknown = false;
  // What the file's process number names here (kUnknown when it names none).
  ProcessSight process = ProcessSight::kUnknown;
  // For a process in the data directory: whether it holds the server lock (the lock's open file
  // description, holds_lock), as every process of a server that this library started does. Having the
  // file open proves nothing: anyone who can read the directory can open it.
  std::optional<bool> process_holds_lock;
  // For a process in the data directory: set when it is not the postmaster that the start's own record
  // names (server_record: its number and its start time), or when there is no record. Only a server that
  // this library launched is recorded: one started by hand under `flock server.lock pg_ctl start`, or any
  // program started so, holds the lock's open file description too.
  bool process_unrecorded = false;
  // What answers at the address the file records.
  AddressFinding address{AddressAnswer::kNothing, {}};
  // What a look through /proc found of a server's processes in the data directory, under any number;
  // none when it was not looked for (it is, whenever a file is found with the server lock free).
  std::optional<ServerSighting> server;
  // For a refusal while the server lock is held: the processes that hold it (its open file description,
  // not merely the file), as this PID namespace numbers them (processes_holding_lock).
  std::vector<pid_t> lock_holders;
};

enum class StartVerdict {
  kStart,            // no earlier server: start (the lock is free)
  kRemoveStaleFile,  // postmaster.pid is left by a server that is gone everywhere: remove it, then start
  kStopServer,       // an ended owner's server, left running here (it holds the lock): stop it, then start
  kRefuse,           // a server of this data directory lives or cannot be ruled out: start nothing
};

// The verdict on `found`; pure. A process number proves nothing by itself (it may be another PID
// namespace's). A sign of life (the server lock held, a process of a server seen working in the data
// directory, a server of it answering at the recorded address) beats any sign of death (the file's
// date, a number naming nothing here), which decides only where no sign of life was seen.
//  - kStopServer: the server lock is held, and the file's process runs in the data directory, holds it,
//    and is the postmaster in the start's own record of the server it launched: its owner ended and left
//    it running. The file's date does not matter. A process missing from the record is refused, whatever
//    descriptors it holds. With the lock free (this start took it) no such orphan can exist: a
//    process in the directory is then a sign of life like any other, refused, never stopped.
//  - kRefuse, whenever the lock is not free, the file's process runs in the data directory without the
//    lock (a server started by hand, which its user stops, whatever answers at its address), a server of
//    this data directory answers, or the look through /proc saw a server's process in the data directory
//    or could not tell.
//  - Otherwise no sign of life was seen. kRemoveStaleFile for a file written before the boot, whatever
//    it says (it may be empty or cut short). For one written since the boot: kStart when it names no
//    process; kRemoveStaleFile when its process is gone, a zombie or runs in another directory and
//    nothing or a server of another cluster answers at the recorded address (another user's process is
//    no such proof); kRefuse otherwise.
StartVerdict decide_start(const StartFindings& found);

// Why a start refused, for its error message: the file's process number and address and what was seen
// of them, what was found of the server lock and who holds it here, and which finding says that a server
// may live.
std::string refusal_reason(const StartFindings& found, const std::filesystem::path& data_dir,
                           const std::filesystem::path& lock_file);

// What to do after a refusal, for its error message, starting ". ": end the processes here that hold
// the server lock, and stop the server where it runs; when only what listens at the recorded address
// kept the start back, stop that program or wait for it too.
std::string refusal_advice(const StartFindings& found, const std::filesystem::path& data_dir);

// The step that a start leaves to whoever runs a server of `data_dir` that it cannot reach, starting
// ". ".
std::string elsewhere_advice(const std::filesystem::path& data_dir);

// "{data_dir}/postmaster.pid names process 123 (postgres), which ...", or "... is absent or names no
// process", for the report of a start that failed.
std::string describe_pid_file(const std::optional<ServerPidFile>& file, ProcessSight process,
                              const std::filesystem::path& data_dir);

// The step for a server of `data_dir` seen in this PID namespace, process `pid`, starting ". ": stop it
// here.
std::string stop_here_advice(pid_t pid, const std::filesystem::path& data_dir);

}  // namespace tovik::embedded::detail
