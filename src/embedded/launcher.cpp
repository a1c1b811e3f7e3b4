#include "embedded/launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include "embedded/embedded_directory.hpp"
#include "embedded/launched_processes.hpp"
#include "embedded/proc_view.hpp"
#include "embedded/process.hpp"
#include "embedded/regular_file.hpp"
#include "embedded/server_pid_file.hpp"
#include "embedded/server_record.hpp"
#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

// pg_ctl's own waits are bounded by `timeout`; this margin only covers its start and exit.
constexpr auto kCommandMargin = std::chrono::seconds(15);
// What a failed start launched is killed: its processes exit at once.
constexpr auto kLaunchedEndWait = std::chrono::seconds(10);

// PostgreSQL's hint after a damaged or foreign control file or version file ("It looks like you need to
// initdb."): initdb needs an empty directory, so following it gives up the data.
bool advises_initdb(std::string_view line) {
  const bool hint = line.find("HINT:") != std::string_view::npos || line.find("hint:") != std::string_view::npos;
  return hint && line.find("initdb") != std::string_view::npos;
}

// `text` without its lines that advise initdb.
std::string without_initdb_advice(const std::string& text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!advises_initdb(line)) out.append(line).append(end == std::string_view::npos ? "" : "\n");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The last `count` lines of the log from byte `from` on, none when it cannot be read: a FIFO or a
// device in its place is never waited on.
std::string last_lines(const fs::path& file, std::size_t count, off_t from) {
  std::deque<std::string> lines;
  auto keep = [&](std::string line) {
    if (advises_initdb(line)) return;
    lines.push_back(std::move(line));
    if (lines.size() > count) lines.pop_front();
  };
  auto fd = open_regular_file(file, O_RDONLY);
  if (fd && ::lseek(fd->get(), from, SEEK_SET) == from) {
    std::string partial;
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
        partial.append(chunk.substr(0, end));
        keep(std::exchange(partial, std::string()));
        chunk.remove_prefix(end + 1);
      }
      partial.append(chunk);
    }
    if (!partial.empty()) keep(std::move(partial));
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The size of the log before a command appends to it, so that its report holds only that command's lines.
off_t log_size(const fs::path& log) {
  struct stat st {};
  return ::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// Whether a command whose exit status was lost did its work, as what it left shows.
using SeenDone = std::function<bool(const ProcessOutcome&)>;

Status run_command(const std::string& what, const fs::path& program, const std::vector<std::string>& args,
                   std::chrono::seconds timeout, const SeenDone& seen_done, const fs::path* log = nullptr,
                   int descriptor_3 = -1, Launch* launch = nullptr) {
  const off_t log_start = log ? log_size(*log) : 0;
  auto run = run_process(program, args, timeout + kCommandMargin, descriptor_3, launch);
  if (!run) return fail(Error::config(what + ": " + run.error().message()));
  if (run->succeeded()) return {};
  std::string message = what + " failed";
  if (!run->status_lost.empty()) {
    if (seen_done(*run)) return {};
    message = what + " ended, but its exit status was lost because " + run->status_lost +
              ", and what it left does not show that it succeeded; a start needs the exit statuses of the "
              "programs it runs (leave SIGCHLD at its default, and reap only the children the application "
              "started)";
  }
  if (const std::string out = trimmed(without_initdb_advice(run->output)); !out.empty()) message += ": " + out;
  if (log) {
    if (const std::string tail = last_lines(*log, 5, log_start); !tail.empty()) message += "\nserver log:\n" + tail;
  }
  return fail(Error::config(std::move(message)));
}

// initdb's last words, printed once the new cluster is complete and synced. Its messages are in
// English unless the installation was built with translations and the environment asks for them; a
// translated run whose status is lost is then taken for a failed one.
bool initdb_done(const ProcessOutcome& run) {
  return run.output.find("Success. You can now start the database server") != std::string::npos;
}

// Whether `launch` launched process `pid`. Where /proc is mounted for another PID namespace, what pg_ctl
// started cannot be told from here; then the word of `pg_ctl start -w`, which waits for postmaster.pid to
// name the process it started, stands for it.
bool postmaster_launched(pid_t pid, const Launch& launch) { return !proc_is_ours() || launch.launched(pid); }

// The process that postmaster.pid names, as it is now, when `launch` launched it.
std::optional<ProcessId> launched_postmaster(const fs::path& data_dir, const Launch& launch) {
  const auto pid = postmaster_pid(data_dir);
  if (!pid || !postmaster_launched(*pid, launch)) return std::nullopt;
  const auto now = process_now(*pid);
  // Launched, and still the same process after that look.
  if (!now || !postmaster_launched(*pid, launch) || process_now(*pid) != now) return std::nullopt;
  return now;
}

// Whether the server of `data_dir` is up, as its postmaster.pid says ("ready" on its eighth line), and
// its postmaster is one that `launch` launched.
bool launched_server_ready(const fs::path& data_dir, const Launch& launch) {
  auto file = read_server_pid_file(data_dir);
  if (!file || !*file || !(*file)->pid || !postmaster_launched(*(*file)->pid, launch)) return false;
  std::string_view rest = (*file)->text;
  for (int line = 1; line < 8; ++line) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
  return rest.substr(0, rest.find('\n')).substr(0, 5) == "ready";
}

}  // namespace

