#include "embedded/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "embedded/embedded_directory.hpp"
#include "embedded/regular_file.hpp"

namespace tovik::embedded::detail {
namespace {

// No errno: the file opened, and another open file description holds its lock.
constexpr int kHeldElsewhere = -100;

}  // namespace

Result<std::optional<ForkClosedFd>> try_lock_file(const std::filesystem::path& file) {
  auto locked = ForkClosedFd::open([&file]() -> tl::expected<UniqueFd, int> {
    auto fd = open_regular_file(file, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return fd;
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return tl::unexpected(kHeldElsewhere);
      if (errno != EINTR) return tl::unexpected(errno);
    }
    return fd;
  });
  if (locked) return std::optional<ForkClosedFd>(std::move(*locked));
  if (locked.error() == kHeldElsewhere) return std::optional<ForkClosedFd>();
  if (locked.error() == kNotRegularFile) return fail(Error::config(path_text(file) + " is not a regular file"));
  return fail(Error::config(std::error_code(locked.error(), std::generic_category()).message()));
}

}  // namespace tovik::embedded::detail
