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
#include "timed_start.hpp"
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
using test::kPrompt;
using test::seconds_of;
using test::sparse_file_unavailable;
using test::start_waiting_at_most;
using test::TimedStart;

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
