#include <cstdlib>
#include <thread>

#include <asio/ip/tcp.hpp>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using test::open_pool;
using test::pool_settings;
using test::run;

constexpr const char* kConnectPrefix =
    "configuration error: could not connect to postgres (check host/credentials in TOVIK_POSTGRES_URL): ";

TEST(PoolConnectOptions, SessionSettingsAndApplicationName) {
  struct Case {
    const char* name;
    const char* url;
    std::uint64_t statement_ms, lock_ms, idle_ms;
    std::optional<std::string> options;
  };
  const Case cases[] = {
      {"defaults", "postgres://u@h/db", 15000, 5000, 15000,
       "-c statement_timeout=15000 -c lock_timeout=5000 -c idle_in_transaction_session_timeout=15000"},
      {"only lock", "postgres://u@h/db", 0, 5000, 0, "-c lock_timeout=5000"},
      {"all zero", "postgres://u@h/db", 0, 0, 0, std::nullopt},
      {"all zero keeps url options", "postgres://u@h/db?options=-c%20work_mem%3D5MB", 0, 0, 0, "-c work_mem=5MB"},
      {"appended to url options", "postgres://u@h/db?options=-c%20work_mem%3D5MB", 1500, 0, 0,
       "-c work_mem=5MB -c statement_timeout=1500"},
      {"key value form", "host=h options='-c search_path=x' application_name=mine", 0, 0, 250,
       "-c search_path=x -c idle_in_transaction_session_timeout=250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolSettings s = pool_settings(c.url);
    s.statement_timeout = Duration::from_millis(c.statement_ms);
    s.lock_timeout = Duration::from_millis(c.lock_ms);
    s.idle_in_transaction_session_timeout = Duration::from_millis(c.idle_ms);
    auto options = pool_connect_options(s);
    ASSERT_OK(options);
    EXPECT_EQ(options->get("options"), c.options);
    EXPECT_EQ(options->get("application_name"), std::optional<std::string>("tovik"));
  }
}

// A duration that is not zero is sent even when it is under a millisecond (PostgreSQL then reads 0).
TEST(PoolConnectOptions, FractionsOfMillisecondsAreDropped) {
  PoolSettings s = pool_settings("postgres://u@h/db");
  s.statement_timeout = Duration{2, 999'999};
  s.lock_timeout = {};
  s.idle_in_transaction_session_timeout = Duration{0, 500'000};
  auto options = pool_connect_options(s);
  ASSERT_OK(options);
  EXPECT_EQ(options->get("options"), std::optional<std::string>("-c statement_timeout=2000 -c idle_in_transaction_session_timeout=0"));
}

TEST(ConnectPool, MalformedUrlFailsBeforeAnyNetworkAccess) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"postgresql://u@h/db?nonsense=1",
       "configuration error: invalid postgres connection string: invalid URI query parameter: \"nonsense\""},
      {"host=h port", "configuration error: invalid postgres connection string: missing \"=\" after \"port\" in "
                      "connection info string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_ERROR(run(connect_pool(pool_settings(c.url))), ErrorKind::Config, c.text);
  }
}

// What the client library quotes of a connection string it cannot use never holds the password; the rest
// of its message is unchanged.
TEST(ConnectPool, PasswordsNeverShowInItsMessages) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"postgres://app:Hunter2%ZZ@127.0.0.1/db",
       "configuration error: invalid postgres connection string: invalid percent-encoded token: \"***\""},
      {"postgres://app:Hunter2@[::1/db",
       "configuration error: invalid postgres connection string: end of string reached when looking for matching "
       "\"]\" in IPv6 host address in URI: \"postgres://app:***@[::1/db\""},
      {"postgresql://app@127.0.0.1/db?password=Hunter2%ZZ",
       "configuration error: invalid postgres connection string: invalid percent-encoded token: \"***\""},
      // An unencoded "/" ends the host part early: the password's first part becomes the port.
      {"postgres://127.0.0.1:Hunter2/x@db/app",
       "configuration error: could not connect to postgres (check host/credentials in TOVIK_POSTGRES_URL): invalid "
       "integer value \"***\" for connection option \"port\""},
      // Quoted texts found outside the password too stay as they are.
      {"postgres://app:Hunter2@127.0.0.1/db?nonsense=1",
       "configuration error: invalid postgres connection string: invalid URI query parameter: \"nonsense\""},
      // A quote inside the password ends what the message's quotes delimit, not what it echoes.
      {"postgres://app:Hun\"ter2%ZZ@127.0.0.1/db",
       "configuration error: invalid postgres connection string: invalid percent-encoded token: \"***\""},
      // A URL whose slashes went missing or astray is read as "keyword=value" text and echoed whole.
      {"postgresql:/app:Hunter2@127.0.0.1/db",
       "configuration error: invalid postgres connection string: missing \"=\" after \"postgresql:/app:***@127.0.0.1/db\" "
       "in connection info string"},
      {"postgresql//app:Hunter2@127.0.0.1/db",
       "configuration error: invalid postgres connection string: missing \"=\" after \"postgresql//app:***@127.0.0.1/db\" "
       "in connection info string"},
      {"postgresql:app:Hunter2@127.0.0.1/db",
       "configuration error: invalid postgres connection string: missing \"=\" after \"postgresql:app:***@127.0.0.1/db\" "
       "in connection info string"},
      {"app:Hunter2@127.0.0.1/db",
       "configuration error: invalid postgres connection string: missing \"=\" after \"app:***@127.0.0.1/db\" in "
       "connection info string"},
      // A blank ends the echo inside the password: the part shown is masked all the same.
      {"postgresql:app:Hunter2 x@127.0.0.1/db",
       "configuration error: invalid postgres connection string: missing \"=\" after \"postgresql:app:***\" in "
       "connection info string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run(connect_pool(pool_settings(c.url)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().find("Hunter2"), std::string::npos) << r.error();
    EXPECT_ERROR(r, ErrorKind::Config, c.text);
  }
}

