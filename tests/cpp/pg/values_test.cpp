#include <chrono>
#include <limits>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using test::run;

class PgValues : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    pool_ = test::open_pool(test::pool_settings(url, 2));
    ASSERT_TRUE(pool_);
  }

  // Binds `value`, has the server compare it with `literal` of type `type` and send it back; both the
  // comparison and the value read back must hold, so an encoder and decoder wrong in the same way
  // cannot pass.
  template <class T>
  void expect_round_trip(const T& value, const std::string& type, const std::string& literal) {
    SCOPED_TRACE(type + " " + literal);
    DbResult<pg::Row> row = run(pool_.fetch_one("SELECT $1::" + type + " = (" + literal + ")::" + type + ", $1::" + type +
                                       ", (" + literal + ")::" + type,
                                   {value}));
    ASSERT_OK(row);
    EXPECT_EQ(row->get<bool>(0).value_or(false), true) << "the server saw another value";
    auto back = row->get<T>(1);
    ASSERT_OK(back);
    EXPECT_TRUE(*back == value) << "read back differs";
    auto server_made = row->get<T>(2);
    ASSERT_OK(server_made);
    EXPECT_TRUE(*server_made == value) << "the server's own value reads differently";
  }

  DbPool pool_;
};

pg::Uuid uuid_of(std::initializer_list<int> bytes) {
  pg::Uuid u;
  int i = 0;
  for (int b : bytes) u.bytes[i++] = static_cast<std::uint8_t>(b);
  return u;
}

TEST_F(PgValues, ScalarTypes) {
  expect_round_trip(std::int32_t{0}, "int4", "'0'");
  expect_round_trip(std::int32_t{-2147483647 - 1}, "int4", "'-2147483648'");
  expect_round_trip(std::int32_t{2147483647}, "int4", "'2147483647'");
  expect_round_trip(std::int64_t{-9223372036854775807 - 1}, "int8", "'-9223372036854775808'");
  expect_round_trip(std::int64_t{1} << 40, "int8", "'1099511627776'");
  expect_round_trip(0.1, "float8", "'0.1'");
  expect_round_trip(-1.5e300, "float8", "'-1.5e300'");
  expect_round_trip(std::numeric_limits<double>::infinity(), "float8", "'Infinity'");
  expect_round_trip(true, "bool", "true");
  expect_round_trip(false, "bool", "false");
}

TEST_F(PgValues, TextTypes) {
  expect_round_trip(std::string(""), "text", "''");
  expect_round_trip(std::string("plain"), "text", "'plain'");
  expect_round_trip(std::string("quote ' and \\ backslash, ünïcödé ✓ 𝄞"), "text",
                    "'quote '' and \\ backslash, ünïcödé ✓ 𝄞'");
  expect_round_trip(pg::Jsonb{"{\"a\": [1, 2, null], \"b\": \"x\"}"}, "jsonb", "'{\"b\":\"x\", \"a\":[1,2,null]}'");
  expect_round_trip(pg::TextArray{}, "text[]", "'{}'");
  expect_round_trip(pg::TextArray{"a", "", "with,comma", "with \"quote\"", "NULL", "ü"}, "text[]",
                    "ARRAY['a', '', 'with,comma', 'with \"quote\"', 'NULL', 'ü']");
}

TEST_F(PgValues, BinaryAndStructuredTypes) {
  expect_round_trip(pg::Bytea{}, "bytea", "''");
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  expect_round_trip(pg::Bytea{every_byte}, "bytea", "decode('" + std::string(
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
      "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
      "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
      "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
      "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
      "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff") + "', 'hex')");
  expect_round_trip(uuid_of({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21}),
                    "uuid", "'12345678-9abc-def0-0fed-cba987654321'");
  using namespace std::chrono;
  const pg::Timestamptz instant = sys_days(year{2024} / February / 29) + hours(12) + minutes(34) + seconds(56) + microseconds(789012);
  expect_round_trip(instant, "timestamptz", "'2024-02-29 12:34:56.789012+00'");
  expect_round_trip(pg::Timestamptz(microseconds(-1)), "timestamptz", "'1969-12-31 23:59:59.999999+00'");
  expect_round_trip(pg::Timestamptz(sys_days(year{2000} / January / 1).time_since_epoch()), "timestamptz",
                    "'2000-01-01 00:00:00+00'");
}

