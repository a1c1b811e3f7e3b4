/*
 * Spawns a sleep whose file actions set its directory and descriptors, then tracks it through pid_
 * alone, which stays -1 on failure and is tested before a process is signalled or waited for.
 */
#include "holding_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace tovik::test {

namespace fs = std::filesystem;

HoldingProcess::HoldingProcess(const fs::path& dir, const std::vector<fs::path>& open,
                               const std::optional<fs::path>& locked) {
  int lock_fd = -1;
  if (locked) {
    lock_fd = ::open(locked->c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      if (lock_fd >= 0) ::close(lock_fd);
      return;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  int fd = 3;
  for (const fs::path& file : open) posix_spawn_file_actions_addopen(&actions, fd++, file.c_str(), O_RDONLY, 0);
  // dup2 leaves the copy without close-on-exec, so it survives into the sleep; with two files in
  // `open`, they take 3 and 4 and the lock 5.
  if (lock_fd >= 0) posix_spawn_file_actions_adddup2(&actions, lock_fd, fd);
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  if (::posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The sleep's copy of the open file description keeps the lock.
  if (lock_fd >= 0) ::close(lock_fd);
}

HoldingProcess::~HoldingProcess() {
  // kill with -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool HoldingProcess::running() const {
  siginfo_t info{};
  // WNOWAIT leaves an ended child for the destructor to reap; si_pid stays 0 while it has not
  // ended.
  return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

}  // namespace tovik::test
