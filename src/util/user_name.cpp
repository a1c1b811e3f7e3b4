/*
 * Looks a uid up with getpwuid_r, doubling the buffer up to 1 MiB while the entry does not fit,
 * and copies the name out before that buffer is freed.
 */
#include "util/user_name.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tovik {

std::optional<std::string> user_name(uid_t uid) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown uid leaves rc 0 and `found` null.
  if (rc != 0 || found == nullptr || entry.pw_name == nullptr) return std::nullopt;
  return std::string(entry.pw_name);
}

}  // namespace tovik
