#include "error.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovik
