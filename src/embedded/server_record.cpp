/*
 * Keeps a one-line text record of a process (number, start time, boot identity) in a directory,
 * and takes the same number and start time of a live process from /proc. A write fills a staged
 * file and renames it over the record; a read gives std::nullopt for text that does not parse or
 * that carries another boot's identity. Removal goes through that read, so it unlinks only a
 * record that would still be accepted.
 */
#include "embedded/server_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "embedded/embedded_directory.hpp"
#include "embedded/proc_view.hpp"
#include "embedded/regular_file.hpp"
#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

// Far more than "{pid} {start time} {boot id}\n" takes.
constexpr std::size_t kMaxRecordBytes = 256;

// This boot's identity, "" when the kernel does not tell it.
std::string boot_id() {
  auto text = read_regular_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  std::string id = std::move(*text);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Cuts the word off the front of `rest`, so successive calls give successive fields, and an empty
// view once none is left. The result points into the caller's text, which must outlive it.
std::string_view next_word(std::string_view& rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
  const auto end = rest.find_first_of(" \n");
  const std::string_view word = rest.substr(0, end);
  // At the last word `end` is npos, which substr clamps but remove_prefix does not.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

template <class T>
std::optional<T> number_of(std::string_view word) {
  T value{};
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be the number: "12x" parses as 12 but stops at the x, and is refused.
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

Status write_failure(const fs::path& file, int err) {
  return fail(Error::config("could not record the server's process in " + path_text(file) + ": " +
                            open_failure_text(err)));
}

}  // namespace

fs::path server_record_file(const fs::path& dir) { return dir / "server.record"; }

Status write_server_record(const fs::path& dir, const ProcessId& postmaster) {
  const fs::path file = server_record_file(dir);
  fs::path staged = file;
  staged += ".new";
  const std::string text =
      std::to_string(postmaster.pid) + " " + std::to_string(postmaster.start_time) + " " + boot_id() + "\n";
  ::unlink(staged.c_str());
  // O_EXCL fails on an existing name, hence the unlink of a leftover from an interrupted write.
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return write_failure(file, errno);
  bool written = ::fchmod(fd.get(), 0600) == 0 &&
                 ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd.get()) == 0;
  // Kept before the reset, since closing may overwrite errno.
  const int err = errno;
  fd.reset();
  if (!written || ::rename(staged.c_str(), file.c_str()) != 0) {
    const int failed = written ? errno : err;
    ::unlink(staged.c_str());
    return write_failure(file, failed);
  }
  // The rename itself lasts through a crash only once the directory is synced.
  if (UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent) ::fsync(parent.get());
  return {};
}

std::optional<ProcessId> read_server_record(const fs::path& dir) {
  auto fd = open_regular_file(server_record_file(dir), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto text = read_to_end_within(fd->get(), kMaxRecordBytes);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const auto pid = number_of<pid_t>(next_word(rest));
  const auto start_time = number_of<unsigned long long>(next_word(rest));
  const std::string_view boot = next_word(rest);
  if (!pid || *pid <= 0 || !start_time) return std::nullopt;
  // A record without a boot identity is taken only where this boot has none either.
  if (boot != boot_id()) return std::nullopt;
  return ProcessId{*pid, *start_time};
}

void remove_server_record(const fs::path& dir, const ProcessId& postmaster) noexcept {
  try {
    // An empty optional equals no ProcessId, so without a readable record nothing is unlinked.
    if (read_server_record(dir) == postmaster) ::unlink(server_record_file(dir).c_str());
  } catch (...) {  // out of memory: the record stays, naming a process that has ended
  }
}

// The stat is read under the number /proc uses, but the result carries the caller's `pid`, so that
// it compares with a recorded one.
std::optional<ProcessId> process_now(pid_t pid, int pidfd) {
  const auto seen = proc_number(pid, pidfd);
  if (!seen) return std::nullopt;
  const auto stat = proc_stat(*seen);
  if (!stat) return std::nullopt;
  return ProcessId{pid, stat->start_time};
}

}  // namespace tovik::embedded::detail
