#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// What the kernel says about a process, read from /proc. Blocking file reads only; thread-safe.
namespace tovik::embedded::detail {

// The state letter of process `pid` ('R', 'S', 'Z' for one that ended and was not reaped yet, ...);
// std::nullopt when no such process exists.
std::optional<char> process_state(pid_t pid);

// Whether `pid` names a process that ended but still has its number: its parent has not reaped it yet.
// Such a process answers kill(pid, 0) as if it ran.
bool is_zombie(pid_t pid);

// The program name of process `pid` (at most 15 bytes, as the kernel keeps it); empty when unknown.
std::string process_name(pid_t pid);

}  // namespace tovik::embedded::detail
