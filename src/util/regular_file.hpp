#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>

namespace tovik {

// Failures of open_regular_file_at that are no errno: what is at the path is a directory, or something
// else that is no regular file (a FIFO, a socket, a device).
inline constexpr int kIsDirectory = -2;
inline constexpr int kNotRegularFile = -1;

// openat(2) of `path` under `dir` (AT_FDCWD for the working directory) with `flags` and O_CLOEXEC, for
// files that must be regular. The open never waits: a plain open of a FIFO waits until a process opens
// its other end, one of a device may wait on its hardware. The descriptor returned reads and writes as a
// plain open's would. Fails with kIsDirectory, kNotRegularFile, or the errno of the failing call.
tl::expected<int, int> open_regular_file_at(int dir, const char* path, int flags, mode_t mode);

}  // namespace tovik
