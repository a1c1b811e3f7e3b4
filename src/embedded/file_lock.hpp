#pragma once

#include <sys/types.h>

#include <chrono>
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

// try_lock_file, again every few milliseconds until `bound` has passed; std::nullopt when the lock was
// still held elsewhere then. A holder that never lets go keeps no caller waiting beyond `bound`.
[[nodiscard]] Result<std::optional<ForkClosedFd>> lock_file_within(const std::filesystem::path& file,
                                                                   std::chrono::milliseconds bound);

// The process that holds an flock on `file`, as the kernel's lock table names it (the process that took
// the lock); std::nullopt when no lock on that file is visible from here (another PID namespace, or a
// /proc mounted for another). For messages: the holder may let go at any moment. Blocking reads only.
std::optional<pid_t> lock_holder(const std::filesystem::path& file);

}  // namespace tovik::embedded::detail
