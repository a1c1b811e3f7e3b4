#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

// Where /proc shows a process of this PID namespace. /proc may be mounted for another PID namespace (an
// ancestor's, in a process started by unshare --pid without a /proc of its own): there every process of
// this namespace has another number than the one it has here, and the number it has here names another
// process or none. Blocking file reads only; thread-safe.
namespace tovik::embedded::detail {

// Whether /proc is mounted for this process's PID namespace.
bool proc_is_ours();

// The number under which /proc shows process `pid` of this PID namespace; std::nullopt when /proc does
// not show it. With /proc mounted for this namespace, that is `pid`. Otherwise `pidfd`, a process
// descriptor of the process (-1 for none), names it exactly: its fdinfo gives the number as the /proc
// read sees it. Without one, it is the process that /proc lists as being of this PID namespace, with
// `pid` as its number here.
std::optional<pid_t> proc_number(pid_t pid, int pidfd = -1);

// The numbers of the processes that /proc lists, as it numbers them; the errno of the listing when it
// fails.
tl::expected<std::vector<pid_t>, int> proc_numbers();

// Whether process `seen` (as /proc numbers it) is of this process's PID namespace.
bool in_our_pid_namespace(pid_t seen);

// The whole of /proc/{seen}/{name}, "" when it cannot be read; `seen` is a number as /proc shows it.
std::string proc_file(pid_t seen, const char* name);

// What /proc/{seen}/stat says of a process.
struct ProcStat {
  // 'R', 'S', ...; 'Z' or 'X' for one that ended and keeps its number until its parent reaps it
  // (kill(pid, 0) still succeeds meanwhile).
  char state = 0;
  pid_t parent = 0;  // as /proc numbers it
  // Clock ticks from the boot to its start: with its number, it names one process for the machine's life.
  unsigned long long start_time = 0;
};
std::optional<ProcStat> proc_stat(pid_t seen);

// When this machine booted (/proc/stat's "btime"), in seconds since the epoch; std::nullopt when it
// cannot be read. No process that lived before it lives now.
std::optional<std::int64_t> boot_time();

}  // namespace tovik::embedded::detail
