#include "embedded/launched_processes.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include "embedded/embedded_directory.hpp"
#include "embedded/file_holders.hpp"
#include "embedded/proc_view.hpp"
#include "embedded/process_state.hpp"
#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {
namespace {

constexpr auto kLookAgain = std::chrono::milliseconds(20);
// Deeper than any server's processes go below what pg_ctl started.
constexpr int kMaxGenerations = 16;

}  // namespace

Launch::~Launch() { process_.reap(); }

void Launch::spawned(ChildProcess process) noexcept {
  process_ = std::move(process);
  const pid_t pid = process_.pid();
  program_.pid = pid;
  if (!proc_is_ours()) return;
  if (const auto stat = proc_stat(pid)) program_.start_time = stat->start_time;
}

void Launch::look_at_children() noexcept {
  if (program_.pid <= 0 || !proc_is_ours()) return;
  try {
    const std::string pid = std::to_string(program_.pid);
    const std::string listed = proc_file(program_.pid, ("task/" + pid + "/children").c_str());
    // Where the application reaped the program, its number may name another process by now, whose
    // children are none of the start's.
    const auto program = proc_stat(program_.pid);
    if (!program || program->start_time != program_.start_time) return;
    const char* at = listed.data();
    const char* end = at + listed.size();
    while (at < end) {
      pid_t child = 0;
      const auto [next, ec] = std::from_chars(at, end, child);
      if (ec != std::errc()) {
        ++at;
        continue;
      }
      at = next;
      if (std::any_of(children_.begin(), children_.end(), [&](const ProcessId& c) { return c.pid == child; })) {
        continue;
      }
      // Its parent is not reaped: the child's number names it, or nothing once it ended.
      if (const auto stat = proc_stat(child); stat && stat->parent == program_.pid) {
        children_.push_back({child, stat->start_time});
      }
    }
    if (on_session_leader_ && !session_leader_seen_) {
      for (const ProcessId& child : children_) {
        // A child seen before its setsid() is looked at again at the next look.
        const auto stat = proc_stat(child.pid);
        if (stat && stat->start_time == child.start_time && stat->session == child.pid) {
          session_leader_seen_ = true;
          on_session_leader_(child);
          break;
        }
      }
    }
  } catch (...) {  // out of memory: the children seen so far stay known
  }
}

bool Launch::launched(pid_t seen) const noexcept {
  if (program_.pid <= 0) return false;
  pid_t at = seen;
  for (int generation = 0; generation < kMaxGenerations && at > 1; ++generation) {
    const auto stat = proc_stat(at);
    if (!stat || stat->start_time < program_.start_time) return false;
    const ProcessId here{at, stat->start_time};
    if (here == program_ || std::find(children_.begin(), children_.end(), here) != children_.end()) return true;
    // A session is left only for one of its own: one whose number is a launched process's was made by it,
    // and while any process is in it, that number names no other process.
    if (stat->session == program_.pid) return true;
    for (const ProcessId& child : children_) {
      if (stat->session == child.pid && stat->start_time >= child.start_time) return true;
    }
    at = stat->parent;
  }
  return false;
}

namespace {

struct Held {
  pid_t pid;
  UniqueFd pidfd;
};

// The processes that hold the lock on `lock_file` and that `launch` launched, each held by a process
// descriptor (where the kernel gives them) taken before it was seen so once more.
std::vector<Held> launched_holders(const std::filesystem::path& lock_file, const Launch& launch,
                                   std::chrono::milliseconds bound) {
  std::vector<Held> held;
  for (const pid_t pid : processes_holding_lock(lock_file, bound)) {
    if (pid == ::getpid() || !launch.launched(pid)) continue;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (holds_lock(pid, lock_file, pidfd.get()) == true && launch.launched(pid)) {
      held.push_back({pid, std::move(pidfd)});
    }
  }
  return held;
}

// SIGKILL through `process`'s descriptor, or by number; the errno of the signal, 0 when it was sent or
// the process ended meanwhile.
int kill_held(const Held& process) {
  const int sent = process.pidfd
                       ? static_cast<int>(::syscall(SYS_pidfd_send_signal, process.pidfd.get(), SIGKILL, nullptr, 0U))
                       : ::kill(process.pid, SIGKILL);
  return sent == 0 || errno == ESRCH ? 0 : errno;
}

}  // namespace

Status end_launched_processes(const std::filesystem::path& lock_file, const Launch& launch,
                              std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  pid_t last = 0;
  int last_error = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // All are seen before any is signalled: a process is tied to the start through its parents, which
    // must still live when it is looked at.
    const std::vector<Held> held = launched_holders(lock_file, launch, std::max(left, kLookAgain));
    if (held.empty()) return {};
    // A postmaster ended while it forks leaves a child in its session: the next look finds it.
    for (const Held& process : held) {
      if (const int err = kill_held(process); err != 0) last_error = err;
      last = process.pid;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kLookAgain);
  }
  const std::string name = process_name(last);
  const std::string why =
      last_error != 0 ? "it could not be ended: " + std::error_code(last_error, std::generic_category()).message()
                      : "it had not ended after " + std::to_string(bound.count() / 1000) + " seconds";
  return fail(Error::config(path_text(lock_file) + " is still held by process " + std::to_string(last) +
                            (name.empty() ? "" : " (" + name + ")") + ", which the start launched; " + why));
}

}  // namespace tovik::embedded::detail
