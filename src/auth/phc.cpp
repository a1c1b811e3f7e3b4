/*
 * Parses password hash strings in the PHC format into checked pieces and turns them into plans for
 * an Argon2 computation, without computing any hash. Control runs from parse_phc, which knows only
 * syntax, through read_argon2_settings, which knows the Argon2 parameters, to plan_verification,
 * which adds the rules on variant, version, salt and cost caps. needs_rehash reuses the first two
 * steps and the caps, and format_baseline_phc writes the strings that the others read back.
 * Malformed input is returned as a PhcFault text, and the order of the checks decides which fault
 * a string with several defects reports.
 */
#include "auth/phc.hpp"

#include <charconv>
#include <limits>

#include "auth/b64.hpp"
#include "util/text.hpp"

namespace tovik::auth {
namespace {

// This limit covers the algorithm identifier and the parameter names alike, since both go through
// valid_name.
constexpr std::size_t kMaxIdChars = 32;
constexpr std::size_t kMaxValueChars = 64;
// Salt is limited twice: here in characters as written, and by kMinSaltBytes once decoded. Four
// characters pass parse_phc but decode to 3 bytes, which plan_verification refuses; 8 bytes need
// 11 unpadded characters.
constexpr std::size_t kMinSaltChars = 4;
constexpr std::size_t kMaxSaltChars = 64;
constexpr std::size_t kMaxParams = 8;
constexpr std::size_t kMinOutputBytes = 10;
constexpr std::size_t kMaxOutputBytes = 64;
constexpr std::size_t kMinSaltBytes = 8;  // Argon2's own minimum
constexpr std::size_t kMaxKeyIdBytes = 8;
constexpr std::size_t kMaxDataBytes = 32;
// The widest parallelism Argon2 itself admits. It is far above kMaxParallelism, so p=100 is a
// readable setting that cost_cap_fault refuses afterwards with its own message.
constexpr std::uint32_t kMaxLanes = 0xFFFFFF;

// Returning tl::unexpected rather than a result type lets one helper serve functions with
// different PhcResult types.
tl::unexpected<PhcFault> fault(std::string text) { return tl::unexpected<PhcFault>(std::move(text)); }

const char* const kMissingField = "password hash string missing field";
const char* const kBadName = "invalid parameter name";
const char* const kBadFormat = "value format is invalid";
const char* const kTooShort = "value to short";
const char* const kTooLong = "value to long";

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}

bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdChars) return false;
  for (char c : s) {
    if (!name_char(c)) return false;
  }
  return true;
}

// The offending character as written: a whole UTF-8 sequence, or U+FFFD for a stray byte.
std::string invalid_char(std::string_view rest) {
  const std::size_t n = utf8_sequence_length(rest);
  const std::string shown = n == 0 ? std::string("\xEF\xBF\xBD") : std::string(rest.substr(0, n));
  return "contains invalid character: '" + shown + "'";
}

// The value rule shared by parameter values and salts: at most 64 characters of [A-Za-z0-9/+.-].
std::optional<std::string> value_fault(std::string_view v) {
  // Characters are judged before length, so a 70-character value holding a '!' is reported for the
  // '!'. An empty value has no fault here; numeric readers refuse it through decimal.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!value_char(v[i])) return invalid_char(v.substr(i));
  }
  if (v.size() > kMaxValueChars) return std::string(kTooLong);
  return std::nullopt;
}

// A decimal without sign or leading zero that fits 32 bits.
std::optional<std::uint32_t> decimal(std::string_view v) {
  // "0" is accepted while "007" and "" are not, so a number has one spelling only.
  if (v.empty() || (v.size() > 1 && v[0] == '0')) return std::nullopt;
  std::uint32_t out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars stops at the first non-digit, so "12a" is caught by the end check, while 4294967296
  // is caught by the range error.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// Empty pieces are kept: "$a$" gives "", "a" and "". The result has at least one element, which
// lets parse_phc read fields[0] after its size check. The pieces are views into the argument and
// must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

PhcResult<std::vector<PhcParam>> parse_params(std::string_view field) {
  std::vector<PhcParam> params;
  for (std::string_view pair : split(field, ',')) {
    // Tested before the pair is read, so a ninth pair gets this fault even if it is itself
    // malformed.
    if (params.size() == kMaxParams) return fault("maximum number of parameters reached");
    // The name ends at the first '='. A second one lands in the value, where value_fault refuses
    // it, and an empty pair left by a trailing comma fails for having none.
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return fault(std::string("invalid parameter value: ") + kBadFormat);
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = pair.substr(eq + 1);
    if (!valid_name(name)) return fault(kBadName);
    // A linear search is enough with at most eight entries. Refusing repeats here means
    // read_argon2_settings never has to choose between two values of one name.
    for (const auto& p : params) {
      if (p.name == name) return fault("duplicate parameter");
    }
    if (auto f = value_fault(value)) return fault("invalid parameter value: " + *f);
    params.push_back(PhcParam{std::string(name), std::string(value)});
  }
  return params;
}

// Costs above the caps are refused before any computation, so such a string can never verify.
std::optional<PhcFault> cost_cap_fault(const Argon2Settings& s) {
  // The caps are inclusive: m=1048576 passes and m=1048577 does not. Memory, time and parallelism
  // are tried in that order, and the first excess is the one reported.
  if (s.memory_kib > kMaxMemoryKib) {
    return "memory cost m=" + std::to_string(s.memory_kib) + " KiB is above the accepted maximum of " +
           std::to_string(kMaxMemoryKib) + " KiB";
  }
  if (s.time_cost > kMaxTimeCost) {
    return "time cost t=" + std::to_string(s.time_cost) + " is above the accepted maximum of " +
           std::to_string(kMaxTimeCost);
  }
  if (s.parallelism > kMaxParallelism) {
    return "parallelism p=" + std::to_string(s.parallelism) + " is above the accepted maximum of " +
           std::to_string(kMaxParallelism);
  }
  return std::nullopt;
}

PhcResult<std::string> decode_b64(std::string_view text) {
  B64Decoded d = b64_decode(text);
  if (d.fault) return fault(std::string(b64_fault_text(*d.fault)));
  return std::move(d.bytes);
}

}  // namespace

