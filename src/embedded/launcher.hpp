#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "embedded/installer.hpp"
#include "embedded/launched_processes.hpp"

// The server commands of the embedded PostgreSQL server. Every function blocks on a child process:
// call them on the pool for blocking work. Errors are kind Config with the command's own account of
// the failure as the message.
namespace tovik::embedded::detail {

// Initialises a new data directory at `data_dir` for `superuser`, with password authentication and
// the password in `password_file`. The directory is built beside its final name and renamed into
// place when complete, so a crash leaves no half-initialised data directory behind.
[[nodiscard]] Status init_data_dir(const PgInstallation& pg, const std::filesystem::path& data_dir,
                                   const std::string& superuser, const std::filesystem::path& password_file,
                                   std::chrono::seconds timeout);

// A TCP port that was free a moment ago: bound on all IPv4 addresses with port 0, then released.
[[nodiscard]] Result<std::uint16_t> pick_free_port();

// Refuses a data directory where something other than a regular file is in place of a file that the
// server opens as one (global/pg_control, PG_VERSION, postgresql.conf, start.log): a FIFO there holds
// the server's start, and pg_ctl's wait for it, for as long as nobody opens its other end. Never opens
// them. Errors: kind Config, "{file} is a FIFO (or a socket, a directory...) where the server keeps a
// regular file, so the server was not started".
[[nodiscard]] Status check_server_files(const std::filesystem::path& data_dir);

// Where a server listens: TCP at `host` (every address it resolves to), and a Unix socket in
// `socket_dir` that only this user may connect to (mode 0700), or none when it is empty. `host` is a plain
// name or address and `socket_dir` a path that SocketDirectory gives: both pass through pg_ctl's shell.
struct ServerEndpoint {
  std::string host = "localhost";
  std::filesystem::path socket_dir;
};

// Starts the server of `data_dir` on `port` at `endpoint`, its output going to data_dir/"start.log", and
// waits until it accepts connections. Returns the server's postmaster, which it launched, and which it
// recorded (write_server_record) in the embedded directory, the data directory's parent, as soon as it saw
// the process that pg_ctl forked to become it: the record that lets a later start stop it if its owner
// ends. The
// server gets `server_lock` (the descriptor of a ServerLock) and keeps it for as long as any of its
// processes runs. A start that fails leaves none of them running, whatever pg_ctl left behind: each
// process that pg_ctl started and that holds the lock is ended (end_launched_processes), and no other
// process is signalled; one that could not be ended is recorded, for the release to stop, and the
// record of one that was ended is removed. Quotes of
// the server's log and of pg_ctl leave out PostgreSQL's hints to run initdb, which would discard the
// data of a directory that only needs a file put back.
[[nodiscard]] Result<ProcessId> start_server(const PgInstallation& pg, const std::filesystem::path& data_dir,
                                             std::uint16_t port, std::chrono::seconds timeout, int server_lock,
                                             const ServerEndpoint& endpoint = {});

// The first character of `path` that the server's start-up would not pass on as it is, std::nullopt
// when there is none. pg_ctl starts the server through /bin/sh with the data directory and the log
// file inside double quotes, where '"', '$', '`' and '\' keep a meaning: such a path would run what it
// spells. Control characters (below 0x20, and 0x7f) are refused too. Spaces and single quotes are safe.
std::optional<char> shell_unsafe_character(std::string_view path);

// Whether the report of a failed start_server says that the server found its data directory in use by
// another server (its lock file, or its shared memory, still held).
bool found_data_dir_in_use(std::string_view start_failure);

// The process id in data_dir/"postmaster.pid", when it is a regular file and names one (read without
// waiting on a FIFO there).
std::optional<pid_t> postmaster_pid(const std::filesystem::path& data_dir);

}  // namespace tovik::embedded::detail
