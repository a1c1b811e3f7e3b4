#include "embedded/embedded.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "embedded/embedded_database.hpp"
#include "embedded/embedded_directory.hpp"
#include "embedded/file_holders.hpp"
#include "embedded/launcher.hpp"
#include "embedded/listening_check.hpp"
#include "embedded/name_lookup.hpp"
#include "embedded/proc_view.hpp"
#include "embedded/process_state.hpp"
#include "embedded/regular_file.hpp"
#include "embedded/server_answer.hpp"
#include "embedded/server_pid_file.hpp"
#include "embedded/server_process.hpp"
#include "embedded/server_record.hpp"
#include "embedded/server_sighting.hpp"
#include "embedded/start_findings.hpp"
#include "embedded/unique_fd.hpp"
#include "rt/refusal_error.hpp"
#include "rt/run_blocking.hpp"
#include "util/text.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using detail::elsewhere_advice;
using detail::path_text;

constexpr auto kStopTimeout = std::chrono::seconds(60);
// A stopped server's last processes exit right after pg_ctl sees its postmaster go.
constexpr auto kServerLockWait = std::chrono::seconds(10);
// Each step of asking what answers at a recorded address.
constexpr auto kAddressStepTimeout = std::chrono::seconds(3);

// The data directories whose server's stop is pending in this process, with how many stops each
// awaits.
struct PendingStops {
  std::mutex mu;
  std::condition_variable done;
  std::map<fs::path, std::size_t> dirs;  // guarded by mu
};

// Never destroyed: a pool thread may release at exit.
std::atomic<PendingStops*> g_pending_stops{nullptr};

// Held across fork(), so that no child inherits the record half-updated. A child gets an empty record
// of its own: the stops its parent awaits run on threads that stayed in the parent, so nothing would
// end them there, and a start in the child is judged as any other process's. The parent's record stays
// behind in the child, locked, never used again.
void hold_pending_stops() { g_pending_stops.load()->mu.lock(); }
void release_pending_stops() { g_pending_stops.load()->mu.unlock(); }
void renew_pending_stops() { g_pending_stops.store(new PendingStops); }

// Made, with its fork handlers, when the library is loaded: before any thread of it runs, so no fork can
// come while they are half in place (a child would inherit the record unmade and its handlers missing).
const bool g_pending_stops_ready = [] {
  g_pending_stops.store(new PendingStops);
  (void)::pthread_atfork(hold_pending_stops, release_pending_stops, renew_pending_stops);
  return true;
}();

PendingStops& pending_stops() { return *g_pending_stops.load(); }

// One name per directory however it was spelt (relative, through links, with "." or "..").
fs::path stop_key(const fs::path& data_dir) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(data_dir, ec);
  if (ec) key = fs::absolute(data_dir, ec).lexically_normal();
  return key;
}

// Waits until no stop of the server on `data_dir` is pending, for at most `bound`; whether none is.
bool wait_for_pending_stop(const fs::path& data_dir, std::chrono::seconds bound) {
  const fs::path key = stop_key(data_dir);
  PendingStops& stops = pending_stops();
  std::unique_lock lock(stops.mu);
  return stops.done.wait_for(lock, bound, [&] { return stops.dirs.find(key) == stops.dirs.end(); });
}

constexpr const char* kDatabase = "tovik";

// A step of a start whose exceptions (out of memory, say) come back as its error: none may escape the
// start, and none may end the program.
template <class F>
auto guarded(F step) {
  return [step = std::move(step)]() mutable -> decltype(step()) {
    try {
      return step();
    } catch (const std::exception& e) {
      return fail(Error::config(std::string("the start failed unexpectedly: ") + e.what()));
    } catch (...) {
      return fail(Error::config("the start failed unexpectedly"));
    }
  };
}

// A step's result, or where no thread could be had for it (it never ran), that refusal as the step's
// error, which its caller reports as it reports the step's own.
template <class T>
T on_pool(rt::Started<T> ran) {
  if (!ran) return fail(rt::refusal_error(ran.error(), ErrorKind::Config));
  return std::move(*ran);
}

