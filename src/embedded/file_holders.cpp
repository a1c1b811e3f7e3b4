#include "embedded/file_holders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "embedded/proc_view.hpp"

namespace tovik::embedded::detail {
namespace {

std::vector<pid_t> look_for_holders(const std::filesystem::path& file, std::chrono::milliseconds bound) {
  if (!proc_is_ours()) return {};
  const auto wanted = identity_as_last_known(file.string());
  const auto listed = proc_numbers();
  if (!wanted || !listed) return {};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<pid_t> holders;
  for (const pid_t n : *listed) {
    // A process's descriptors may be many: the clock is read before each.
    if (std::chrono::steady_clock::now() > deadline) break;
    struct stat process {};
    if (::stat(("/proc/" + std::to_string(n)).c_str(), &process) != 0 || process.st_uid != ::geteuid()) continue;
    if (proc_holds_flock(n, *wanted) == true) holders.push_back(n);
  }
  return holders;
}

}  // namespace

std::vector<pid_t> processes_holding_lock(const std::filesystem::path& file, std::chrono::milliseconds bound) noexcept {
  try {
    return look_for_holders(file, bound);
  } catch (...) {  // out of memory: a message without the names
    return {};
  }
}

}  // namespace tovik::embedded::detail
