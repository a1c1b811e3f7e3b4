// Starts while the server lock is held by a process of this PID namespace that no pg_ctl stops: a
// program that a server started (it inherits the lock's open file) outliving the server, or a backend
// whose postmaster was killed. No other container is to blame for it: the refusal names the process and
// says to end it here, and once it has ended, the start goes ahead with the data.
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "holding_process.hpp"
#include "live_server_support.hpp"
#include "timed_start.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::rows_of;

class EmbeddedHeldServerLock : public test::ReleasedDataDirectory {};

TEST_F(EmbeddedHeldServerLock, ARefusalNamesTheProcessHereThatHoldsItAndHowToEndIt) {
  std::optional<test::HoldingProcess> left_behind;
  left_behind.emplace("/", std::vector<fs::path>{}, dir / "server.lock");
  const pid_t pid = left_behind->pid();
  ASSERT_GT(pid, 0) << "the server lock is held already";

  auto refused = test::run(start_embedded(dir, installer));
  ASSERT_FALSE(refused.has_value()) << "a server was started";
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  const std::string text = refused.error().to_string();
  const std::string number = std::to_string(pid);
  for (const std::string& part : {"process " + number + " (sleep) here holds it open",
                                  "End process " + number + " (sleep) here, which holds the server lock open (kill " +
                                      number + ", as the user it runs as), then start again"}) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin: " << text;
  }
  EXPECT_TRUE(left_behind->running());
  EXPECT_EQ(read_file(dir / "data" / "postmaster.pid"), "") << "a server was started";

  left_behind.reset();  // its user ends it
  auto again = test::run(start_embedded(dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before");
}

}  // namespace
}  // namespace tovik::embedded
