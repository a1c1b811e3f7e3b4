#include "embedded/server_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "embedded/embedded_directory.hpp"
#include "embedded/regular_file.hpp"

namespace tovik::embedded::detail {

namespace fs = std::filesystem;

fs::path ServerLock::file_in(const fs::path& dir) { return dir / "server.lock"; }

Result<std::optional<ServerLock>> ServerLock::try_take(const fs::path& dir) {
  auto os_failure = [](int err) {
    return fail(Error::config(std::error_code(err, std::generic_category()).message()));
  };
  const fs::path file = file_in(dir);
  auto fd = open_regular_file(file, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) {
    if (fd.error() == kNotRegularFile) return fail(Error::config(path_text(file) + " is not a regular file"));
    return os_failure(fd.error());
  }
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<ServerLock>();
    if (errno != EINTR) return os_failure(errno);
  }
  return std::optional<ServerLock>(ServerLock(std::move(*fd)));
}

Result<std::optional<ServerLock>> ServerLock::take_within(const fs::path& dir, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto taken = try_take(dir);
    if (!taken || *taken || std::chrono::steady_clock::now() >= deadline) return taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tovik::embedded::detail