TEST(ConnectPool, RefusedPort) {
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  EXPECT_ERROR(run(connect_pool(pool_settings("postgres://postgres@127.0.0.1:" + std::to_string(port) + "/postgres"))),
               ErrorKind::Config, std::string(kConnectPrefix) + "io error: connection refused");
}

// A server that closes a new session without a word (one shutting down does) lost the connection:
// an I/O failure, Unavailable once the pool is open, like any connection lost later.
TEST(ConnectPool, SessionClosedWhileItIsSetUpIsALostConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread closer([&] {
    asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    s.close();
  });
  auto options = pg::parse_connection_string("postgres://postgres@127.0.0.1:" + std::to_string(port) + "/postgres");
  ASSERT_OK(options);
  auto conn = run(pg::Connection::connect(*options, pg::Connection::Clock::now() + std::chrono::seconds(5)));
  closer.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind(), DbFailure::Kind::Io) << conn.error();
  EXPECT_EQ(map_db_error(conn.error()).kind(), ErrorKind::Unavailable);
}

TEST(ConnectPool, UnknownHostName) {
  auto r = run(connect_pool(pool_settings("postgres://postgres@no-such-host.invalid:5432/postgres")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  EXPECT_EQ(r.error().to_string().rfind(std::string(kConnectPrefix) + "could not translate host name", 0), 0u)
      << r.error();
}

TEST(ConnectPool, TlsDemandedIsRefused) {
  EXPECT_ERROR(run(connect_pool(pool_settings("postgres://postgres@127.0.0.1:1/postgres?sslmode=require"))),
               ErrorKind::Config,
               std::string(kConnectPrefix) + "sslmode=require demands TLS, which this client does not use");
}

TEST(ConnectPool, WrongPassword) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool admin = open_pool(pool_settings(url));
  ASSERT_TRUE(admin);
  ASSERT_OK(run(admin.execute("DO $$ BEGIN CREATE ROLE tovik_password_check LOGIN PASSWORD 'right-password'; "
                              "EXCEPTION WHEN duplicate_object THEN NULL; END $$")));
  const std::string port = std::to_string(test::port_of(url));
  auto with_password = [&](const std::string& pw) { return "postgres://tovik_password_check:" + pw + "@127.0.0.1:" + port + "/postgres"; };
  // The right password works, so the failure below is the password's.
  EXPECT_OK(run(connect_pool(pool_settings(with_password("right-password")))));
  auto wrong = run(connect_pool(pool_settings(with_password("wrong-password"))));
  if (wrong.has_value()) {
    // scripts/pg-test-server makes this role check its password; another server may trust everyone.
    if (test::in_ci()) FAIL() << "the test server does not check passwords for tovik_password_check";
    GTEST_SKIP() << "the server does not check passwords for tovik_password_check";
  }
  EXPECT_ERROR(wrong, ErrorKind::Config,
               std::string(kConnectPrefix) + "password authentication failed for user \"tovik_password_check\"");
}

TEST(ConnectPool, UnknownDatabaseIsTheServersMessage) {
  TOVIK_REQUIRE_PG_URL(url);
  const std::string other = url.substr(0, url.rfind('/')) + "/no_such_db";
  EXPECT_ERROR(run(connect_pool(pool_settings(other))), ErrorKind::Config,
               std::string(kConnectPrefix) + "database \"no_such_db\" does not exist");
}

// Each host and each address of a name is tried in turn until one answers.
TEST(ConnectPool, FallsThroughHostsAndAddresses) {
  TOVIK_REQUIRE_PG_URL(url);
  const std::string port = std::to_string(test::port_of(url));
  std::uint16_t refused;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused = a.local_endpoint().port();
  }
  for (const std::string& u : {"postgres://postgres@localhost:" + port + "/postgres",
                               "postgres://postgres@127.0.0.1:" + std::to_string(refused) + ",127.0.0.1:" + port + "/postgres",
                               "host=no-such-host.invalid,127.0.0.1 port=" + port + " user=postgres dbname=postgres"}) {
    SCOPED_TRACE(u);
    EXPECT_OK(run(connect_pool(test::pool_settings(u, 1))));
  }
}

