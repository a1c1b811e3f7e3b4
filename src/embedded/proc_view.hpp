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
// process or none. Blocking file reads only; thread-safe. A look at another process never waits on the
// file systems it works on or holds files of: one whose server stopped answering (NFS, sshfs, FUSE)
// would hold it for as long as the server is away.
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

// A file as the kernel tells it apart from every other while it lives.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, through links (/proc/{n}/cwd, /proc/{n}/fd/{k}), as last known:
// statx with AT_STATX_DONT_SYNC, so a file system whose server stopped answering is never asked, and a
// device and an inode never change while the file lives anyway. The errno of the look when it fails.
tl::expected<FileIdentity, int> identity_as_last_known(const std::string& path);

// Whether process `seen` (as /proc numbers it) holds the flock on `file`: one of its descriptors of the
// file is of the open file description that holds it, as that descriptor's fdinfo shows ("lock:" ...
// FLOCK). A descriptor that merely names the file, opened anew, holds no lock: anyone who can read the
// directory can open it. std::nullopt when its descriptors cannot be read.
std::optional<bool> proc_holds_flock(pid_t seen, const FileIdentity& file);

// The file name of the program that process `seen` runs, from the target of /proc/{seen}/exe, which the
// kernel keeps as a path (reading it asks no file system): "postgres" for a server run through a link
// of another name too. "" when it cannot be read.
std::string proc_program_name(pid_t seen);

// What /proc/{seen}/stat says of a process.
struct ProcStat {
  // 'R', 'S', ...; 'Z' or 'X' for one that ended and keeps its number until its parent reaps it
  // (kill(pid, 0) still succeeds meanwhile).
  char state = 0;
  pid_t parent = 0;  // as /proc numbers it
  // The session it is in: the number of the process that made it (setsid), which no new process takes
  // while any process of the session lives.
  pid_t session = 0;
  // Clock ticks from the boot to its start: with its number, it names one process for the machine's life.
  unsigned long long start_time = 0;
};
std::optional<ProcStat> proc_stat(pid_t seen);

// When this machine booted, in seconds since the epoch: /proc/stat's "btime", or where /proc shows no
// /proc/stat (mounted subset=pid, as systemd's ProcSubset=pid does) the real-time clock less the time
// since the boot, which is how the kernel reckons it; std::nullopt when neither tells. No process that
// lived before it lives now.
std::optional<std::int64_t> boot_time();

}  // namespace tovik::embedded::detail
