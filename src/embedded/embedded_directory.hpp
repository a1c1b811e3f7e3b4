#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "error.hpp"

namespace tovik::embedded::detail {

struct EmbeddedDirectory {
  std::filesystem::path data_dir;       // dir/"data"
  std::filesystem::path password_file;  // dir/"pwfile"
  std::string password;
};

// The most a password file holds: a password written by hand is far shorter, and a file that a damaged
// file system or a stray program made huge is never read whole.
inline constexpr std::size_t kMaxPasswordFileBytes = 4096;

// The text of the password file `file` as it is, read without waiting on a FIFO or a device there, and
// only when it belongs to the process's user and nobody else may write it.
// Errors: kind Config, "could not read embedded postgres password file {file}: {reason}", "embedded
// postgres password file {file} is owned by ..." or "... is writable by ...", or "embedded
// postgres password file {file} is {n} bytes long, more than a password file holds (at most 4096), so it
// was not read; ..." with the step to take (a file that grows while it is read: "more than 4096 bytes").
[[nodiscard]] Result<std::string> read_password_file(const std::filesystem::path& file);

// Makes the embedded directory with its parents (an existing one is kept), each made with mode 0700
// whatever the umask. The directory must belong to the process's user and be writable by nobody else,
// and each directory above it must belong to that user or root and, when others may write it, have the
// sticky bit: this is checked before anything is made, and nothing is ever tightened. Errors: kind
// Config, "could not create embedded postgres directory {}: {}", or "embedded postgres directory {dir}
// ..." naming the path that fails the rule, its owner or mode, and what to do (util/trusted_path.hpp).
[[nodiscard]] Status make_embedded_directory(const std::filesystem::path& dir);

// Makes the embedded directory with its parents and obtains the superuser password: the trimmed text
// of an existing password file (read_password_file), or 24 random bytes as 48 lower-case hex characters
// written to a new one (mode 0600 from its creation; the file appears under its name only when
// complete). Refuses an initialised data directory without a password file. Blocking file calls only;
// starts nothing. Errors: kind Config with the message of the failing step.
[[nodiscard]] Result<EmbeddedDirectory> prepare_embedded_directory(const std::filesystem::path& dir);

// The text of a path for messages, with bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace tovik::embedded::detail
