/*
 * Runs the current test binary again with a gtest filter and extra environment variables, its
 * standard output going into a pipe. The constructor spawns the child and keeps the read end;
 * wait() reads the pipe to its end, reaps the child and splits the output into lines. It then
 * leaves -1 in out_fd_ and pid_, so the destructor does not close or reap a second time.
 */
#include "support/worker_process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tovik::test {

WorkerProcess::WorkerProcess(const std::string& filter, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into env_strings, so they are taken only after the last string has been
  // added.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  out_fd_ = fds[0];
}

WorkerProcess::~WorkerProcess() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<std::string> WorkerProcess::wait(bool* ok) {
  std::string all;
  char buf[4096];
  // Reading to the end comes before waitpid, since a worker with much output would block on a full
  // pipe and never exit. End of file arrives only because the constructor closed the parent's copy
  // of the write end.
  for (;;) {
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out_fd_);
  out_fd_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last newline counts as a line, and a final newline adds no empty one:
  // "a\n\nb\n" gives "a", "" and "b".
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string worker_env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace tovik::test
