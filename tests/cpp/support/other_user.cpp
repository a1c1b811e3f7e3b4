/*
 * Runs commands as another local user by putting the runner program in front of their arguments,
 * either to completion or as a background process connected by two pipes. In the background case,
 * output is collected in pending_ and handed out line by line. Stopping closes the command's
 * input, waits for its end, kills it through the runner if it is late, and then drains what is
 * left of its output. Both pipe descriptors and the pid are set to -1 once finished with, which
 * makes later calls harmless.
 */
#include "support/other_user.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovik::test {
namespace {

// A negative descriptor leaves that standard stream inherited from the test process. Throws when
// there is no runner or it cannot be started.
pid_t spawn_as_other(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  const auto runner = other_user_runner();
  if (!runner) throw std::runtime_error("no second user: TOVIK_AS_OTHER is not set");
  std::vector<std::string> args{*runner};
  args.insert(args.end(), argv.begin(), argv.end());
  // These pointers refer to the strings in args, so args must stay unchanged until posix_spawn has
  // returned. The closing null marks the end of the list.
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so the child keeps them as its standard
  // streams while the O_CLOEXEC pipe ends close at exec.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is used here instead of errno.
  if (rc != 0) throw std::runtime_error(std::string("could not run ") + *runner + ": " + std::strerror(rc));
  return pid;
}

// False means only that time ran out. True also covers a waitpid that failed for good, for example
// because there is no such child, and then status is left unset.
bool wait_within(pid_t pid, std::chrono::milliseconds bound, int* status) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::optional<std::string> other_user_runner() {
  const char* path = std::getenv("TOVIK_AS_OTHER");
  if (path == nullptr || *path == '\0' || ::access(path, X_OK) != 0) return std::nullopt;
  return std::string(path);
}

bool run_as_other(const std::vector<std::string>& argv) {
  const pid_t pid = spawn_as_other(argv, -1, -1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;  // its status is lost: nothing is known of how it ended
  }
  // A command ended by a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

OtherUserProcess::OtherUserProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  // The destructor does not run when a constructor throws, so the four pipe ends have to be closed
  // here.
  try {
    pid_ = spawn_as_other(argv, in[0], out[1]);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  // Only this process's ends are kept. Were the child's write end still open here, reading would
  // never meet the end of the output.
  in_fd_ = in[1];
  out_fd_ = out[0];
}

OtherUserProcess::~OtherUserProcess() { (void)stop(); }

// Buffered lines are served before the descriptor and the time are looked at, so they remain
// available after the output has ended. One read may bring several lines or part of one; an
// unfinished part waits in pending_ for the next call or for stop().
std::optional<std::string> OtherUserProcess::read_line(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(out_fd_);
      // After the end of the output or a read error, the loop goes round once more to hand out a
      // line still in the buffer, and then gives nullopt.
      out_fd_ = -1;
    }
  }
}

std::string OtherUserProcess::stop(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::exchange(pending_, {});
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  int status = 0;
  if (!wait_within(pid_, bound, &status)) {
    (void)run_as_other({"kill", "-KILL", std::to_string(pid_)});
    (void)wait_within(pid_, std::chrono::seconds(10), &status);
  }
  // The pid is forgotten after the wait because the system may reuse the number; a second stop(),
  // such as the destructor's, then returns early.
  pid_ = -1;
  // What it printed before it ended; a child of it that still holds the pipe is not waited for.
  std::string all;
  while (auto line = read_line(std::chrono::milliseconds(500))) all += *line + "\n";
  // A last line printed without a line end never comes out of read_line, so it is added here as it
  // stands.
  all += std::exchange(pending_, {});
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  return all;
}

}  // namespace tovik::test
