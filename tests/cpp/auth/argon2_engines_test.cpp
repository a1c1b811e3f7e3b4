/*
 * Runs one Argon2 plan through libargon2, the one-lane code and libsodium and demands the same
 * bytes from each engine that accepts it. The plans come from fixed vectors, from fresh hashes and
 * from a table of settings with random salts. All of them pass through expect_engines_agree. Each
 * test carries one Argon2Memory through its loop, so a result that depended on what an earlier
 * computation left there would show.
 */
#include "auth/argon2_engines.hpp"

#include <argon2.h>
#include <openssl/rand.h>

#include "auth/argon2_one_lane.hpp"
#include "auth/password.hpp"
#include "auth/phc.hpp"
#include "auth/vectors.hpp"
#include "support/test_support.hpp"

namespace tovik::auth {
namespace {

namespace v = test::vectors;
using test::run;

// Two layers can be empty: the outer one when the string is malformed, the inner one when it has
// no salt or output to compare with. Either is reported as a non-fatal failure, since a GoogleTest
// ASSERT cannot be used in a function that returns a value, and the default plan lets the caller
// go on.
VerifyPlan plan_of(std::string_view phc) {
  auto plan = plan_verification(phc);
  if (!plan || !*plan) ADD_FAILURE() << "no plan for " << phc;
  return plan && *plan ? **plan : VerifyPlan{};
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)), 1);
  return out;
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

// Every engine that takes the plan computes the same output as libargon2; one that does not take it
// says so rather than computing something else. The one-lane computation works in `kept`.
void expect_engines_agree(const VerifyPlan& plan, std::string_view password, const std::string& expected,
                          Argon2Memory& kept) {
  std::string out;
  // libargon2 comes first and without an accepts check, so a wrong `expected` shows here before
  // the other engines are compared with it.
  EXPECT_EQ(argon2_compute_libargon2(plan, password, out), ARGON2_OK);
  EXPECT_EQ(out, expected) << "libargon2";
  if (argon2_one_lane_accepts(plan)) {
    EXPECT_EQ(argon2_compute_one_lane(plan, password, out, kept), ARGON2_OK);
    EXPECT_EQ(out, expected) << "one lane";
  } else {
    // On refusal only the return code is checked; the content of `out` is left open.
    EXPECT_NE(argon2_compute_one_lane(plan, password, out, kept), ARGON2_OK) << "one lane refuses";
  }
  if (argon2_libsodium_accepts(plan)) {
    EXPECT_EQ(argon2_compute_libsodium(plan, password, out), ARGON2_OK);
    EXPECT_EQ(out, expected) << "libsodium";
  } else {
    EXPECT_NE(argon2_compute_libsodium(plan, password, out), ARGON2_OK) << "libsodium refuses";
  }
}

TEST(Argon2Engines, KnownAnswersThroughEveryEngineThatTakesThem) {
  struct Case {
    const char* name;
    const char* password;
    const char* phc;
    bool one_lane;
    bool libsodium;
  };
  // The last two columns say which engines take the row. libsodium drops out for argon2i with 2
  // passes, the 8- and 20-byte salts, associated data and argon2d. Both drop out for outputs under
  // 16 bytes, version 16 and four lanes, which leaves those rows to libargon2.
  const Case cases[] = {
      {"baseline", "hunter2", v::kBaseline, true, true},
      {"m absent", "hunter2", v::kNoMemoryCost, true, true},
      {"version absent", "hunter2", v::kNoVersion, true, true},
      {"memory no multiple of 4 KiB", "hunter2", v::kOddMemory, true, true},
      {"argon2i, 3 passes", "hunter2", v::kArgon2iThreePasses, true, true},
      {"16-byte output", "hunter2", v::kOutput16, true, true},
      {"64-byte output", "hunter2", v::kOutput64, true, true},
      {"argon2i, 2 passes", "hunter2", v::kArgon2iTwoPasses, true, false},
      {"8-byte salt", "hunter2", v::kSalt8, true, false},
      {"20-byte salt", "hunter2", v::kSalt20, true, false},
      {"associated data", "hunter2", v::kWithData, true, false},
      {"argon2d", "correct horse", v::kArgon2d, true, false},
      {"15-byte output", "hunter2", v::kOutput15, false, false},
      {"10-byte output", "hunter2", v::kOutput10, false, false},
      {"version 16", "hunter2", v::kVersion16, false, false},
      {"four lanes", "hunter2", v::kHighCosts, false, false},
  };
  Argon2Memory kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifyPlan plan = plan_of(c.phc);
    // The one-lane column describes the plan alone; the engine also needs AVX2, so on a CPU
    // without it every row expects a refusal.
    EXPECT_EQ(argon2_one_lane_accepts(plan), c.one_lane && cpu_has_avx2());
    EXPECT_EQ(argon2_libsodium_accepts(plan), c.libsodium);
    expect_engines_agree(plan, c.password, plan.expected, kept);
    std::string out;
    // argon2_compute chooses the engine itself, so this call must succeed for every row, also
    // where both other engines refuse.
    EXPECT_EQ(argon2_compute(plan, c.password, out, kept), ARGON2_OK);
    EXPECT_EQ(out, plan.expected);
    EXPECT_EQ(run(verify_password(c.password, c.phc)), true);
    EXPECT_EQ(run(verify_password(std::string(c.password) + "!", c.phc)), false);
  }
}

