#include "auth/argon2_engines.hpp"

#include <argon2.h>
#include <openssl/rand.h>

#include "auth/password.hpp"
#include "auth/phc.hpp"
#include "auth/vectors.hpp"
#include "support/test_support.hpp"

namespace tovik::auth {
namespace {

namespace v = test::vectors;
using test::run;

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

TEST(Argon2Engines, KnownAnswersThroughTheEngineOfEachString) {
  using enum Argon2Engine;
  struct Case {
    const char* name;
    const char* password;
    const char* phc;
    Argon2Engine engine;
  };
  const Case cases[] = {
      {"baseline", "hunter2", v::kBaseline, Libsodium},
      {"m absent", "hunter2", v::kNoMemoryCost, Libsodium},
      {"memory no multiple of 4 KiB", "hunter2", v::kOddMemory, Libsodium},
      {"argon2i, 3 passes", "hunter2", v::kArgon2iThreePasses, Libsodium},
      {"16-byte output", "hunter2", v::kOutput16, Libsodium},
      {"64-byte output", "hunter2", v::kOutput64, Libsodium},
      // libsodium would refuse each of these, or compute something else from them.
      {"argon2i, 2 passes", "hunter2", v::kArgon2iTwoPasses, Libargon2},
      {"8-byte salt", "hunter2", v::kSalt8, Libargon2},
      {"20-byte salt", "hunter2", v::kSalt20, Libargon2},
      {"15-byte output", "hunter2", v::kOutput15, Libargon2},
      {"associated data", "hunter2", v::kWithData, Libargon2},
      {"version 16", "hunter2", v::kVersion16, Libargon2},
      {"four lanes", "hunter2", v::kHighCosts, Libargon2},
      {"argon2d", "correct horse", v::kArgon2d, Libargon2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifyPlan plan = plan_of(c.phc);
    EXPECT_EQ(argon2_engine_for(plan), c.engine);
    std::string out;
    EXPECT_EQ(argon2_compute(plan, c.password, out), ARGON2_OK);
    EXPECT_EQ(out, plan.expected);
    if (c.engine == Libsodium) {
      EXPECT_EQ(argon2_compute_libargon2(plan, c.password, out), ARGON2_OK);
      EXPECT_EQ(out, plan.expected) << "libargon2 agrees";
    } else {
      EXPECT_NE(argon2_compute_libsodium(plan, c.password, out), ARGON2_OK) << "libsodium refuses";
    }
    EXPECT_EQ(run(verify_password(c.password, c.phc)), true);
    EXPECT_EQ(run(verify_password(std::string(c.password) + "!", c.phc)), false);
  }
}

TEST(Argon2Engines, EachVerifiesTheHashesOfTheOther) {
  const std::string passwords[] = {"hunter2", std::string(kMaxPasswordBytes, 'p'), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
                                   std::string("nul\0inside\xFF", 11)};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password.substr(0, 16));
    // hash_password computes with libsodium; libargon2 finds the same output again.
    auto fresh = run(hash_password(password));
    ASSERT_OK(fresh);
    const VerifyPlan from_libsodium = plan_of(*fresh);
    ASSERT_EQ(argon2_engine_for(from_libsodium), Argon2Engine::Libsodium);
    std::string out;
    EXPECT_EQ(argon2_compute_libargon2(from_libsodium, password, out), ARGON2_OK);
    EXPECT_EQ(out, from_libsodium.expected);

    // A baseline string whose output libargon2 computed verifies through libsodium.
    VerifyPlan baseline;
    baseline.salt = random_bytes(kSaltBytes);
    ASSERT_EQ(argon2_compute_libargon2(baseline, password, out), ARGON2_OK);
    const std::string from_libargon2 = format_baseline_phc(baseline.salt, out);
    EXPECT_EQ(run(verify_password(password, from_libargon2)), true);
    std::string other = password;
    other.back() ^= 1;
    EXPECT_EQ(run(verify_password(other, from_libargon2)), false);
  }
}

TEST(Argon2Engines, AgreeOverTheSettingsLibsodiumAccepts) {
  struct Case {
    Argon2Variant variant;
    std::uint32_t memory_kib;
    std::uint32_t time_cost;
    std::size_t output_bytes;
  };
  const Case cases[] = {
      {Argon2Variant::Id, 8, 1, 16},   {Argon2Variant::Id, 9, 1, 17},     {Argon2Variant::Id, 1023, 3, 33},
      {Argon2Variant::Id, 4096, 4, 64}, {Argon2Variant::I, 8, 3, 16},     {Argon2Variant::I, 513, 4, 48},
      {Argon2Variant::I, 19456, 3, 32}, {Argon2Variant::Id, 19457, 2, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("variant " + std::to_string(static_cast<int>(c.variant)) + " m=" + std::to_string(c.memory_kib) +
                 " t=" + std::to_string(c.time_cost) + " output " + std::to_string(c.output_bytes));
    VerifyPlan plan;
    plan.variant = c.variant;
    plan.salt = random_bytes(kSaltBytes);
    plan.settings.memory_kib = c.memory_kib;
    plan.settings.time_cost = c.time_cost;
    plan.settings.output_bytes = c.output_bytes;
    plan.settings.key_id = "key";  // takes no part in the computation
    ASSERT_EQ(argon2_engine_for(plan), Argon2Engine::Libsodium);
    const std::string password = random_bytes(24);
    std::string by_libsodium;
    std::string by_libargon2;
    EXPECT_EQ(argon2_compute_libsodium(plan, password, by_libsodium), ARGON2_OK);
    EXPECT_EQ(argon2_compute_libargon2(plan, password, by_libargon2), ARGON2_OK);
    EXPECT_EQ(by_libsodium.size(), c.output_bytes);
    EXPECT_EQ(by_libsodium, by_libargon2);
  }
}

}  // namespace
}  // namespace tovik::auth
