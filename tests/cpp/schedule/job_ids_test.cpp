/*
 * Pins the ids given to cron fires and the names of one-shot schedules as literal values. A fire
 * repeated after a failure must come to the same id again, so a change in how the digest is fed
 * shows up here.
 */
#include "schedule/job_ids.hpp"

#include <gtest/gtest.h>

#include "schedule/time_text.hpp"

namespace tovik::schedule {
namespace {

using test::utc;

struct IdCase {
  const char* ns;
  const char* name;
  const char* fire_time;
  const char* id;
};

TEST(TickJobId, IsTheVersion8DigestOfNamespaceNameAndFireTime) {
  const IdCase cases[] = {
      {"", "nightly", "2024-01-01T00:00", "ad7b0191-524e-815c-8e2c-ab03f4c24aee"},
      {"shop", "nightly", "2024-01-01T00:00", "5183121a-cdb5-8144-921e-9b35f270a042"},
      // The epoch enters as the single digit 0; earlier times with their minus sign.
      {"", "nightly", "1970-01-01T00:00", "103a940b-8540-844a-8ffe-f106bea3afe2"},
      {"", "nightly", "1969-12-31T23:59", "fbf9ce52-de61-8636-9c29-11796a8a4ebf"},
      {"shop", "caf\xC3\xA9", "2024-01-01T00:01", "c47a5430-5c83-83b8-a435-c9b4c1ecc8ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns) + " / " + c.name + " / " + c.fire_time);
    const JobId id = tick_job_id(c.ns, c.name, utc(c.fire_time));
    EXPECT_EQ(id.to_string(), c.id);
    EXPECT_EQ(id.version(), 8u);
    // The top two bits of byte 8 are the UUID variant, binary 10: in the first row that byte is
    // 0x8e, and 0x8e & 0xC0 is 0x80.
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
  }
}

TEST(TickJobId, OneShotNameIsAtAndTheLowerCaseId) {
  // Parsed from upper case on purpose, to show that the name does not keep the input's spelling.
  const auto id = Uuid::parse("0B7E6D7C-4D1F-4A36-9A52-55E1C0AD2F10");
  ASSERT_TRUE(id);
  EXPECT_EQ(one_shot_name(*id), "at:0b7e6d7c-4d1f-4a36-9a52-55e1c0ad2f10");
}

}  // namespace
}  // namespace tovik::schedule
