#include "embedded/process.hpp"

#include "embedded/fork_closed_fd.hpp"
#include "embedded/launched_processes.hpp"
#include "embedded/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace tovik::embedded::detail {
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Whether `pid` has exited, and how (a wait status); reaped unless `keep`, which leaves it a zombie.
std::optional<int> exited(pid_t pid, bool keep, bool block) {
  if (!keep) {
    int raw = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &raw, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == pid) return raw;
    return std::nullopt;
  }
  siginfo_t info{};
  int done;
  while ((done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) < 0 &&
         errno == EINTR) {
  }
  if (done != 0 || info.si_pid != pid) return std::nullopt;
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
  return W_EXITCODE(0, info.si_status);
}

}  // namespace

Result<ProcessOutcome> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout, int descriptor_3, Launch* launch) {
  const std::string program_text = program.string();
  // A copy above the descriptors the file actions write to, so that none of them overwrites it before it
  // is moved to 3; close-on-exec, so that no other child started meanwhile gets it, and never copied by a
  // fork of another thread meanwhile.
  ForkClosedFd passed;
  if (descriptor_3 >= 0) {
    auto copy = ForkClosedFd::copy_of(descriptor_3);
    if (!copy) return fail(Error::backend("could not copy a descriptor for the child: " + errno_text(copy.error())));
    passed = std::move(*copy);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::backend("could not create a pipe: " + errno_text(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  // dup2 clears close-on-exec on the copy, which the child alone holds as 3.
  if (passed) posix_spawn_file_actions_adddup2(&actions, passed.get(), 3);
  // Other threads may open descriptors without O_CLOEXEC at any moment; a server started through this
  // call must not hold them (a socket kept open by it would outlive its owner).
  posix_spawn_file_actions_addclosefrom_np(&actions, passed ? 4 : 3);
  // A session of its own: what the program starts is in it, or in one that a process in it made, which
  // tells it from what any other process starts.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (launch) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawn_err = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_err != 0) {
    return fail(Error::backend("could not run " + program_text + ": " + errno_text(spawn_err)));
  }
  write_end.reset();
  passed.reset();
  if (launch) launch->spawned(pid);
  const bool keep = launch != nullptr;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessOutcome outcome;
  bool pipe_open = true;
  std::optional<int> status;
  while (!status) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (launch) launch->look_at_children();
      ::kill(pid, SIGKILL);
      (void)exited(pid, keep, true);
      return fail(Error::backend(program.filename().string() + " did not finish within " +
                                 std::to_string(timeout.count() / 1000) + " seconds"));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (pipe_open) {
      // Short slices: a daemon started by the program may hold the pipe long after the program exited.
      pollfd pfd{read_end.get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 50)));
      if (ready > 0) {
        char buf[4096];
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
          const std::size_t room = kMaxOutput - std::min(kMaxOutput, outcome.output.size());
          outcome.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          pipe_open = false;
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 2)));
    }
    if (launch) launch->look_at_children();
    status = exited(pid, keep, false);
  }
  // Whatever the program wrote before exiting is already in the pipe.
  if (pipe_open) {
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) {
      const std::size_t room = kMaxOutput - std::min(kMaxOutput, outcome.output.size());
      outcome.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  outcome.exit_code = decode_status(*status);
  return outcome;
}

}  // namespace tovik::embedded::detail
