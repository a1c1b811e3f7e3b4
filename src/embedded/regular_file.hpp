#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "embedded/unique_fd.hpp"
#include "util/regular_file.hpp"

namespace tovik::embedded::detail {

// open(2) of `path` with `flags` and O_CLOEXEC, for the files of an embedded directory, which must be
// regular files: the open never waits (a plain open of a FIFO waits until a process opens its other
// end, one of a device may wait on its hardware), and a FIFO, a socket or a device is refused with
// tovik::kNotRegularFile. A directory fails with EISDIR, as reading it would. Reads and writes of the
// descriptor returned block as a plain open's would. Otherwise the errno of the failing call.
tl::expected<UniqueFd, int> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The whole content of the regular file at `path`, opened as open_regular_file does (links followed);
// the failure as open_regular_file's or the errno of a failed read.
tl::expected<std::string, int> read_regular_file(const std::filesystem::path& path);

// What is left to read of the open descriptor `fd`, up to its end; the errno of a failed read.
tl::expected<std::string, int> read_to_end(int fd);

// As read_to_end, for a file that holds at most `limit` bytes: EFBIG, once `limit` bytes are read and
// more follow, instead of the rest.
tl::expected<std::string, int> read_to_end_within(int fd, std::size_t limit);

// What is at `path` (links followed) when it is something other than a regular file: "a FIFO", "a
// socket", "a character device", "a block device", "a directory" or "not a regular file". std::nullopt for
// a regular file, for nothing there, and for what cannot be looked at (the program that opens it then
// says why). Only stat(2): nothing is opened, so nothing is waited on.
std::optional<std::string> special_file_kind(const std::filesystem::path& path);

// "not a regular file" for kNotRegularFile, else the operating system's text for errno `err`.
std::string open_failure_text(int err);

}  // namespace tovik::embedded::detail
