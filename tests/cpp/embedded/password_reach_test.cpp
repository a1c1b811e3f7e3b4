// The start's own login at the address that postmaster.pid records, after a crash took the owner and
// every process of its server: another local user may have taken that port since, on either address
// family, and asks whoever logs in for the password. It gets nothing of it.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "timed_start.hpp"
#include "embedded/embedded.hpp"
#include "support/password_asker.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::kPrompt;
using test::line_of;
using test::PasswordAsker;
using test::read_file;
using test::seconds_of;

using EmbeddedStartAfterACrash = test::ReleasedDataDirectory;

// The attacker listens at the recorded port on 127.0.0.1 and on [::1] and asks in clear, then (at the
// next start) as MD5. Neither request is answered: the start asks only for what it can check, says that
// what answers there could not be told apart from a server of this data directory, within its bounds,
// and leaves the file be. Once the attacker is gone, the file is stale and the data is served.
TEST_F(EmbeddedStartAfterACrash, AnotherUserAtTheRecordedAddressIsToldNothing) {
  TOVIK_NEED_OTHER_USER();
  const auto port = static_cast<std::uint16_t>(std::stoi(line_of(pid_file, 4)));
  const std::string written = test::naming(pid_file, test::a_number_that_is_gone());
  const struct {
    const char* name;
    PasswordAsker::Ask ask;
  } cases[] = {{"in clear", PasswordAsker::Ask::kClear}, {"as MD5", PasswordAsker::Ask::kMd5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(data / "postmaster.pid", std::ios::trunc) << written;
    std::optional<PasswordAsker> attacker;
    attacker.emplace(c.ask, port, PasswordAsker::Family::kBoth);
    std::string words;
    ASSERT_TRUE(attacker->ready(std::chrono::seconds(10), &words)) << words;

    const test::TimedStart started = test::start_waiting_at_most(dir, installer, [&] { attacker.reset(); });
    EXPECT_LT(started.took, kPrompt) << "the start took " << seconds_of(started.took) << " seconds";
    test::expect_refusal(started.result, dir, written);
    ASSERT_TRUE(attacker.has_value());
    EXPECT_EQ(attacker->stop_and_take_passwords(), std::vector<std::string>{});
    EXPECT_EQ(read_file(data / "postmaster.pid"), written);
  }

  auto again = test::run(start_embedded(dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(test::rows_of(again->url), "before");
}

}  // namespace
}  // namespace tovik::embedded
