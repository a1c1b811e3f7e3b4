#include "embedded/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "embedded/embedded_directory.hpp"
#include "embedded/regular_file.hpp"

namespace tovik::embedded::detail {

namespace fs = std::filesystem;

OwnerLock::~OwnerLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

fs::path OwnerLock::file_in(const fs::path& dir) { return dir / "owner.lock"; }

Result<std::optional<OwnerLock>> OwnerLock::try_take(const fs::path& dir) {
  auto os_failure = [](int err) {
    return fail(Error::config(std::error_code(err, std::generic_category()).message()));
  };
  // Read-only is enough for flock, and lets a lock file that another user's umask made read-only work.
  // A FIFO in its place would hold the open until some process opened its other end: it is refused at
  // once instead, as anything but a regular file is.
  const fs::path file = file_in(dir);
  auto fd = open_regular_file(file, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) {
    if (fd.error() == kNotRegularFile) return fail(Error::config(path_text(file) + " is not a regular file"));
    return os_failure(fd.error());
  }
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<OwnerLock>();
    if (errno != EINTR) return os_failure(errno);
  }
  return std::optional<OwnerLock>(OwnerLock(std::move(*fd)));
}

}  // namespace tovik::embedded::detail
