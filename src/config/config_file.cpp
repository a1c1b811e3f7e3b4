/*
 * Reads a whole file into memory in blocks through C stdio and turns a failed open or read into a
 * Config error.
 */
#include "config/config_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace tovik {
namespace {

Error unreadable(const std::string& path, int err) {
  return Error::config("could not read config file " + path + ": " + std::generic_category().message(err));
}

}  // namespace

Result<std::string> read_config_file(const std::string& path) {
  // Cleared so that a leftover value from earlier calls is not reported as the reason.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(unreadable(path, errno));
  std::string text;
  char buf[8192];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    // A short read means end of file or an error; ferror tells which.
    if (n < sizeof buf) break;
  }
  // A directory opens but does not read (EISDIR).
  if (std::ferror(file.get())) return fail(unreadable(path, errno != 0 ? errno : EIO));
  return text;
}

}  // namespace tovik
