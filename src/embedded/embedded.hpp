#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "embedded/installer.hpp"
#include "embedded/owner_lock.hpp"
#include "embedded/server_lock.hpp"
#include "embedded/server_process.hpp"
#include "embedded/socket_directory.hpp"

namespace tovik::embedded {

// The version requirement handed to the installer: any PostgreSQL 17.x release.
inline constexpr std::string_view kEmbeddedPgVersion = "=17";

// The bound of each server command (initialisation, start) and of each wait of a start.
inline constexpr std::chrono::seconds kEmbeddedTimeout{120};

// How the embedded server is installed, initialised and reached.
struct EmbeddedSettings {
  std::string version_requirement{kEmbeddedPgVersion};
  std::filesystem::path data_dir;
  std::filesystem::path password_file;
  std::string password;
  std::string superuser = "postgres";
  std::string host = "localhost";
  // Bound of each server command (initialisation, start), and of the wait for another installer.
  std::chrono::seconds timeout{kEmbeddedTimeout};
  // 0 until the server starts on a free port.
  std::uint16_t port = 0;
  // Never true here: the data directory and the password file outlive the handle.
  bool temporary = false;
  InstallerOptions installer;
};

// The handle of the embedded server. Owned by one owner, never copied or moved; destroying it is its
// release: the server that this handle started is stopped in fast mode, and the destructor blocks until
// it has ended (a failure to stop is ignored). Only that very process is signalled, verified as the
// server (it works in the data directory and holds the server lock): a postmaster killed meanwhile, whose
// number another process took, leaves nothing to signal, and its lock file stays for the next start.
// Where the kernel gives no process descriptors, the process is looked at again right before it is
// signalled by its number, as `pg_ctl stop` does; where /proc is mounted for another PID namespace, it
// is looked at under the number /proc gives it. A
// server that another process started on the same directory is never stopped by the release. The data
// directory and the password file always remain. Not thread-safe: one thread at a time.
class EmbeddedPostgres {
 public:
  explicit EmbeddedPostgres(EmbeddedSettings settings);
  // A handle that holds the embedded directory's owner lock until its release has stopped the server.
  EmbeddedPostgres(EmbeddedSettings settings, detail::OwnerLock owner);
  EmbeddedPostgres(const EmbeddedPostgres&) = delete;
  EmbeddedPostgres& operator=(const EmbeddedPostgres&) = delete;
  ~EmbeddedPostgres();

  const EmbeddedSettings& settings() const noexcept { return settings_; }
  std::uint16_t port() const noexcept { return settings_.port; }

  // "postgresql://{user}:{password}@{host}:{port}/{database}", with user and password percent-encoded
  // so that any password the file holds survives the URL parser. Over TCP: a client of it reaches
  // whatever listens at that port on an address of the host, so it must check that the server runs as
  // this user before it sends the password (or trust that nobody else can listen there).
  std::string connection_string(std::string_view database) const;
  // The connection string of `database` over the server's Unix socket, which only this user can reach,
  // with libpq's requirepeer naming this user, so that libpq checks the owner of the server process before
  // it sends anything of the password: for the library's own connections. Needs start.
  std::string local_connection_string(std::string_view database) const;

  // The operations below block on files and child processes: run them on the pool for blocking work.
  // Each fails with kind Config and the installer's or server's account of the failure as the message.

  // Installs PostgreSQL when the installer has no satisfying installation, then initialises the data
  // directory unless it holds "postgresql.conf".
  [[nodiscard]] Status set_up();
  // Makes way for this handle's server, or refuses. It takes the server lock (detail::ServerLock) and
  // looks at what an earlier server left: the data directory's postmaster.pid, its age, the process it
  // names as seen here, and what answers at the address it records. A server of this data directory
  // that runs here and is verified as one is stopped in fast mode (its owner died and left it; its data
  // is kept; it is verified again right before its signal), and the start waits until its processes
  // have let go of the server lock. A postmaster.pid left by a server gone everywhere is removed, if it
  // is still the file that was read, and no process is signalled: with the lock free, one written
  // before this machine's boot, whatever it says, unless a server of this data directory answers at its
  // address; or one whose process is gone, a zombie or works in another directory, with no server of
  // this data directory and nothing unexplained at its address. Anything else is refused: a server
  // that may run in another PID or network namespace (another user's process here may be one there), a
  // process of this user that cannot be checked from here, something at the address that cannot be
  // told apart from such a server. Without the owner lock nothing is stopped or removed. Needs set_up.
  // Errors: kind Config, naming what was found and what to do.
  [[nodiscard]] Status claim_data_dir();
  // Starts the server on a local port free on every address of `host` (when `port` is 0) and waits until
  // it runs, handing it the server lock; once the server is seen holding that lock, this handle lets go
  // of its own descriptor of it. The server listens at every address of `host` and on a Unix socket that
  // only this user may connect to (see detail::SocketDirectory). A server that could not bind one of the
  // addresses of `host` is stopped again and the start fails, naming that address. Needs claim_data_dir.
  [[nodiscard]] Status start();
  // Creates `database` unless it exists; returns whether it created it. Needs start.
  [[nodiscard]] Result<bool> ensure_database(const std::string& database);
  // Stops the server this handle started, if it still runs and is verified as it; a no-op otherwise.
  void stop() noexcept;

