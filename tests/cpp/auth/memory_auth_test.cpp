/*
 * Runs the shared AuthContract suite against MemoryAuth, then checks what only a hand-driven clock
 * can show: deadlines to the nanosecond, the cap on sliding expiry and what a sweep removes. The
 * tests call the `_now` methods directly and move a ManualClock between the calls, so no test has
 * to sleep.
 */
#include "auth/memory.hpp"

#include "support/auth_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::AuthContract;

class MemoryAuthHarness final : public test::AuthHarness {
 public:
  std::shared_ptr<AuthProvider> make(const std::string& ns) override {
    // One provider per namespace, as one process with several runtimes would have.
    auto p = std::make_shared<MemoryAuth>(ns, clock_);
    // Keeps the provider alive as long as the harness, even if the test drops its own pointer.
    made_.push_back(p);
    return p;
  }
  std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<AuthProvider>& p) override {
    return std::dynamic_pointer_cast<MemoryAuth>(p);
  }
  void advance(std::chrono::milliseconds by) override { clock_->advance(by); }

 private:
  // All providers of the harness share this clock, so one advance() moves the deadlines of every
  // namespace together.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<std::shared_ptr<MemoryAuth>> made_;
};

// The parameter holds a factory, so no harness exists until the factory is called.
INSTANTIATE_TEST_SUITE_P(Memory, AuthContract,
                         ::testing::Values(test::AuthHarnessFactory{"Memory",
                                                                    [] { return std::make_unique<MemoryAuthHarness>(); }}),
                         test::AuthHarnessName);

SessionTimeouts secs(std::uint64_t idle, std::uint64_t absolute) {
  return SessionTimeouts{Duration::from_secs(idle), Duration::from_secs(absolute)};
}

TEST(MemoryAuth, DeadlinesAreExclusiveToTheNanosecond) {
  struct Case {
    const char* name;
    SessionTimeouts t;
    std::chrono::nanoseconds wait;
    bool valid;
  };
  // Each pair of rows lies 1 ns apart around a deadline: valid at 59.999999999 s, gone at 60 s.
  // With equal timeouts both deadlines fall on the same instant.
  const Case cases[] = {
      {"just before the idle deadline", secs(60, 90), 60s - 1ns, true},
      {"at the idle deadline", secs(60, 90), 60s, false},
      {"equal timeouts, just before", secs(30, 30), 30s - 1ns, true},
      {"equal timeouts, at the end", secs(30, 30), 30s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    MemoryAuth auth("", clock);
    auto token = auth.create_session_now("u", c.t);
    ASSERT_OK(token);
    clock->advance(c.wait);
    EXPECT_EQ(auth.validate_session_now(*token).has_value(), c.valid);
  }
}

TEST(MemoryAuth, FrequentValidationNeverOutlivesTheAbsoluteDeadline) {
  auto clock = std::make_shared<ManualClock>();
  MemoryAuth auth("", clock);
  const WallTime created = clock->wall_now();
  auto token = auth.create_session_now("u", secs(60, 90));
  ASSERT_OK(token);
  // Validation at 50 s would slide the idle deadline to 110 s, past the absolute one at 90 s.
  clock->advance(50s);
  auto info = auth.validate_session_now(*token);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->created_at, created);
  EXPECT_EQ(info->expires_at, created + 90s) << "now + idle (110 s) is capped at the absolute deadline";
  // Steps from 51 s to 89 s. No gap comes near the 60 s idle limit, so only the absolute deadline
  // can end the session.
  for (int i = 0; i < 39; ++i) {
    clock->advance(1s);
    ASSERT_TRUE(auth.validate_session_now(*token)) << "at " << 51 + i << " s";
  }
  clock->advance(1s);  // 90 s
  EXPECT_FALSE(auth.validate_session_now(*token));
}

TEST(MemoryAuth, SweepRemovesSessionsAtTheirDeadlineAndKeepsKeys) {
  // An expired session is invisible, so what the sweep removed shows in revoke-all's count.
  auto clock = std::make_shared<ManualClock>();
  MemoryAuth auth("app", clock);
  // After 10 s "due" has reached its idle deadline, "absolute" both of its deadlines, and "later"
  // has 1 s left.
  ASSERT_OK(auth.create_session_now("due", secs(10, 100)));
  ASSERT_OK(auth.create_session_now("absolute", secs(10, 10)));
  ASSERT_OK(auth.create_session_now("later", secs(11, 100)));
  auto key = auth.create_api_key_now("owner", "");
  ASSERT_OK(key);
  clock->advance(10s);
  auth.sweep_now();
  EXPECT_EQ(auth.revoke_all_sessions_now("due"), 0u);
  EXPECT_EQ(auth.revoke_all_sessions_now("absolute"), 0u);
  // The count of 1 shows that revoke-all counts what is still stored, which gives the zeros above
  // their meaning.
  EXPECT_EQ(auth.revoke_all_sessions_now("later"), 1u);
  EXPECT_TRUE(auth.verify_api_key_now(key->secret));
}

TEST(MemoryAuth, Descriptor) {
  MemoryAuth auth("");
  EXPECT_EQ(auth.provider(), "memory");
  EXPECT_EQ(auth.primitive(), Primitive::Auth);
  EXPECT_FALSE(auth.durable());
  EXPECT_EQ(auth.caveats(), "in-process, not durable");
}

}  // namespace
}  // namespace tovik
