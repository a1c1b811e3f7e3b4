#include "pg/db_failure.hpp"

#include <cerrno>

#include "support/test_support.hpp"

namespace tovik {
namespace {

constexpr const char* kUnavailable = "backend unavailable: database temporarily unavailable";
constexpr const char* kBackend = "backend error: database error";

TEST(MapDbError, ServerErrorsBySqlstate) {
  struct Case {
    const char* sqlstate;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"08000", ErrorKind::Unavailable}, {"08006", ErrorKind::Unavailable}, {"08001", ErrorKind::Unavailable},
      {"08P01", ErrorKind::Unavailable}, {"08", ErrorKind::Unavailable},     {"57014", ErrorKind::Unavailable},
      {"57P03", ErrorKind::Unavailable}, {"55P03", ErrorKind::Backend},      {"40P01", ErrorKind::Backend},
      {"40001", ErrorKind::Backend},     {"57P01", ErrorKind::Backend},      {"23505", ErrorKind::Backend},
      {"0", ErrorKind::Backend},         {"", ErrorKind::Backend},           {"57P0", ErrorKind::Backend},
      {"57014 ", ErrorKind::Backend},    {"80006", ErrorKind::Backend},      {"28P01", ErrorKind::Backend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sqlstate);
    const Error e = map_db_error(DbFailure::server(c.sqlstate, "some server text"));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.to_string(), c.kind == ErrorKind::Unavailable ? kUnavailable : kBackend);
    EXPECT_EQ(e.retryable(), c.kind == ErrorKind::Unavailable);
  }
}

TEST(MapDbError, ClientSideFailures) {
  struct Case {
    const char* name;
    DbFailure failure;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"io refused", DbFailure::io(IoErrorKind::ConnectionRefused), ErrorKind::Unavailable},
      {"io eof", DbFailure::io(IoErrorKind::UnexpectedEof, "server closed the connection"), ErrorKind::Unavailable},
      {"io other", DbFailure::io(IoErrorKind::Other), ErrorKind::Unavailable},
      {"pool timed out", DbFailure::pool_timed_out(), ErrorKind::Unavailable},
      {"pool closed", DbFailure::pool_closed(), ErrorKind::Unavailable},
      {"worker crashed", DbFailure::worker_crashed(), ErrorKind::Unavailable},
      {"no row", DbFailure::other("query returned no rows"), ErrorKind::Backend},
      {"bad url", DbFailure::other("invalid URI query parameter"), ErrorKind::Backend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = map_db_error(c.failure);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.to_string(), c.kind == ErrorKind::Unavailable ? kUnavailable : kBackend);
    EXPECT_EQ(e.retryable(), c.kind == ErrorKind::Unavailable);
  }
}

TEST(MapDbError, BackendKeepsTheFailureOnlyAsSource) {
  const Error e = map_db_error(DbFailure::server("23505", "duplicate key value violates unique constraint \"k\""));
  EXPECT_EQ(e.message(), "database error");
  ASSERT_TRUE(e.source().has_value());
  EXPECT_NE(e.source()->find("23505"), std::string::npos);
  EXPECT_EQ(e.to_string().find("duplicate"), std::string::npos);
  EXPECT_FALSE(map_db_error(DbFailure::io(IoErrorKind::ConnectionReset)).source().has_value());
}

TEST(DbErrorText, EachKind) {
  struct Case {
    DbFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {DbFailure::server("28P01", "password authentication failed for user \"u\""),
       "password authentication failed for user \"u\""},
      {DbFailure::io(IoErrorKind::ConnectionRefused, "detail not shown"), "io error: connection refused"},
      {DbFailure::io(IoErrorKind::ConnectionReset), "io error: connection reset"},
      {DbFailure::io(IoErrorKind::ConnectionAborted), "io error: connection aborted"},
      {DbFailure::io(IoErrorKind::TimedOut), "io error: timed out"},
      {DbFailure::io(IoErrorKind::HostUnreachable), "io error: host unreachable"},
      {DbFailure::io(IoErrorKind::NetworkUnreachable), "io error: network unreachable"},
      {DbFailure::io(IoErrorKind::BrokenPipe), "io error: broken pipe"},
      {DbFailure::io(IoErrorKind::UnexpectedEof), "io error: unexpected end of file"},
      {DbFailure::io(IoErrorKind::PermissionDenied), "io error: permission denied"},
      {DbFailure::pool_timed_out(), "connection pool timed out"},
      {DbFailure::pool_closed(), "connection pool closed"},
      {DbFailure::other("query returned no rows"), "query returned no rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db_error_text(c.failure), c.text);
  }
}

// A resource the machine refused the client is named all the way to the caller, whatever it was.
TEST(MapDbError, ARefusalKeepsItsText) {
  const rt::StartFailure cases[] = {
      {"a thread", EAGAIN},
      {"a connection to the database", EMFILE},
      {"a connection to the database", ENOMEM},
  };
  for (const auto& refusal : cases) {
    const std::string text = refusal.message();
    SCOPED_TRACE(text);
    const DbFailure failure = DbFailure::refused(refusal);
    const Error e = map_db_error(failure);
    EXPECT_EQ(e.kind(), ErrorKind::Unavailable);
    EXPECT_TRUE(e.retryable());
    EXPECT_EQ(e.to_string(), "backend unavailable: " + text);
    EXPECT_EQ(db_error_text(failure), text);
  }
}

TEST(IoErrorKind, FromErrno) {
  EXPECT_EQ(io_error_kind_from_errno(ECONNREFUSED), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(io_error_kind_from_errno(ECONNRESET), IoErrorKind::ConnectionReset);
  EXPECT_EQ(io_error_kind_from_errno(EPIPE), IoErrorKind::BrokenPipe);
  EXPECT_EQ(io_error_kind_from_errno(ETIMEDOUT), IoErrorKind::TimedOut);
  EXPECT_EQ(io_error_kind_from_errno(EHOSTUNREACH), IoErrorKind::HostUnreachable);
  EXPECT_EQ(io_error_kind_from_errno(ENOMEM), IoErrorKind::Other);
}

}  // namespace
}  // namespace tovik
