#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

// Who holds a file open, for a message that names them so that they can be ended: a lock stays held
// while any process keeps its open file description, whichever process took it (one that inherited the
// descriptor from a server that has ended, say).
namespace tovik::embedded::detail {

// The processes that hold `file` open, as this PID namespace numbers them, found through /proc/{n}/fd
// for at most `bound` (those found by then). Only this user's processes are seen, as only their
// descriptors may be read; none where /proc is mounted for another PID namespace, whose numbers name
// other processes here. Every look is as last known (identity_as_last_known), so no file system that
// stopped answering holds it up. Never throws.
std::vector<pid_t> processes_holding_open(const std::filesystem::path& file, std::chrono::milliseconds bound) noexcept;

}  // namespace tovik::embedded::detail
