#pragma once

#include <filesystem>
#include <optional>

#include "error.hpp"
#include "embedded/fork_closed_fd.hpp"

namespace tovik::embedded::detail {

// Opens `file` (made when missing, never followed through a link) and takes an exclusive flock on it
// without waiting: the locked descriptor, or std::nullopt when another open file description holds the
// lock. Read-only is enough for flock, and lets a lock file that another user's umask made read-only
// work. A FIFO in its place would hold the open until some process opened its other end: it is refused
// at once instead, as anything but a regular file is. The descriptor is never held by a child that this
// process forks (ForkClosedFd), so the lock ends with its holder here. Errors: kind Config, the operating
// system's account of why the file cannot be opened or locked, or "{file} is not a regular file".
[[nodiscard]] Result<std::optional<ForkClosedFd>> try_lock_file(const std::filesystem::path& file);

}  // namespace tovik::embedded::detail
