#include "embedded/server_sighting.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "embedded/proc_view.hpp"
#include "embedded/regular_file.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

// The clock is read once per this many processes: a look at one takes microseconds.
constexpr int kProcessesBetweenClockReads = 64;

constexpr const char* kServerProgram = "postgres";

struct Seen {
  pid_t pid;
  pid_t parent;
  bool here;
};

// Whether the working directory of process `seen` is `dir`; the errno of the look when it fails.
tl::expected<bool, int> works_in(pid_t seen, const FileIdentity& dir) {
  const auto cwd = identity_as_last_known("/proc/" + std::to_string(seen) + "/cwd");
  if (!cwd) return tl::unexpected(cwd.error());
  return *cwd == dir;
}

// Whether process `seen` runs the server's program: by its name, or by the file it runs, which a link
// of another name (a container's entry point, a wrapper) does not change.
bool runs_server_program(pid_t seen) {
  std::string name = proc_file(seen, "comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name == kServerProgram || proc_program_name(seen) == kServerProgram;
}

// Of the processes seen, the postmaster: the one whose parent is none of them.
Seen postmaster_of(const std::vector<Seen>& seen) {
  for (const Seen& s : seen) {
    const bool child = std::any_of(seen.begin(), seen.end(), [&](const Seen& o) { return o.pid == s.parent; });
    if (!child) return s;
  }
  return seen.front();
}

ServerSighting look(const fs::path& data_dir, std::chrono::milliseconds bound) {
  struct stat dir {};
  if (::stat(data_dir.c_str(), &dir) != 0) {
    return {Sighting::kUnknown, 0, "could not look at " + data_dir.string() + ": " + open_failure_text(errno)};
  }
  const FileIdentity dir_identity{dir.st_dev, dir.st_ino};
  const auto listed = proc_numbers();
  if (!listed) return {Sighting::kUnknown, 0, "could not list /proc: " + open_failure_text(listed.error())};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<Seen> seen;
  ServerSighting unreadable{Sighting::kNone, 0, {}};
  int looked_at = 0;
  for (const pid_t n : *listed) {
    if (++looked_at % kProcessesBetweenClockReads == 0 && std::chrono::steady_clock::now() > deadline) {
      return {Sighting::kUnknown, 0,
              "the look through /proc for its processes did not finish within " +
                  std::to_string(bound.count()) + " ms"};
    }
    // A server runs as the owner of its data directory: PostgreSQL refuses any other.
    struct stat process {};
    if (::stat(("/proc/" + std::to_string(n)).c_str(), &process) != 0 || process.st_uid != dir.st_uid) {
      continue;
    }
    if (!runs_server_program(n)) continue;
    const auto stat = proc_stat(n);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;  // ended: it works nowhere
    const auto there = works_in(n, dir_identity);
    if (!there) {
      if (there.error() == ENOENT || there.error() == ESRCH) continue;  // ended meanwhile
      unreadable = {Sighting::kUnknown, n,
                    "the working directory of process " + std::to_string(n) +
                        " (postgres) could not be read: " + open_failure_text(there.error())};
      continue;
    }
    if (*there) seen.push_back({n, stat->parent, in_our_pid_namespace(n)});
  }
  if (seen.empty()) return unreadable;
  const Seen postmaster = postmaster_of(seen);
  return {postmaster.here ? Sighting::kHere : Sighting::kBelow, postmaster.pid, {}};
}

}  // namespace

ServerSighting look_for_server_in(const fs::path& data_dir, std::chrono::milliseconds bound) noexcept {
  try {
    return look(data_dir, bound);
  } catch (...) {  // out of memory: nothing was seen, nor ruled out
    return {Sighting::kUnknown, 0, "the look through /proc for its processes failed"};
  }
}

std::string sighting_text(const ServerSighting& seen, const std::string& place) {
  return "process " + std::to_string(seen.pid) + " (postgres)" + (proc_is_ours() ? "" : ", as /proc numbers it,") +
         " works in " + place +
         (seen.sight == Sighting::kHere ? " here" : " in another PID namespace (a container) that this one can see");
}

}  // namespace tovik::embedded::detail
