/*
 * Opens and reads files by descriptor and hands failures back as int codes rather than as an
 * Error. Reading a path opens it with open_regular_file and drains it with read_to_end, which is
 * read_to_end_within with a limit that no string can exceed.
 */
#include "embedded/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/regular_file.hpp"

namespace tovik::embedded::detail {

tl::expected<UniqueFd, int> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  auto fd = open_regular_file_at(AT_FDCWD, path.c_str(), flags, mode);
  if (fd) return UniqueFd(*fd);
  // Refused as reading it would be.
  if (fd.error() == kIsDirectory) return tl::unexpected(EISDIR);
  return tl::unexpected(fd.error());
}

tl::expected<std::string, int> read_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  return read_to_end(fd->get());
}

tl::expected<std::string, int> read_to_end(int fd) { return read_to_end_within(fd, std::string().max_size()); }

tl::expected<std::string, int> read_to_end_within(int fd, std::size_t limit) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      // An interrupted read consumed nothing, so it is repeated rather than reported.
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // The text never outgrows limit, so the subtraction cannot wrap. With a limit of 8192, a file
    // of exactly that size passes: the read after the last byte returns 0. One byte more compares
    // 1 > 0 and gives EFBIG.
    if (static_cast<std::size_t>(n) > limit - text.size()) return tl::unexpected(EFBIG);
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> special_file_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISDIR(st.st_mode)) return "a directory";
  return "not a regular file";
}

std::string open_failure_text(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace tovik::embedded::detail
