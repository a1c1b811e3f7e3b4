// Starts that find server.lock held, in the data directory, by a process that no start of this library
// launched: a server started by hand under `flock server.lock pg_ctl start`, or a program that took the
// lock itself and that a stale postmaster.pid names. Each holds the lock's own open file description, as
// the server an ended owner left running does; only the start's own record tells that server apart. So
// each is refused, named and never signalled, and the start ends within seconds.
#include <signal.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "holding_process.hpp"
#include "live_server_support.hpp"
#include "timed_start.hpp"
#include "embedded/embedded.hpp"
#include "embedded/launcher.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::kPrompt;
using test::line_of;
using test::read_file;
using test::rows_of;
using test::seconds_of;

class EmbeddedStartOverAnUnrecordedLockHolder : public test::ReleasedDataDirectory {
 protected:
  const fs::path lock = dir / "server.lock";

  // A refusal that names process `pid` as no server a start may stop.
  static void expect_named_refusal(const test::TimedStart& started, pid_t pid) {
    EXPECT_LT(started.took, kPrompt) << "the start took " << seconds_of(started.took) << " seconds";
    ASSERT_FALSE(started.result.has_value()) << "the start went ahead";
    const std::string text = started.result.error().to_string();
    EXPECT_NE(text.find("process " + std::to_string(pid) + " is not the server that this library launched"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("could not stop"), std::string::npos) << text;
  }
};

// Its user started the server by hand, under flock: pg_ctl, and the postmaster it starts, inherit the
// lock's open file description. The start refuses it, and leaves the server running and its file as it
// was; once its user has stopped it, the next start serves the data.
TEST_F(EmbeddedStartOverAnUnrecordedLockHolder, AServerStartedByHandUnderFlockIsRefusedAndKeepsRunning) {
  const fs::path pg_ctl = installer.install_root / "pg17" / "bin" / "pg_ctl";
  const std::string port = std::to_string(*detail::pick_free_port());
  const int by_hand = test::shell("flock '" + lock.string() + "' '" + pg_ctl.string() + "' start -w -s -D '" +
                                  data.string() + "' -l '" + (tmp.path() / "by-hand.log").string() + "' -o \"-p " +
                                  port + " -k ''\"");
  ASSERT_EQ(by_hand, 0) << read_file(tmp.path() / "by-hand.log");
  const std::string written = read_file(data / "postmaster.pid");
  const pid_t server = static_cast<pid_t>(std::stol(line_of(written, 1)));
  ASSERT_TRUE(test::works_in(data, server));
  ASSERT_FALSE(test::unlocked(lock)) << "the server started by hand does not hold the lock";

  const test::TimedStart started = test::start_waiting_at_most(dir, installer, [] {});
  expect_named_refusal(started, server);
  EXPECT_TRUE(test::works_in(data, server)) << "the server started by hand was stopped";
  EXPECT_EQ(read_file(data / "postmaster.pid"), written);

  ASSERT_EQ(test::shell("'" + pg_ctl.string() + "' stop -w -s -m fast -D '" + data.string() + "'"), 0);
  auto again = test::run(start_embedded(dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before");
}

// A program that is no server took the flock on server.lock itself and works in the data directory; a
// postmaster.pid of this boot names it. It is never signalled, and the start refuses within seconds.
TEST_F(EmbeddedStartOverAnUnrecordedLockHolder, AProgramHoldingItsOwnFlockNamedByAStaleFileIsNeverSignalled) {
  std::optional<test::HoldingProcess> program;
  program.emplace(data, std::vector<fs::path>{}, lock);
  const pid_t pid = program->pid();
  ASSERT_GT(pid, 0) << "the server lock is held already";
  const std::string written = test::naming(pid_file, pid);
  std::ofstream(data / "postmaster.pid", std::ios::trunc) << written;

  const test::TimedStart started = test::start_waiting_at_most(dir, installer, [&] { program.reset(); });
  expect_named_refusal(started, pid);
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->running()) << "the program was signalled";
  EXPECT_EQ(read_file(data / "postmaster.pid"), written);

  program.reset();  // its user ends it
  auto again = test::run(start_embedded(dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before");
}

}  // namespace
}  // namespace tovik::embedded
