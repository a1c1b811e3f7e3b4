#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tovik {

// The rule for what the library reads as its own, runs, or writes a secret or an object into: such a
// path belongs to the process's user and nobody else may write it; every directory above it belongs to
// that user or to root, and one that group or others may write has the sticky bit (as /tmp), so that
// nobody else can rename what it holds. PostgreSQL holds its data directory, and OpenSSH a user's keys,
// to the same rule. In a user namespace that does not map root (a rootless container), a directory above
// whose owner shows as unmapped (the overflow uid) is taken as root's: that is how the system's
// directories show there, and nothing more can be known from inside.

// Why a path fails that rule, for a message: the path, what was found and what to do.
struct UntrustedPath {
  std::filesystem::path path;
  // Whether `path` is a directory above the one checked rather than that one itself.
  bool above = false;
  // What was found: "is owned by tovik-other (uid 999), not by ..." or "is writable by group and others
  // (mode 0777)".
  std::string finding;
  // The step to take, with the path it applies to.
  std::string advice;
};

// What makes `st`, of a path the process keeps as its own, fail the rule; std::nullopt when it holds.
std::optional<UntrustedPath> check_own(const std::filesystem::path& path, const struct stat& st);

// What makes `st`, of a directory above such a path, fail the rule; std::nullopt when it holds.
std::optional<UntrustedPath> check_above(const std::filesystem::path& path, const struct stat& st);

// Checks every existing directory above `path` (which need not exist yet), symbolic links on the way
// resolved first, and each link on the way as named: it must belong to this user or root and lie in a
// directory that passes check_above. Only stat(2) and lstat(2) calls.
std::optional<UntrustedPath> check_directories_above(const std::filesystem::path& path);

// Checks the existing directory `dir` itself and every directory above it, symbolic links on the way
// resolved first, and each link on the way as check_directories_above does. Only stat(2) and lstat(2)
// calls.
std::optional<UntrustedPath> check_own_directory(const std::filesystem::path& dir);

// Makes `dir` and its missing ancestors, each with exactly `mode` whatever the umask (mkdir can only
// narrow the mode it is given, so none is ever looser than `mode`, even for a moment). Existing
// directories are kept as they are; check the directories above first (check_directories_above) and
// `dir` after (check_own_directory). Blocking. Errors: the system's, ENOTDIR when `dir` is something
// other than a directory.
std::error_code make_directories(const std::filesystem::path& dir, mode_t mode);

// "{subject_name} {subject} {finding}; {advice}"; for a directory above it, "{subject_name} {subject} is
// not used: the directory {path} above it {finding}; {advice}"; for another path (one in it, or the one a
// link leads to), "{subject_name} {subject} is not used: {path} {finding}; {advice}".
std::string untrusted_text(const UntrustedPath& found, std::string_view subject_name,
                           const std::filesystem::path& subject);

}  // namespace tovik
