/*
 * Pins the outward form of errors and the way they travel up through functions. A table of errors
 * is compared with the expected number, text, label and retry flag, and two smaller tests check
 * what the text leaves out and what it keeps as given. Three small helpers wrap the propagation
 * macros, so that the last test can send a named outcome through them and look at it again
 * afterwards.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik {
namespace {

struct KindCase {
  Error error;
  int number;
  const char* display;
  const char* label;
  bool retryable;
};

TEST(Error, KindsDisplayLabelAndRetryable) {
  // The two backend rows show that the optional arguments change only the retry flag: the driver's
  // words stay out of the text, and number and label stay the same.
  const KindCase cases[] = {
      {Error::config("bad key"), 0, "configuration error: bad key", "config", false},
      {Error::unavailable("db down"), 1, "backend unavailable: db down", "unavailable", true},
      {Error::not_found(), 2, "not found", "not_found", false},
      {Error::precondition("lease lost"), 3, "precondition failed: lease lost", "precondition", false},
      {Error::limit("too big"), 4, "limit exceeded: too big", "limit", false},
      {Error::invalid(""), 5, "invalid input: ", "invalid", false},
      {Error::backend("database error"), 6, "backend error: database error", "backend", false},
      {Error::backend("database error", "driver said no", true), 6, "backend error: database error", "backend", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.number);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(outcome_label(c.error), c.label);
    EXPECT_EQ(c.error.retryable(), c.retryable);
  }
}

TEST(Error, SourceIsNeverShown) {
  const Error e = Error::backend("database error", "FATAL: password authentication failed", false);
  EXPECT_EQ(e.to_string(), "backend error: database error");
  EXPECT_EQ(e.source(), "FATAL: password authentication failed");
}

TEST(Error, MessageIsKeptVerbatim) {
  EXPECT_EQ(Error::invalid("{} and \"quotes\"\n").to_string(), "invalid input: {} and \"quotes\"\n");
}

// The parameter is a reference to the caller's own object, so a macro that moved the error out of
// it would be seen in the caller's variable.
Status pass_on(Status& stored) {
  TOVIK_TRY(stored);
  return {};
}
// A success is unwrapped and comes back one higher, so 41 gives 42; a failure returns before the
// addition.
Result<int> pass_on_value(Result<int>& stored) {
  TOVIK_ASSIGN_OR_RETURN(const int v, stored);
  return v + 1;
}
asio::awaitable<Status> co_pass_on(Status& stored) {
  TOVIK_CO_TRY(stored);
  co_return Status{};
}

TEST(Error, PropagationLeavesANamedResultIntact) {
  // A cached or member outcome passed to the macros by name must still hold its error afterwards.
  Status stored = fail(Error::invalid("kept"));
  EXPECT_ERROR(pass_on(stored), ErrorKind::Invalid, "invalid input: kept");
  EXPECT_ERROR(test::run(co_pass_on(stored)), ErrorKind::Invalid, "invalid input: kept");
  EXPECT_ERROR(stored, ErrorKind::Invalid, "invalid input: kept");

  Result<int> value = fail(Error::limit("too many"));
  EXPECT_ERROR(pass_on_value(value), ErrorKind::Limit, "limit exceeded: too many");
  EXPECT_ERROR(value, ErrorKind::Limit, "limit exceeded: too many");
  // Assigning a plain int replaces the held error, so the same object now takes the success path.
  value = 41;
  EXPECT_EQ(pass_on_value(value), 42);
}

}  // namespace
}  // namespace tovik
