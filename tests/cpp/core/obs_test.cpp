/*
 * Checks which metrics an instrumented operation emits, and in what order, when it succeeds,
 * fails, is cancelled or is only counted. The fixture installs a capturing recorder before each of
 * its tests, the operations run through instrument_op, and the recorded lines are then compared as
 * text.
 */
#include "obs.hpp"

#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/spawn.hpp"
#include "support/capturing_recorder.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

class Obs : public ::testing::Test {
 protected:
  void SetUp() override { set_metrics_recorder(recorder_); }
  // The recorder is set outside the fixture object, so it must be taken out again or later tests
  // would still record into it.
  void TearDown() override { set_metrics_recorder(nullptr); }
  std::shared_ptr<test::CapturingRecorder> recorder_ = std::make_shared<test::CapturingRecorder>();
};

// Wraps a ready outcome in an awaitable, which instrument_op expects; taking it by value lets the
// coroutine keep its own copy.
asio::awaitable<Result<int>> finish_with(Result<int> r) { co_return r; }

TEST_F(Obs, OutcomesRecordTheirMetricsInOrder) {
  struct Case {
    Result<int> result;
    std::vector<std::string> expected;
  };
  // A success gives two lines. A failure gives the same two with its own outcome label, then an
  // error count whose variant repeats that label.
  const Case cases[] = {
      {7, {"tovik_ops_total{primitive=kv,op=get,outcome=ok,} +1", "tovik_op_duration_seconds{primitive=kv,op=get,} sample"}},
      {fail(Error::not_found()),
       {"tovik_ops_total{primitive=kv,op=get,outcome=not_found,} +1", "tovik_op_duration_seconds{primitive=kv,op=get,} sample",
        "tovik_errors_total{primitive=kv,op=get,variant=not_found,} +1"}},
      {fail(Error::backend("database error", "x", true)),
       {"tovik_ops_total{primitive=kv,op=get,outcome=backend,} +1", "tovik_op_duration_seconds{primitive=kv,op=get,} sample",
        "tovik_errors_total{primitive=kv,op=get,variant=backend,} +1"}},
  };
  for (const auto& c : cases) {
    const auto got = test::run(instrument_op<int>("kv", "get", Span::info("tovik.kv.get", "toviklib::kv::postgres"),
                                                  finish_with(c.result)));
    EXPECT_EQ(got.has_value(), c.result.has_value());
    // Each round is compared with its own lines alone, so take() must also empty the recorder.
    EXPECT_EQ(recorder_->take(), c.expected);
  }
}

TEST_F(Obs, CancelledOperationRecordsNothing) {
  std::promise<void> done;
  auto op = rt::spawn(
      instrument_op<int>("kv", "get", Span{}, [&]() -> asio::awaitable<Result<int>> {
        // The hour outlasts the 10-second wait below, so only the cancellation can end the
        // operation in time. With as_tuple the timer's error arrives as a value rather than an
        // exception.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return ec ? fail(Error::unavailable("cancelled")) : Result<int>(1);
      }()),
      [&](std::exception_ptr, Result<int>) { done.set_value(); });
  op.cancel();
  // The completion handler must have run before the recorder is read; an empty list from an
  // operation still under way would prove nothing.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(recorder_->take().empty());
}

TEST_F(Obs, CountOnlyOperations) {
  record_op_count("config", "flag");
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"tovik_ops_total{primitive=config,op=flag,outcome=ok,} +1"});
}

// Uses no fixture, so that no recorder is installed while the operation runs.
TEST(ObsWithoutRecorder, OperationResultIsUnchanged) {
  set_metrics_recorder(nullptr);
  EXPECT_EQ(test::run(instrument_op<int>("kv", "get", Span{}, finish_with(5))), 5);
}

}  // namespace
}  // namespace tovik
