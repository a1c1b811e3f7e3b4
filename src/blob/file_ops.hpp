#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/bytes.hpp"

namespace tovik::blob {

// A failed system call of a file step: errno and the step with its path, for the source of an error.
struct IoFailure {
  int err = 0;
  std::string what;
  // The step met something other than a regular file where the store keeps its files (a FIFO, a
  // socket, a device); err is then EINVAL.
  bool not_regular = false;

  // The path (or a directory on it) does not exist.
  bool missing() const noexcept;
  // "{what}: {strerror}", or "{what}: not a regular file".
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
  // openat(2) of `name` in the directory open as `dir`, with O_CLOEXEC and O_NOFOLLOW added: a link
  // there is refused (ELOOP), never opened through. Only a regular file is opened: anything else there
  // (a FIFO, a socket, a device) is refused as not_regular without waiting for its other end, and the
  // descriptor returned blocks on reads and writes as a plain open's would.
  virtual IoResult<int> open_at(int dir, const std::string& name, int flags, unsigned mode) = 0;
  virtual IoStatus write_all(int fd, std::string_view bytes) = 0;
  // fsync(2): the file's data, or a directory's entries, on stable storage.
  virtual IoStatus fsync(int fd) = 0;
  virtual IoStatus close(int fd) = 0;
  // mkdir(2); EEXIST is a failure like any other.
  virtual IoStatus mkdir(const std::string& path, unsigned mode) = 0;
  // renameat(2) of one name to another within the directory open as `dir`.
  virtual IoStatus rename_at(int dir, const std::string& from, const std::string& to) = 0;
  // unlinkat(2) of a name in the directory open as `dir` (a link there is removed, not followed).
  virtual IoStatus unlink_at(int dir, const std::string& name) = 0;
  // Modification time to now, access time unchanged.
  virtual IoStatus touch_mtime(int fd) = 0;
  // The whole content of `name` in the directory open as `dir`, opened as open_at does.
  virtual IoResult<Bytes> read_file_at(int dir, const std::string& name) = 0;
  // What lies at `path`, symbolic links followed.
  virtual IoResult<FileKind> kind_of(const std::string& path) = 0;
  // What `name` in the directory open as `dir` is itself: a link is Other, never followed.
  virtual IoResult<FileKind> kind_at(int dir, const std::string& name) = 0;
};

// The operating system's calls; shared and stateless.
std::shared_ptr<FileOps> system_file_ops();

// Steps composed of the calls above. A store directory (one of the two-digit directories under the
// root) is opened without following a link, and every name in it is reached through that descriptor:
// a store directory or a data file replaced by a link is refused (ELOOP), so the store never reads,
// writes or removes anything through a link. What the store creates is its owner's only (0700
// directories, 0600 files): the umask can take bits away, never add them.

// Opens the store directory `dir` for the *_at calls; a link there fails with ELOOP.
IoResult<int> open_store_dir(FileOps& ops, const std::string& dir);
// Creates `dir` and its missing ancestors (mode 0700); each directory created is flushed into its
// parent, so a committed name never points into a directory that a crash can lose.
IoStatus create_dirs(FileOps& ops, const std::string& dir);
// Creates `name` in the store directory open as `dir` (it must not exist; mode 0600), writes `bytes`
// and flushes them before closing.
IoStatus write_flushed_at(FileOps& ops, int dir, const std::string& name, std::string_view bytes);
// Flushes a directory's entries (a rename into it, a file or directory created in it).
IoStatus sync_dir(FileOps& ops, const std::string& dir);
// Writes `bytes` as `name` in the store directory `dir` (created when missing): through "<name>.tmp",
// flushed, renamed, and the directory flushed.
IoStatus store_file(FileOps& ops, const std::string& dir, const std::string& name, std::string_view bytes);
// The whole content of `name` in the store directory `dir`.
IoResult<Bytes> read_store_file(FileOps& ops, const std::string& dir, const std::string& name);
// What `name` in the store directory `dir` is, links not followed; Missing when the directory is.
IoResult<FileKind> store_file_kind(FileOps& ops, const std::string& dir, const std::string& name);
// What the data file of each `data_ref` ("xx/<name>", its store directory under `root` first) is, in
// order, each store directory opened once.
IoResult<std::vector<FileKind>> store_file_kinds(FileOps& ops, const std::string& root,
                                                 const std::vector<std::string>& data_refs);
// Restarts the modification time of `name` in the store directory `dir`; false when it does not exist.
IoResult<bool> touch_existing(FileOps& ops, const std::string& dir, const std::string& name);
// Removes `name` from the store directory `dir`.
IoStatus remove_store_file(FileOps& ops, const std::string& dir, const std::string& name);

}  // namespace tovik::blob
