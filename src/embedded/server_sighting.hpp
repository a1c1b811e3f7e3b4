#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

// A look through /proc for the processes of a PostgreSQL server working in a data directory, under
// whatever number they have. It finds the servers that nothing else gives away: one started by hand
// holds no server lock, and one started in a container below this one records a number in
// postmaster.pid that names nothing here, or something else. Every process of a server works in its
// data directory, so the look is by working directory and program, never by number: the program by its
// name, or by the file it runs, as a server run through a link of another name goes by the link's name.
// Blocking reads of /proc only, each as last known, so none waits on a file system that stopped answering.
namespace tovik::embedded::detail {

enum class Sighting {
  kNone,     // /proc shows no process of a server working in the directory
  kHere,     // a process of a server works in the directory, in this PID namespace
  kBelow,    // one does in another PID namespace that /proc shows (a container below this one)
  kUnknown,  // the look could not be finished, or a server's process that may work in the directory
             // could not be looked into
};

struct ServerSighting {
  Sighting sight = Sighting::kUnknown;
  // The process seen (its postmaster, where that is seen too), as /proc numbers it.
  pid_t pid = 0;
  // For kUnknown: why it could not be told.
  std::string reason;
};

// Looks through /proc, for at most `bound`, for a process named "postgres", or running a program file of
// that name, that runs as the owner of `data_dir` (as every server of it must) with its working directory
// there. Never throws: a failure is kUnknown with its reason.
ServerSighting look_for_server_in(const std::filesystem::path& data_dir, std::chrono::milliseconds bound) noexcept;

// For kHere and kBelow: "process 123 (postgres) works in {place} here", or "... in another PID
// namespace (a container) that this one can see", with ", as /proc numbers it" after the process where
// /proc is another PID namespace's.
std::string sighting_text(const ServerSighting& seen, const std::string& place);

}  // namespace tovik::embedded::detail
