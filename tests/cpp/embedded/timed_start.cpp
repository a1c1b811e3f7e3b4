/*
 * Runs an embedded start under a time limit, makes sparse files, and prepares a used data
 * directory for tests of later starts. The start runs on its own thread while the caller waits;
 * past the limit the test is marked failed, the caller's callback runs, and the result is still
 * collected.
 */
#include "timed_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "fixtures.hpp"
#include "support/test_support.hpp"

namespace tovik::test {

namespace {

// How long a test waits for a start before it ends what holds the start, so that it fails rather than hangs.
constexpr auto kPatience = std::chrono::seconds(30);

}  // namespace

TimedStart start_waiting_at_most(const std::filesystem::path& dir, const embedded::InstallerOptions& installer,
                                 const std::function<void()>& let_go) {
  const auto begun = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] {
    auto started = run(embedded::start_embedded(dir, installer));
    return TimedStart{std::move(started), std::chrono::steady_clock::now() - begun};
  });
  if (running.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the start had not ended after " << kPatience.count() << " seconds";
    // ADD_FAILURE does not return, so control gets here; a callback that frees nothing leaves
    // get() below blocked.
    let_go();
  }
  return running.get();
}

long long seconds_of(std::chrono::steady_clock::duration d) {
  // Truncates: 19.9 seconds gives 19.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::optional<std::string> sparse_file_unavailable(const std::filesystem::path& file, off_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + file.string() + ": " + std::strerror(errno);
  const bool sized = ::ftruncate(fd, size) == 0;
  // Saved now, since fstat and close may overwrite errno before the message is built.
  const int err = errno;
  // st_blocks counts units of 512 bytes, so the limit of 2048 below means 1 MiB allocated,
  // whatever `size` is.
  struct stat st {};
  // A file system without holes would write the whole size out.
  const bool sparse = ::fstat(fd, &st) == 0 && st.st_blocks < 2048;
  ::close(fd);
  const std::string what = "the file system of " + file.parent_path().string() + " cannot hold a sparse file of " +
                           std::to_string(size) + " bytes";
  if (!sized) return what + ": " + std::strerror(err);
  if (!sparse) return what + ": it allocates the space";
  return std::nullopt;
}

void ReleasedDataDirectory::SetUp() {
  using embedded::InstallerOptions;
  TOVIK_REQUIRE_REAL_INSTALLER(found);
  installer = found;
  auto first = run(embedded::start_embedded(dir, installer));
  ASSERT_OK(first);
  password = first->server->settings().password;
  ASSERT_EQ(query(first->url, "CREATE TABLE acked (v text); INSERT INTO acked VALUES ('before')"), "ok");
  // Read while `first` is still in scope, because a PostgreSQL server removes this file when it
  // shuts down.
  pid_file = read_file(data / "postmaster.pid");
}

}  // namespace tovik::test
