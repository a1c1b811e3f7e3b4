#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// What the kernel says about a process, read from /proc. Blocking file reads only; thread-safe.
namespace tovik::embedded::detail {

// The state letter of process `pid` ('R', 'S', ...; 'Z' or 'X' for one that ended but keeps its number
// until its parent reaps it, and answers kill(pid, 0) meanwhile); std::nullopt when no such process
// exists.
std::optional<char> process_state(pid_t pid);

// The program name of process `pid` (at most 15 bytes, as the kernel keeps it); empty when unknown.
std::string process_name(pid_t pid);

}  // namespace tovik::embedded::detail
