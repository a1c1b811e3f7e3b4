/*
 * Lowers the soft descriptor limit to just above the highest one in use, then opens /dev/null
 * until open fails, and undoes both on release.
 */
#include "support/taken_descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tovik::test {
namespace {

int highest_open_descriptor() {
  int highest = 2;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return highest;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return highest;
}

}  // namespace

TakenDescriptors::TakenDescriptors() {
  // Reserved before the table fills up: growing it then would need memory only.
  held_.reserve(256);
  if (::getrlimit(RLIMIT_NOFILE, &saved_) == 0) {
    rlimit lowered = saved_;
    // If the highest descriptor found is 9, the limit becomes 73 and descriptors up to 72 can be
    // taken. A limit that is already lower stays.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest_open_descriptor()) + 64);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held_.push_back(fd);
  }
}

void TakenDescriptors::release() noexcept {
  for (const int fd : held_) ::close(fd);
  // Emptying held_ and resetting lowered_ makes a second call, such as the destructor's, do
  // nothing.
  held_.clear();
  if (lowered_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  lowered_ = false;
}

}  // namespace tovik::test
