#include "embedded/server_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "embedded/embedded_directory.hpp"
#include "embedded/proc_view.hpp"
#include "embedded/process_state.hpp"
#include "embedded/regular_file.hpp"
#include "embedded/server_record.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

// Between two looks at a process that has no process descriptor, while waiting for it to end.
constexpr auto kEndPollInterval = std::chrono::milliseconds(10);

// The system calls themselves: the C library's declarations of them are not usable from C++ everywhere.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signal_process(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

std::optional<ProcStat> stat_of(pid_t pid, int pidfd) {
  const auto seen = proc_number(pid, pidfd);
  if (!seen) return std::nullopt;
  return proc_stat(*seen);
}

// The looks that tie process `pid` to `data_dir`; its start time, read before and after them, so that
// they were of one process even where no descriptor holds it.
Result<unsigned long long> look_at_server(pid_t pid, const fs::path& data_dir, const fs::path& lock_file, int pidfd) {
  const std::string process = "process " + std::to_string(pid);
  const auto before = stat_of(pid, pidfd);
  const ProcessSight sight = look_at_process(pid, data_dir, pidfd);
  if (sight == ProcessSight::kGone) return fail(Error::config(process + " is not running here"));
  if (sight != ProcessSight::kInDir) return fail(Error::config(process + " does not run in the data directory"));
  if (holds_lock(pid, lock_file, pidfd) != true) {
    return fail(Error::config(process + " does not hold the lock on " + path_text(lock_file)));
  }
  const auto after = stat_of(pid, pidfd);
  if (!before || !after || before->start_time != after->start_time) {
    return fail(Error::config(process + " ended while it was checked"));
  }
  return after->start_time;
}

}  // namespace

Result<ServerProcess> ServerProcess::verify(const ProcessId& launched, const fs::path& data_dir,
                                            const fs::path& lock_file) {
  const pid_t pid = launched.pid;
  const std::string process = "process " + std::to_string(pid);
  // The record first: only a process that it names is looked at further, or held.
  const auto now = process_now(pid);
  if (!now) return fail(Error::config(process + " is not running here"));
  if (now->start_time != launched.start_time) {
    return fail(Error::config(process + " is not the server that this library launched (it started at another "
                              "time than the one recorded)"));
  }
  auto held = ForkClosedFd::open([pid]() -> tl::expected<UniqueFd, int> {
    UniqueFd fd(open_process(pid));  // close-on-exec, as every process descriptor is
    if (!fd) return tl::unexpected(errno);
    return fd;
  });
  if (!held && held.error() == ESRCH) {
    return fail(Error::config("process " + std::to_string(pid) + " is not running here"));
  }
  // Any other failure says that this kernel gives no process descriptors (ENOSYS before Linux 5.3 or
  // under a seccomp filter, EPERM under some): the process is known by its number and start time.
  ForkClosedFd pidfd = held ? std::move(*held) : ForkClosedFd();
  auto start_time = look_at_server(pid, data_dir, lock_file, pidfd.get());
  if (!start_time) return fail(std::move(start_time).error());
  // Taken after the record was checked: the number may have passed to another process in between.
  if (*start_time != launched.start_time) return fail(Error::config(process + " ended while it was checked"));
  // Signal 0 reaches only the held process: if it still lives, the looks above were of it.
  if (pidfd && signal_process(pidfd.get(), 0) != 0 && errno == ESRCH) {
    return fail(Error::config("process " + std::to_string(pid) + " ended while it was checked"));
  }
  return ServerProcess(pid, std::move(pidfd), Looked{data_dir, lock_file, *start_time});
}

Status ServerProcess::stop_fast(std::chrono::seconds bound) {
  const std::string server = "the server (PID " + std::to_string(pid_) + ")";
  if (generation_ != fork_generation()) return fail(Error::config(server + " is not held by this process"));
  if (pidfd_) {
    if (signal_process(pidfd_.get(), SIGINT) == 0) return wait_until_ended(bound);
    if (errno == ESRCH) return {};
    // Process descriptors without signals through them (a filter refuses those alone): by number.
  }
  // By number, right after looking at it again: once the server ended, its number may name another.
  auto again = look_again();
  if (!again) {
    if (ended()) return {};
    return fail(Error::config(server + " could not be checked again, so it was not signalled: " +
                              again.error().message()));
  }
  if (*again != looked_.start_time) return {};
  if (::kill(pid_, SIGINT) != 0) {
    if (errno == ESRCH) return {};
    return fail(Error::config("could not signal " + server + ": " + open_failure_text(errno)));
  }
  return wait_until_ended(bound);
}

Result<unsigned long long> ServerProcess::look_again() const {
  return look_at_server(pid_, looked_.data_dir, looked_.lock_file, pidfd_.get());
}

bool ServerProcess::ended() const {
  if (::kill(pid_, 0) != 0 && errno == ESRCH) return true;
  const auto stat = stat_of(pid_, pidfd_.get());
  return stat && (stat->state == 'Z' || stat->state == 'X' || stat->start_time != looked_.start_time);
}

Status ServerProcess::wait_until_ended(std::chrono::seconds bound) const {
  const std::string server = "the server (PID " + std::to_string(pid_) + ")";
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_) {
      // A process descriptor becomes readable when its process ends.
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready > 0) return {};
      if (ready < 0 && errno != EINTR) {
        return fail(Error::config("could not wait for " + server + ": " + open_failure_text(errno)));
      }
    } else {
      if (ended()) return {};
      if (left > 0) std::this_thread::sleep_for(std::min(kEndPollInterval, std::chrono::milliseconds(left)));
    }
    if (left <= 0) {
      return fail(Error::config(server + " did not stop within " + std::to_string(bound.count()) + " seconds"));
    }
  }
}

}  // namespace tovik::embedded::detail
