#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

// Who holds the flock on a file, for a message that names them so that they can be ended, and for the
// end of what a failed start launched: a lock stays held while any process keeps its open file
// description, whichever process took it (one that inherited the descriptor from a server that has
// ended, say). A process that merely opened the file holds nothing and is never named.
namespace tovik::embedded::detail {

// The processes that hold the flock on `file` (proc_holds_flock), as this PID namespace numbers them,
// found through /proc/{n}/fd and /proc/{n}/fdinfo for at most `bound` (those found by then). Only this
// user's processes are seen, as only their descriptors may be read; none where /proc is mounted for
// another PID namespace, whose numbers name other processes here. Every look is as last known
// (identity_as_last_known), so no file system that stopped answering holds it up. Never throws.
std::vector<pid_t> processes_holding_lock(const std::filesystem::path& file, std::chrono::milliseconds bound) noexcept;

}  // namespace tovik::embedded::detail
