/*
 * Holds any config store to one set of answers for raw values and flag rules. SetUp builds the
 * harness from the test parameter, and store asks it for a provider that reads overrides through
 * env_, the environment the tests control. Tests write through a provider, change env_ where
 * needed, and compare what comes back. A raw value is looked for in env_ before the stored data,
 * while a flag follows from the stored rule, the target and the caller's default.
 */
#include "support/config_contract.hpp"

#include <set>

#include "support/test_support.hpp"

namespace tovik::test {

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConfigContract);

void ConfigContract::SetUp() { harness_ = GetParam().make(); }

std::shared_ptr<ConfigStoreProvider> ConfigContract::store(const std::string& ns) {
  // The lookup must see env_ as it is at each read: tests set variables after the store exists and
  // expect the next get_raw to follow.
  auto s = harness_->make(ns, env_.lookup());
  if (!s) throw std::runtime_error("harness gave no store");
  return s;
}

namespace {

using Raw = Result<std::optional<std::string>>;

TEST_P(ConfigContract, RawValues) {
  auto cfg = store();
  EXPECT_EQ(run(cfg->get_raw("db.pool")), Raw(std::nullopt));
  ASSERT_OK(run(cfg->set_raw("db.pool", "8")));
  EXPECT_EQ(run(cfg->get_raw("db.pool")), Raw("8"));
  ASSERT_OK(run(cfg->set_raw("db.pool", "")));
  EXPECT_EQ(run(cfg->get_raw("db.pool")), Raw("")) << "an empty value is a value";
  EXPECT_EQ(run(cfg->delete_raw("db.pool")), true);
  EXPECT_EQ(run(cfg->delete_raw("db.pool")), false);
  EXPECT_EQ(run(cfg->get_raw("db.pool")), Raw(std::nullopt));
}

TEST_P(ConfigContract, ValuesAndRulesAreSeparate) {
  auto cfg = store();
  ASSERT_OK(run(cfg->set_flag("both", FlagRule::on())));
  EXPECT_EQ(run(cfg->delete_raw("both")), false) << "only a rule is stored";
  EXPECT_EQ(run(cfg->flag("both", false, std::nullopt)), true);
  ASSERT_OK(run(cfg->set_raw("both", "x")));
  EXPECT_EQ(run(cfg->flag("both", false, std::nullopt)), true);
  // Deleting the rule leaves the value x in place under the same key, and flag falls back to the
  // caller's default of false.
  EXPECT_EQ(run(cfg->delete_flag("both")), true);
  EXPECT_EQ(run(cfg->delete_flag("both")), false);
  EXPECT_EQ(run(cfg->get_raw("both")), Raw("x"));
  EXPECT_EQ(run(cfg->flag("both", false, std::nullopt)), false);
}

TEST_P(ConfigContract, KeyRule) {
  auto cfg = store();
  // This variable is the override prefix with an empty key behind it. Were the override looked up
  // before the key is checked, get_raw on the empty key would answer from-env and not the error.
  env_.set("TOVIK_CFG_", "from-env");
  const std::string max(256, 'k');
  const std::string over(257, 'k');
  const char* empty_msg = "invalid input: config key must not be empty";
  const char* over_msg = "invalid input: config key is 257 bytes; max is 256";
  for (const auto& [key, msg] : {std::pair<std::string, const char*>{"", empty_msg}, {over, over_msg}}) {
    SCOPED_TRACE(msg);
    EXPECT_ERROR(run(cfg->get_raw(key)), ErrorKind::Invalid, msg);
    EXPECT_ERROR(run(cfg->set_raw(key, "v")), ErrorKind::Invalid, msg);
    EXPECT_ERROR(run(cfg->delete_raw(key)), ErrorKind::Invalid, msg);
    EXPECT_ERROR(run(cfg->set_flag(key, FlagRule::on())), ErrorKind::Invalid, msg);
    EXPECT_ERROR(run(cfg->delete_flag(key)), ErrorKind::Invalid, msg);
    // The key rule comes before the value limit.
    EXPECT_ERROR(run(cfg->set_raw(key, std::string(70'000, 'v'))), ErrorKind::Invalid, msg);
    EXPECT_EQ(run(cfg->flag(key, true, "t")), true) << "flag applies no key rule";
  }
  ASSERT_OK(run(cfg->set_raw(max, "v")));
  EXPECT_EQ(run(cfg->get_raw(max)), Raw("v"));
  ASSERT_OK(run(cfg->set_flag(max, FlagRule::off())));
  EXPECT_EQ(run(cfg->flag(max, true, std::nullopt)), false);
  EXPECT_EQ(run(cfg->flag(std::string(300, 'k'), true, std::nullopt)), true);
}

TEST_P(ConfigContract, ValueLimit) {
  auto cfg = store();
  ASSERT_OK(run(cfg->set_raw("big", std::string(65'536, 'v'))));
  EXPECT_EQ(run(cfg->get_raw("big"))->value().size(), 65'536u);
  // The refused value is filled with w and the stored one with v, so even a write cut down to
  // 65536 bytes would be noticed.
  EXPECT_ERROR(run(cfg->set_raw("big", std::string(65'537, 'w'))), ErrorKind::Limit,
               "limit exceeded: config value is 65537 bytes; max is 65536");
  EXPECT_EQ(run(cfg->get_raw("big"))->value(), std::string(65'536, 'v')) << "a refused write changes nothing";
}

TEST_P(ConfigContract, EnvironmentOverrides) {
  auto cfg = store("app");
  ASSERT_OK(run(cfg->set_raw("feature.mode", "stored")));
  EXPECT_EQ(run(cfg->get_raw("feature.mode")), Raw("stored"));

  // Three sources are tried in order: the variable with the key as written, the variable with the
  // key in upper case, then the stored value. The first usable one wins.
  env_.set("TOVIK_CFG_FEATURE.MODE", "upper");
  EXPECT_EQ(run(cfg->get_raw("feature.mode")), Raw("upper"));
  env_.set("TOVIK_CFG_feature.mode", "exact");
  EXPECT_EQ(run(cfg->get_raw("feature.mode")), Raw("exact")) << "the name as written wins";
  ASSERT_OK(run(cfg->set_raw("feature.mode", "stored again")));
  EXPECT_EQ(run(cfg->get_raw("feature.mode")), Raw("exact")) << "set_raw never beats an override";

  env_.set("TOVIK_CFG_feature.mode", "\xff\xfe");
  EXPECT_EQ(run(cfg->get_raw("feature.mode")), Raw("upper")) << "a value that is not UTF-8 counts as unset";
  env_.set("TOVIK_CFG_feature.mode", "");
  EXPECT_EQ(run(cfg->get_raw("feature.mode")), Raw("")) << "an empty variable is a value";
  env_.unset("TOVIK_CFG_feature.mode");
  env_.unset("TOVIK_CFG_FEATURE.MODE");
  EXPECT_EQ(run(cfg->get_raw("feature.mode")), Raw("stored again"));

  // A key without lower-case letters, never stored: only the environment answers.
  env_.set("TOVIK_CFG_FEATURE_X", std::string(100'000, 'x'));
  // The key is already upper case, so both variable names are the same. 100000 bytes is well past
  // the 65536 allowed for a stored value.
  EXPECT_EQ(run(cfg->get_raw("FEATURE_X")), Raw(std::string(100'000, 'x'))) << "an override is never measured";
  // Upper-casing touches a-z only: "été" is looked up as "éTé", never as "ÉTÉ".
  env_.set("TOVIK_CFG_\xC3\x89T\xC3\x89", "fully upper");
  EXPECT_EQ(run(cfg->get_raw("\xC3\xA9t\xC3\xA9")), Raw(std::nullopt));
  env_.set("TOVIK_CFG_\xC3\xA9T\xC3\xA9", "ascii upper");
  EXPECT_EQ(run(cfg->get_raw("\xC3\xA9t\xC3\xA9")), Raw("ascii upper"));
}

TEST_P(ConfigContract, NamespacesIsolate) {
  auto a = store("a");
  auto b = store("b");
  ASSERT_OK(run(a->set_raw("k", "in a")));
  ASSERT_OK(run(a->set_flag("f", FlagRule::on())));
  EXPECT_EQ(run(b->get_raw("k")), Raw(std::nullopt));
  EXPECT_EQ(run(b->flag("f", false, std::nullopt)), false);
  EXPECT_EQ(run(b->delete_raw("k")), false);
  EXPECT_EQ(run(a->get_raw("k")), Raw("in a"));
}

TEST_P(ConfigContract, FlagEvaluation) {
  auto cfg = store("app");
  ASSERT_OK(run(cfg->set_flag("on", FlagRule::on())));
  ASSERT_OK(run(cfg->set_flag("off", FlagRule::off())));
  ASSERT_OK(run(cfg->set_flag("all", FlagRule::percent(100))));
  ASSERT_OK(run(cfg->set_flag("none", FlagRule::percent(0))));
  ASSERT_OK(run(cfg->set_flag("list", FlagRule::allow_list({"alice", "Bob", "alice"}))));
  ASSERT_OK(run(cfg->set_flag("empty-list", FlagRule::allow_list({}))));
  struct Case {
    const char* flag;
    bool default_value;
    std::optional<std::string> target;
    bool expected;
  };
  // On and off ignore both target and default. A percentage needs a target, and without one even
  // 100 or 0 gives way to the default. An allow list without a target answers false whatever the
  // default, and it matches exactly, so bob is not Bob and a trailing space counts. Where a rule
  // decides, the default is the opposite of the expected answer, so falling back to it would fail
  // the case.
  const Case cases[] = {
      {"missing", true, "u", true},     {"missing", false, std::nullopt, false},
      {"on", false, "u", true},         {"on", false, std::nullopt, true},
      {"off", true, "u", false},        {"off", true, std::nullopt, false},
      {"all", false, "u", true},        {"all", true, std::nullopt, true},
      {"all", false, std::nullopt, false}, {"none", true, "u", false},
      {"none", true, std::nullopt, true}, {"list", false, "alice", true},
      {"list", false, "Bob", true},     {"list", true, "bob", false},
      {"list", true, "alice ", false},  {"list", true, std::nullopt, false},
      {"empty-list", true, "alice", false}, {"empty-list", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " default=" + (c.default_value ? "true" : "false") + " target=" +
                 c.target.value_or("<none>"));
    EXPECT_EQ(run(cfg->flag(c.flag, c.default_value, c.target)), c.expected);
  }
  // A later rule replaces the earlier one whatever the variants.
  ASSERT_OK(run(cfg->set_flag("list", FlagRule::off())));
  EXPECT_EQ(run(cfg->flag("list", true, "alice")), false);
}

TEST_P(ConfigContract, PercentBucketsAreStable) {
  auto cfg = store("one");
  auto other_ns = store("two");
  // new-ui with user-1 is in bucket 82.
  ASSERT_OK(run(cfg->set_flag("new-ui", FlagRule::percent(82))));
  EXPECT_EQ(run(cfg->flag("new-ui", true, "user-1")), false);
  ASSERT_OK(run(cfg->set_flag("new-ui", FlagRule::percent(83))));
  EXPECT_EQ(run(cfg->flag("new-ui", false, "user-1")), true);

  // Raising the percentage only ever adds targeting keys, and the namespace does not move a bucket.
  std::set<int> enabled_before;
  // The percentages must rise, because enabled_before holds the users let in by the step before
  // and each must still be in.
  for (int p : {10, 30, 60, 90}) {
    ASSERT_OK(run(cfg->set_flag("rollout", FlagRule::percent(static_cast<std::uint8_t>(p)))));
    ASSERT_OK(run(other_ns->set_flag("rollout", FlagRule::percent(static_cast<std::uint8_t>(p)))));
    std::set<int> enabled;
    for (int u = 0; u < 400; ++u) {
      const std::string target = "user-" + std::to_string(u);
      const bool on = run(cfg->flag("rollout", false, target));
      ASSERT_EQ(on, run(other_ns->flag("rollout", false, target))) << target;
      if (on) enabled.insert(u);
    }
    for (int u : enabled_before) EXPECT_TRUE(enabled.count(u)) << "user-" << u << " dropped at " << p << "%";
    // The tolerance is 8 points: at 30 percent, between 88 and 152 of the 400 users may be on. As
    // buckets are stable, the result does not change from run to run.
    EXPECT_NEAR(static_cast<double>(enabled.size()) / 400.0, p / 100.0, 0.08) << p;
    enabled_before = std::move(enabled);
  }
}

TEST_P(ConfigContract, RuleChecks) {
  auto cfg = store();
  ASSERT_OK(run(cfg->set_flag("f", FlagRule::on())));
  // The largest list allowed, about 2.5 million bytes, is far over the limit for a raw value,
  // which does not apply to rules. The last entry differs from the rest, so finding it shows that
  // the list is kept to its end.
  std::vector<std::string> full(10'000, std::string(256, 'e'));
  full.back() = "last";
  ASSERT_OK(run(cfg->set_flag("big-list", FlagRule::allow_list(full))));
  EXPECT_EQ(run(cfg->flag("big-list", false, "last")), true);
  EXPECT_EQ(run(cfg->flag("big-list", false, std::string(256, 'e'))), true);

  // Entries are counted with duplicates: 10001 copies of x are refused although they name one
  // target.
  EXPECT_ERROR(run(cfg->set_flag("f", FlagRule::allow_list(std::vector<std::string>(10'001, "x")))), ErrorKind::Limit,
               "limit exceeded: AllowList has 10001 entries; max is 10000");
  EXPECT_ERROR(run(cfg->set_flag("f", FlagRule::allow_list({"ok", std::string(257, 'e')}))), ErrorKind::Limit,
               "limit exceeded: an AllowList entry exceeds 256 bytes");
  // A rule of percent(101) can be built; the refusal comes from set_flag.
  EXPECT_ERROR(run(cfg->set_flag("f", FlagRule::percent(101))), ErrorKind::Invalid,
               "invalid input: Percent(p) must have p in 0..=100");
  EXPECT_EQ(run(cfg->flag("f", false, "x")), true) << "a refused rule leaves the earlier one";
}

}  // namespace
}  // namespace tovik::test