// Walks the '$'-separated fields with one index that advances only when a field is recognised, so
// optional parts may be absent but not reordered. A full string such as
// "$argon2id$v=19$m=19456,t=2,p=1$salt$output" splits into six pieces, the first empty.
PhcResult<PhcString> parse_phc(std::string_view text) {
  const std::vector<std::string_view> fields = split(text, '$');
  // The text must open with '$' and name an algorithm.
  if (fields.size() < 2 || !fields[0].empty() || fields[1].empty()) return fault(kMissingField);
  PhcString out;
  if (!valid_name(fields[1])) return fault(kBadName);
  out.id = std::string(fields[1]);

  std::size_t i = 2;
  // This must come before the parameter test, which would also take "v=19" for its '='. A second
  // "v=" field does reach that test and parses as a parameter named v, which read_argon2_settings
  // then refuses.
  if (i < fields.size() && fields[i].substr(0, 2) == "v=") {
    const std::string_view v = fields[i].substr(2);
    if (auto f = value_fault(v)) return fault("invalid parameter value: " + *f);
    const auto version = decimal(v);
    if (!version) return fault(std::string("invalid parameter value: ") + kBadFormat);
    out.version = *version;
    ++i;
  }
  // An '=' is enough to tell parameters from a salt, because value_char does not admit it in a
  // salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    auto params = parse_params(fields[i]);
    if (!params) return fault(std::move(params).error());
    out.params = std::move(*params);
    ++i;
  }
  if (i < fields.size()) {
    const std::string_view salt = fields[i];
    // A trailing '$' ends up here: "$argon2id$" has an empty third piece, which is a missing field
    // and not an absent salt.
    if (salt.empty()) return fault(kMissingField);
    for (std::size_t k = 0; k < salt.size(); ++k) {
      if (!value_char(salt[k])) return fault("salt invalid: " + invalid_char(salt.substr(k)));
    }
    if (salt.size() < kMinSaltChars) return fault(std::string("salt invalid: ") + kTooShort);
    if (salt.size() > kMaxSaltChars) return fault(std::string("salt invalid: ") + kTooLong);
    out.salt = std::string(salt);
    ++i;
  }
  if (i < fields.size()) {
    if (fields[i].empty()) return fault(kMissingField);
    auto output = decode_b64(fields[i]);
    if (!output) return fault(std::move(output).error());
    if (output->size() < kMinOutputBytes) {
      return fault("output size too short, expected at least " + std::to_string(kMinOutputBytes) + " bytes");
    }
    if (output->size() > kMaxOutputBytes) {
      return fault("output size too long, expected at most " + std::to_string(kMaxOutputBytes) + " bytes");
    }
    out.output = std::move(*output);
    ++i;
  }
  // Anything after the output, even an empty piece from a final '$', is refused.
  if (i < fields.size()) return fault("password hash string contains trailing characters");
  return out;
}

