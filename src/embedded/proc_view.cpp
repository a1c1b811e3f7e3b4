#include "embedded/proc_view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>

#include "embedded/regular_file.hpp"
#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {
namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The whole of a /proc file, "" when it cannot be read. A process's files fail to read (ESRCH) once it
// is reaped after their open: that is a process gone, never an exception, as the release of a runtime
// looks too and may not throw. (A file stream's read throws on such a failure.)
std::string whole_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  return read_to_end(fd.get()).value_or(std::string());
}

// The numbers on the first line of `text` that starts with `key` (such as "NSpid:\t1234\t7").
std::vector<long> numbers_after(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::vector<long> numbers;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream rest(line.substr(key.size()));
    for (long n = 0; rest >> n;) numbers.push_back(n);
    break;
  }
  return numbers;
}

// A process descriptor's fdinfo says "Pid:\t{n}", the number of its process in the PID namespace of the
// /proc it is read through: 0 when the process has none there, -1 once it has ended.
std::optional<pid_t> number_in_fdinfo(int pidfd) {
  const auto numbers = numbers_after(whole_file("/proc/self/fdinfo/" + std::to_string(pidfd)), "Pid:");
  if (numbers.empty() || numbers.front() <= 0) return std::nullopt;
  return static_cast<pid_t>(numbers.front());
}

// The process that /proc lists with `pid` as its number in this PID namespace. Its "NSpid" line gives
// its numbers from the namespace of the /proc down to its own, so the last one is `pid`; the namespace it
// is of must be this one, where the same number names no other process.
std::optional<pid_t> number_by_namespace(pid_t pid) {
  // Non-throwing throughout, as the file reads: the release of a runtime looks here too.
  const auto listed = proc_numbers();
  if (!listed) return std::nullopt;
  for (const pid_t seen : *listed) {
    const auto numbers = numbers_after(proc_file(seen, "status"), "NSpid:");
    if (!numbers.empty() && numbers.back() == pid && in_our_pid_namespace(seen)) return seen;
  }
  return std::nullopt;
}

}  // namespace

bool proc_is_ours() {
  char link[32] = {};
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  return n > 0 && std::string(link, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

std::optional<pid_t> proc_number(pid_t pid, int pidfd) {
  if (pid <= 0) return std::nullopt;
  if (proc_is_ours()) return pid;
  if (pidfd >= 0) return number_in_fdinfo(pidfd);
  return number_by_namespace(pid);
}

tl::expected<std::vector<pid_t>, int> proc_numbers() {
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return tl::unexpected(errno);
  std::vector<pid_t> numbers;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    pid_t n = 0;
    if (const auto [at, ec] = std::from_chars(name, end, n); ec == std::errc() && at == end && n > 0) {
      numbers.push_back(n);
    }
  }
  if (errno != 0) return tl::unexpected(errno);
  return numbers;
}

bool in_our_pid_namespace(pid_t seen) {
  struct stat ours {};
  struct stat theirs {};
  return ::stat("/proc/self/ns/pid", &ours) == 0 &&
         ::stat(("/proc/" + std::to_string(seen) + "/ns/pid").c_str(), &theirs) == 0 && ours.st_dev == theirs.st_dev &&
         ours.st_ino == theirs.st_ino;
}

std::string proc_file(pid_t seen, const char* name) {
  return whole_file("/proc/" + std::to_string(seen) + "/" + name);
}

tl::expected<FileIdentity, int> identity_as_last_known(const std::string& path) {
  struct statx found {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &found) != 0) return tl::unexpected(errno);
  return FileIdentity{::makedev(found.stx_dev_major, found.stx_dev_minor), found.stx_ino};
}

std::optional<bool> proc_holds_flock(pid_t seen, const FileIdentity& file) {
  const std::string fd_dir = "/proc/" + std::to_string(seen) + "/fd";
  const std::unique_ptr<DIR, DirCloser> fds(::opendir(fd_dir.c_str()));
  if (!fds) return std::nullopt;
  while (const dirent* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    if (identity_as_last_known(fd_dir + "/" + entry->d_name) != file) continue;
    // The kernel lists under a descriptor the flocks of its own open file description only.
    const std::string info = proc_file(seen, ("fdinfo/" + std::string(entry->d_name)).c_str());
    for (auto at = info.find("lock:"); at != std::string::npos; at = info.find("lock:", at + 1)) {
      const auto end = info.find('\n', at);
      if (info.substr(at, end - at).find(" FLOCK ") != std::string::npos) return true;
    }
  }
  return false;
}

std::string proc_program_name(pid_t seen) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(seen) + "/exe").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return {};
  std::string path(target, static_cast<std::size_t>(n));
  // A program replaced since it started (an upgrade of the installation) still runs as what it was.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path.substr(path.rfind('/') + 1);
}

std::optional<ProcStat> proc_stat(pid_t seen) {
  if (seen <= 0) return std::nullopt;
  // "pid (comm) state ppid ...": the program name may hold spaces and parentheses, so the fields are
  // counted from the last ')'; the start time is the 22nd field, the 20th after the name.
  const std::string stat = proc_file(seen, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  ProcStat found;
  long group = 0;
  fields >> found.state >> found.parent >> group >> found.session;
  std::string skipped;
  for (int field = 7; field < 22 && fields >> skipped; ++field) {
  }
  if (!(fields >> found.start_time)) return std::nullopt;
  return found;
}

std::optional<std::int64_t> boot_time() {
  const auto numbers = numbers_after(whole_file("/proc/stat"), "btime ");
  if (numbers.size() == 1 && numbers.front() > 0) return static_cast<std::int64_t>(numbers.front());
  timespec now{};
  timespec since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return std::nullopt;
  }
  // Rounded down to the second, as btime is.
  const std::int64_t booted = static_cast<std::int64_t>(now.tv_sec) - since_boot.tv_sec -
                              (now.tv_nsec < since_boot.tv_nsec ? 1 : 0);
  if (booted <= 0) return std::nullopt;
  return booted;
}

}  // namespace tovik::embedded::detail
