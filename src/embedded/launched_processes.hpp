#pragma once

#include <chrono>
#include <filesystem>

#include "error.hpp"

// What a start launched and gave up on. pg_ctl stops waiting for a server that has not come up in time
// and leaves it (or the shell that is to become it, still opening the log) running, owned by nobody:
// once it comes up, or while it holds the server lock, no later start can go ahead. Every process of
// such a start holds the server lock's open file description, which nothing else holds.
namespace tovik::embedded::detail {

// Ends (SIGKILL) every process of this user but this one that holds `lock_file` open, again until none
// does or `bound` has passed. Meant for right after a start failed, while this process holds the lock:
// nothing else then holds the file but what the start launched, and a server that never came up has
// acknowledged nothing, so ending it loses no data. A process is signalled through a process descriptor
// where the kernel gives them, after it was seen holding the file once more, so that its number never
// reaches a process that took it since. Errors: kind Config, "{lock_file} is still held open by process
// {pid} ({name}), which the start launched", with why it could not be ended. Blocking reads of /proc.
[[nodiscard]] Status end_launched_processes(const std::filesystem::path& lock_file, std::chrono::milliseconds bound);

}  // namespace tovik::embedded::detail