// Starts from the baseline defaults and overwrites what the string names, so "t=3" alone leaves m
// at 19456 and p at 1.
PhcResult<Argon2Settings> read_argon2_settings(const PhcString& phc) {
  Argon2Settings s;
  for (const auto& p : phc.params) {
    if (p.name == "m" || p.name == "t" || p.name == "p") {
      const auto n = decimal(p.value);
      if (!n) return fault(std::string("invalid parameter value: ") + kBadFormat);
      (p.name == "m" ? s.memory_kib : p.name == "t" ? s.time_cost : s.parallelism) = *n;
    } else if (p.name == "keyid" || p.name == "data") {
      auto bytes = decode_b64(p.value);
      if (!bytes) return fault(std::move(bytes).error());
      // The limits apply to decoded bytes: 8 bytes take 11 unpadded characters and 32 take 43,
      // both within the 64 characters a value may have.
      const std::size_t max = p.name == "keyid" ? kMaxKeyIdBytes : kMaxDataBytes;
      if (bytes->size() > max) return fault(std::string("invalid parameter value: ") + kTooLong);
      (p.name == "keyid" ? s.key_id : s.associated_data) = std::move(*bytes);
    } else {
      return fault(kBadName);
    }
  }
  // decimal accepts "0", so zero costs have to be stopped here. The memory floor below then scales
  // with the lanes: p=4 needs m=32 or more.
  if (s.time_cost < 1) return fault(std::string("invalid parameter value: ") + kTooShort);
  if (s.parallelism < 1) return fault(std::string("invalid parameter value: ") + kTooShort);
  if (s.parallelism > kMaxLanes) return fault(std::string("invalid parameter value: ") + kTooLong);
  // Argon2 needs 8 KiB blocks per lane at least.
  if (static_cast<std::uint64_t>(s.memory_kib) < 8ull * s.parallelism) {
    return fault(std::string("invalid parameter value: ") + kTooShort);
  }
  // The settings ask for as many bytes as the stored output holds, since verify_password compares
  // the two. Without an output the baseline's 32 stays.
  if (phc.output) s.output_bytes = phc.output->size();
  return s;
}

std::optional<Argon2Variant> argon2_variant(std::string_view id) noexcept {
  if (id == "argon2id") return Argon2Variant::Id;
  if (id == "argon2i") return Argon2Variant::I;
  if (id == "argon2d") return Argon2Variant::D;
  return std::nullopt;
}

PhcResult<std::optional<VerifyPlan>> plan_verification(std::string_view stored) {
  auto phc = parse_phc(stored);
  if (!phc) return fault(std::move(phc).error());
  // Answered before parameters and identifier are judged, so "$argon2id$x=1" gives an empty plan,
  // not a fault about x.
  if (!phc->salt || !phc->output) return std::optional<VerifyPlan>();
  // The parameters are judged before the identifier: a foreign algorithm's string is refused for its
  // parameter names first.
  auto settings = read_argon2_settings(*phc);
  if (!settings) return fault(std::move(settings).error());
  VerifyPlan plan;
  const auto variant = argon2_variant(phc->id);
  if (!variant) return fault("unsupported algorithm");
  plan.variant = *variant;
  plan.version = phc->version.value_or(kBaselineVersion);
  // The decimal forms of Argon2's two version numbers, 0x10 (1.0) and 0x13 (1.3).
  if (plan.version != 16 && plan.version != 19) return fault("invalid algorithm version");
  auto salt = decode_b64(*phc->salt);
  if (!salt) return fault(std::move(salt).error());
  if (salt->size() < kMinSaltBytes) return fault(std::string("salt invalid: ") + kTooShort);
  if (auto f = cost_cap_fault(*settings)) return fault(std::move(*f));
  // The moves come last because the checks above still read the salt and the settings.
  plan.salt = std::move(*salt);
  plan.expected = std::move(*phc->output);
  plan.settings = std::move(*settings);
  return std::optional<VerifyPlan>(std::move(plan));
}

bool needs_rehash(std::string_view stored) noexcept {
  try {
    const auto phc = parse_phc(stored);
    // Argon2i and Argon2d strings still verify but are reported for rehashing, whatever their
    // costs.
    if (!phc || phc->id != "argon2id") return true;
    const auto s = read_argon2_settings(*phc);
    // Costs above the caps are a reading verify_password refuses: only a new hash makes the string usable.
    if (!s || cost_cap_fault(*s)) return true;
    // Each cost is compared on its own, with no trade between them: m=65536,t=1,p=1 needs a rehash
    // because t is below 2, while m=65536,t=3,p=4 does not.
    return s->memory_kib < kBaselineMemoryKib || s->time_cost < kBaselineTimeCost || s->parallelism < kBaselineParallelism;
  } catch (...) {
    // Only allocation can fail here; a string that cannot even be read is no baseline hash.
    return true;
  }
}

std::string format_baseline_phc(std::string_view salt, std::string_view output) {
  // The costs written are the baseline constants, not arguments, so the output must have been
  // computed with them. A 16-byte salt and a 32-byte output become 22 and 43 characters, 97 in the
  // whole string.
  return "$argon2id$v=" + std::to_string(kBaselineVersion) + "$m=" + std::to_string(kBaselineMemoryKib) +
         ",t=" + std::to_string(kBaselineTimeCost) + ",p=" + std::to_string(kBaselineParallelism) + "$" +
         b64_encode(salt) + "$" + b64_encode(output);
}

}  // namespace tovik::auth
