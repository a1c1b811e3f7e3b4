#include "embedded/process_state.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace tovik::embedded::detail {
namespace {

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether /proc shows this process's PID namespace: a /proc mounted for another one (or none at all)
// would describe some other process under the same number.
bool proc_is_ours() {
  char link[32] = {};
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  return n > 0 && std::string(link, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the real or saved user id that /proc shows for `pid` is this process's effective one; false
// when /proc does not show it.
bool proc_shows_our_user(pid_t pid) {
  if (!proc_is_ours()) return false;
  const std::string status = proc_file(pid, "status");
  const auto line = status.find("\nUid:");
  if (line == std::string::npos) return false;
  unsigned long real = 0;
  unsigned long effective = 0;
  unsigned long saved = 0;
  if (std::sscanf(status.c_str() + line, "\nUid: %lu %lu %lu", &real, &effective, &saved) != 3) return false;
  const auto ours = static_cast<unsigned long>(::geteuid());
  return real == ours || saved == ours;
}

// After kill(pid, 0) failed with EPERM: whether that refusal proves the process is no server of `dir`.
// PostgreSQL runs only as its data directory's owner, with the same real and effective user id, and the
// kernel lets a process signal any process whose real or saved user id is its own effective one. So when
// this process runs as the directory's owner, EPERM says the process is another user's. A refusal that
// came from something else (a security module) leaves the process's user id ours, where /proc shows it.
bool refused_as_another_users(pid_t pid, const std::filesystem::path& dir) {
  struct stat owner {};
  if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return false;
  return !proc_shows_our_user(pid);
}

}  // namespace

std::optional<char> process_state(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // "pid (comm) state ...": the program name may hold spaces and parentheses, the state follows the last ')'.
  const std::string stat = proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

std::string process_name(pid_t pid) {
  if (pid <= 0) return {};
  std::string name = proc_file(pid, "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

ProcessSight look_at_process(pid_t pid, const std::filesystem::path& dir) {
  if (pid <= 0) return ProcessSight::kUnknown;
  // ESRCH is the one answer that a process is gone; EPERM says that it exists, as another user's.
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return ProcessSight::kGone;
    if (errno == EPERM && refused_as_another_users(pid, dir)) return ProcessSight::kOtherUser;
    return ProcessSight::kUnknown;
  }
  if (!proc_is_ours()) return ProcessSight::kUnknown;
  if (const auto state = process_state(pid); state && (*state == 'Z' || *state == 'X')) return ProcessSight::kZombie;
  struct stat cwd {};
  struct stat wanted {};
  if (::stat(("/proc/" + std::to_string(pid) + "/cwd").c_str(), &cwd) != 0) {
    // It may have ended between the two looks; anything else is a look that was refused.
    return ::kill(pid, 0) != 0 && errno == ESRCH ? ProcessSight::kGone : ProcessSight::kUnknown;
  }
  if (::stat(dir.c_str(), &wanted) != 0) return ProcessSight::kUnknown;
  return same_file(cwd, wanted) ? ProcessSight::kInDir : ProcessSight::kElsewhere;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

std::optional<bool> holds_open(pid_t pid, const std::filesystem::path& file) {
  if (pid <= 0 || !proc_is_ours()) return std::nullopt;
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0) return std::nullopt;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, DirCloser> fds(::opendir(fd_dir.c_str()));
  if (!fds) return std::nullopt;
  while (const dirent* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat open_file {};
    if (::stat((fd_dir + "/" + entry->d_name).c_str(), &open_file) == 0 && same_file(open_file, wanted)) return true;
  }
  return false;
}

}  // namespace tovik::embedded::detail
