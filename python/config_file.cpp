/*
 * Reads a whole file into a string through the POSIX calls and checks that it is UTF-8, turning
 * each failure into a Config error that names the path.
 */
#include "config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace tovik::py {
namespace {

Error unreadable(const std::string& path, const std::string& reason) {
  return Error::config("could not read config file " + path + ": " + reason);
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

Result<std::string> read_config_file(const std::string& path) {
  // c_str() would end at the NUL, so a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return fail(unreadable(path, "file name contained an unexpected NUL byte"));
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(unreadable(path, os_error(errno)));

  std::string text;
  struct stat st{};
  // The size is only a hint that saves reallocations; the loop below reads until end of file
  // whatever fstat said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(unreadable(path, os_error(err)));
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail(unreadable(path, "stream did not contain valid UTF-8"));
  return text;
}

}  // namespace tovik::py
