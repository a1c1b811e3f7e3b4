#include "embedded/process.hpp"

#include "embedded/child_process.hpp"
#include "embedded/fork_closed_fd.hpp"
#include "embedded/launched_processes.hpp"
#include "embedded/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace tovik::embedded::detail {
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;
// While a launched program runs, how often its children are looked at: each must be seen before the
// program ends and hands it to another parent.
constexpr long long kChildrenLookInterval = 50;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void append_output(std::string& output, const char* data, std::size_t n) {
  const std::size_t room = kMaxOutput - std::min(kMaxOutput, output.size());
  output.append(data, std::min(room, n));
}

}  // namespace

Result<ProcessOutcome> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout, int descriptor_3, Launch* launch) {
  // A copy at 10 or above, which the child gets as its descriptor 3; close-on-exec, so that no other
  // child started meanwhile gets it, and never copied by a fork of another thread meanwhile.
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
  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input) return fail(Error::backend("could not open /dev/null: " + errno_text(errno)));

  // A session of its own for a launched program: what it starts is in it, or in one that a process in
  // it made, which tells it from what any other process starts.
  ChildSetup setup{program.string(), args, null_input.get(), write_end.get(), passed.get(), launch != nullptr};
  auto spawned = ChildProcess::spawn(setup);
  if (!spawned) return fail(Error::backend("could not run " + setup.program + ": " + errno_text(spawned.error())));
  write_end.reset();
  null_input.reset();
  passed.reset();
  // A launched program stays unreaped, held by `launch`, until `launch` ends.
  ChildProcess own = std::move(*spawned);
  if (launch) launch->spawned(std::move(own));
  const ChildProcess& child = launch ? launch->process() : own;
  const bool keep = launch != nullptr;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessOutcome outcome;
  bool pipe_open = true;
  std::optional<ChildExit> ended;
  while (!ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (launch) launch->look_at_children();
      (void)child.signal(SIGKILL);
      (void)child.wait(keep, true);
      return fail(Error::backend(program.filename().string() + " did not finish within " +
                                 std::to_string(timeout.count() / 1000) + " seconds"));
    }
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a descriptor (a kernel before 5.2) the program's end wakes nothing: it is looked for.
    if (launch || child.descriptor() < 0) left = std::min(left, kChildrenLookInterval);
    // The program's end wakes the wait at once, output or not: a daemon that it started may hold the
    // pipe long after it exited.
    pollfd watched[2] = {{child.descriptor(), POLLIN, 0}, {read_end.get(), POLLIN, 0}};
    const int ready = ::poll(watched, pipe_open ? 2 : 1, static_cast<int>(left));
    if (ready > 0 && pipe_open && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        append_output(outcome.output, buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe_open = false;
      }
    }
    if (launch) launch->look_at_children();
    ended = child.wait(keep, false);
  }
  // Whatever the program wrote before exiting is already in the pipe.
  if (pipe_open) {
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) {
      append_output(outcome.output, buf, static_cast<std::size_t>(n));
    }
  }
  if (ended->status) {
    outcome.exit_code = decode_status(*ended->status);
  } else {
    outcome.status_lost = lost_status_cause();
  }
  return outcome;
}

}  // namespace tovik::embedded::detail
