/*
 * Checks the parts of migration handling that can run without a database: reading the
 * transactional flag from a text's header, trimming and checksumming, the built-in list, planning,
 * and the wording of errors. Migration::make turns a version and a text into a value whose
 * checksum covers the trimmed text. plan_migrations compares a known list with recorded version
 * and checksum pairs, and yields the migrations to apply plus an optional refusal. The two are
 * read separately because one plan can carry both.
 */
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "keys.hpp"
#include "migrate/migrate.hpp"
#include "migrate/migration.hpp"
#include "migrate/migration_history.hpp"
#include "migrate/migration_texts.hpp"

namespace tovik::migrate {
namespace {

// The directive counts only in the leading run of blank and -- lines, and blank lines use up the
// 20-line limit too. Of the values tried, false, no and 0 turn the flag off, whatever their case,
// while off or a missing value leaves it on. When adding rows, note that a hex escape swallows the
// hex digits after it: \x83 can stand right before no, but not before false.
TEST(TransactionalDirective, Table) {
  const struct {
    const char* name;
    const char* sql;
    bool want;
  } cases[] = {
      {"none", "SELECT 1", true},
      {"false", "-- @transactional = false\nSELECT 1", false},
      {"no, upper case", "-- @transactional = NO\nSELECT 1", false},
      {"no blank after dashes", "--@transactional=no\nSELECT 1", false},
      {"zero after several equals", "-- @transactional == 0\nSELECT 1", false},
      {"many dash pairs", "------ @transactional false\nSELECT 1", false},
      {"crlf lines", "-- header\r\n-- @transactional = false\r\nSELECT 1", false},
      {"unicode blanks", "\xC2\xA0-- @transactional =\xE2\x80\x83no\nSELECT 1", false},
      {"empty value", "-- @transactional\nSELECT 1", true},
      {"off is not a false value", "-- @transactional = off\nSELECT 1", true},
      {"colon is part of the value", "-- @transactional: false\nSELECT 1", true},
      {"name runs into the value", "-- @transactionalno\nSELECT 1", false},
      {"case-sensitive name", "-- @Transactional = false\nSELECT 1", true},
      {"after a statement", "SELECT 1;\n-- @transactional = false", true},
      {"single dash line ends the header", "-\n-- @transactional = false", true},
      {"later directive wins", "-- @transactional = false\n-- @transactional = true\nSELECT 1", true},
      {"later false wins", "-- @transactional\n-- @transactional = false", false},
      {"blank lines are skipped", "\n\n  \n-- @transactional = false", false},
      {"line 20 is read", "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n-- @transactional = false", false},
      {"line 21 is not", "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n-- @transactional = false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_transactional_directive(c.sql), c.want);
    EXPECT_EQ(Migration::make("v", c.sql).transactional, c.want);
  }
}

TEST(Migration, TrimsTextAndChecksumsTheTrimmedText) {
  const Migration a = Migration::make("v001_x", "\n  -- c\nSELECT 1;\n\t\n");
  EXPECT_EQ(a.version, "v001_x");
  EXPECT_EQ(a.sql, "-- c\nSELECT 1;");
  // The digest is taken after trimming, so blank space around a text can change without
  // invalidating recorded checksums. Comments inside it do count: turning c into C below gives
  // another digest.
  EXPECT_EQ(a.checksum(), sha256_hex("-- c\nSELECT 1;"));
  EXPECT_EQ(Migration::make("v001_x", "-- c\nSELECT 1;").checksum(), a.checksum());
  EXPECT_NE(Migration::make("v001_x", "-- C\nSELECT 1;").checksum(), a.checksum());
}

TEST(BuiltinMigrations, OrderAndFlags) {
  const auto& list = builtin_migrations();
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].version, "v001_schema");
  EXPECT_EQ(list[1].version, "v002_drop_backoff");
  for (const auto& m : list) {
    SCOPED_TRACE(m.version);
    EXPECT_TRUE(m.transactional);
    // rfind with position 0 can match only at the start, which makes this a starts-with test.
    EXPECT_EQ(m.sql.rfind("--", 0), 0u);
    EXPECT_EQ(m.checksum().size(), 64u);
  }
}

// The released texts may never change: a database that applied them stores these digests.
TEST(BuiltinMigrations, ChecksumsArePinned) {
  const auto& list = builtin_migrations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].checksum(), "86c61504699eff9f2ac31946bc6bf046c4ee64ae6ca9a5fa3245eec37abce5c4");
  EXPECT_EQ(list[1].checksum(), "61c0c1ec6782dbe1776224c68f8d060debe66145aff8b19ad88f69ceac217742");
}

// Holds three known migrations in version order, from which the tests build recorded states. gtest
// makes a new fixture object for each test, so nothing carries over between them.
class PlanMigrations : public ::testing::Test {
 protected:
  const std::vector<Migration> known_ = {
      Migration::make("v001_a", "CREATE TABLE a (x INT)"),
      Migration::make("v002_b", "CREATE TABLE b (x INT)"),
      Migration::make("v003_c", "CREATE TABLE c (x INT)"),
  };
  // The checksum a database would have on record for known_[i] if its text had not changed since.
  std::string sum(std::size_t i) const { return known_[i].checksum(); }
  // plan.apply holds pointers, so the versions are copied out to compare by value and in order.
  static std::vector<std::string> versions(const MigrationPlan& plan) {
    std::vector<std::string> out;
    for (const auto* m : plan.apply) out.push_back(m->version);
    return out;
  }
};

