/*
 * Drives insert_job with scripted answers in place of a database and checks how it settles an id
 * that is already taken. Each table row lists what the insert and owner steps will answer, in
 * order, then the expected result and number of inserts. insert_job asks for the answers through
 * the JobInsertSteps interface, so a row can stage a holder that disappears between two steps.
 */
#include "queue/job_insert.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik::queue {
namespace {

// Answers each step from a script, as the database would between two statements.
class ScriptedSteps final : public JobInsertSteps {
 public:
  std::deque<bool> inserts;
  std::deque<std::optional<std::string>> owners;
  int insert_calls = 0;

  asio::awaitable<DbResult<bool>> insert() override {
    ++insert_calls;
    // Each call uses up one answer, and front() needs a non-empty deque, so a row must script an
    // answer for each call it provokes.
    const bool inserted = inserts.front();
    inserts.pop_front();
    co_return inserted;
  }
  asio::awaitable<DbResult<std::optional<std::string>>> owner() override {
    std::optional<std::string> owner = owners.front();
    owners.pop_front();
    co_return owner;
  }
};

TEST(InsertJob, TakenIdsAndVanishedOwners) {
  const JobId id = Uuid::random_v4();
  const std::string other = "precondition failed: requested job id already exists for another queue";
  struct Case {
    const char* what;
    bool requested;
    std::deque<bool> inserts;
    std::deque<std::optional<std::string>> owners;
    std::optional<std::string> error;  // absent: the id comes back
    int insert_calls;
  };
  // In "vanished, then inserted" the insert answers false, the owner lookup nullopt and the second
  // insert true, so the id comes back after 2 inserts. A second vanishing ends in the other-queue
  // error, not a third insert.
  const Case cases[] = {
      {"inserted", true, {true}, {}, std::nullopt, 1},
      {"same queue absorbs", true, {false}, {"q"}, std::nullopt, 1},
      {"other queue", true, {false}, {"q.dlq"}, other, 1},
      {"generated id taken", false, {false}, {}, "backend error: generated job id collided", 1},
      // The holder vanished between the insert and the lookup: its id is free again.
      {"vanished, then inserted", true, {false, true}, {std::nullopt}, std::nullopt, 2},
      {"vanished, then taken in the same queue", true, {false, false}, {std::nullopt, "q"}, std::nullopt, 2},
      {"vanished, then taken by another queue", true, {false, false}, {std::nullopt, "r"}, other, 2},
      {"vanished twice", true, {false, false}, {std::nullopt, std::nullopt}, other, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSteps steps;
    steps.inserts = c.inserts;
    steps.owners = c.owners;
    auto r = test::run(insert_job(steps, id, c.requested, "q"));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *c.error);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, id);
    }
    EXPECT_EQ(steps.insert_calls, c.insert_calls);
  }
}

}  // namespace
}  // namespace tovik::queue
