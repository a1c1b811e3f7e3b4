#include "embedded/process_state.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "embedded/proc_view.hpp"

namespace tovik::embedded::detail {
namespace {

// Whether the real or saved user id that /proc shows for `pid` is this process's effective one; false
// when /proc does not show it.
bool proc_shows_our_user(pid_t pid) {
  const auto seen = proc_number(pid);
  if (!seen) return false;
  const std::string status = proc_file(*seen, "status");
  const auto line = status.find("\nUid:");
  if (line == std::string::npos) return false;
  unsigned long real = 0;
  unsigned long effective = 0;
  unsigned long saved = 0;
  if (std::sscanf(status.c_str() + line, "\nUid: %lu %lu %lu", &real, &effective, &saved) != 3) return false;
  const auto ours = static_cast<unsigned long>(::geteuid());
  return real == ours || saved == ours;
}

// After kill(pid, 0) failed with EPERM: whether the process is another user's, as this namespace sees
// it. The kernel lets a process signal any process whose real or saved user id is its own effective one,
// so when this process runs as the directory's owner, EPERM says the process is another user's. A
// refusal that came from something else (a security module) leaves the process's user id ours, where
// /proc shows it.
bool refused_as_another_users(pid_t pid, const std::filesystem::path& dir) {
  struct stat owner {};
  if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return false;
  return !proc_shows_our_user(pid);
}

// After a look at /proc failed: whether the process ended meanwhile (anything else is a refused look).
bool ended_meanwhile(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::string process_name(pid_t pid) {
  const auto seen = proc_number(pid);
  if (!seen) return {};
  std::string name = proc_file(*seen, "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

ProcessSight look_at_process(pid_t pid, const std::filesystem::path& dir, int pidfd) {
  if (pid <= 0) return ProcessSight::kUnknown;
  // ESRCH is the one answer that a process is gone; EPERM says that it exists, as another user's.
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return ProcessSight::kGone;
    if (errno == EPERM && refused_as_another_users(pid, dir)) return ProcessSight::kOtherUser;
    return ProcessSight::kUnknown;
  }
  const auto seen = proc_number(pid, pidfd);
  if (!seen) return ended_meanwhile(pid) ? ProcessSight::kGone : ProcessSight::kUnknown;
  if (const auto stat = proc_stat(*seen); stat && (stat->state == 'Z' || stat->state == 'X')) {
    return ProcessSight::kZombie;
  }
  const auto cwd = identity_as_last_known("/proc/" + std::to_string(*seen) + "/cwd");
  if (!cwd) return ended_meanwhile(pid) ? ProcessSight::kGone : ProcessSight::kUnknown;
  const auto wanted = identity_as_last_known(dir.string());
  if (!wanted) return ProcessSight::kUnknown;
  return *cwd == *wanted ? ProcessSight::kInDir : ProcessSight::kElsewhere;
}

std::optional<bool> holds_lock(pid_t pid, const std::filesystem::path& file, int pidfd) {
  const auto seen = proc_number(pid, pidfd);
  if (!seen) return std::nullopt;
  const auto wanted = identity_as_last_known(file.string());
  if (!wanted) return std::nullopt;
  return proc_holds_flock(*seen, *wanted);
}

}  // namespace tovik::embedded::detail
