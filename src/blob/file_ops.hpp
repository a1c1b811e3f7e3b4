#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/bytes.hpp"

namespace tovik::blob {

// A failed system call of a file step: errno and the step with its path, for the source of an error.
struct IoFailure {
  int err = 0;
  std::string what;

  // The path (or a directory on it) does not exist.
  bool missing() const noexcept;
  // "{what}: {strerror}".
  std::string describe() const;
};

template <class T>
using IoResult = tl::expected<T, IoFailure>;
using IoStatus = tl::expected<void, IoFailure>;

enum class FileKind { Missing, Regular, Other };

// The system calls the filesystem object store makes, one per member, so a test can wrap them and see
// their order (which flush precedes which rename). Every member blocks: call them on the pool for
// blocking work only. Safe to call from several threads at once.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2) with O_CLOEXEC added; returns the descriptor.
  virtual IoResult<int> open(const std::string& path, int flags, unsigned mode) = 0;
  virtual IoStatus write_all(int fd, std::string_view bytes) = 0;
  // fsync(2): the file's data, or a directory's entries, on stable storage.
  virtual IoStatus fsync(int fd) = 0;
  virtual IoStatus close(int fd) = 0;
  // mkdir(2); EEXIST is a failure like any other.
  virtual IoStatus mkdir(const std::string& path, unsigned mode) = 0;
  virtual IoStatus rename(const std::string& from, const std::string& to) = 0;
  virtual IoStatus unlink(const std::string& path) = 0;
  // Modification time to now, access time unchanged.
  virtual IoStatus touch_mtime(int fd) = 0;
  // The whole content of a file.
  virtual IoResult<Bytes> read_file(const std::string& path) = 0;
  // What lies at `path`, symbolic links followed.
  virtual IoResult<FileKind> kind_of(const std::string& path) = 0;
};

// The operating system's calls; shared and stateless.
std::shared_ptr<FileOps> system_file_ops();

// Steps composed of the calls above.

// Creates `dir` and its missing ancestors (mode 0777 before umask); each directory created is flushed
// into its parent, so a committed name never points into a directory that a crash can lose.
IoStatus create_dirs(FileOps& ops, const std::string& dir);
// Creates or truncates `path` (mode 0666 before umask), writes `bytes` and flushes them before closing.
IoStatus write_flushed(FileOps& ops, const std::string& path, std::string_view bytes);
// Flushes a directory's entries (a rename into it, a file or directory created in it).
IoStatus sync_dir(FileOps& ops, const std::string& dir);
// Restarts an existing file's modification time; false when the file does not exist.
IoResult<bool> touch_existing(FileOps& ops, const std::string& path);

}  // namespace tovik::blob