TEST_F(PgValues, OneMebibyteOfBytes) {
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  auto row = run(pool_.fetch_one("SELECT $1::bytea, length($1::bytea), md5($1::bytea)", {pg::Bytea{big}}));
  ASSERT_OK(row);
  EXPECT_EQ(row->get<std::int32_t>(1).value_or(0), 1 << 20);
  auto back = row->get<pg::Bytea>(0);
  ASSERT_OK(back);
  EXPECT_TRUE(back->bytes == big);
  // The shared-bytes form binds the same value without a copy.
  auto shared = run(pool_.fetch_one("SELECT $1::bytea = $2::bytea", {Bytes(big), pg::Bytea{big}}));
  ASSERT_OK(shared);
  EXPECT_TRUE(shared->get<bool>(0).value_or(false));
}

// A bytea read in place keeps its result alive after the row and every other handle on it are gone,
// and refuses what get<Bytea> refuses.
TEST_F(PgValues, ByteaReadInPlaceOutlivesItsRow) {
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  Bytes kept;
  {
    auto row = run(pool_.fetch_one("SELECT $1::bytea, NULL::bytea, 'x'::text", {pg::Bytea{big}}));
    ASSERT_OK(row);
    auto shared = row->bytea_shared(0);
    ASSERT_OK(shared);
    kept = *shared;
    for (int col : {1, 2, 3, -1}) {
      EXPECT_FALSE(row->bytea_shared(col).has_value()) << "column " << col;
      EXPECT_FALSE(row->get<pg::Bytea>(col).has_value()) << "column " << col;
    }
  }
  EXPECT_TRUE(kept == big);
}

TEST_F(PgValues, Nulls) {
  auto row = run(pool_.fetch_one(
      "SELECT $1::int4 IS NULL, $2::text IS NULL, $3::bytea IS NULL, $4::uuid IS NULL, $5::jsonb IS NULL, "
      "$6::timestamptz IS NULL, $7::int8, $8::text",
      {std::optional<std::int32_t>(), std::optional<std::string>(), std::optional<pg::Bytea>(), std::optional<pg::Uuid>(),
       std::optional<pg::Jsonb>(), std::optional<pg::Timestamptz>(), pg::Null{}, std::optional<std::string>("set")}));
  ASSERT_OK(row);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(row->get<bool>(i).value_or(false)) << "column " << i;
  EXPECT_EQ(row->get<std::optional<std::int64_t>>(6).value_or(7), std::nullopt);
  EXPECT_EQ(row->get<std::optional<std::string>>(7).value_or(std::nullopt), std::optional<std::string>("set"));
  // A NULL read as a plain value is a decoding failure, never a default.
  EXPECT_FALSE(row->get<std::int64_t>(6).has_value());
  EXPECT_EQ(map_db_result(row->get<std::int64_t>(6)).error().to_string(), "backend error: database error");
}

// PostgreSQL text cannot hold U+0000; the statement is refused before anything is sent, and the
// connection stays usable.
TEST_F(PgValues, TextHoldingZeroIsRefusedNeverTruncated) {
  auto conn = run(pool_.acquire());
  ASSERT_OK(conn);
  const int pid = (*conn)->backend_pid();
  struct Case {
    const char* name;
    pg::Param param;
  };
  const Case cases[] = {
      {"text", std::string("ab\0cd", 5)},
      {"text[]", pg::TextArray{"ok", std::string("x\0", 2)}},
      {"jsonb", pg::Jsonb{std::string("\"a\0\"", 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run((*conn)->query("SELECT $1", {c.param}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DbFailure::Kind::Other);
    EXPECT_EQ(r.error().message(), "parameter $1 holds U+0000, which PostgreSQL text cannot store");
    EXPECT_EQ(map_db_error(r.error()).to_string(), "backend error: database error");
  }
  // Bytes with zeros are fine as bytea.
  auto bytes = run((*conn)->fetch_one("SELECT length($1::bytea)", {pg::Bytea{std::string("ab\0cd", 5)}}));
  ASSERT_OK(bytes);
  EXPECT_EQ(bytes->get<std::int32_t>(0).value_or(0), 5);
  EXPECT_TRUE((*conn)->reusable());
  EXPECT_EQ((*conn)->backend_pid(), pid);
}

TEST_F(PgValues, WrongTypeIsADecodingFailure) {
  auto row = run(pool_.fetch_one("SELECT 1::int8, 'x'::text, 2::int2"));
  ASSERT_OK(row);
  EXPECT_FALSE(row->get<std::int32_t>(0).has_value());
  EXPECT_FALSE(row->get<pg::Bytea>(1).has_value());
  EXPECT_FALSE(row->get<std::string>(0).has_value());
  EXPECT_EQ(row->get<std::int32_t>(2).value_or(0), 2);  // int2 widens
  EXPECT_EQ(row->get<std::int64_t>("int8").value_or(0), 1);
  EXPECT_FALSE(row->get<std::int64_t>("INT8").has_value());  // names are exact
  EXPECT_FALSE(row->get<std::int64_t>(9).has_value());
}

}  // namespace
}  // namespace tovik
