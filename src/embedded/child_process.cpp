#include "embedded/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

extern char** environ;

namespace tovik::embedded::detail {
namespace {

// The child runs on this stack until its exec; it calls nothing that needs more.
constexpr std::size_t kChildStack = 64 * 1024;

// What the child reads before its exec, and where it leaves the errno of a failed exec. It shares this
// process's memory (CLONE_VM) while this thread waits for the exec (CLONE_VFORK), so everything is
// prepared beforehand: after the clone only async-signal-safe calls are made.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  int input;
  int output;
  int descriptor_3;
  bool own_session;
  sigset_t mask;   // the caller's, restored in the child right before its exec
  int error = 0;   // set by the child when it could not exec
};

// Moves `from` to `to`; a descriptor that is already there loses close-on-exec all the same.
bool move_to(int from, int to) {
  if (from == to) return ::fcntl(from, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

int child_main(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  // A handler of the application must never run in the child, which shares its memory until the exec.
  // SIGCHLD goes back to its default too: a program that ignores it from birth loses its own children's
  // exit statuses (initdb would take every step it runs for failed).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    if (handled || sig == SIGCHLD) {
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      ::sigemptyset(&reset.sa_mask);
      (void)::sigaction(sig, &reset, nullptr);
    }
  }
  if (start->own_session && ::setsid() < 0) {
    start->error = errno;
    ::_exit(127);
  }
  // The sources are at 10 or above (copies made for the child), so no move overwrites another source.
  if (!move_to(start->input, 0) || !move_to(start->output, 1) || !move_to(start->output, 2) ||
      (start->descriptor_3 >= 0 && !move_to(start->descriptor_3, 3))) {
    start->error = errno;
    ::_exit(127);
  }
  const unsigned first_closed = start->descriptor_3 >= 0 ? 4U : 3U;
  if (::syscall(SYS_close_range, first_closed, ~0U, 0U) != 0) {
    // Kernels before 5.9: one by one, up to the limit.
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = first_closed; fd < last; ++fd) ::close(static_cast<int>(fd));
  }
  ::sigprocmask(SIG_SETMASK, &start->mask, nullptr);
  ::execve(start->path, start->argv, start->envp);
  start->error = errno;
  ::_exit(127);
}

// `fd` where it is at 10 or above, else a close-on-exec copy of it there (-1, errno set, when none can
// be made). The caller's own copies at 10 or above are used as they are: a copy made here would be one
// that a fork of another thread could keep.
struct HighFd {
  UniqueFd copy;
  int fd = -1;
};
HighFd high(int fd) {
  if (fd >= 10) return {UniqueFd(), fd};
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
  const int at = copy.get();
  return {std::move(copy), at};
}

}  // namespace

tl::expected<ChildProcess, int> ChildProcess::spawn(const ChildSetup& setup) {
  const HighFd input = high(setup.input);
  const HighFd output = high(setup.output);
  const HighFd passed = setup.descriptor_3 >= 0 ? high(setup.descriptor_3) : HighFd{};
  if (input.fd < 0 || output.fd < 0 || (setup.descriptor_3 >= 0 && passed.fd < 0)) return tl::unexpected(errno);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(setup.program.c_str()));
  for (const auto& a : setup.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto stack = std::make_unique<char[]>(kChildStack);
  // The stack grows down, from an address aligned as the ABI wants it.
  void* const stack_top =
      reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(stack.get()) + kChildStack) & ~std::uintptr_t{15});

  ChildStart start{setup.program.c_str(), argv.data(), environ, input.fd, output.fd, passed.fd,
                   setup.own_session, {}, 0};
  // No signal is handled between the clone and the child's own reset of the handlers.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &start.mask);
  int pidfd = -1;
  const pid_t pid = ::clone(child_main, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  if (pid < 0) return tl::unexpected(clone_error);

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(pidfd);  // still -1 where the kernel ignores CLONE_PIDFD (before Linux 5.2)
  if (start.error != 0) {
    child.reap();
    return tl::unexpected(start.error);
  }
  return child;
}

int ChildProcess::wait_id(siginfo_t& info, int options) const {
  int done;
  while ((done = pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, options)
                        : ::waitid(P_PID, static_cast<id_t>(pid_), &info, options)) < 0 &&
         errno == EINTR) {
  }
  return done;
}

std::optional<ChildExit> ChildProcess::wait(bool keep, bool block) const {
  if (lost_) return ChildExit{};
  siginfo_t info{};
  if (wait_id(info, WEXITED | (keep ? WNOWAIT : 0) | (block ? 0 : WNOHANG)) != 0) {
    // No longer a child to wait for: only an ended child is reaped, here by the kernel (SIGCHLD ignored)
    // or by another part of this process.
    if (errno != ECHILD) return std::nullopt;
    lost_ = true;
    return ChildExit{};
  }
  if (info.si_pid != pid_) return std::nullopt;  // WNOHANG, still running
  if (info.si_code == CLD_EXITED) return ChildExit{W_EXITCODE(info.si_status, 0)};
  return ChildExit{W_EXITCODE(0, info.si_status)};
}

void ChildProcess::reap() const {
  // A child reaped elsewhere has left its number to whatever takes it, and with no descriptor to wait
  // through, a wait by number could reap another child of this process.
  if (pid_ <= 0 || lost_) return;
  siginfo_t info{};
  if (wait_id(info, WEXITED) != 0 && errno == ECHILD) lost_ = true;
}

int ChildProcess::signal(int signal) const {
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0U) == 0 || errno == ESRCH) return 0;
  }
  // Where signals through the descriptor are refused (a seccomp filter) or there is none (a kernel
  // before 5.2): by number, and only while the child is still this process's own and unreaped, which
  // keeps its number from any other process. A child reaped elsewhere has ended.
  siginfo_t info{};
  if (lost_ || wait_id(info, WEXITED | WNOHANG | WNOWAIT) != 0) return 0;
  return ::kill(pid_, signal) == 0 || errno == ESRCH ? 0 : errno;
}

std::string lost_status_cause() {
  struct sigaction action {};
  if (::sigaction(SIGCHLD, nullptr, &action) == 0 &&
      (action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0)) {
    return "the application ignores SIGCHLD";
  }
  return "a child of the library was reaped by another part of the process";
}

}  // namespace tovik::embedded::detail