  // A stop that is decided but not done: the handle's release was handed to another thread. Until the
  // token is destroyed (after the handle), start_embedded on the same directory in this process waits
  // (up to kEmbeddedTimeout) before it looks at the directory, instead of meeting the server still
  // running. A child that the process forks meanwhile does not wait for it.
  class PendingStop {
   public:
    explicit PendingStop(std::filesystem::path data_dir);
    PendingStop(const PendingStop&) = delete;
    PendingStop& operator=(const PendingStop&) = delete;
    ~PendingStop();

   private:
    std::filesystem::path key_;
  };
  std::unique_ptr<PendingStop> announce_stop() const;

 private:
  // constant after construction; the lock outlives the stop in the destructor
  std::optional<detail::OwnerLock> owner_;
  EmbeddedSettings settings_;
  // set by set_up and start
  std::optional<PgInstallation> installation_;
  // the postmaster that start launched and recorded in the embedded directory (server_record)
  std::optional<detail::ProcessId> launched_;
  // the server this handle started, once verified as it (it holds the server lock)
  std::optional<detail::ServerProcess> server_;
  // set by claim_data_dir; kept until the server this handle started is seen holding it, or has stopped
  std::optional<detail::ServerLock> server_lock_;
  // set by start; removed by stop (a server whose stop failed is no longer the library's to reach)
  std::optional<detail::SocketDirectory> socket_dir_;
  std::string peer_user_;
};

struct EmbeddedStart {
  // The connection string of the database "tovik" over TCP (connection_string); carries the password in
  // clear.
  std::string url;
  // The same database over the server's own Unix socket (local_connection_string): the one that the
  // library's own connections use. Carries the password in clear too.
  std::string local_url;
  std::unique_ptr<EmbeddedPostgres> server;
};

// Prepares the embedded directory `dir` (made with its parents; relative to the working directory when
// relative) and its password file "pwfile", installs PostgreSQL 17 when needed, initialises `dir`/"data"
// when needed, starts the server on a free local port and makes sure the database "tovik" exists.
// The installer comes from InstallerOptions::from_environment() unless given.
//
// The returned handle holds the directory's owner lock ("owner.lock", see detail::OwnerLock) for its
// life. A call that finds the lock held by another process, or by another handle of this process,
// fails as a start on a directory in use does, before it touches anything else. A call that takes the
// lock and finds a server of the data directory still running here knows that server's owner died: it
// stops that server in fast mode, keeping its data, then starts as usual. A "postmaster.pid" left by a
// server that is gone is removed, and no process is signalled: with the server lock free, one written
// before this machine's boot (unless a server of this data directory answers at its address), or one
// whose number names no process, a zombie or one working elsewhere. Neither lock is held by a child that
// the owner forks. A server that may still live elsewhere (another container or PID namespace sharing
// the directory holds its server lock, answers at its address, or may run under a number that names
// another user's process here), a process of this user that postmaster.pid names and that cannot be
// checked from here, or something at the recorded address that cannot be told apart from such a server
// makes the call fail: the message names the process number and address found and what to do (see
// EmbeddedPostgres::claim_data_dir).
//
// A directory whose absolute path holds '"', '$', '`', '\' or a control character is refused before
// anything is made or run: the server's start-up passes the path to a shell.
//
// Errors: kind Config, one message per failing step (a path the shell would read, creating or locking
// the directory, reading, generating or writing the password, an initialised data directory without its
// password file, installing or initialising, a server that may still run, removing a stale server lock
// file, stopping a server left by an owner that died, starting (also when another owner holds the
// directory: the message names the process that holds it), preparing the database). No message advises
// discarding the data: each names what it found and a step that keeps the data. When installing,
// starting or preparing fails, a server started by this call is stopped again before the error is
// returned; the directory and the password file remain.
//
// Runs its blocking steps on the pool for blocking work; it cannot be interrupted once begun, so a
// cancellation takes effect only after it ends. Several calls may run at once on different directories;
// one directory serves one owner at a time, and a call on a directory in use fails, unless the stop of
// that directory's server is pending in this process (announce_stop): the call then first waits for the
// stop, up to kEmbeddedTimeout. No wait of the call is unbounded: one for another installer ends after
// the installer's bound too, with an error that names what it waited for.
asio::awaitable<Result<EmbeddedStart>> start_embedded(std::filesystem::path dir);
asio::awaitable<Result<EmbeddedStart>> start_embedded(std::filesystem::path dir, InstallerOptions installer);

}  // namespace tovik::embedded
