/*
 * Hashes an open file in blocks of 64 KiB, so memory use does not grow with the file.
 */
#include "embedded/archive_digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "keys.hpp"
#include "util/sha256.hpp"

namespace tovik::embedded::detail {

Result<std::string> sha256_hex_of_file(int fd) {
  // Reads errno, so it must be called straight after the call that failed.
  auto os_failure = [] {
    return fail(Error::config(std::error_code(errno, std::generic_category()).message()));
  };
  if (::lseek(fd, 0, SEEK_SET) != 0) return os_failure();
  Sha256 digest;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    // A read may return fewer bytes than asked for, so only the first n are hashed.
    digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return os_failure();
  return hex_lower(digest.finish());
}

}  // namespace tovik::embedded::detail
