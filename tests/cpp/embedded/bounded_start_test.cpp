// Starts that meet a postmaster.pid whose judgement could take for ever: a program at the address it
// records that lets a client log in and then never answers, or a file far larger than any a server
// writes. Whoever waits on the start would wait with it, so the start ends within seconds all the same:
// it refuses, says what it found, and leaves the file be.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::expect_refusal;
using test::line_of;
using test::naming;
using test::read_file;
using test::TempDir;

// A start whose questions are each bounded by a few seconds ends well within this.
constexpr auto kPrompt = std::chrono::seconds(20);
// How long a test waits for a start before it ends what holds the start, so that it fails rather than hangs.
constexpr auto kPatience = std::chrono::seconds(30);

struct TimedStart {
  Result<EmbeddedStart> result;
  std::chrono::steady_clock::duration took;
};

// The start on `dir`, run on a thread of its own. One that has not ended after kPatience fails the test,
// and `let_go` then takes away what it waits on, so that it returns and its thread can be joined.
TimedStart start_waiting_at_most(const fs::path& dir, const InstallerOptions& installer,
                                 const std::function<void()>& let_go) {
  const auto begun = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] {
    auto started = test::run(start_embedded(dir, installer));
    return TimedStart{std::move(started), std::chrono::steady_clock::now() - begun};
  });
  if (running.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the start had not ended after " << kPatience.count() << " seconds";
    let_go();
  }
  return running.get();
}

long long seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A data directory that an earlier start initialised and released, so no server runs on it, and
// postmaster.pid as that server wrote it while it ran.
class EmbeddedStartThatCouldWaitForEver : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_REAL_INSTALLER(found);
    installer = found;
    auto first = test::run(start_embedded(dir, installer));
    ASSERT_OK(first);
    pid_file = read_file(data / "postmaster.pid");
    ASSERT_EQ(line_of(pid_file, 6), "localhost") << pid_file;
    ASSERT_FALSE(line_of(pid_file, 4).empty()) << pid_file;
  }

  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path data = dir / "data";
  InstallerOptions installer;
  std::string pid_file;
};

// The process that postmaster.pid names is gone and the server lock is free, but at the recorded
// address a program lets the start log in and then never answers what it asks, as a hung server or
// something that only speaks the login would. Nothing tells it apart from a server of this data
// directory, so the start refuses, as it does for a program that answers nothing at all, and says what
// to do about that program; it does not wait for the answer.
TEST_F(EmbeddedStartThatCouldWaitForEver, AProgramThatLogsInAndNeverAnswersIsRefusedWithinSeconds) {
  const pid_t gone = test::a_number_that_is_gone();
  ASSERT_GT(gone, 0);
  const std::string address = "localhost:" + line_of(pid_file, 4);
  std::optional<test::LoginOnlyListener> another_program;
  another_program.emplace(static_cast<std::uint16_t>(std::stoi(line_of(pid_file, 4))));
  ASSERT_TRUE(another_program->listening()) << address << " is taken";
  const std::string written = naming(pid_file, gone);
  std::ofstream(data / "postmaster.pid", std::ios::trunc) << written;

  // The program's end closes the connection a start still waits on.
  const TimedStart started = start_waiting_at_most(dir, installer, [&] { another_program.reset(); });
  EXPECT_LT(started.took, kPrompt) << "the start took " << seconds_of(started.took) << " seconds";
  expect_refusal(started.result, dir, written);
  if (!started.result) {
    const std::string advice = "If what listens at " + address +
                               " is another program, stop it or wait until it lets go of that address";
    EXPECT_NE(started.result.error().message().find(advice), std::string::npos) << started.result.error();
  }
  EXPECT_EQ(read_file(data / "postmaster.pid"), written);
}

// Makes `file` a sparse file of `size` bytes; why not, when the file system it is on cannot hold one.
std::optional<std::string> sparse_file_unavailable(const fs::path& file, off_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + file.string() + ": " + std::strerror(errno);
  const bool sized = ::ftruncate(fd, size) == 0;
  const int err = errno;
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

// postmaster.pid of 40 GiB, as a damaged file system or a stray program may leave it, where a server
// writes a few short lines. Read whole, it takes more memory than the machine may have, and reading it
// takes long. The start ends within seconds, refusing with the file and its size named, and neither
// aborts the process nor touches the file.
TEST_F(EmbeddedStartThatCouldWaitForEver, AHugePidFileIsRefusedWithinSeconds) {
  const fs::path file = data / "postmaster.pid";
  const off_t size = off_t{40} << 30;
  if (auto why = sparse_file_unavailable(file, size)) GTEST_SKIP() << *why;

  // A start still reading the file meets its end once it is emptied.
  const TimedStart started = start_waiting_at_most(dir, installer, [&] { fs::resize_file(file, 0); });
  EXPECT_LT(started.took, kPrompt) << "the start took " << seconds_of(started.took) << " seconds";
  ASSERT_FALSE(started.result.has_value()) << "a server was started";
  EXPECT_EQ(started.result.error().kind(), ErrorKind::Config);
  const std::string text = started.result.error().to_string();
  for (const std::string& part : {file.string(), std::to_string(size)}) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin: " << text;
  }
  std::error_code ec;
  EXPECT_EQ(fs::file_size(file, ec), static_cast<std::uintmax_t>(size)) << ec.message();
}

}  // namespace
}  // namespace tovik::embedded
