#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"
#include "rt/block_on.hpp"

namespace tovik {

void PrintTo(const Error& e, std::ostream* os);

template <class T>
void PrintTo(const tl::expected<T, Error>& r, std::ostream* os) {
  if (r) {
    if constexpr (std::is_void_v<T>) *os << "ok"; else *os << "ok(" << ::testing::PrintToString(*r) << ")";
  } else {
    PrintTo(r.error(), os);
  }
}

namespace test {

// Runs an awaitable on the shared runtime and waits for its result.
template <class T>
T run(asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

// An operation running on the runtime, with its result to wait for and its handle to cancel it.
template <class T>
struct Running {
  rt::Operation op;
  std::future<T> result;
};

// Spawns an awaitable on the shared runtime without waiting for it.
template <class T>
Running<T> start(asio::awaitable<T> aw) {
  auto promise = std::make_shared<std::promise<T>>();
  Running<T> r;
  r.result = promise->get_future();
  r.op = rt::spawn(std::move(aw), [promise](std::exception_ptr e, T value) {
    if (e) promise->set_exception(e); else promise->set_value(std::move(value));
  });
  return r;
}

// The URL of the PostgreSQL 17 server the test command started (TOVIK_TEST_PG_URL), if any.
std::optional<std::string> pg_url();
// True under CI, where a test that needs the server must fail rather than skip.
bool in_ci();

// `what` made unique across this process's calls and across processes running the same tests at
// once against one server: for tables, databases and markers searched for in pg_stat_activity.
std::string unique_name(const char* what);

}  // namespace test
}  // namespace tovik

#define ASSERT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& tovik_ok_ = (expr);                                                       \
    ASSERT_TRUE(tovik_ok_.has_value()) << #expr << " failed: " << tovik_ok_.error();      \
  } while (false)
#define EXPECT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& tovik_ok_ = (expr);                                                       \
    EXPECT_TRUE(tovik_ok_.has_value()) << #expr << " failed: " << tovik_ok_.error();      \
  } while (false)

// Asserts that `expr` failed with `kind` and exactly the display text `text`.
#define EXPECT_ERROR(expr, error_kind, text)                                              \
  do {                                                                                    \
    const auto& tovik_err_ = (expr);                                                      \
    if (tovik_err_.has_value()) {                                                         \
      ADD_FAILURE() << #expr << " succeeded; expected " << (text);                        \
    } else {                                                                              \
      EXPECT_EQ(tovik_err_.error().kind(), (error_kind)) << tovik_err_.error();           \
      EXPECT_EQ(tovik_err_.error().to_string(), (text));                                  \
    }                                                                                     \
  } while (false)

// Binds the test server's URL to `var`, skipping the test when none runs (failing under CI).
#define TOVIK_REQUIRE_PG_URL(var)                                                         \
  const auto tovik_pg_url_opt_ = ::tovik::test::pg_url();                                  \
  if (!tovik_pg_url_opt_) {                                                               \
    if (::tovik::test::in_ci()) FAIL() << "TOVIK_TEST_PG_URL is not set under CI";        \
    GTEST_SKIP() << "TOVIK_TEST_PG_URL is not set";                                       \
  }                                                                                       \
  const std::string var = *tovik_pg_url_opt_
