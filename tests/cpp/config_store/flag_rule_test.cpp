/*
 * Pins the JSON form of FlagRule, the arithmetic behind percentage rules, and the mapping from
 * config keys to environment variables. The JSON tests work in both directions, because rules are
 * written without spaces but have to be read back with the spacing the database adds. The
 * environment tests use real process variables as well as a lookup that records the names it is
 * asked for. Those that set a variable unset it again, since the environment is shared by the
 * whole process.
 */
#include "config_store/flag_rule.hpp"

#include "config_store/memory.hpp"
#include "config_store/rules.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

TEST(FlagRuleJson, WritesCompactJson) {
  const std::pair<FlagRule, std::string> cases[] = {
      {FlagRule::on(), R"("On")"},
      {FlagRule::off(), R"("Off")"},
      {FlagRule::percent(0), R"({"Percent":0})"},
      {FlagRule::percent(25), R"({"Percent":25})"},
      {FlagRule::allow_list({"a", "b"}), R"({"AllowList":["a","b"]})"},
      {FlagRule::allow_list({}), R"({"AllowList":[]})"},
      {FlagRule::allow_list({"q\"\\\n\x01", "\xC3\xA9"}), "{\"AllowList\":[\"q\\\"\\\\\\n\\u0001\",\"\xC3\xA9\"]}"},
  };
  for (const auto& [rule, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(flag_rule_to_json(rule), json);
    EXPECT_EQ(flag_rule_from_json(json), rule) << "reads back what it writes";
  }
}

TEST(FlagRuleJson, ReadsTheDatabaseRenderingAndRefusesTheRest) {
  // A percentage is read as a whole number from 0 to 255: 256 and -1 are refused, neither wrapped
  // nor clamped. Allow lists keep their order and duplicates, and an object must hold exactly one
  // known key.
  const std::pair<std::string, std::optional<FlagRule>> cases[] = {
      {R"( "On" )", FlagRule::on()},
      {R"({"Percent": 25})", FlagRule::percent(25)},
      {R"({ "Percent" : 255 })", FlagRule::percent(255)},
      {R"({"AllowList": ["a", "b", "a"]})", FlagRule::allow_list({"a", "b", "a"})},
      {R"("on")", std::nullopt},
      {R"("Maybe")", std::nullopt},
      {R"({"Percent": 256})", std::nullopt},
      {R"({"Percent": -1})", std::nullopt},
      {R"({"Percent": 2.5})", std::nullopt},
      {R"({"Percent": "5"})", std::nullopt},
      {R"({"AllowList": ["a", 1]})", std::nullopt},
      {R"({"AllowList": "a"})", std::nullopt},
      {R"({"Percent": 5, "AllowList": []})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["On"])", std::nullopt},
      {R"(true)", std::nullopt},
      {R"({"Percent": 5)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [json, rule] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(flag_rule_from_json(json), rule);
  }
}

TEST(FlagRule, PercentBucket) {
  // The first four bytes of SHA-256("new-ui:user-1") are be336c3a = 3191041082.
  EXPECT_EQ(percent_bucket("new-ui", "user-1"), 82u);
  // A user is in when the bucket is below the percentage: 82 < 82 fails, 82 < 83 holds. The
  // default passed in is the opposite of the expected answer, so falling back to it would fail the
  // test.
  EXPECT_FALSE(evaluate_flag(FlagRule::percent(82), "new-ui", true, "user-1"));
  EXPECT_TRUE(evaluate_flag(FlagRule::percent(83), "new-ui", false, "user-1"));
  // A stored Percent above 100 (written outside the library) enables everybody.
  EXPECT_TRUE(evaluate_flag(FlagRule::percent(255), "new-ui", false, "user-1"));
}

TEST(ConfigEnv, ProcessEnvironment) {
  const auto env = config::process_environment();
  ::setenv("TOVIK_CFG_PROCESS_ENV_TEST", "yes", 1);
  EXPECT_EQ(env("TOVIK_CFG_PROCESS_ENV_TEST"), "yes");
  EXPECT_EQ(config::env_override(env, "process_env_test"), "yes");
  // The name is 26 characters long, so length 28 keeps the NUL and the "x". A lookup that stopped
  // at the NUL would find the variable set above and return "yes".
  EXPECT_EQ(env(std::string("TOVIK_CFG_PROCESS_ENV_TEST\0x", 28)), std::nullopt) << "a name with NUL cannot be set";
  ::unsetenv("TOVIK_CFG_PROCESS_ENV_TEST");
  EXPECT_EQ(env("TOVIK_CFG_PROCESS_ENV_TEST"), std::nullopt);
}

// A key holding "=" names no variable: getenv would match TOVIK_CFG_x, set to "y=secret", for the
// name TOVIK_CFG_x=y and hand out "secret". Such a key reads as unset, through the store too.
TEST(ConfigEnv, NameHoldingEqualsSignIsUnset) {
  ::setenv("TOVIK_CFG_x", "y=secret", 1);
  const auto env = config::process_environment();
  EXPECT_EQ(config::env_override(env, "x"), "y=secret");
  EXPECT_EQ(env("TOVIK_CFG_x=y"), std::nullopt);
  EXPECT_EQ(env(""), std::nullopt);
  EXPECT_EQ(config::env_override(env, "x=y"), std::nullopt);
  MemoryConfigStore store("");
  auto got = test::run(store.get_raw("x=y"));
  ::unsetenv("TOVIK_CFG_x");
  // Checked only after unsetenv, because a failing ASSERT leaves the test at once and would leave
  // the variable set.
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(ConfigEnv, KeyWithoutLowerCaseIsLookedUpOnce) {
  std::vector<std::string> asked;
  const config::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    return std::nullopt;
  };
  EXPECT_EQ(config::env_override(env, "FEATURE_X"), std::nullopt);
  EXPECT_EQ(asked, std::vector<std::string>{"TOVIK_CFG_FEATURE_X"});
  asked.clear();
  // The key is tried as written first, then in upper case. For FEATURE_X both names are the same,
  // so the second lookup is dropped.
  EXPECT_EQ(config::env_override(env, "Feature_x"), std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::string>{"TOVIK_CFG_Feature_x", "TOVIK_CFG_FEATURE_X"}));
}

}  // namespace
}  // namespace tovik
