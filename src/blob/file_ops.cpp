#include "blob/file_ops.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/regular_file.hpp"

namespace tovik::blob {
namespace {

tl::unexpected<IoFailure> io_fail(std::string what, int err = errno) {
  return tl::unexpected<IoFailure>(IoFailure{err, std::move(what)});
}

tl::unexpected<IoFailure> not_regular(std::string what) {
  return tl::unexpected<IoFailure>(IoFailure{EINVAL, std::move(what), true});
}

// One read(2), retried when interrupted: the count read, 0 at the end of the file.
IoResult<std::size_t> read_some(int fd, char* into, std::size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err != EINTR) return io_fail("read " + path, err);
  }
}

// What is left of a file: a body the size of the file when it was opened goes into one buffer, never
// zero-filled first, never grown and copied, and read in as few calls as the kernel allows.
IoResult<Bytes> read_all(int fd, const std::string& path) {
  struct stat st {};
  const std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte more than expected, so that reaching the end costs no read beyond the usual last one.
  const std::size_t room = expected + 1;
  std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(room);
  char* const start = buffer.get();
  std::size_t got = 0;
  while (got < room) {
    auto n = read_some(fd, start + got, room - got, path);
    if (!n) return tl::unexpected<IoFailure>(std::move(n).error());
    if (*n == 0) return Bytes(std::move(buffer), std::string_view(start, got));
    got += *n;
  }
  // The file grew after it was opened: the rest is read as it comes.
  std::string out(start, got);
  buffer.reset();
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kChunk);
    auto n = read_some(fd, out.data() + at, kChunk, path);
    if (!n) return tl::unexpected<IoFailure>(std::move(n).error());
    out.resize(at + *n);
    if (*n == 0) return Bytes(std::move(out));
  }
}

class SystemFileOps final : public FileOps {
 public:
  IoResult<int> open(const std::string& path, int flags, unsigned mode) override {
    for (;;) {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) return fd;
      if (errno != EINTR) return io_fail("open " + path);
    }
  }
  IoResult<int> open_at(int dir, const std::string& name, int flags, unsigned mode) override {
    // Without waiting: a FIFO put in a data file's place would hold the open until a process opened its
    // other end, and a device could wait on its hardware.
    auto fd = open_regular_file_at(dir, name.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd) return *fd;
    if (fd.error() == kNotRegularFile || fd.error() == kIsDirectory) return not_regular("open " + name);
    return io_fail("open " + name, fd.error());
  }
  IoStatus write_all(int fd, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail("write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  IoStatus fsync(int fd) override {
    if (::fsync(fd) != 0) return io_fail("fsync");
    return {};
  }
  IoStatus close(int fd) override {
    // Linux releases the descriptor even when close reports an error; never retry it.
    if (::close(fd) != 0 && errno != EINTR) return io_fail("close");
    return {};
  }
  IoStatus mkdir(const std::string& path, unsigned mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return io_fail("mkdir " + path);
    return {};
  }
  IoStatus rename_at(int dir, const std::string& from, const std::string& to) override {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return io_fail("rename " + from + " to " + to);
    return {};
  }
  IoStatus unlink_at(int dir, const std::string& name) override {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return io_fail("unlink " + name);
    return {};
  }
  IoStatus touch_mtime(int fd) override {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd, times) != 0) return io_fail("futimens");
    return {};
  }
  IoResult<Bytes> read_file_at(int dir, const std::string& path) override {
    auto fd = open_at(dir, path, O_RDONLY, 0);
    if (!fd) return tl::unexpected<IoFailure>(std::move(fd).error());
    auto content = read_all(*fd, path);
    ::close(*fd);
    return content;
  }
  IoResult<FileKind> kind_of(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return FileKind::Missing;
      return io_fail("stat " + path);
    }
    return S_ISREG(st.st_mode) ? FileKind::Regular : FileKind::Other;
  }
  IoResult<FileKind> kind_at(int dir, const std::string& name) override {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return FileKind::Missing;
      return io_fail("stat " + name);
    }
    return S_ISREG(st.st_mode) ? FileKind::Regular : FileKind::Other;
  }
};

// Owner-only modes of what the store creates.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

// The value of two hex digits; store directory names are checked to be such before they get here.
std::size_t hex_byte(std::string_view two) noexcept {
  auto digit = [](char c) -> std::size_t {
    if (c >= '0' && c <= '9') return static_cast<std::size_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::size_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::size_t>(c - 'A' + 10);
    return 0;
  };
  return digit(two[0]) * 16 + digit(two[1]);
}

template <class T>
tl::unexpected<IoFailure> pass(IoResult<T>&& failed) {
  return tl::unexpected<IoFailure>(std::move(failed).error());
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool IoFailure::missing() const noexcept { return err == ENOENT || err == ENOTDIR; }

std::string IoFailure::describe() const {
  return what + ": " + (not_regular ? std::string("not a regular file") : std::string(std::strerror(err)));
}

std::shared_ptr<FileOps> system_file_ops() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<SystemFileOps>();
  return ops;
}

IoResult<int> open_store_dir(FileOps& ops, const std::string& dir) {
  auto fd = ops.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  // Linux answers ENOTDIR for a link there (O_DIRECTORY is checked first), which reads as a missing
  // directory: a link must be refused instead.
  if (!fd && fd.error().err == ENOTDIR) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) fd.error().err = ELOOP;
  }
  return fd;
}

