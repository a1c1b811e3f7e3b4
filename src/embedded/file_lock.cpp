#include "embedded/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "embedded/embedded_directory.hpp"
#include "embedded/proc_view.hpp"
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

Result<std::optional<ForkClosedFd>> lock_file_within(const std::filesystem::path& file,
                                                     std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto locked = try_lock_file(file);
    if (!locked || *locked || std::chrono::steady_clock::now() >= deadline) return locked;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<pid_t> lock_holder(const std::filesystem::path& file) {
  // The lock table gives numbers as /proc's PID namespace has them, which are not this one's when /proc
  // was mounted for another.
  if (!proc_is_ours()) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:2147357 0 EOF": major and minor in hex, the inode in decimal.
  // Waiters' lines ("1: -> FLOCK ...") name processes that do not hold it. Some file systems (btrfs
  // subvolumes) show another device number there than stat() does, so a lone lock on the inode counts
  // when none matches the device too.
  std::optional<pid_t> on_device;
  std::optional<pid_t> on_inode;
  int inode_matches = 0;
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    char kind[16] = {};
    long pid = 0;
    unsigned major_no = 0;
    unsigned minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major_no, &minor_no, &inode) != 5 ||
        std::string_view(kind) != "FLOCK" || pid <= 0 || inode != st.st_ino) {
      continue;
    }
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev)) on_device = static_cast<pid_t>(pid);
    on_inode = static_cast<pid_t>(pid);
    ++inode_matches;
  }
  if (on_device) return on_device;
  if (inode_matches == 1) return on_inode;
  return std::nullopt;
}

}  // namespace tovik::embedded::detail
