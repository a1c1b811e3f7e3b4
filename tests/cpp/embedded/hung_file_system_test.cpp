// Starts that look at processes of the directory's user which work on, or hold open, a file system whose
// server stopped answering, as a hung NFS, sshfs or FUSE mount does: whoever asks it for a file's
// attributes waits for as long as its server is away, which may be for ever. The looks at other
// processes never ask it, so each start ends within seconds: one whose postmaster.pid names a process
// working on the mount goes ahead with the data; one whose file names a process in the data directory,
// or that meets the server lock held by such a process, refuses, naming the process, and leaves the
// file be.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "hanging_mount.hpp"
#include "holding_process.hpp"
#include "live_server_support.hpp"
#include "timed_start.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::kPrompt;
using test::naming;
using test::read_file;
using test::seconds_of;

TEST(EmbeddedHungFileSystem, ProcessesOnAMountThatStoppedAnsweringHoldNoStart) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path pid_path = dir / "data" / "postmaster.pid";
  std::string pid_file;  // as a server of the directory writes it
  {
    auto first = test::run(start_embedded(dir, installer));
    ASSERT_OK(first);
    ASSERT_EQ(test::query(first->url, "CREATE TABLE acked (v text); INSERT INTO acked VALUES ('before')"), "ok");
    pid_file = read_file(pid_path);
  }
  const fs::path mount_dir = tmp.path() / "hanging";
  fs::create_directories(mount_dir);
  test::HangingMount mount(mount_dir);
  if (mount.unavailable()) GTEST_SKIP() << *mount.unavailable();

  const struct {
    const char* name;
    bool works_in_data;   // else on the mount
    bool holds_the_lock;  // else postmaster.pid names it
    bool starts;
    std::vector<std::string> says;  // "{pid}" stands for its number
  } cases[] = {
      {"postmaster.pid names a process working on the mount", false, false, true, {}},
      {"postmaster.pid names a process in the data directory holding the mount open", true, false, false,
       {"names process {pid} (sleep), which runs in this data directory"}},
      {"the server lock held by a process holding the mount open", false, true, false,
       {"process {pid} (sleep) here holds it open", "End process {pid} (sleep) here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mount.answer_again();
    const test::HoldingProcess process(c.works_in_data ? dir / "data" : mount_dir, {mount_dir},
                                       c.holds_the_lock ? std::optional(dir / "server.lock") : std::nullopt);
    ASSERT_GT(process.pid(), 0);
    mount.hang();
    std::error_code ec;
    fs::remove(pid_path, ec);
    const std::string written = naming(pid_file, process.pid());
    if (!c.holds_the_lock) std::ofstream(pid_path, std::ios::trunc) << written;
    if (&c == cases) {
      // A look that asks the mount waits: the hang is real.
      const std::string ask = "timeout -s KILL 2 stat -L /proc/" + std::to_string(process.pid()) + "/cwd";
      ASSERT_EQ(test::shell(ask + " >/dev/null 2>&1"), 137) << "the mount answered: " << ask;
    }

    // The mount's end fails the requests that a start still waits on.
    test::TimedStart started = test::start_waiting_at_most(dir, installer, [&] { mount.end(); });
    EXPECT_LT(started.took, kPrompt) << "the start took " << seconds_of(started.took) << " seconds";
    if (c.starts) {
      ASSERT_OK(started.result);
      EXPECT_EQ(test::rows_of(started.result->url), "before");
    } else {
      ASSERT_FALSE(started.result.has_value()) << "a server was started";
      const std::string text = started.result.error().to_string();
      for (std::string part : c.says) {
        part.replace(part.find("{pid}"), 5, std::to_string(process.pid()));
        EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin: " << text;
      }
      EXPECT_EQ(read_file(pid_path), c.holds_the_lock ? "" : written);
    }
    EXPECT_TRUE(process.running()) << "the process was signalled";
  }
}

}  // namespace
}  // namespace tovik::embedded