TEST(ConnectPool, SessionCarriesTimeoutsApplicationNameAndUrlOptions) {
  TOVIK_REQUIRE_PG_URL(url);
  const std::string sep = url.find('?') == std::string::npos ? "?" : "&";
  DbPool pool = open_pool(pool_settings(url + sep + "application_name=theirs&options=-c%20work_mem%3D5MB", 2));
  ASSERT_TRUE(pool);
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SHOW statement_timeout", "15s"},
      {"SHOW lock_timeout", "5s"},
      {"SHOW idle_in_transaction_session_timeout", "15s"},
      {"SHOW work_mem", "5MB"},
      {"SHOW application_name", "tovik"},
      {"SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()", "tovik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto row = run(pool.fetch_one(c.sql));
    ASSERT_OK(row);
    EXPECT_EQ(row->get<std::string>(0).value_or("?"), c.want);
  }
}

TEST(ConnectPool, ZeroTimeoutsLeaveTheServerDefaults) {
  TOVIK_REQUIRE_PG_URL(url);
  PoolSettings s = pool_settings(url, 2);
  s.statement_timeout = s.lock_timeout = s.idle_in_transaction_session_timeout = Duration{};
  DbPool pool = open_pool(s);
  ASSERT_TRUE(pool);
  for (const char* sql : {"SHOW statement_timeout", "SHOW lock_timeout", "SHOW idle_in_transaction_session_timeout"}) {
    SCOPED_TRACE(sql);
    auto row = run(pool.fetch_one(sql));
    ASSERT_OK(row);
    EXPECT_EQ(row->get<std::string>(0).value_or("?"), "0");
  }
}

TEST(ConnectPool, FirstConnectionStaysIdleInThePool) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = open_pool(pool_settings(url, 3));
  ASSERT_TRUE(pool);
  const auto stats = pool.stats();
  EXPECT_EQ(stats.open, 1u);
  EXPECT_EQ(stats.idle, 1u);
}

// A real PostgreSQL 15 must be refused with its own version number: the one the test command starts
// (TOVIK_TEST_PG15_URL), else the machine's service on 5432.
TEST(ConnectPool, ServerOlderThan17IsRefused) {
  const char* from_env = std::getenv("TOVIK_TEST_PG15_URL");
  const std::string url15 =
      from_env != nullptr && *from_env != '\0' ? from_env : "postgres://postgres@127.0.0.1:5432/postgres";
  auto options = pg::parse_connection_string(url15);
  ASSERT_OK(options);
  auto conn = run(pg::Connection::connect(*options, pg::Connection::Clock::now() + std::chrono::seconds(5)));
  if (!conn) {
    if (test::in_ci()) FAIL() << "no PostgreSQL 15 at " << url15 << ": " << conn.error().describe();
    GTEST_SKIP() << "no PostgreSQL 15 at " << url15 << ": " << conn.error().describe();
  }
  const int version = (*conn)->server_version();
  ASSERT_LT(version, kMinServerVersionNum);
  EXPECT_ERROR(run(connect_pool(pool_settings(url15))), ErrorKind::Config,
               "configuration error: Postgres server_version_num=" + std::to_string(version) +
                   " is too old; Tovik requires >= 170000 (PG 17)");
}

}  // namespace
}  // namespace tovik
