#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"

// The server's lock file in its data directory, "postmaster.pid", as a start finds it. The server
// writes it when it starts and removes it when it stops; a server that was killed leaves it behind,
// naming a process that is gone, that ended but was not reaped yet, or that took the number since.
// The server itself clears only the first kind: it refuses a file whose process still answers
// kill(pid, 0), although it cannot tell that process from a server of its own.
namespace tovik::embedded::detail {

struct ServerPidFile {
  enum class Holder {
    kNone,       // no file, or one that names no process
    kServer,     // a running server of this data directory
    kZombie,     // a process that ended and was not reaped yet (no server of anything)
    kNotServer,  // a running process that is not a server of this data directory
    kGone,       // no such process
  };

  std::optional<pid_t> pid;
  Holder holder = Holder::kNone;

  // Whether the file is left from a server that ended: it names a process, but none that serves the data
  // directory.
  bool stale() const noexcept { return pid && holder != Holder::kServer; }
};

// Reads data_dir/"postmaster.pid" and finds out what its process is. Blocking file reads only.
ServerPidFile inspect_server_pid_file(const std::filesystem::path& data_dir);

// "{data_dir}/postmaster.pid names process 123, which ..." (or "... is absent"), for messages.
std::string describe(const ServerPidFile& found, const std::filesystem::path& data_dir);

// Removes data_dir/"postmaster.pid" (already gone is fine). Signals nothing. Errors: kind Config,
// "could not remove {file}, which names process {pid}, {what it is}: {reason}".
[[nodiscard]] Status remove_stale_server_pid_file(const ServerPidFile& found, const std::filesystem::path& data_dir);

}  // namespace tovik::embedded::detail