TEST(Argon2Engines, EachVerifiesTheHashesOfTheOthers) {
  // The longest accepted password, multi-byte UTF-8, and 11 bytes with a NUL and a byte that is
  // not UTF-8. The explicit length matters: without it the string would end at "nul".
  const std::string passwords[] = {"hunter2", std::string(kMaxPasswordBytes, 'p'), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
                                   std::string("nul\0inside\xFF", 11)};
  Argon2Memory kept;
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password.substr(0, 16));
    // What hash_password computes, the other engines compute again.
    auto fresh = run(hash_password(password));
    ASSERT_OK(fresh);
    const VerifyPlan fresh_plan = plan_of(*fresh);
    if (cpu_has_avx2()) {
      EXPECT_EQ(argon2_engine_for(fresh_plan), Argon2Engine::OneLane);
    }
    expect_engines_agree(fresh_plan, password, fresh_plan.expected, kept);

    // A baseline string whose output libargon2 computed verifies through the engine of the baseline.
    VerifyPlan baseline;
    baseline.salt = random_bytes(kSaltBytes);
    std::string out;
    ASSERT_EQ(argon2_compute_libargon2(baseline, password, out), ARGON2_OK);
    const std::string from_libargon2 = format_baseline_phc(baseline.salt, out);
    EXPECT_EQ(run(verify_password(password, from_libargon2)), true);
    std::string other = password;
    // Flips the lowest bit of the last byte, so "hunter2" becomes "hunter3": same length, one bit
    // apart.
    other.back() ^= 1;
    EXPECT_EQ(run(verify_password(other, from_libargon2)), false);
  }
}

TEST(Argon2Engines, AgreeOverTheSettingsOfOneLane) {
  struct Case {
    Argon2Variant variant;
    std::uint32_t memory_kib;
    std::uint32_t time_cost;
    std::size_t salt_bytes;
    std::size_t output_bytes;
    std::size_t data_bytes;
  };
  // In this order the kept memory grows, is given back above the baseline and is used again.
  const Case cases[] = {
      {Argon2Variant::Id, 8, 1, 16, 16, 0},     {Argon2Variant::Id, 9, 1, 8, 17, 0},
      {Argon2Variant::Id, 1023, 3, 16, 33, 0},  {Argon2Variant::Id, 19457, 2, 16, 32, 0},
      {Argon2Variant::Id, 4096, 4, 48, 64, 32}, {Argon2Variant::I, 8, 3, 16, 16, 0},
      {Argon2Variant::I, 513, 1, 16, 48, 0},    {Argon2Variant::I, 19456, 3, 16, 32, 0},
      {Argon2Variant::D, 600, 2, 12, 64, 5}, {Argon2Variant::D, 15, 5, 16, 32, 0},
      {Argon2Variant::Id, 19456, 2, 16, 32, 0},
  };
  Argon2Memory kept;
  for (const auto& c : cases) {
    SCOPED_TRACE("variant " + std::to_string(static_cast<int>(c.variant)) + " m=" + std::to_string(c.memory_kib) +
                 " t=" + std::to_string(c.time_cost) + " salt " + std::to_string(c.salt_bytes) + " output " +
                 std::to_string(c.output_bytes) + " data " + std::to_string(c.data_bytes));
    VerifyPlan plan;
    plan.variant = c.variant;
    plan.salt = random_bytes(c.salt_bytes);
    // Argon2 with one lane rounds the memory down to a multiple of 4 KiB but hashes the requested
    // number as well. 9 therefore fills 8 blocks, and 1023 fills 1020, yet the results differ from
    // those of m=8 and m=1020.
    plan.settings.memory_kib = c.memory_kib;
    plan.settings.time_cost = c.time_cost;
    plan.settings.output_bytes = c.output_bytes;
    plan.settings.associated_data = random_bytes(c.data_bytes);
    plan.settings.key_id = "key";  // takes no part in the computation
    if (cpu_has_avx2()) {
      // Without this check a wrong refusal would pass, because expect_engines_agree accepts a
      // refusing engine.
      ASSERT_TRUE(argon2_one_lane_accepts(plan));
    }
    const std::string password = random_bytes(24);
    std::string expected;
    // Random salts and passwords have no stored answer, so libargon2 supplies the reference.
    ASSERT_EQ(argon2_compute_libargon2(plan, password, expected), ARGON2_OK);
    EXPECT_EQ(expected.size(), c.output_bytes);
    expect_engines_agree(plan, password, expected, kept);
  }
}

}  // namespace
}  // namespace tovik::auth
