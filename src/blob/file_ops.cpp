#include "blob/file_ops.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovik::blob {
namespace {

tl::unexpected<IoFailure> io_fail(std::string what, int err = errno) {
  return tl::unexpected<IoFailure>(IoFailure{err, std::move(what)});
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
  IoStatus rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return io_fail("rename " + from + " to " + to);
    return {};
  }
  IoStatus unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return io_fail("unlink " + path);
    return {};
  }
  IoStatus touch_mtime(int fd) override {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd, times) != 0) return io_fail("futimens");
    return {};
  }
  IoResult<Bytes> read_file(const std::string& path) override {
    auto fd = open(path, O_RDONLY, 0);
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
};

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool IoFailure::missing() const noexcept { return err == ENOENT || err == ENOTDIR; }

std::string IoFailure::describe() const { return what + ": " + std::strerror(err); }

std::shared_ptr<FileOps> system_file_ops() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<SystemFileOps>();
  return ops;
}

IoStatus sync_dir(FileOps& ops, const std::string& dir) {
  auto fd = ops.open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return tl::unexpected<IoFailure>(std::move(fd).error());
  auto synced = ops.fsync(*fd);
  auto closed = ops.close(*fd);
  if (!synced) return synced;
  return closed;
}

IoStatus create_dirs(FileOps& ops, const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto made = ops.mkdir(path, 0777);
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
  made = ops.mkdir(path, 0777);
  if (!made && made.error().err == EEXIST) return {};  // another writer made it meanwhile
  if (!made) return made;
  return sync_dir(ops, parent);
}

IoStatus write_flushed(FileOps& ops, const std::string& path, std::string_view bytes) {
  auto fd = ops.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return tl::unexpected<IoFailure>(std::move(fd).error());
  auto written = ops.write_all(*fd, bytes);
  if (written) written = ops.fsync(*fd);
  auto closed = ops.close(*fd);
  if (!written) return written;
  return closed;
}

IoResult<bool> touch_existing(FileOps& ops, const std::string& path) {
  auto fd = ops.open(path, O_WRONLY, 0);
  if (!fd) {
    if (fd.error().err == ENOENT) return false;
    return tl::unexpected<IoFailure>(std::move(fd).error());
  }
  auto touched = ops.touch_mtime(*fd);
  auto closed = ops.close(*fd);
  if (!touched) return tl::unexpected<IoFailure>(std::move(touched).error());
  if (!closed) return tl::unexpected<IoFailure>(std::move(closed).error());
  return true;
}

}  // namespace tovik::blob
