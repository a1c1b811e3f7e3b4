#include <cstdlib>
#include <memory>

#include <libpq-fe.h>

#include "support/test_support.hpp"

namespace tovik {
namespace {

// The test command's server is the PostgreSQL 17 the library requires; everything else builds on it.
TEST(TestServer, IsPostgres17OrLater) {
  TOVIK_REQUIRE_PG_URL(url);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SHOW server_version_num"), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK);
  EXPECT_GE(std::atoi(PQgetvalue(res.get(), 0, 0)), 170000);
}

}  // namespace
}  // namespace tovik
