#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.hpp"

namespace tovik::embedded::detail {

// Unpacks the archive read from `fd` (any format and compression libarchive knows) into the existing
// directory `dest`. Only directories, regular files, symbolic links and hard links are accepted, and
// none may reach outside `dest` (absolute paths, "..", links pointing out); permissions keep at most
// rwxr-xr-x, whatever the umask, for `dest` and the directories the archive only implies too (a
// directory always rwx for its owner). At most `max_bytes` of file contents are written, counted as they are written (and from
// each entry's declared size before it is begun), so an archive that expands past that fails early
// instead of filling the disk. Blocking. Errors: kind Config, "release archive {label} ...: {reason}";
// `dest` may then hold part of the archive, so unpack into a directory that is thrown away on failure.
[[nodiscard]] Status unpack_archive(int fd, const std::string& label, const std::filesystem::path& dest,
                                    std::uint64_t max_bytes);

// Whether `relative`, taken relative to a directory, stays inside it: not absolute and no ".." that
// climbs above the start.
bool stays_inside(const std::filesystem::path& relative);

}  // namespace tovik::embedded::detail
