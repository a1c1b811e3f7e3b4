/*
 * Mounts a FUSE file system on a directory and answers the kernel's requests for it from a thread
 * of this process, except that requests for attributes get no answer while a flag is set, which
 * blocks whoever asked. The constructor obtains the connection's descriptor from fusermount3 over
 * a socket pair and starts the thread last; a step that fails leaves its reason in unavailable_
 * and no thread. end() wakes the thread through a pipe and joins it before it closes the
 * connection, because the thread uses that descriptor without a lock.
 */
#include "hanging_mount.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

extern char** environ;

namespace tovik::test {
namespace {

namespace fs = std::filesystem;

// Runs fusermount3 with `args`, its descriptor 3 being `comm_fd` where one is given; its exit status, or
// -1 when it could not run.
int fusermount(std::vector<std::string> args, int comm_fd = -1) {
  args.insert(args.begin(), "fusermount3");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  if (comm_fd >= 0) env_text.emplace_back("_FUSE_COMMFD=3");
  // Pointers are taken only once env_text is complete: a later insertion could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (comm_fd >= 0) posix_spawn_file_actions_adddup2(&actions, comm_fd, 3);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // Without the retry, a signal would leave status at 0, which reads as a successful exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The descriptor fusermount3 sends over `socket` once it has mounted: the file system's connection.
int receive_descriptor(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Close-on-exec keeps programs spawned later from inheriting the connection, so that the close
  // in end() can be its last.
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) <= 0) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

fuse_attr root_attributes() {
  fuse_attr attr{};
  attr.ino = FUSE_ROOT_ID;
  attr.mode = S_IFDIR | 0755;
  attr.nlink = 2;
  attr.uid = ::getuid();
  attr.gid = ::getgid();
  attr.blksize = 4096;
  return attr;
}

}  // namespace

HangingMount::HangingMount(fs::path dir) : dir_(std::move(dir)) {
  if (::access("/dev/fuse", F_OK) != 0) {
    unavailable_ = "this machine has no /dev/fuse";
    return;
  }
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    unavailable_ = std::string("no socket pair or pipe: ") + std::strerror(errno);
    return;
  }
  const int status = fusermount({"-o", "fsname=tovik-hanging", "--", dir_.string()}, sockets[0]);
  ::close(sockets[0]);
  // With this process's copy of sockets[0] closed, a program that exited without sending anything
  // gives end of stream here instead of an endless wait.
  fuse_fd_ = status == 0 ? receive_descriptor(sockets[1]) : -1;
  ::close(sockets[1]);
  // Status can be 0 here too, when the program succeeded but no descriptor arrived.
  if (fuse_fd_ < 0) {
    unavailable_ = "cannot mount a FUSE file system here (fusermount3, from Debian's fuse3, exited with " +
                   std::to_string(status) + ")";
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

void HangingMount::end() {
  if (thread_.joinable()) {
    const char stop = 1;
    // The byte stays in the pipe until poll looks, so a thread busy with a request still sees it
    // afterwards.
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (fuse_fd_ >= 0) {
    ::close(fuse_fd_);  // the last descriptor of the connection: its requests fail from now on
    fuse_fd_ = -1;
    fusermount({"-u", "-z", "--", dir_.string()});
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Takes a positive errno and sends it negated: ENOENT (2) goes out as -2, with a length of 16, the
// header alone. Header and body leave in one writev because the kernel takes each write as one
// whole reply.
void HangingMount::reply(std::uint64_t unique, int error, const void* body, std::size_t size) const {
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + size);
  header.error = -error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  // A request interrupted meanwhile takes no reply (ENOENT): nothing is waiting for it.
  (void)::writev(fuse_fd_, parts, size == 0 ? 1 : 2);
}

void HangingMount::serve() {
  // The kernel refuses reads into less than it may send: a write's data and its header.
  std::vector<char> request(1 << 20);
  for (;;) {
    pollfd watched[2] = {{wake_[0], POLLIN, 0}, {fuse_fd_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the connection, so a stop wins over requests still queued.
    if (watched[0].revents != 0) return;
    const ssize_t n = ::read(fuse_fd_, request.data(), request.size());
    if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
    // The signed cast matters: a failed read's -1 must compare as less than the header size.
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
    fuse_in_header header{};
    std::memcpy(&header, request.data(), sizeof header);
    const char* body = request.data() + sizeof header;
    switch (header.opcode) {
      case FUSE_INIT: {
        fuse_init_in in{};
        // Copies no more than the kernel sent, so fields that a shorter request lacks stay zero:
        // 56 bytes with a 40-byte header yield 16.
        std::memcpy(&in, body, std::min(sizeof in, static_cast<std::size_t>(n) - sizeof header));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = in.max_readahead;
        out.max_write = 4096;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.time_gran = 1;
        reply(header.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        // The loop goes on reading, so other requests are still answered and end() can still stop
        // it; the blocked caller is let go when the connection closes.
        if (hung_) break;  // asked for attributes, it never answers
        fuse_attr_out out{};
        out.attr = root_attributes();  // valid for no time: every look that syncs asks again
        reply(header.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPENDIR: {
        const fuse_open_out out{};
        reply(header.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
        reply(header.unique, 0, nullptr, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // no reply is awaited
      case FUSE_LOOKUP:
        reply(header.unique, ENOENT, nullptr, 0);  // the root holds nothing
        break;
      // Other requests get an error rather than silence, since their callers would otherwise block
      // as well.
      default:
        reply(header.unique, ENOSYS, nullptr, 0);
        break;
    }
  }
}

}  // namespace tovik::test