Status init_data_dir(const PgInstallation& pg, const fs::path& data_dir, const std::string& superuser,
                     const fs::path& password_file, std::chrono::seconds timeout) {
  fs::path staging = data_dir;
  staging += ".initdb";
  std::error_code ec;
  fs::remove_all(staging, ec);  // a crashed earlier initialisation
  if (ec) return fail(Error::config("could not remove " + staging.string() + ": " + ec.message()));
  // initdb syncs the new cluster before it returns: the rename below publishes it, and a data directory
  // whose files did not reach the disk would be unreadable after a crash. One syncfs() of the file
  // system costs a fraction of an fsync() per file.
  TOVIK_TRY(run_command("initdb", pg.bin("initdb"),
                        {"-D", staging.string(), "-U", superuser, "-A", "scram-sha-256",
                         "--pwfile=" + password_file.string(), "-E", "UTF8", "--locale=C", "--sync-method=syncfs"},
                        timeout, initdb_done));
  // An empty directory at the final name (made by hand) is replaced; anything else is kept and refused.
  fs::rename(staging, data_dir, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return fail(Error::config("could not move the new data directory to " + data_dir.string() +
                              " (is something else there?): " + ec.message()));
  }
  if (UniqueFd dir(::open(data_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return {};
}

Result<std::uint16_t> pick_free_port() {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto os_error = [](const char* what) {
    return fail(Error::config(std::string("could not find a free port: ") + what + ": " +
                              std::error_code(errno, std::generic_category()).message()));
  };
  if (!sock) return os_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_error("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error("getsockname");
  return ntohs(addr.sin_port);
}

Status check_server_files(const fs::path& data_dir) {
  for (const fs::path& file : {data_dir / "global" / "pg_control", data_dir / "PG_VERSION",
                               data_dir / "postgresql.conf", data_dir / "start.log"}) {
    if (const auto kind = special_file_kind(file)) {
      return fail(Error::config(path_text(file) + " is " + *kind +
                                " where the server keeps a regular file, so the server was not started"));
    }
  }
  return {};
}

Result<ProcessId> start_server(const PgInstallation& pg, const fs::path& data_dir, std::uint16_t port,
                               std::chrono::seconds timeout, int server_lock, const ServerEndpoint& endpoint) {
  const fs::path log = data_dir / "start.log";
  // The server keeps its default durability: a commit it acknowledged survives an OS crash or a power
  // loss. It listens at the host its connection string names, whatever postgresql.conf says. Its Unix
  // socket, when it has one, is for this user alone: the library's own connections, which send the
  // password, go there. Without a socket directory, -k '' makes none. The directory is shell-safe (see
  // SocketDirectory) and the host is a plain name. pg_ctl's shell and the postmaster inherit the server
  // lock as descriptor 3 (neither closes descriptors it does not know), and every server process forks
  // from the postmaster.
  // What pg_ctl starts is known by `launch`, so that a failed start ends that and nothing else.
  std::string options = "-p " + std::to_string(port) + " -h '" + endpoint.host + "'";
  if (endpoint.socket_dir.empty()) {
    options += " -k ''";
  } else {
    options += " -k \"" + endpoint.socket_dir.string() + "\" -c unix_socket_permissions=0700";
  }
  const fs::path record_dir = data_dir.parent_path();
  Launch launch;
  // Recorded as soon as it is seen, while pg_ctl waits for it to come up: should this process end
  // meanwhile, the next start knows the server that it left.
  std::optional<ProcessId> recorded;
  launch.on_session_leader([&](const ProcessId& postmaster) {
    if (write_server_record(record_dir, postmaster)) recorded = postmaster;
  });
  auto ready = [&](const ProcessOutcome&) { return launched_server_ready(data_dir, launch); };
  Status started = run_command("pg_ctl start", pg.bin("pg_ctl"),
                               {"start", "-D", data_dir.string(), "-l", log.string(), "-w", "-s", "-t",
                                std::to_string(timeout.count()), "-o", options},
                               timeout, ready, &log, server_lock, &launch);
  // A server that this start cannot record is ended with everything else it launched: a later start
  // could neither stop it nor tell it from one started by hand.
  const auto postmaster = started ? launched_postmaster(data_dir, launch) : std::nullopt;
  if (started && !postmaster) {
    started = fail(Error::config("the server started but " + (data_dir / "postmaster.pid").string() +
                                 " names no process that this start launched"));
  }
  if (postmaster && postmaster != recorded) {
    Status written = write_server_record(record_dir, *postmaster);
    if (!written) started = fail(std::move(written).error());
  }
  if (started) return *postmaster;
  if (server_lock < 0) return fail(std::move(started).error());
  // Named as the descriptor's file, wherever the lock was taken.
  const fs::path descriptor = "/proc/self/fd/" + std::to_string(server_lock);
  std::error_code ec;
  fs::path lock_file = fs::read_symlink(descriptor, ec);
  if (ec) lock_file = descriptor;
  Status ended = end_launched_processes(lock_file, launch, kLaunchedEndWait);
  if (!ended) {
    if (const auto left = launched_postmaster(data_dir, launch)) (void)write_server_record(record_dir, *left);
    return fail(Error::config(started.error().message() + "\n" + ended.error().message()));
  }
  if (recorded) remove_server_record(record_dir, *recorded);
  return fail(std::move(started).error());
}

std::optional<char> shell_unsafe_character(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '$' || c == '`' || c == '\\' || byte < 0x20 || byte == 0x7f) return c;
  }
  return std::nullopt;
}

bool found_data_dir_in_use(std::string_view start_failure) {
  // The server's own words (its messages are in English: the data directory is initialised with the C
  // locale) when another server holds the lock file or the shared memory of the data directory.
  const bool lock_file = start_failure.find("lock file \"postmaster.pid\" already exists") != std::string_view::npos;
  const bool shared_memory = start_failure.find("pre-existing shared memory block") != std::string_view::npos &&
                             start_failure.find("is still in use") != std::string_view::npos;
  return lock_file || shared_memory;
}

std::optional<pid_t> postmaster_pid(const fs::path& data_dir) {
  auto file = read_server_pid_file(data_dir);
  if (!file || !*file) return std::nullopt;
  return (*file)->pid;
}

}  // namespace tovik::embedded::detail
