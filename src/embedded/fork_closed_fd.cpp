#include "embedded/fork_closed_fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace tovik::embedded::detail {
namespace {

// The descriptors of this process that a forked child closes. The mutex is held across fork(), so the
// child never inherits a list half-updated by a thread it lacks.
struct ForkClosedSet {
  std::mutex mu;
  std::vector<int> fds;  // guarded by mu
  // Read without mu by held_here(): only the child's one thread changes it, before any other exists.
  std::atomic<std::uint64_t> generation{1};
};

ForkClosedSet& fork_closed_set() {
  static auto* set = new ForkClosedSet;  // never destroyed: a pool thread may close a descriptor at exit
  return *set;
}

void before_fork() { fork_closed_set().mu.lock(); }
void after_fork_in_parent() { fork_closed_set().mu.unlock(); }
void after_fork_in_child() {
  ForkClosedSet& set = fork_closed_set();
  for (const int fd : set.fds) ::close(fd);
  set.fds.clear();
  set.generation.fetch_add(1, std::memory_order_relaxed);
  set.mu.unlock();
}

// In place when the library is loaded, before any thread of it runs: a fork while they were being put
// in place would leave the child with the set's guard taken for ever. A failure (out of memory) leaves
// forked children holding copies, as they did before.
const bool g_watching_forks = [] {
  (void)fork_closed_set();
  (void)::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  return true;
}();

}  // namespace

std::uint64_t fork_generation() noexcept {
  return fork_closed_set().generation.load(std::memory_order_relaxed);
}

ForkClosedFd::ForkClosedFd(ForkClosedFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), generation_(std::exchange(other.generation_, 0)) {}

ForkClosedFd& ForkClosedFd::operator=(ForkClosedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    generation_ = std::exchange(other.generation_, 0);
  }
  return *this;
}

tl::expected<ForkClosedFd, int> ForkClosedFd::open(const std::function<tl::expected<UniqueFd, int>()>& opener) {
  ForkClosedSet& set = fork_closed_set();
  std::lock_guard lock(set.mu);
  auto opened = opener();
  if (!opened) return tl::unexpected(opened.error());
  if (!*opened) return tl::unexpected(EBADF);
  set.fds.push_back(opened->get());  // should it throw, the descriptor closes with `opened`
  return ForkClosedFd(opened->release(), set.generation.load(std::memory_order_relaxed));
}

tl::expected<ForkClosedFd, int> ForkClosedFd::copy_of(int fd) {
  return open([fd]() -> tl::expected<UniqueFd, int> {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    if (!copy) return tl::unexpected(errno);
    return copy;
  });
}

bool ForkClosedFd::held_here() const noexcept {
  return fd_ >= 0 && generation_ == fork_closed_set().generation.load(std::memory_order_relaxed);
}

void ForkClosedFd::reset(void (*before_close)(int)) noexcept {
  if (fd_ < 0) return;
  ForkClosedSet& set = fork_closed_set();
  {
    std::lock_guard lock(set.mu);
    // In a forked child the handler closed it already, and its number may belong to another file now.
    if (generation_ == set.generation.load(std::memory_order_relaxed)) {
      set.fds.erase(std::remove(set.fds.begin(), set.fds.end(), fd_), set.fds.end());
      if (before_close) before_close(fd_);
      ::close(fd_);
    }
  }
  fd_ = -1;
  generation_ = 0;
}

}  // namespace tovik::embedded::detail
