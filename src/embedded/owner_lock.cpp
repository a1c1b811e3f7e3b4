#include "embedded/owner_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "embedded/file_lock.hpp"

namespace tovik::embedded::detail {

namespace fs = std::filesystem;

OwnerLock::~OwnerLock() {
  fd_.reset([](int fd) { ::flock(fd, LOCK_UN); });
}

std::optional<pid_t> OwnerLock::holder(const fs::path& dir) {
  struct stat st {};
  if (::stat(file_in(dir).c_str(), &st) != 0) return std::nullopt;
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

fs::path OwnerLock::file_in(const fs::path& dir) { return dir / "owner.lock"; }

Result<std::optional<OwnerLock>> OwnerLock::try_take(const fs::path& dir) {
  auto locked = try_lock_file(file_in(dir));
  if (!locked) return fail(std::move(locked).error());
  if (!*locked) return std::optional<OwnerLock>();
  return std::optional<OwnerLock>(OwnerLock(std::move(**locked)));
}

}  // namespace tovik::embedded::detail
