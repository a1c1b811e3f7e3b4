/*
 * Feeds thousands of altered config texts to RuntimeConfig::parse and checks that each gives
 * either a config within its limits or a Config error with a valid message, and that no exception
 * escapes. Two generators start from kValidFile: mutate works on raw bytes and can break the
 * syntax, while swap_value_or_key exchanges whole keys or values so that later stages are reached.
 * Both draw from one random engine passed by reference, so an added or removed draw changes the
 * texts that follow.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "fake_env.hpp"
#include "util/text.hpp"

namespace tovik {
namespace {

// Must parse as it stands with the environment of the test below, which asserts this first.
// Settings are written as "key = value" on one line, with a blank on both sides of the sign,
// because swap_value_or_key searches for exactly that.
constexpr const char* kValidFile = R"(# every table and most keys
[postgres]
url = "${PG_URL:-postgres://localhost/app}"
embedded = false
embedded_dir = ".tovik/pg"
max_connections = 12
acquire_timeout_secs = 2.5
statement_timeout_ms = 15000
lock_timeout_ms = 5000
idle_in_transaction_timeout_ms = 0

[tovik]
namespace = "app-${REGION}"

[queue]
dedup_window_secs = 300
retention_secs = 604800.0

[ratelimit]
fail_open = true

[blob]
backend = 'fs'
fs_root = "/srv/${ROOT:-blobs}"
signing_secret = """${SECRET}"""
base_url = "/api/files"

[backends]
default = "postgres"
kv = "memory"
blob = "postgres"

[databases.kv]
url = "postgres://kv"
max_connections = 4

[databases.PubSub]
url = "${PG_URL:-x}"
acquire_timeout_secs = 1e-3
)";

// Pieces that steer mutations towards the interesting paths of each stage.
const std::vector<std::string> kTokens = {
    "${", "}", "${REGION}", "${UNSET}", "${BAD:-d}", "$${", ":-", "[", "]", "[[", "]]", "=", "\"", "'", "\"\"\"",
    "\n", "\r\n", "\t", " ", ".", ",", "{", "-", "+", "0", "1e308", "-1", "nan", "inf", "-0.0", "4294967296",
    "9223372036854775807", "-9223372036854775808", "true", "1979-05-27T07:32:00Z", "\\u0000", "\\", "#",
    "[databases.KV]", "[databases.users]", "url = \"u\"", "backend = \"fs\"", "[postgres.x]", "a.b.c = 1",
    "\xff", "\xc3", "\xe2\x80\xa8", "\xef\xbb\xbf", std::string("\0", 1), "[\"" , "= [", "= {",
};

// Values and keys that keep the document valid TOML, so that mutations reach interpolation, mapping and
// resolution rather than stopping at the syntax.
const std::vector<std::string> kValues = {
    "\"\"", "\"memory\"", "\" Memory \"", "\"fs\"", "\"FILESYSTEM\"", "\"postgres\"", "\"redis\"", "\"${UNSET}\"",
    "\"${UNSET:-memory}\"", "\"${BAD}\"", "\"${REGION\"", "\"$${REGION}\"", "'${SECRET}'", "0", "1", "-1", "2",
    "4294967295", "4294967296", "9223372036854775807", "-9223372036854775808", "0.0", "-0.0", "0.25", "1e-10",
    "3155760000", "3155760001", "1e20", "nan", "-inf", "true", "false", "[]", "[\"${UNSET}\"]", "{}",
    "{ url = \"u\" }", "{ x = 1 }", "1979-05-27", "07:32:00", "1979-05-27T07:32:00Z", "\"\\u0000\"",
    "\"\\u00ff\"",
};
const std::vector<std::string> kKeys = {
    "url", "URL", "embedded", "max_connections", "acquire_timeout_secs", "lock_timeout_ms", "namespace",
    "retention_secs", "fail_open", "backend", "fs_root", "default", "kv", "blob", "pubsub", "databases",
    "postgres", "extra", "\"${X}\"", "databases.KV.url", "databases.queue", "blob.backend",
};

// Replaces a key or a whole value at a random " = " in one to three rounds; on average one round
// in four hits the key. pick needs n above 0, since n - 1 would wrap, and the loop's check on eqs
// ensures that.
std::string swap_value_or_key(std::string text, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<std::size_t> eqs;
  for (std::size_t i = text.find(" = "); i != std::string::npos; i = text.find(" = ", i + 1)) eqs.push_back(i);
  const std::size_t rounds = 1 + pick(3);
  for (std::size_t r = 0; r < rounds && !eqs.empty(); ++r) {
    const std::size_t eq = eqs[pick(eqs.size())];
    // On the first line rfind finds nothing, and npos + 1 wraps to 0, the start of the text.
    const std::size_t line_start = text.rfind('\n', eq) + 1;
    const std::size_t line_end = text.find('\n', eq);
    if (pick(4) == 0) {
      text.replace(line_start, eq - line_start, kKeys[pick(kKeys.size())]);
    } else {
      text.replace(eq + 3, line_end - eq - 3, kValues[pick(kValues.size())]);
    }
    // Offsets are collected again because the replacement moved what follows it. A value such as
    // "{ url = "u" }" adds a match of its own, so a later round may cut inside it.
    eqs.clear();
    for (std::size_t i = text.find(" = "); i != std::string::npos; i = text.find(" = ", i + 1)) eqs.push_back(i);
  }
  return text;
}

std::string mutate(std::string text, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::size_t rounds = 1 + pick(4);
  for (std::size_t r = 0; r < rounds; ++r) {
    // The + 1 allows the position just past the end, which insert and erase both accept.
    const std::size_t pos = pick(text.size() + 1);
    switch (pick(6)) {
      case 0:  // one byte changed to any value
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(pick(256));
        break;
      case 1:  // a token inserted
        text.insert(pos, kTokens[pick(kTokens.size())]);
        break;
      case 2:  // a range deleted
        text.erase(pos, 1 + pick(24));
        break;
      case 3: {  // a line duplicated somewhere else
        // start is the last newline before pos, and the line begins after it, or at 0 if there is
        // none. The copy takes its newline along if it has one, and may land in the middle of
        // another line.
        const std::size_t start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        const std::size_t end = text.find('\n', from);
        const std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
        text.insert(pick(text.size() + 1), line);
        break;
      }
      case 4:  // a digit run replaced by an extreme number
        for (std::size_t i = pos; i < text.size(); ++i) {
          if (text[i] >= '0' && text[i] <= '9') {
            const char* extremes[] = {"0", "1", "4294967295", "18446744073709551616", "3155760001", "1e-400"};
            // One digit is exchanged and its neighbours stay, so 12 hit at the 1 can become
            // 42949672952.
            text.replace(i, 1, extremes[pick(6)]);
            break;
          }
        }
        break;
      default:  // a quote or bracket removed, to break structure
        for (std::size_t i = pos; i < text.size(); ++i) {
          if (text[i] == '"' || text[i] == '[' || text[i] == ']' || text[i] == '}') {
            text.erase(i, 1);
            break;
          }
        }
    }
  }
  return text;
}

TEST(ConfigMutations, NeverCrashAndFailOnlyWithConfigErrors) {
  // BAD is not UTF-8 and so counts as unset, and SECRET holds "${X}", which must pass through as
  // text. UNSET is missing, so "${UNSET}" fails while "${UNSET:-memory}" works.
  const EnvLookup env = test::fake_env({{"REGION", "eu"}, {"SECRET", "s${X}"}, {"BAD", "\xff"}, {"PG_URL", ""}});
  ASSERT_TRUE(RuntimeConfig::parse(kValidFile, env).has_value());

  // The fixed seed makes a failing run repeatable with the same standard library; the
  // distributions may map the same engine output differently in another one.
  std::mt19937_64 rng(20261212);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = i % 2 == 0 ? mutate(kValidFile, rng) : swap_value_or_key(kValidFile, rng);
    // Holds an error until parse overwrites it. If parse throws, the continue below skips the
    // checks that would read it.
    Result<RuntimeConfig> result = fail(Error::invalid("not run"));
    try {
      result = RuntimeConfig::parse(text, env);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw " << e.what() << " for:\n" << text;
      continue;
    }
    if (result) {
      ++accepted;
      // What holds for an accepted config: the fraction of a Duration stays below one second,
      // retention is at most 3155760000 seconds, and the object store's choice is kept out of
      // backends.
      EXPECT_LT(result->acquire_timeout.nanos, 1'000'000'000u);
      EXPECT_LE(result->retention.secs, 3'155'760'000u);
      EXPECT_EQ(result->backends.count(Primitive::Blob), 0u);
    } else {
      EXPECT_EQ(result.error().kind(), ErrorKind::Config) << text;
      // Messages reach Python as str: they must be UTF-8 whatever bytes the file held.
      EXPECT_TRUE(is_valid_utf8(result.error().message())) << result.error().message();
      EXPECT_FALSE(result.error().message().empty());
    }
  }
  // Some mutations leave a valid file; the run must exercise both outcomes.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 4000);
}

}  // namespace
}  // namespace tovik
