/*
 * Takes a directory's owner lock through try_lock_file and keeps the locked descriptor in an
 * OwnerLock, whose destructor unlocks it.
 */
#include "embedded/owner_lock.hpp"

#include <sys/file.h>

#include "embedded/file_lock.hpp"

namespace tovik::embedded::detail {

namespace fs = std::filesystem;

OwnerLock::~OwnerLock() {
  fd_.reset([](int fd) { ::flock(fd, LOCK_UN); });
}

std::optional<pid_t> OwnerLock::holder(const fs::path& dir) { return lock_holder(file_in(dir)); }

fs::path OwnerLock::file_in(const fs::path& dir) { return dir / "owner.lock"; }

Result<std::optional<OwnerLock>> OwnerLock::try_take(const fs::path& dir) {
  auto locked = try_lock_file(file_in(dir));
  if (!locked) return fail(std::move(locked).error());
  // A lock held elsewhere is a successful result with an empty optional, so callers must test both
  // layers.
  if (!*locked) return std::optional<OwnerLock>();
  return std::optional<OwnerLock>(OwnerLock(std::move(**locked)));
}

}  // namespace tovik::embedded::detail
