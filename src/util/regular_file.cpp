#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovik {
namespace {

tl::unexpected<int> close_and_fail(int fd, int err) {
  ::close(fd);
  return tl::unexpected(err);
}

}  // namespace

tl::expected<int, int> open_regular_file_at(int dir, const char* path, int flags, mode_t mode) {
  // O_NOCTTY: a terminal there never becomes ours.
  int fd = -1;
  for (;;) {
    fd = ::openat(dir, path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd >= 0) break;
    // A FIFO opened for writing without a reader, a socket, a device without its driver.
    if (errno == ENXIO) return tl::unexpected(kNotRegularFile);
    if (errno != EINTR) return tl::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return close_and_fail(fd, errno);
  if (S_ISDIR(st.st_mode)) return close_and_fail(fd, kIsDirectory);
  if (!S_ISREG(st.st_mode)) return close_and_fail(fd, kNotRegularFile);
  // F_SETFL takes only the status flags (O_NONBLOCK, O_APPEND, ...) from `flags`: the descriptor ends
  // as a plain open with `flags` would have left it.
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return close_and_fail(fd, errno);
  return fd;
}

}  // namespace tovik
