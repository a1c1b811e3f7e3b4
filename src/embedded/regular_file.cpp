#include "embedded/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tovik::embedded::detail {

tl::expected<UniqueFd, int> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  UniqueFd fd;
  for (;;) {
    fd = UniqueFd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    if (fd) break;
    // A FIFO opened for writing without a reader, a socket, a device without its driver.
    if (errno == ENXIO) return tl::unexpected(kNotRegularFile);
    if (errno != EINTR) return tl::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return tl::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return tl::unexpected(kNotRegularFile);
  // F_SETFL takes only the status flags (O_NONBLOCK, O_APPEND, ...) from `flags`: the descriptor ends
  // as a plain open with `flags` would have left it.
  if (::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return tl::unexpected(errno);
  return fd;
}

tl::expected<std::string, int> read_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::string open_failure_text(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace tovik::embedded::detail