TEST_F(PlanMigrations, FreshDatabaseAppliesAllInOrder) {
  const auto plan = plan_migrations(known_, {});
  EXPECT_EQ(versions(plan), (std::vector<std::string>{"v001_a", "v002_b", "v003_c"}));
  EXPECT_FALSE(plan.refusal);
}

TEST_F(PlanMigrations, RecordedOnesAreVerifiedAndSkipped) {
  // Recorded checksums that match take their migrations out of the plan, which leaves only v003_c.
  EXPECT_EQ(versions(plan_migrations(known_, {{"v001_a", sum(0)}, {"v002_b", sum(1)}})),
            (std::vector<std::string>{"v003_c"}));
  const auto all = plan_migrations(known_, {{"v001_a", sum(0)}, {"v002_b", sum(1)}, {"v003_c", sum(2)}});
  EXPECT_TRUE(all.apply.empty());
  EXPECT_FALSE(all.refusal);
  // A gap is filled: the walk applies every unrecorded one.
  EXPECT_EQ(versions(plan_migrations(known_, {{"v002_b", sum(1)}})), (std::vector<std::string>{"v001_a", "v003_c"}));
}

TEST_F(PlanMigrations, UnknownVersionsRefuseBeforeAnything) {
  // v001_a is known but has a wrong checksum, yet the refusal speaks only of unknown versions.
  // That check must therefore cover the whole record before any checksum is compared, and it
  // leaves nothing to apply.
  const auto plan = plan_migrations(known_, {{"v009_z", "x"}, {"V010", "y"}, {"v001_a", "bad"}, {"v010_y", "y"}});
  EXPECT_TRUE(plan.apply.empty());
  ASSERT_TRUE(plan.refusal);
  EXPECT_EQ(plan.refusal->kind(), ErrorKind::Config);
  // The unknown versions are listed in byte order, not in the order recorded: V sorts before v, so
  // V010 comes ahead of v009_z.
  EXPECT_EQ(plan.refusal->message(),
            "database has migration(s) this binary does not know about: [V010, v009_z, v010_y]. Refusing to start. "
            "The schema is ahead of this binary; deploy the latest version.");
}

TEST_F(PlanMigrations, ChangedChecksumStopsTheWalkThere) {
  std::string upper = sum(1);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string recorded;
  } cases[] = {
      {"other digest", sha256_hex("something else")},
      {"same digest in upper case", upper},
      {"one character short", sum(1).substr(0, 63)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only v002_b is on record. The walk takes the unrecorded v001_a, meets the mismatch at v002_b
    // and stops, so v003_c stays out although it is unrecorded too. Checksums are compared
    // exactly, letter case and length included.
    const auto plan = plan_migrations(known_, {{"v002_b", c.recorded}});
    EXPECT_EQ(versions(plan), (std::vector<std::string>{"v001_a"})) << "applied before the refusal, v003 never";
    ASSERT_TRUE(plan.refusal);
    EXPECT_EQ(plan.refusal->to_string(),
              "configuration error: migration 'v002_b' has changed since it was applied (recorded " + c.recorded +
                  ", now " + sum(1) +
                  "). Migrations are immutable once applied. Revert the file or add a new migration.");
  }
}

TEST(MigrationMessages, LockWaitTimeOut) {
  const MigrationLockWait defaults;
  EXPECT_EQ(defaults.wait_limit, Duration::from_secs(300));
  EXPECT_EQ(defaults.poll_interval, Duration::from_secs(2));
  // PostgreSQL advisory locks conflict only on equal keys, so nodes using different values here
  // would not wait for each other.
  EXPECT_EQ(kMigrationLockKey, 0x544F56494BLL);  // "TOVIK"
  EXPECT_EQ(lock_wait_timeout_error(defaults.wait_limit).to_string(),
            "configuration error: timed out after 300s waiting for the migration advisory lock, another node is "
            "migrating or stalled holding it");
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::from_secs(300), "300s"}, {Duration::from_millis(1500), "1.5s"}, {Duration::from_millis(250), "250ms"},
      {Duration::from_nanos(1'250'000), "1.25ms"}, {Duration::from_nanos(40'000), "40us"},
      {Duration::from_nanos(7), "7ns"}, {Duration{}, "0ns"},
  };
  // The largest unit that gives at least 1 is chosen, and trailing zeros are dropped: 1500 ms
  // becomes 1.5s, while 250 ms stays 250ms. Zero has no such unit and prints as 0ns.
  for (const auto& c : cases) EXPECT_EQ(format_wait(c.d), c.want);
}

TEST(MigrationMessages, StatementRefused) {
  // The database's own text is passed through unaltered, quotes included. The leading
  // "configuration error:" comes from to_string(); message() leaves it out.
  EXPECT_EQ(migration_failed_error("v001_schema", "relation \"x\" does not exist").to_string(),
            "configuration error: migration 'v001_schema' failed: relation \"x\" does not exist");
}

}  // namespace
}  // namespace tovik::migrate
