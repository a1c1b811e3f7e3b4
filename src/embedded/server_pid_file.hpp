#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "error.hpp"

// The server's lock file in its data directory, "postmaster.pid", as a start finds it. The server
// writes it when it starts and removes it when it stops; a server that was killed leaves it behind.
// What it records (a process number, a port, an address) is as its server saw it, possibly from another
// PID or network namespace: the number may name another process here, or none, while its server lives.
namespace tovik::embedded::detail {

struct ServerPidFile {
  // The content as read, and the file it was read from: what a removal checks again.
  std::string text;
  dev_t device = 0;
  ino_t inode = 0;
  // When it was last written, in seconds since the epoch (the server rewrites it as its state changes).
  std::int64_t modified = 0;

  std::optional<pid_t> pid;  // line 1
  std::uint16_t port = 0;    // line 4; 0 when it records none
  std::string host;          // line 6, the first address the server listens on; "" when none

  // "localhost:5432", or "no address" when the file records none.
  std::string address_text() const;
};

// The most a server writes to postmaster.pid: eight lines, two of them paths of at most 1 KiB.
inline constexpr std::size_t kMaxServerPidFileBytes = 16 * 1024;

// Reads data_dir/"postmaster.pid" once (without waiting on a FIFO there); std::nullopt when there is
// none. Fails with the errno of the failing call, kNotRegularFile, or EFBIG for a file longer than
// kMaxServerPidFileBytes, which no server wrote (and which is never read whole).
tl::expected<std::optional<ServerPidFile>, int> read_server_pid_file(const std::filesystem::path& data_dir);

// Removes data_dir/"postmaster.pid" when it is still the file `found` was read from, with the same
// content: a file that a server wrote or rewrote since is kept, and the removal fails. Already gone is
// fine. Signals nothing. Errors: kind Config, "could not remove {file}, which names process {pid}:
// {reason}", or "{file} changed while it was checked".
[[nodiscard]] Status remove_server_pid_file(const ServerPidFile& found, const std::filesystem::path& data_dir);

}  // namespace tovik::embedded::detail
