#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "error.hpp"
#include "embedded/fork_closed_fd.hpp"

namespace tovik::embedded::detail {

// The mark of the process that runs an embedded directory's server: an exclusive flock on
// dir/"owner.lock", held for as long as that process may run the server. The kernel drops it when the
// process ends, however it ends (a SIGKILL included), so a server found running in a directory whose
// lock is free was left behind by an owner that died. The file is never removed (removing it would let
// two processes lock two different files of the same name); its contents are nothing.
//
// The lock belongs to one open file description: another try in the same process fails too. A child
// that the owner forks holds no copy of the descriptor (ForkClosedFd), so the lock ends with the owner
// even while such a child lives on; letting go unlocks explicitly besides. The descriptor is
// close-on-exec, so the server and other programs that the owner starts never hold it.
class OwnerLock {
 public:
  OwnerLock(OwnerLock&&) noexcept = default;
  OwnerLock& operator=(OwnerLock&&) = delete;
  ~OwnerLock();

  // Takes the lock of `dir` (an existing directory) without waiting; std::nullopt when it is held
  // elsewhere. Errors: kind Config, the operating system's account of why the lock file cannot be
  // opened or locked, or "{file} is not a regular file" (a FIFO there is refused, never waited on).
  [[nodiscard]] static Result<std::optional<OwnerLock>> try_take(const std::filesystem::path& dir);

  // The process that holds the lock of `dir`, as the kernel's lock table names it (the process that
  // took the lock); std::nullopt when no lock on that file is visible from here (another PID namespace,
  // or a /proc mounted for another).
  // For messages: the holder may let go at any moment. Blocking file reads only.
  static std::optional<pid_t> holder(const std::filesystem::path& dir);

  // The lock file's path in `dir`.
  static std::filesystem::path file_in(const std::filesystem::path& dir);

 private:
  explicit OwnerLock(ForkClosedFd fd) : fd_(std::move(fd)) {}
  ForkClosedFd fd_;
};

}  // namespace tovik::embedded::detail
