#include "embedded/server_pid_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "embedded/embedded_directory.hpp"
#include "embedded/regular_file.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

// The content of the open file `fd` and its identity.
tl::expected<ServerPidFile, int> read_open_file(int fd) {
  ServerPidFile file;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno);
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  auto text = read_to_end_within(fd, kMaxServerPidFileBytes);
  if (!text) return tl::unexpected(text.error());
  file.text = std::move(*text);
  return file;
}

// The server writes its lines in a fixed order and one line may be missing yet while it starts.
void parse_lines(ServerPidFile& file) {
  std::istringstream in(file.text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1) {
      char* end = nullptr;
      const long pid = std::strtol(line.c_str(), &end, 10);
      if (end != line.c_str() && pid > 0 && pid <= 0x3fffffff) file.pid = static_cast<pid_t>(pid);
    } else if (number == 4) {
      char* end = nullptr;
      const long port = std::strtol(line.c_str(), &end, 10);
      if (end != line.c_str() && port > 0 && port <= 65535) file.port = static_cast<std::uint16_t>(port);
    } else if (number == 6) {
      file.host = line;
    }
  }
}

}  // namespace

std::string ServerPidFile::address_text() const {
  if (host.empty() || port == 0) return "no address";
  // An IPv6 address is bracketed, so that its port reads apart from it.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

tl::expected<std::optional<ServerPidFile>, int> read_server_pid_file(const fs::path& data_dir) {
  auto fd = open_regular_file(data_dir / "postmaster.pid", O_RDONLY);
  if (!fd) {
    if (fd.error() == ENOENT) return std::optional<ServerPidFile>();
    return tl::unexpected(fd.error());
  }
  auto file = read_open_file(fd->get());
  if (!file) return tl::unexpected(file.error());
  parse_lines(*file);
  return std::optional<ServerPidFile>(std::move(*file));
}

Status remove_server_pid_file(const ServerPidFile& found, const fs::path& data_dir) {
  const fs::path path = data_dir / "postmaster.pid";
  const std::string names = found.pid ? ", which names process " + std::to_string(*found.pid) : "";
  auto failure = [&](int err) {
    return fail(Error::config("could not remove " + path_text(path) + names + ": " + open_failure_text(err)));
  };
  // Checked again right before the unlink, by what it is and what it says: the judgement was about
  // that file, and a server that started since has written another one (or rewritten this one).
  auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fd.error() == ENOENT ? Status{} : failure(fd.error());
  auto now = read_open_file(fd->get());
  if (!now) return failure(now.error());
  struct stat at_path {};
  if (::lstat(path.c_str(), &at_path) != 0) return errno == ENOENT ? Status{} : failure(errno);
  const bool same = now->device == found.device && now->inode == found.inode && now->text == found.text &&
                    at_path.st_dev == found.device && at_path.st_ino == found.inode;
  if (!same) return fail(Error::config(path_text(path) + " changed while it was checked"));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(errno);
  return {};
}

}  // namespace tovik::embedded::detail
