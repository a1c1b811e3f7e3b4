// The parsers under fuzzing, each with valid inputs to start from and what must hold of its results.
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "auth/b64.hpp"
#include "auth/phc.hpp"
#include "blob/presign.hpp"
#include "config/runtime_config.hpp"
#include "config/startup_checks.hpp"
#include "config_store/flag_rule.hpp"
#include "fuzz.hpp"
#include "schedule/cron.hpp"

namespace tovik::fuzz {
namespace {

// tovik.toml: syntax, interpolation of the environment, mapping, resolution and the checks made before
// connecting.
bool run_config(std::string_view input) {
  // A fixed table stands in for the process environment, so an input gives the same result on
  // every machine. NEST holds text that looks like a reference itself, which puts a value needing
  // no second expansion, or getting one, within reach of the inputs.
  static const std::map<std::string, std::string> vars = {
      {"URL", "postgres://app@db/app"}, {"NS", "shop"}, {"EMPTY", ""}, {"ROOT", "/srv/blobs"}, {"N", "12"},
      {"NEST", "${URL}"}};
  // The lambda captures nothing because vars has static storage. A name outside the table gives
  // nullopt, not an empty string, so a default can be exercised: REGION is not in the table, and
  // one of the seeds asks for ${REGION:-eu}.
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto config = RuntimeConfig::parse(input, env);
  // Refusing malformed input is a normal outcome and returns false; only a refusal that explains
  // nothing counts as a failure.
  if (!config) {
    if (config.error().message().empty()) property_failed("a refusal without a message");
    return false;
  }
  (void)check_before_connecting(*config);
  return true;
}

// A flag's rule as another process stored it.
bool run_flag_rule(std::string_view input) {
  const std::optional<FlagRule> rule = flag_rule_from_json(input);
  if (!rule) return false;
  const std::optional<FlagRule> again = flag_rule_from_json(flag_rule_to_json(*rule));
  // Both sides are optionals and rule holds a value here, so a stored form that no longer parses
  // fails this comparison too.
  if (again != rule) property_failed("a rule read back from its own stored form differs");
  (void)evaluate_flag(rule, "flag", false, std::string("user-7"));
  (void)check_flag_rule(*rule);
  return true;
}

// A cron expression, then the searches on it, from a few instants around month, year and leap-day ends.
bool run_cron(std::string_view input) {
  auto expr = CronExpr::parse(input);
  if (!expr) {
    if (expr.error().message().empty()) property_failed("a refusal without a message");
    return false;
  }
  using std::chrono::seconds;
  // The first instant is one second before a new year, the second lies 30 seconds inside a minute
  // of a leap day, and the third sits exactly on a minute, where "after" and "at or before" part
  // ways.
  static const WallTime instants[] = {
      WallTime(seconds(1'767'225'599)),  // 2025-12-31 23:59:59
      WallTime(seconds(1'709'164'830)),  // 2024-02-29 00:00:30
      WallTime(seconds(0)),
  };
  for (const WallTime t : instants) {
    // Finding no match is accepted; the checks apply only to a time that was returned.
    if (const auto next = expr->next_after(t)) {
      // Equality fails as well: for "* * * * *" from second 0, the answer 0 would be wrong and 60
      // passes.
      if (*next <= t) property_failed("next_after is not after its instant");
      if (!expr->matches(*next)) property_failed("next_after returned a minute that does not match");
      // Tested separately from matches, so the result must fall on a whole minute even if matches
      // takes no notice of seconds.
      if (truncate_to_minute(*next) != *next) property_failed("next_after returned a time inside a minute");
    }
    if (const auto last = expr->latest_at_or_before(t)) {
      // Here equality is allowed: for "* * * * *" from second 0, the answer 0 is right.
      if (*last > t) property_failed("latest_at_or_before is after its instant");
      if (!expr->matches(*last)) property_failed("latest_at_or_before returned a minute that does not match");
    }
  }
  return true;
}

// A presigned URL's fields as a request brings them, one a line: method, key, expires, max_bytes, sig.
// Then a URL signed for the same method, key and size must verify, and one with its signature altered
// must not.
bool run_presign(std::string_view input) {
  std::string_view fields[5];
  for (std::size_t i = 0; i < 5; ++i) {
    // The fifth field takes all that remains, further newlines included.
    const std::size_t end = i == 4 ? std::string_view::npos : input.find('\n');
    fields[i] = input.substr(0, end);
    // Once no newline is left, the input is emptied and the remaining fields come out empty.
    // Without this test, npos + 1 would wrap to 0 and the same text would be read again for the
    // next field.
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  // from_chars leaves its target unchanged when there are no digits or the number does not fit, so
  // such fields count as 0. Trailing text is ignored: "12x" reads as 12.
  std::int64_t expires = 0;
  std::uint64_t max_bytes = 0;
  std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), expires);
  std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), max_bytes);
  const BlobSettings settings{"ns", "/files", std::string("s3cret")};
  // A fixed clock keeps expiry repeatable: the first seed's 1767225659 is 60 seconds after this
  // instant.
  const WallTime now(std::chrono::seconds(1'767'225'599));
  // The outer result tells whether the request could be judged, the inner bool whether it
  // verified. Only the outer one matters here, since an arbitrary signature is expected not to
  // verify.
  auto verified = blob::verify_presigned_url(settings, fields[0], fields[1], expires, max_bytes, fields[4], now);
  if (!verified) return false;  // a method other than GET and PUT
  // Setting bit 0x20 folds ASCII case, so "PUT" and "put" both count as uploads. With only GET and
  // PUT left at this point, the first letter settles it.
  const bool upload = fields[0].size() == 3 && (fields[0][0] | 0x20) == 'p';
  // An upload with size 0 is signed for 1 byte instead. The same cap must go to the signer and to
  // both verifications below.
  const std::uint64_t cap = upload && max_bytes == 0 ? 1 : max_bytes;
  auto url = blob::sign_presigned_url(settings.signing_secret, settings.base_url, upload, fields[1],
                                      Duration::from_secs(60), cap, now);
  // The lines below dereference url, so they depend on property_failed not returning.
  if (!url) property_failed("a valid request could not be signed");
  // Searching from the end finds the signer's own fields even if the key put the same text earlier
  // in the URL.
  const std::size_t sig_at = url->rfind("&sig=");
  const std::size_t expires_at = url->rfind("&expires=");
  if (sig_at == std::string::npos || expires_at == std::string::npos) property_failed("a URL without its fields");
  std::string sig = url->substr(sig_at + 5);
  std::int64_t signed_expires = 0;
  // The 9 skips "&expires=". Parsing stops at the first non-digit, so the end of the URL can serve
  // as the limit.
  std::from_chars(url->data() + expires_at + 9, url->data() + url->size(), signed_expires);
  auto good = blob::verify_presigned_url(settings, fields[0], fields[1], signed_expires, cap, sig, now);
  if (!good || !*good) property_failed("a URL it signed does not verify");
  // The replacement always differs from the character it replaces: '0' becomes '1', anything else
  // becomes '0'.
  sig[0] = sig[0] == '0' ? '1' : '0';
  // The method was accepted above, so a refusal here is a failure just as a successful
  // verification is.
  auto bad = blob::verify_presigned_url(settings, fields[0], fields[1], signed_expires, cap, sig, now);
  if (!bad || *bad) property_failed("an altered signature verifies");
  return true;
}

// A password hash string from a user table: parsing, the plan of a verification (whose costs must stay
// within the caps) and the rehash check. Decoded B64 must re-encode to the text it came from.
bool run_phc(std::string_view input) {
  (void)auth::needs_rehash(input);
  auto plan = auth::plan_verification(input);
  // Both an error and an absent plan are passed over, because only a plan carries costs to check.
  // A cost equal to its cap is allowed.
  if (plan && *plan) {
    const auth::Argon2Settings& s = (*plan)->settings;
    if (s.memory_kib > auth::kMaxMemoryKib || s.time_cost > auth::kMaxTimeCost ||
        s.parallelism > auth::kMaxParallelism) {
      property_failed("a verification plan above the cost caps");
    }
  }
  auto phc = auth::parse_phc(input);
  if (!phc) {
    if (phc.error().empty()) property_failed("a refusal without a message");
    return false;
  }
  if (phc->salt) {
    const auth::B64Decoded salt = auth::b64_decode(*phc->salt);
    // Text that does not decode is no failure. Text that does must be the one spelling the encoder
    // produces, so two different salt strings cannot decode to the same bytes.
    if (!salt.fault && auth::b64_encode(salt.bytes) != *phc->salt) property_failed("B64 that does not re-encode");
  }
  return true;
}

}  // namespace

// Each entry gives a name, whole inputs to start from, fragments to splice into them, and the
// function to run. Fragments need not parse alone, as "${" and "]}" show. Adjacent literals join
// into one string, so a comma added between the lines of a multi-line seed would split it into two
// inputs. The raw strings for flag_rule pass their backslashes through to the JSON parser. The
// presign seeds follow the field order run_presign splits on, and the last of them leaves key and
// signature empty.
std::vector<Target> targets() {
  return {
      {"config",
       {"",
        "[postgres]\nurl = \"postgres://app@db/app\"\nmax_connections = 8\nstatement_timeout_ms = 5000\n"
        "lock_timeout_ms = 1000\nidle_in_transaction_timeout_ms = 60000\nacquire_timeout_secs = 5\n",
        "[postgres]\nurl = \"${URL}\"\n[tovik]\nnamespace = \"${NS}-${REGION:-eu}\"\n[blob]\nbackend = \"fs\"\n"
        "fs_root = '${ROOT}'\n[backends]\nkv = \"\"\"memory\"\"\"\n[databases.queue]\nurl = \"${URL}?queue\"\n",
        "[postgres]\nembedded = true\nembedded_dir = \".tovik/pg\"\n[backends]\ndefault = \"postgres\"\n"
        "queue = \"memory\"\n",
        "# comment\n[postgres] # trailing\nurl = 'postgres://u:p@h:5432/d?sslmode=disable'\n"
        "[queue]\ndedup_window_secs = 3600\nretention_secs = 86400\n[ratelimit]\nfail_open = false\n"
        "[blob]\nsigning_secret = \"0123456789abcdef0123456789abcdef\"\n",
        "[postgres]\nurl = \"x\"\n[databases]\nkv = { url = \"postgres://a/b\", max_connections = 2 }\n"
        "[blob]\nbackend = \"postgres\"\nbase_url = \"https://files.example.com/\"\n"},
       {"[postgres]", "[tovik]", "[backends]", "[databases.kv]", "[[postgres]]", "[blob]", "[queue]", "url = ",
        "namespace = ", "max_connections = ", "embedded = ", "default = ", "\"memory\"", "\"postgres\"", "\"fs\"",
        "${URL}", "${NONE:-x}", "${", "}", "$${", "\"\"\"", "'''", " = ", "\n", "true", "1979-05-27T07:32:00Z",
        "{ a = 1 }", "[1, 2]", "\\u00e9", "\\U0001F600", "a.b.c = 1\n", "0x7fffffffffffffff", "1e1000"},
       run_config},
      {"flag_rule",
       {R"("On")", R"("Off")", R"({"Percent":25})", R"({"Percent":255})", R"({"AllowList":["a","b"]})",
        R"({"AllowList":[]})", R"( { "AllowList" : [ "q\"\\\n\u0001", "\u00e9" ] } )"},
       {"\"On\"", "\"Off\"", "{\"Percent\":", "{\"AllowList\":[", "]}", "\"\\ud800\"", "\\u0000", "1e2", "-0", "25.0",
        "null", "true", "[", "{", "\"", ",", ":"},
       run_flag_rule},
      {"cron",
       {"* * * * *", "0 0 * * *", "*/15 9-17 * * MON-FRI", "0 0 29 2 *", "5,10,50-59/3 0 1,15 JAN,jul sun",
        "@hourly", " @daily ", "0 12 * * 7", "0 0 31 * *", "59 23 31 12 *", "0 0 1 */2 0-6/2", "+5 +1 +1 +1 +1"},
       {"*", "/", "-", ",", " ", "*/", "JAN", "DEC", "SUN", "sat", "@yearly", "@weekly", "@annually", "@midnight",
        "@monthly", "7", "31", "29", "2", "0", "60", "\t"},
       run_cron},
      {"presign",
       {"GET\nphotos/cat.jpg\n1767225659\n0\n" + std::string(64, 'a'),
        "put\nuploads/\xc3\xa9 x?&=%\n9223372036854775807\n1048576\n" + std::string(64, 'F'), "GET\n\n0\n0\n"},
       {"\n", "GET", "PUT", "%", "&sig=", "0123456789abcdef", "ABCDEF", "-", "9223372036854775807", "\0"},
       run_presign},
      {"phc",
       {"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
        "$argon2i$m=65536,t=3,p=4,keyid=AAEC,data=qrvM$c2FsdHNhbHQ", "$argon2d$v=16$m=8,t=1,p=1",
        "$argon2id", "$pbkdf2-sha256$i=1000$c2FsdA$aGFzaGhhc2hoYXNo"},
       {"$", "$argon2id", "$argon2i", "$argon2d", "$v=19", "$v=16", "m=", "t=", "p=", "keyid=", ",", "=",
        "1048576", "1048577", "64", "65", "4294967295", "4294967296", "AAAA", "AA", "A", "+/", "=="},
       run_phc},
  };
}

}  // namespace tovik::fuzz
