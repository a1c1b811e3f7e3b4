#include "embedded/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "embedded/embedded_directory.hpp"
#include "embedded/regular_file.hpp"

namespace tovik::embedded::detail {

Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& file) {
  auto os_failure = [](int err) {
    return fail(Error::config(std::error_code(err, std::generic_category()).message()));
  };
  auto fd = open_regular_file(file, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) {
    if (fd.error() == kNotRegularFile) return fail(Error::config(path_text(file) + " is not a regular file"));
    return os_failure(fd.error());
  }
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (errno != EINTR) return os_failure(errno);
  }
  return std::optional<UniqueFd>(std::move(*fd));
}

}  // namespace tovik::embedded::detail