IoStatus sync_dir(FileOps& ops, const std::string& dir) {
  auto fd = ops.open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return pass(std::move(fd));
  auto synced = ops.fsync(*fd);
  auto closed = ops.close(*fd);
  if (!synced) return synced;
  return closed;
}

IoStatus create_dirs(FileOps& ops, const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto made = ops.mkdir(path, kDirMode);
  if (made) return sync_dir(ops, parent_of(path));
  if (made.error().err == EEXIST) {
    auto kind = ops.kind_of(path);
    if (kind && *kind == FileKind::Other) return {};  // a directory (or something the next step refuses)
    return made;
  }
  if (made.error().err != ENOENT) return made;
  const std::string parent = parent_of(path);
  if (parent == path || parent == "." || parent == "/") return made;
  auto up = create_dirs(ops, parent);
  if (!up) return up;
  made = ops.mkdir(path, kDirMode);
  if (!made && made.error().err == EEXIST) return {};  // another writer made it meanwhile
  if (!made) return made;
  return sync_dir(ops, parent);
}

IoStatus write_flushed_at(FileOps& ops, int dir, const std::string& name, std::string_view bytes) {
  // O_EXCL: names are fresh, so an existing entry (a hard link planted there included) is never written.
  auto fd = ops.open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  if (!fd) return pass(std::move(fd));
  auto written = ops.write_all(*fd, bytes);
  if (written) written = ops.fsync(*fd);
  auto closed = ops.close(*fd);
  if (!written) return written;
  return closed;
}

IoStatus store_file(FileOps& ops, const std::string& dir, const std::string& name, std::string_view bytes) {
  auto fd = open_store_dir(ops, dir);
  if (!fd && fd.error().missing()) {
    auto made = create_dirs(ops, dir);
    if (!made) return made;
    fd = open_store_dir(ops, dir);
  }
  if (!fd) return pass(std::move(fd));
  const std::string tmp = name + ".tmp";
  auto stored = write_flushed_at(ops, *fd, tmp, bytes);
  if (stored) stored = ops.rename_at(*fd, tmp, name);
  if (stored) stored = ops.fsync(*fd);
  auto closed = ops.close(*fd);
  if (!stored) return stored;
  return closed;
}

IoResult<Bytes> read_store_file(FileOps& ops, const std::string& dir, const std::string& name) {
  auto fd = open_store_dir(ops, dir);
  if (!fd) return pass(std::move(fd));
  auto body = ops.read_file_at(*fd, name);
  (void)ops.close(*fd);
  return body;
}

IoResult<FileKind> store_file_kind(FileOps& ops, const std::string& dir, const std::string& name) {
  auto fd = open_store_dir(ops, dir);
  if (!fd) {
    if (fd.error().missing()) return FileKind::Missing;
    return pass(std::move(fd));
  }
  auto kind = ops.kind_at(*fd, name);
  (void)ops.close(*fd);
  return kind;
}

IoResult<std::vector<FileKind>> store_file_kinds(FileOps& ops, const std::string& root,
                                                 const std::vector<std::string>& data_refs) {
  // Store directories are named by two hex digits: at most 256 descriptors, indexed by that byte.
  constexpr int kUnopened = -1;
  constexpr int kMissing = -2;
  std::array<int, 256> dirs;
  dirs.fill(kUnopened);
  auto close_all = [&] {
    for (int fd : dirs) {
      if (fd >= 0) (void)ops.close(fd);
    }
  };
  std::vector<FileKind> kinds;
  kinds.reserve(data_refs.size());
  for (const auto& ref : data_refs) {
    const std::string_view dir_name = std::string_view(ref).substr(0, 2);
    const std::size_t slot = hex_byte(dir_name);
    if (dirs[slot] == kUnopened) {
      auto fd = open_store_dir(ops, root + "/" + std::string(dir_name));
      if (!fd && !fd.error().missing()) {
        close_all();
        return pass(std::move(fd));
      }
      dirs[slot] = fd ? *fd : kMissing;
    }
    if (dirs[slot] == kMissing) {
      kinds.push_back(FileKind::Missing);
      continue;
    }
    auto kind = ops.kind_at(dirs[slot], ref.substr(3));
    if (!kind) {
      close_all();
      return pass(std::move(kind));
    }
    kinds.push_back(*kind);
  }
  close_all();
  return kinds;
}

IoResult<bool> touch_existing(FileOps& ops, const std::string& dir, const std::string& name) {
  auto dir_fd = open_store_dir(ops, dir);
  if (!dir_fd) {
    if (dir_fd.error().err == ENOENT) return false;
    return pass(std::move(dir_fd));
  }
  auto fd = ops.open_at(*dir_fd, name, O_WRONLY, 0);
  (void)ops.close(*dir_fd);
  if (!fd) {
    if (fd.error().err == ENOENT) return false;
    return pass(std::move(fd));
  }
  auto touched = ops.touch_mtime(*fd);
  auto closed = ops.close(*fd);
  if (!touched) return tl::unexpected<IoFailure>(std::move(touched).error());
  if (!closed) return tl::unexpected<IoFailure>(std::move(closed).error());
  return true;
}

IoStatus remove_store_file(FileOps& ops, const std::string& dir, const std::string& name) {
  auto fd = open_store_dir(ops, dir);
  if (!fd) return pass(std::move(fd));
  auto removed = ops.unlink_at(*fd, name);
  (void)ops.close(*fd);
  return removed;
}

}  // namespace tovik::blob
