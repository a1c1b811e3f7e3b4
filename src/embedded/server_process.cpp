#include "embedded/server_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "embedded/embedded_directory.hpp"
#include "embedded/process_state.hpp"
#include "embedded/regular_file.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

// The system calls themselves: the C library's declarations of them are not usable from C++ everywhere.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signal_process(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

}  // namespace

Result<ServerProcess> ServerProcess::verify(pid_t pid, const fs::path& data_dir, const fs::path& lock_file,
                                            Tie tie) {
  const std::string process = "process " + std::to_string(pid);
  auto held = ForkClosedFd::open([pid]() -> tl::expected<UniqueFd, int> {
    UniqueFd fd(open_process(pid));  // close-on-exec, as every process descriptor is
    if (!fd) return tl::unexpected(errno);
    return fd;
  });
  if (!held) {
    if (held.error() == ESRCH) return fail(Error::config(process + " is not running here"));
    return fail(Error::config("could not hold " + process + ": " + open_failure_text(held.error())));
  }
  if (look_at_process(pid, data_dir) != ProcessSight::kInDir) {
    return fail(Error::config(process + " does not run in the data directory"));
  }
  if (tie == Tie::kHoldsServerLock && holds_open(pid, lock_file) != true) {
    return fail(Error::config(process + " does not hold " + path_text(lock_file) + " open"));
  }
  // Signal 0 reaches only the held process: if it still lives, the looks above were of it.
  if (signal_process(held->get(), 0) != 0) {
    return fail(Error::config(process + " ended while it was checked"));
  }
  return ServerProcess(pid, std::move(*held));
}

Status ServerProcess::stop_fast(std::chrono::seconds bound) {
  const std::string server = "the server (PID " + std::to_string(pid_) + ")";
  if (!pidfd_) return fail(Error::config(server + " is not held by this process"));
  if (signal_process(pidfd_.get(), SIGINT) != 0) {
    if (errno == ESRCH) return {};
    return fail(Error::config("could not signal " + server + ": " + open_failure_text(errno)));
  }
  // A process descriptor becomes readable when its process ends.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{pidfd_.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready > 0) return {};
    if (ready == 0) {
      return fail(Error::config(server + " did not stop within " + std::to_string(bound.count()) + " seconds"));
    }
    if (errno != EINTR) return fail(Error::config("could not wait for " + server + ": " + open_failure_text(errno)));
  }
}

}  // namespace tovik::embedded::detail
