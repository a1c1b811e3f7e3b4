#include "embedded/launched_processes.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "embedded/embedded_directory.hpp"
#include "embedded/file_holders.hpp"
#include "embedded/process_state.hpp"
#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {
namespace {

constexpr auto kLookAgain = std::chrono::milliseconds(20);

// SIGKILL to `pid` once it is seen holding `lock_file` again; the errno of the signal, 0 when it was
// sent or when the process no longer holds the file (it ended meanwhile).
int end_holder(pid_t pid, const std::filesystem::path& lock_file) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  if (holds_open(pid, lock_file, pidfd.get()) != true) return 0;
  const int sent = pidfd ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0U))
                         : ::kill(pid, SIGKILL);
  return sent == 0 || errno == ESRCH ? 0 : errno;
}

}  // namespace

Status end_launched_processes(const std::filesystem::path& lock_file, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  pid_t last = 0;
  int last_error = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::vector<pid_t> holders = processes_holding_open(lock_file, std::max(left, kLookAgain));
    std::erase(holders, ::getpid());
    if (holders.empty()) return {};
    // A postmaster ended while it forks leaves a child that holds the file too: the next look finds it.
    for (const pid_t pid : holders) {
      if (const int err = end_holder(pid, lock_file); err != 0) last_error = err;
      last = pid;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kLookAgain);
  }
  const std::string name = process_name(last);
  const std::string why =
      last_error != 0 ? "it could not be ended: " + std::error_code(last_error, std::generic_category()).message()
                      : "it had not ended after " + std::to_string(bound.count() / 1000) + " seconds";
  return fail(Error::config(path_text(lock_file) + " is still held open by process " + std::to_string(last) +
                            (name.empty() ? "" : " (" + name + ")") + ", which the start launched; " + why));
}

}  // namespace tovik::embedded::detail