// The embedded directory as its owner found it.
struct OwnedDirectory {
  detail::OwnerLock owner;
  detail::EmbeddedDirectory directory;
};

// RFC 3986 userinfo: everything but the unreserved characters is escaped.
std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

Result<int> parse_major(std::string_view requirement) {
  if (requirement.size() >= 2 && requirement[0] == '=') {
    int major = 0;
    for (char c : requirement.substr(1)) {
      if (c < '0' || c > '9' || major > 1000) return fail(Error::config("unsupported version requirement"));
      major = major * 10 + (c - '0');
    }
    return major;
  }
  return fail(Error::config("unsupported version requirement " + std::string(requirement)));
}

// initdb takes the password from the first line of a file, untrimmed. When the password file holds
// more than the password and a line end (white space written by hand), the exact password goes to a
// short-lived private file instead, so the server is initialised with the password the URL carries.
class InitdbPassword {
 public:
  static Result<InitdbPassword> make(const EmbeddedSettings& s) {
    TOVIK_ASSIGN_OR_RETURN(const std::string raw, detail::read_password_file(s.password_file));
    if (raw == s.password || raw == s.password + "\n" || raw == s.password + "\r\n") {
      return InitdbPassword(s.password_file, false);
    }
    fs::path exact = s.data_dir;
    exact += ".pwfile";
    ::unlink(exact.c_str());
    detail::UniqueFd fd(::open(exact.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::write(fd.get(), s.password.data(), s.password.size()) != static_cast<ssize_t>(s.password.size())) {
      ::unlink(exact.c_str());
      return fail(Error::config("could not write " + exact.string()));
    }
    return InitdbPassword(exact, true);
  }
  InitdbPassword(InitdbPassword&& o) noexcept : path_(std::move(o.path_)), owned_(std::exchange(o.owned_, false)) {}
  InitdbPassword(const InitdbPassword&) = delete;
  ~InitdbPassword() {
    if (owned_) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  InitdbPassword(fs::path p, bool owned) : path_(std::move(p)), owned_(owned) {}
  fs::path path_;
  bool owned_;
};

constexpr const char* kDataKept = "; the embedded data is kept";

// "the character '$'", or "the control character 0x0A".
std::string character_text(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7f) return std::string("the character '") + c + "'";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("the control character 0x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
}

// The server's start-up hands the data directory and its log file to a shell: a directory whose path
// would mean something there is refused before anything is made or run. The check is on the absolute
// path, which holds whatever relative form reaches the shell.
Status check_shell_safe(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  const auto c = detail::shell_unsafe_character(absolute.native());
  if (!c) return {};
  return fail(Error::config("embedded postgres directory " + path_text(absolute) + " holds " + character_text(*c) +
                            ", which the server's start-up would pass to a shell; choose a directory whose path "
                            "holds no '\"', '$', '`', '\\' or control character"));
}

// Who holds the owner lock of `dir`, and what to do about it.
std::string lock_holder_advice(const fs::path& dir) {
  const auto pid = detail::OwnerLock::holder(dir);
  if (!pid) return " (its holder is not visible from here). Stop the process that uses it and start again";
  if (*pid == ::getpid()) {
    return ": this process, through another runtime. Close that runtime (or start this one on another directory)";
  }
  const std::string name = detail::process_name(*pid);
  return ": process " + std::to_string(*pid) + (name.empty() ? "" : " (" + name + ")") +
         ". Stop that process (or close its runtime) and start again";
}

// Why postmaster.pid could not be read, and the step to take.
std::string pid_file_failure(const fs::path& data_dir, int err) {
  const fs::path file = data_dir / "postmaster.pid";
  if (err != EFBIG) {
    return "could not read " + path_text(file) + ": " + detail::open_failure_text(err) + elsewhere_advice(data_dir);
  }
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const std::string size_text = ec ? "more than " + std::to_string(detail::kMaxServerPidFileBytes)
                                   : std::to_string(size);
  return path_text(file) + " is " + size_text + " bytes long, more than a server writes there (at most " +
         std::to_string(detail::kMaxServerPidFileBytes) +
         "), so no server wrote it and it was not read. Once no server of this data directory runs anywhere (in "
         "any container, or on any machine, that shares this directory), move it out of the way and start again";
}

// What a failed start found of the server that holds the data directory, and the step that keeps the
// data. `in_use`: PostgreSQL itself found the directory in use by another server.
std::string start_advice(const fs::path& data_dir, bool in_use) {
  auto file = detail::read_server_pid_file(data_dir);
  std::optional<detail::ServerPidFile> found = file ? std::move(*file) : std::nullopt;
  const auto process = found && found->pid ? detail::look_at_process(*found->pid, data_dir)
                                           : detail::ProcessSight::kUnknown;
  const std::string what = detail::describe_pid_file(found, process, data_dir);
  const std::string in_use_text = in_use ? "PostgreSQL found this data directory in use by another server: " : "";
  if (found && found->pid && process == detail::ProcessSight::kInDir) {
    return in_use_text + what + ": stop that server and start again";
  }
  if (!in_use) return what + ": start again once the cause above is fixed";
  // The file of the server that holds the directory is gone or names nothing here: it is looked for by
  // what its processes work in.
  const auto seen = detail::look_for_server_in(data_dir, kAddressStepTimeout);
  if (seen.sight == detail::Sighting::kHere || seen.sight == detail::Sighting::kBelow) {
    const bool stoppable_here = seen.sight == detail::Sighting::kHere && detail::proc_is_ours();
    return in_use_text + detail::sighting_text(seen, "it") +
           (stoppable_here ? detail::stop_here_advice(seen.pid, data_dir) : elsewhere_advice(data_dir));
  }
  if (seen.sight == detail::Sighting::kUnknown) {
    return in_use_text + "whether its server runs here could not be told (" + seen.reason + ")" +
           elsewhere_advice(data_dir);
  }
  return in_use_text + "no process of it can be seen from here" + elsewhere_advice(data_dir);
}

// Whether `postmaster` has ended: its number names another process, or none. Not seeing it (a /proc of
// another PID namespace, a look that failed) proves nothing, and its record then stays for the next
// start, which can still stop it.
bool has_ended(const detail::ProcessId& postmaster) {
  if (const auto now = detail::process_now(postmaster.pid)) return *now != postmaster;
  return ::kill(postmaster.pid, 0) != 0 && errno == ESRCH;
}

// The server that a handle started, held and verified as the server of `data_dir`.
Result<detail::ServerProcess> started_server(const detail::ProcessId& launched, const fs::path& data_dir) {
  return detail::ServerProcess::verify(launched, data_dir, detail::ServerLock::file_in(data_dir.parent_path()));
}

}  // namespace

EmbeddedPostgres::EmbeddedPostgres(EmbeddedSettings settings) : settings_(std::move(settings)) {}

EmbeddedPostgres::EmbeddedPostgres(EmbeddedSettings settings, detail::OwnerLock owner)
    : owner_(std::move(owner)), settings_(std::move(settings)) {}

EmbeddedPostgres::~EmbeddedPostgres() { stop(); }

std::string EmbeddedPostgres::connection_string(std::string_view database) const {
  return "postgresql://" + percent_encode(settings_.superuser) + ":" + percent_encode(settings_.password) + "@" +
         settings_.host + ":" + std::to_string(settings_.port) + "/" + std::string(database);
}

std::string EmbeddedPostgres::local_connection_string(std::string_view database) const {
  const std::string socket_dir = socket_dir_ ? socket_dir_->path().string() : std::string();
  return "postgresql://" + percent_encode(settings_.superuser) + ":" + percent_encode(settings_.password) + "@/" +
         std::string(database) + "?host=" + percent_encode(socket_dir) + "&port=" + std::to_string(settings_.port) +
         "&requirepeer=" + percent_encode(peer_user_);
}

Status EmbeddedPostgres::set_up() {
  TOVIK_ASSIGN_OR_RETURN(const int major, parse_major(settings_.version_requirement));
  TOVIK_ASSIGN_OR_RETURN(installation_, ensure_installation(settings_.installer, major, settings_.timeout));
  std::error_code ec;
  if (fs::exists(settings_.data_dir / "postgresql.conf", ec)) return {};
  TOVIK_ASSIGN_OR_RETURN(InitdbPassword pwfile, InitdbPassword::make(settings_));
  return detail::init_data_dir(*installation_, settings_.data_dir, settings_.superuser, pwfile.path(),
                               settings_.timeout);
}

Status EmbeddedPostgres::claim_data_dir() {
  if (!installation_) return fail(Error::config("the server is not set up"));
  const fs::path& data_dir = settings_.data_dir;
  const fs::path dir = data_dir.parent_path();
  detail::StartFindings found;
  // Taken first: once it is ours, no server of this data directory lives anywhere, and none can start
  // until the server we start holds it.
  auto taken = detail::ServerLock::try_take(dir);
  if (!taken) {
    found.lock_reason = taken.error().message();
  } else if (*taken) {
    found.lock = detail::ServerLockState::kFree;
    server_lock_ = std::move(**taken);
  } else {
    found.lock = detail::ServerLockState::kHeld;
  }
  auto file = detail::read_server_pid_file(data_dir);
  if (!file) {
    server_lock_.reset();
    return fail(Error::config(pid_file_failure(data_dir, file.error())));
  }
  found.pid_file = std::move(*file);
  // The start's own record of the server it launched last: the one process that a start may stop.
  const auto recorded = detail::read_server_record(dir);
  if (found.pid_file) {
    const auto boot = detail::boot_time();
    found.written_before_boot = boot && found.pid_file->modified < *boot;
    found.boot_time_unknown = !boot;
    // The date is only the clock's word: the looks are made whatever it says.
    if (found.pid_file->pid) {
      found.process = detail::look_at_process(*found.pid_file->pid, data_dir);
      // While this start holds the server lock, no other process holds it (a child that this process
      // forks may have a copy of it for a moment, which makes it nobody's server).
      if (found.process == detail::ProcessSight::kInDir) {
        found.process_holds_lock =
            found.lock == detail::ServerLockState::kHeld
                ? detail::holds_lock(*found.pid_file->pid, detail::ServerLock::file_in(dir))
                : std::optional<bool>(false);
        found.process_unrecorded = !recorded || detail::process_now(*found.pid_file->pid) != recorded;
      }
    }
    // While the lock is held its holder is the sign of life; with it free, a server that never took it
    // may still work in the directory under a number the file does not give.
    if (found.lock == detail::ServerLockState::kFree) {
      found.server = detail::look_for_server_in(data_dir, kAddressStepTimeout);
    }
    found.address = detail::ask_address(
        {found.pid_file->host, found.pid_file->port, settings_.superuser, settings_.password}, data_dir,
        kAddressStepTimeout);
  }

  const detail::StartVerdict verdict = detail::decide_start(found);
  if (verdict == detail::StartVerdict::kStart) return {};
  if (verdict == detail::StartVerdict::kRefuse || !owner_) {
    server_lock_.reset();
    // Holders in this PID namespace can be ended here, which pg_ctl cannot do for one whose server ended.
    if (found.lock == detail::ServerLockState::kHeld) {
      found.lock_holders = detail::processes_holding_lock(detail::ServerLock::file_in(dir), kAddressStepTimeout);
    }
    return fail(Error::config(detail::refusal_reason(found, data_dir, detail::ServerLock::file_in(dir)) +
                              detail::refusal_advice(found, data_dir)));
  }
  if (verdict == detail::StartVerdict::kRemoveStaleFile) {
    Status removed = detail::remove_server_pid_file(*found.pid_file, data_dir);
    if (!removed) {
      server_lock_.reset();
      return fail(Error::config(removed.error().message() + ". Fix the cause above and start again"));
    }
    return {};
  }
  // A server that this process can see and has verified: its owner died and left it running. It is held
  // and checked again before its signal: the address was asked after it was looked at, and the process
  // looked at may have ended since and left its number to another.
  const pid_t pid = *found.pid_file->pid;
  auto server = recorded ? detail::ServerProcess::verify(*recorded, data_dir, detail::ServerLock::file_in(dir))
                         : Result<detail::ServerProcess>(fail(Error::config("no server of this library is recorded")));
  Status stopped = server ? server->stop_fast(kStopTimeout) : Status(fail(std::move(server).error()));
  if (stopped) detail::remove_server_record(dir, *recorded);
  if (!stopped) {
    server_lock_.reset();
    return fail(Error::config("could not stop the server that an ended process left running (PID " +
                              std::to_string(pid) + "): " + stopped.error().message() +
                              ". Stop that server and start again"));
  }
  if (server_lock_) return {};
  auto freed = detail::ServerLock::take_within(dir, kServerLockWait);
  if (freed && *freed) {
    server_lock_ = std::move(**freed);
    return {};
  }
  const std::string lock_text = freed ? " is still held by a process of it"
                                      : " could not be locked: " + freed.error().message();
  return fail(Error::config("the server that an ended process left running (PID " + std::to_string(pid) +
                            ") was stopped, but " + path_text(detail::ServerLock::file_in(dir)) + lock_text +
                            elsewhere_advice(data_dir)));
}

Status EmbeddedPostgres::start() {
  if (!installation_) return fail(Error::config("the server is not set up"));
  if (!server_lock_) return fail(Error::config("the data directory is not claimed"));
  TOVIK_TRY(detail::check_server_files(settings_.data_dir));
  TOVIK_ASSIGN_OR_RETURN(peer_user_, detail::own_user_name());
  // The addresses that the server's own lookup of its host will give, as the system resolves the name,
  // less those that this machine does not have.
  TOVIK_ASSIGN_OR_RETURN(const std::vector<detail::SocketAddress> resolved,
                         detail::look_up_within(settings_.host, 0, kAddressStepTimeout));
  const std::vector<detail::SocketAddress> addresses = detail::addresses_of_this_machine(resolved);
  if (settings_.port == 0) {
    TOVIK_ASSIGN_OR_RETURN(settings_.port, detail::pick_port_free_on(addresses));
  }
  if (!socket_dir_) {
    TOVIK_ASSIGN_OR_RETURN(detail::SocketDirectory socket_dir,
                           detail::SocketDirectory::for_embedded_directory(settings_.data_dir.parent_path()));
    socket_dir_.emplace(std::move(socket_dir));
  }
  const fs::path dir = settings_.data_dir.parent_path();
  const auto before = detail::read_server_record(dir);
  auto launched = detail::start_server(*installation_, settings_.data_dir, settings_.port, settings_.timeout,
                                       server_lock_->descriptor(), {settings_.host, socket_dir_->path()});
  if (!launched) {
    // A server that the failed start launched and could not end is recorded: the release must stop it.
    // A record that stayed as it was is of an earlier server, and is left alone.
    const auto after = detail::read_server_record(dir);
    if (after && after != before) launched_ = after;
    return fail(std::move(launched).error());
  }
  launched_ = *launched;
  // Once the server is seen holding the server lock, only its processes keep it: the lock then ends with
  // the server's last process, whatever becomes of this one. Unseen, ours stays until the release.
  auto server = started_server(*launched, settings_.data_dir);
  if (server) {
    server_ = std::move(*server);
    server_lock_.reset();
  }
  // PostgreSQL only warns when it cannot bind one of the addresses, and whoever holds that address at
  // the port would be asked by every client of the URL that tries it first.
  Status listening = detail::check_listening(addresses, settings_.port, ::geteuid());
  if (!listening) {
    stop();
    return fail(std::move(listening).error());
  }
  return {};
}

Result<bool> EmbeddedPostgres::ensure_database(const std::string& database) {
  if (!socket_dir_) return fail(Error::config("the server is not started"));
  return detail::ensure_database(
      {socket_dir_->path().string(), settings_.port, settings_.superuser, settings_.password, peer_user_}, database);
}

void EmbeddedPostgres::stop() noexcept {
  // Only the server this handle launched is ours to stop, and only as the process that its record names
  // and that was verified as it: the number names another process once the server was killed and its
  // number was taken again. Unverified, nothing is signalled and the record stays for the next start to
  // judge.
  const fs::path dir = settings_.data_dir.parent_path();
  if (!server_ && launched_) {
    auto server = started_server(*launched_, settings_.data_dir);
    if (server) server_ = std::move(*server);
  }
  if (server_ && server_->stop_fast(kStopTimeout)) {
    detail::remove_server_record(dir, server_->id());
  } else if (!server_ && launched_ && has_ended(*launched_)) {
    detail::remove_server_record(dir, *launched_);  // it ended unseen
  }
  server_.reset();
  launched_.reset();
  server_lock_.reset();
  socket_dir_.reset();
}

EmbeddedPostgres::PendingStop::PendingStop(fs::path data_dir) : key_(stop_key(data_dir)) {
  PendingStops& stops = pending_stops();
  std::lock_guard lock(stops.mu);
  ++stops.dirs[key_];
}

EmbeddedPostgres::PendingStop::~PendingStop() {
  PendingStops& stops = pending_stops();
  {
    std::lock_guard lock(stops.mu);
    auto it = stops.dirs.find(key_);
    if (it != stops.dirs.end() && --it->second == 0) stops.dirs.erase(it);
  }
  stops.done.notify_all();
}

std::unique_ptr<EmbeddedPostgres::PendingStop> EmbeddedPostgres::announce_stop() const {
  return std::make_unique<PendingStop>(settings_.data_dir);
}

asio::awaitable<Result<EmbeddedStart>> start_embedded(fs::path dir) {
  InstallerOptions installer = InstallerOptions::from_environment();
  auto start = start_embedded(std::move(dir), std::move(installer));
  Result<EmbeddedStart> started = co_await std::move(start);
  co_return started;
}

// g++ 12 destroys temporaries of a co_await expression twice, so everything with a destructor that a
// co_await expression would create (lambdas capturing such values, argument objects) is named first.
asio::awaitable<Result<EmbeddedStart>> start_embedded(fs::path dir, InstallerOptions installer) {
  const std::string d = path_text(dir);
  // `why` names what was found; `advice` ends with the step to take, which never gives up the data.
  auto start_failure = [&d](const std::string& why, const std::string& advice) {
    return Error::config("could not start embedded postgres in " + d + ": " + why + advice + kDataKept);
  };

  // The owner lock is taken before the password is read or written, so two processes starting on a
  // fresh directory cannot both write one.
  auto prepare = [dir, start_failure]() -> Result<OwnedDirectory> {
    TOVIK_TRY(check_shell_safe(dir));
    if (!wait_for_pending_stop(dir / "data", kEmbeddedTimeout)) {
      return fail(start_failure("a runtime that this process released before is still stopping its server (" +
                                    std::to_string(kEmbeddedTimeout.count()) + " seconds were waited for it)",
                                ". Start again once that server has stopped"));
    }
    TOVIK_TRY(detail::make_embedded_directory(dir));
    auto owner = detail::OwnerLock::try_take(dir);
    if (!owner) {
      return fail(Error::config("could not lock embedded postgres directory " + path_text(dir) + ": " +
                                owner.error().message()));
    }
    if (!*owner) {
      return fail(start_failure(path_text(detail::OwnerLock::file_in(dir)) +
                                    " is locked by another process (or runtime) that uses this directory",
                                lock_holder_advice(dir)));
    }
    TOVIK_ASSIGN_OR_RETURN(detail::EmbeddedDirectory prepared, detail::prepare_embedded_directory(dir));
    return OwnedDirectory{std::move(**owner), std::move(prepared)};
  };
  auto guarded_prepare = guarded(std::move(prepare));
  rt::Started<Result<OwnedDirectory>> prepared_step = co_await rt::run_blocking(std::move(guarded_prepare));
  if (!prepared_step) co_return fail(start_failure(prepared_step.error().message(), ""));
  Result<OwnedDirectory> owned = std::move(*prepared_step);
  if (!owned) co_return fail(std::move(owned).error());

  detail::EmbeddedDirectory& prepared = owned->directory;
  EmbeddedSettings settings;
  settings.data_dir = prepared.data_dir;
  settings.password_file = prepared.password_file;
  settings.password = std::move(prepared.password);
  settings.installer = std::move(installer);
  auto server = std::make_unique<EmbeddedPostgres>(std::move(settings), std::move(owned->owner));

  std::optional<Error> failure;

  EmbeddedPostgres* p = server.get();
  auto set_up_step = guarded([p] { return p->set_up(); });
  rt::Started<Status> set_up_ran = co_await rt::run_blocking(std::move(set_up_step));
  Status set_up = on_pool(std::move(set_up_ran));
  if (!set_up) {
    failure = Error::config("could not install/initialize embedded postgres in " + d + ": " +
                            utf8_lossy(set_up.error().message()));
  }
  if (!failure) {
    auto claim_step = guarded([p] { return p->claim_data_dir(); });
    rt::Started<Status> claim_ran = co_await rt::run_blocking(std::move(claim_step));
    Status claimed = on_pool(std::move(claim_ran));
    if (!claimed) failure = start_failure(utf8_lossy(claimed.error().message()), "");
  }
  if (!failure) {
    // What the lock file says is read on the pool too, right after the attempt.
    auto start_step = guarded([p, start_failure]() -> Status {
      Status started = p->start();
      if (started) return {};
      const std::string why = started.error().message();
      return fail(start_failure(utf8_lossy(why),
                                ". " + start_advice(p->settings().data_dir, detail::found_data_dir_in_use(why))));
    });
    rt::Started<Status> start_ran = co_await rt::run_blocking(std::move(start_step));
    Status started = start_ran ? std::move(*start_ran) : fail(start_failure(start_ran.error().message(), ""));
    if (!started) failure = std::move(started).error();
  }
  if (!failure) {
    auto database_step = guarded([p] { return p->ensure_database(kDatabase); });
    rt::Started<Result<bool>> database_ran = co_await rt::run_blocking(std::move(database_step));
    Result<bool> db = on_pool(std::move(database_ran));
    if (!db) {
      failure = Error::config(std::string("could not prepare the '") + kDatabase +
                              "' database on the embedded postgres (data dir " + path_text(p->settings().data_dir) +
                              "): " + utf8_lossy(db.error().message()));
    }
  }
  if (failure) {
    // Releasing stops a server this call started, which blocks on pg_ctl: do it on the blocking pool.
    // The pool takes copyable work only; the box keeps ownership single.
    auto box = std::make_shared<std::unique_ptr<EmbeddedPostgres>>(std::move(server));
    auto release = [box] { box->reset(); };
    rt::Started<void> released = co_await rt::run_blocking(std::move(release));
    // Without a thread for it, stopped here: a failed start leaves no server running.
    if (!released) box->reset();
    co_return fail(std::move(*failure));
  }
  std::string url = server->connection_string(kDatabase);
  std::string local_url = server->local_connection_string(kDatabase);
  co_return EmbeddedStart{std::move(url), std::move(local_url), std::move(server)};
}

}  // namespace tovik::embedded
