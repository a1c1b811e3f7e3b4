/*
 * Prepares the directory that holds an embedded PostgreSQL server's data and password.
 * prepare_embedded_directory drives the rest: make_embedded_directory checks and creates the
 * directory, then the password is either read from its file or made and stored. What is on disk
 * decides the branch, as no state is kept between calls. A new password is made only when its file
 * is missing and the data directory does not look initialised.
 */
#include "embedded/embedded_directory.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "embedded/regular_file.hpp"
#include "embedded/unique_fd.hpp"
#include "util/text.hpp"
#include "util/trusted_path.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPasswordBytes = 24;
// The directory holds the superuser's password: its user's alone, as are the parents a start makes.
constexpr mode_t kEmbeddedDirectoryMode = 0700;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Each random byte becomes two hex digits, high half first: 0xA7 gives "a7". Hex holds no
// whitespace, so the trimming on a later start returns the same password.
Result<std::string> new_password() {
  unsigned char bytes[kPasswordBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return fail(Error::config(std::string("could not generate a password: ") + reason));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

// Writes beside the final name and renames, so a crash never leaves an empty or partial password file
// (which would lock the user out of the data directory initialised with it). The mode is set on the
// descriptor before any byte is written.
Status write_password_file(const fs::path& file, const std::string& password) {
  auto failure = [&file](const std::string& why) {
    return fail(Error::config("could not write embedded postgres password file " + path_text(file) + ": " + why));
  };
  // The staging file is a sibling, pwfile.new for pwfile, because rename() cannot cross file
  // systems. A leftover from an interrupted run is unlinked first, or O_EXCL would refuse to open
  // it.
  fs::path staging = file;
  staging += ".new";
  ::unlink(staging.c_str());
  UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failure(os_text(errno));
  // Unlinks the staging file on every return until path is cleared, so the failures below leave
  // nothing behind.
  struct Remove {
    const fs::path* path;
    ~Remove() {
      if (path) ::unlink(path->c_str());
    }
  } remove{&staging};
  struct stat st {};
  // The umask can take bits away from the mode given to open(), so fchmod sets it exactly. The
  // fstat then catches a file system that accepts the call without applying the mode.
  if (::fchmod(fd.get(), 0600) != 0) return failure(os_text(errno));
  if (::fstat(fd.get(), &st) != 0) return failure(os_text(errno));
  if ((st.st_mode & 0777) != 0600) return failure("its permissions cannot be limited to its owner");
  std::size_t done = 0;
  while (done < password.size()) {
    const ssize_t n = ::write(fd.get(), password.data() + done, password.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(os_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file without its contents.
  if (::fsync(fd.get()) != 0) return failure(os_text(errno));
  fd.reset();
  if (::rename(staging.c_str(), file.c_str()) != 0) return failure(os_text(errno));
  remove.path = nullptr;
  return {};
}

}  // namespace

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Result<std::string> read_password_file(const fs::path& file) {
  auto unreadable = [&file](const std::string& why) {
    return fail(Error::config("could not read embedded postgres password file " + path_text(file) + ": " + why));
  };
  auto too_long = [&file](const std::string& size) {
    return fail(Error::config("embedded postgres password file " + path_text(file) + " is " + size +
                              " bytes long, more than a password file holds (at most " +
                              std::to_string(kMaxPasswordFileBytes) +
                              "), so it was not read; write into it only the password that the data directory was "
                              "initialized with (while it holds no data yet, removing the file lets the next start "
                              "make a new password)"));
  };
  // Owner, mode and size are taken from the open descriptor, so they describe the very file that
  // is read even if the name is changed meanwhile.
  auto fd = open_regular_file(file, O_RDONLY);
  if (!fd) return unreadable(open_failure_text(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return unreadable(os_text(errno));
  // The password that initdb sets is the one this file holds: one that another user wrote would be theirs.
  if (auto untrusted = check_own(file, st)) {
    return fail(Error::config(untrusted_text(*untrusted, "embedded postgres password file", file)));
  }
  // A file reported as 5000 bytes is refused unread, with its exact size in the message. The
  // bounded read then holds the same limit against a file that has grown since.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxPasswordFileBytes) return too_long(std::to_string(st.st_size));
  auto text = read_to_end_within(fd->get(), kMaxPasswordFileBytes);
  if (!text && text.error() == EFBIG) return too_long("more than " + std::to_string(kMaxPasswordFileBytes));
  if (!text) return unreadable(open_failure_text(text.error()));
  return std::move(*text);
}

Status make_embedded_directory(const fs::path& dir) {
  // Checked before anything is made, locked or read in it: a directory that another user made or can
  // write may hold a password file of theirs, and the server would be initialised with that password.
  auto untrusted = [&dir](const UntrustedPath& found) {
    return fail(Error::config(untrusted_text(found, "embedded postgres directory", dir)));
  };
  // Parents are checked first so that nothing is created under a path others control. The
  // directory itself is checked after creation, which also covers one that already existed.
  if (auto found = check_directories_above(dir)) return untrusted(*found);
  if (const std::error_code ec = make_directories(dir, kEmbeddedDirectoryMode)) {
    return fail(Error::config("could not create embedded postgres directory " + path_text(dir) + ": " +
                              ec.message()));
  }
  if (auto found = check_own_directory(dir)) return untrusted(*found);
  return {};
}

Result<EmbeddedDirectory> prepare_embedded_directory(const fs::path& dir) {
  TOVIK_TRY(make_embedded_directory(dir));
  std::error_code ec;
  EmbeddedDirectory out{dir / "data", dir / "pwfile", {}};

  struct stat st {};
  // Only ENOENT counts as missing. After another failure, such as EACCES, the file may well exist,
  // so the read reports the error and no new password replaces it.
  const bool pwfile_missing = ::stat(out.password_file.c_str(), &st) != 0 && errno == ENOENT;
  if (!pwfile_missing) {
    TOVIK_ASSIGN_OR_RETURN(const std::string text, read_password_file(out.password_file));
    if (!is_valid_utf8(text)) {
      return fail(Error::config("could not read embedded postgres password file " + path_text(out.password_file) +
                                ": stream did not contain valid UTF-8"));
    }
    // A trailing newline left by an editor is not part of the password, and a file of whitespace
    // alone counts as empty.
    out.password = std::string(trim_unicode_whitespace(text));
    if (out.password.empty()) {
      // The data directory was initialised with the password this file held: only that password opens it.
      if (fs::exists(out.data_dir / "postgresql.conf", ec)) {
        return fail(Error::config("embedded postgres password file " + path_text(out.password_file) +
                                  " is empty; write into it the password that " + path_text(out.data_dir) +
                                  " was initialized with, or move " + path_text(dir) +
                                  " aside to start afresh with its data kept"));
      }
      return fail(Error::config("embedded postgres password file " + path_text(out.password_file) +
                                " is empty; " + path_text(out.data_dir) +
                                " holds no data yet, so removing that file lets the next start make a new password"));
    }
    return out;
  }
  // postgresql.conf is taken as the sign of an initialised data directory. A fresh password would
  // not open it, so this test must come before new_password().
  if (fs::exists(out.data_dir / "postgresql.conf", ec)) {
    return fail(Error::config("embedded postgres data directory " + path_text(out.data_dir) +
                              " is initialized but its password file " + path_text(out.password_file) +
                              " is missing; restore that file (it holds the password the data directory was "
                              "initialized with), or move " + path_text(dir) + " aside to start afresh with its data kept"));
  }
  // The password is stored before it is returned, so a caller never initialises the data directory
  // with one that is not on disk.
  TOVIK_ASSIGN_OR_RETURN(out.password, new_password());
  TOVIK_TRY(write_password_file(out.password_file, out.password));
  return out;
}

}  // namespace tovik::embedded::detail
