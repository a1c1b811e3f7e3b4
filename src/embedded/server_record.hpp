#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "error.hpp"
#include "embedded/launched_processes.hpp"

// The start's own record of the server it launched: the postmaster, by its number and its start time,
// and the boot it started in. A start writes it into the embedded directory when the server it launched
// is up, and removes it once that server has stopped. It is the only proof a later start takes that a
// server left running in the data directory is one that this library launched and may be stopped:
// holding the server lock's open file description proves only descent from a holder of the lock (a
// server started by hand under `flock server.lock pg_ctl start`, or any program started so, has it too).
// Blocking file I/O; called by the holder of the owner lock only.
namespace tovik::embedded::detail {

// dir/"server.record".
std::filesystem::path server_record_file(const std::filesystem::path& dir);

// Records `postmaster` as the server launched for the embedded directory `dir`, replacing any earlier
// record: written beside its name with mode 0600, synced, and renamed into place, so that a crash leaves
// the old record or the new one. Errors: kind Config, "could not record the server's process in
// {file}: {reason}".
[[nodiscard]] Status write_server_record(const std::filesystem::path& dir, const ProcessId& postmaster);

// The recorded postmaster; std::nullopt when there is no record, when it cannot be read or makes no
// sense, or when it was written in an earlier boot (a start time counts from the boot).
std::optional<ProcessId> read_server_record(const std::filesystem::path& dir);

// Removes the record when it still names `postmaster`; a record that a later start wrote is kept.
void remove_server_record(const std::filesystem::path& dir, const ProcessId& postmaster) noexcept;

// Process `pid` as it is now, by its number here and its start time; `pidfd` (-1 for none) finds it in a
// /proc of another PID namespace. std::nullopt when /proc does not show it.
std::optional<ProcessId> process_now(pid_t pid, int pidfd = -1);

}  // namespace tovik::embedded::detail
