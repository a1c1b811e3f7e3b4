#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "error.hpp"
#include "embedded/fork_closed_fd.hpp"

namespace tovik::embedded::detail {

// The mark of a live server of an embedded directory's data directory: an exclusive flock on
// dir/"server.lock". The process that starts the server takes it, and hands the same open file
// description to the server (pg_ctl's child gets it as descriptor 3; the postmaster and every process it
// forks keep it), so the lock stays held while any process of that server lives, after its starter died
// too. Only the server's processes keep it: the starter lets go of its own descriptor once the server is
// seen holding the lock, and no child that the starter forks holds a copy (ForkClosedFd). The lock is on
// the file, not on a process number or an address: it is seen from any PID, IPC or network namespace
// that shares the directory, which postmaster.pid's process number is not.
//
// The file is never removed (removing it would let two servers lock two files of the same name); its
// contents are nothing.
class ServerLock {
 public:
  ServerLock(ServerLock&&) noexcept = default;
  ServerLock& operator=(ServerLock&&) noexcept = default;
  // Closes this process's descriptor without unlocking: an unlock would free the lock for the server that
  // shares the open file description. The lock goes when its last holder closes it.
  ~ServerLock() = default;

  // Takes the lock of `dir` (an existing directory) without waiting; std::nullopt when it is held
  // elsewhere. Errors: kind Config, the operating system's account of why the lock file cannot be
  // opened or locked, or "{file} is not a regular file" (never waited on).
  [[nodiscard]] static Result<std::optional<ServerLock>> try_take(const std::filesystem::path& dir);

  // try_take, again every few milliseconds until `bound` has passed: for the moments after a server
  // stopped, while its last processes exit.
  [[nodiscard]] static Result<std::optional<ServerLock>> take_within(const std::filesystem::path& dir,
                                                                     std::chrono::milliseconds bound);

  // The lock file's path in `dir`.
  static std::filesystem::path file_in(const std::filesystem::path& dir);

  // The descriptor to hand to the server's start; close-on-exec here.
  int descriptor() const noexcept { return fd_.get(); }

 private:
  explicit ServerLock(ForkClosedFd fd) : fd_(std::move(fd)) {}
  ForkClosedFd fd_;
};

}  // namespace tovik::embedded::detail
