#pragma once

#include <cstdint>
#include <functional>

#include <tl/expected.hpp>

#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {

// Names the process the caller runs in: the value is newer in the child of every fork() made after the
// first call (or the first ForkClosedFd). For what belongs to the process that made it, as a
// ForkClosedFd does, but holds no descriptor.
std::uint64_t fork_generation() noexcept;

// Owns one descriptor that the child of a fork() never holds: a handler that runs in every child made by
// fork() closes it there. For the locks of an embedded directory, whose flock lives as long as any
// descriptor of its open file does: a child that kept a copy (a Python program's os.fork(), a
// multiprocessing pool that forks) would keep the lock after its parent let go of it or died. Closing in
// the child never unlocks, so the parent's lock stays as it is. Close-on-exec keeps the descriptor from
// programs the process runs.
//
// In the child, the object that the fork copied holds nothing: it closes nothing and held_here() is
// false. Descriptors opened through open() or copy_of() are never seen by a fork before the handler knows
// them. Thread-safe as a UniqueFd is: one owner at a time; open() and closing hold forks off for their
// duration.
class ForkClosedFd {
 public:
  ForkClosedFd() = default;
  ForkClosedFd(ForkClosedFd&& other) noexcept;
  ForkClosedFd& operator=(ForkClosedFd&& other) noexcept;
  ForkClosedFd(const ForkClosedFd&) = delete;
  ForkClosedFd& operator=(const ForkClosedFd&) = delete;
  ~ForkClosedFd() { reset(); }

  // Runs `opener` (which returns a close-on-exec descriptor or an errno) while no fork can happen, and
  // owns what it opened. `opener` must not fork or wait for long: forks of other threads wait for it.
  static tl::expected<ForkClosedFd, int> open(const std::function<tl::expected<UniqueFd, int>()>& opener);

  // A close-on-exec copy of `fd` that a fork never copies (F_DUPFD_CLOEXEC, at 10 or above); the errno
  // when it cannot be made.
  static tl::expected<ForkClosedFd, int> copy_of(int fd);

  // The descriptor; -1 when there is none or when this object was copied into a forked child.
  int get() const noexcept { return held_here() ? fd_ : -1; }
  explicit operator bool() const noexcept { return held_here(); }
  // Whether this process holds the descriptor: false when empty, and in the child of a fork.
  bool held_here() const noexcept;

  // Runs `before_close` on the descriptor, then closes it, with no fork in between; in a forked child,
  // does nothing.
  void reset(void (*before_close)(int) = nullptr) noexcept;

 private:
  ForkClosedFd(int fd, std::uint64_t generation) noexcept : fd_(fd), generation_(generation) {}
  int fd_ = -1;
  // The fork generation in which the descriptor was opened; a child's generation is always newer.
  std::uint64_t generation_ = 0;
};

}  // namespace tovik::embedded::detail
