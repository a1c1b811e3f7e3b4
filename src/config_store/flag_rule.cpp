/*
 * Converts flag rules to and from JSON text, checks the limits a new rule must meet, and decides
 * what a flag answers. The functions keep no state and work only on their arguments. Reading
 * accepts more than checking does: flag_rule_from_json lets through percentages up to 255 and
 * allow lists of any length, which check_flag_rule would refuse. evaluate_flag repeats neither
 * check and takes a targeting key's share from percent_bucket, so its answer is the same on each
 * call.
 */
#include "config_store/flag_rule.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/sha256.hpp"

namespace tovik {
namespace {

constexpr std::size_t kMaxAllowListEntries = 10'000;
constexpr std::size_t kMaxAllowListEntryBytes = 256;

// Merges several lambdas into one callable from which std::visit picks by the alternative's type;
// an alternative that no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string flag_rule_to_json(const FlagRule& rule) {
  using nlohmann::json;
  const json j = std::visit(Overload{
                                [](const FlagRule::On&) { return json("On"); },
                                [](const FlagRule::Off&) { return json("Off"); },
                                [](const FlagRule::Percent& p) { return json{{"Percent", static_cast<unsigned>(p.p)}}; },
                                [](const FlagRule::AllowList& a) { return json{{"AllowList", a.entries}}; },
                            },
                            rule.rule);
  // Entries are UTF-8 by contract; a stray invalid byte must not throw out of a write path.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<FlagRule> flag_rule_from_json(std::string_view text) {
  using nlohmann::json;
  const json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "On") return FlagRule::on();
    if (s == "Off") return FlagRule::off();
    return std::nullopt;
  }
  // A variant with a payload is an object with exactly one member, so {} and an object naming two
  // variants are both refused.
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const auto& [name, payload] = *j.items().begin();
  if (name == "Percent") {
    // A float is refused even when it is whole, so 25.0 does not pass for 25.
    if (!payload.is_number_integer()) return std::nullopt;
    // Unsigned values are compared in their own type, since one above the int64 range would turn
    // negative if read as signed.
    if (payload.is_number_unsigned()) {
      const auto p = payload.get<std::uint64_t>();
      if (p > 255) return std::nullopt;
      return FlagRule::percent(static_cast<std::uint8_t>(p));
    }
    // The parser stores a literal with a minus sign as signed, so -1 is refused here while -0
    // passes as 0.
    const auto p = payload.get<std::int64_t>();
    if (p < 0 || p > 255) return std::nullopt;
    return FlagRule::percent(static_cast<std::uint8_t>(p));
  }
  if (name == "AllowList") {
    if (!payload.is_array()) return std::nullopt;
    std::vector<std::string> entries;
    entries.reserve(payload.size());
    for (const auto& e : payload) {
      if (!e.is_string()) return std::nullopt;
      entries.push_back(e.get<std::string>());
    }
    return FlagRule::allow_list(std::move(entries));
  }
  return std::nullopt;
}

Status check_flag_rule(const FlagRule& rule) {
  if (const auto* list = std::get_if<FlagRule::AllowList>(&rule.rule)) {
    if (list->entries.size() > kMaxAllowListEntries) {
      return fail(Error::limit("AllowList has " + std::to_string(list->entries.size()) + " entries; max is " +
                               std::to_string(kMaxAllowListEntries)));
    }
    for (const auto& e : list->entries) {
      if (e.size() > kMaxAllowListEntryBytes) {
        return fail(Error::limit("an AllowList entry exceeds " + std::to_string(kMaxAllowListEntryBytes) + " bytes"));
      }
    }
  } else if (const auto* pct = std::get_if<FlagRule::Percent>(&rule.rule)) {
    if (pct->p > 100) return fail(Error::invalid("Percent(p) must have p in 0..=100"));
  }
  return {};
}

std::uint32_t percent_bucket(std::string_view flag_key, std::string_view targeting_key) {
  Sha256 h;
  h.update(flag_key);
  h.update(":");
  h.update(targeting_key);
  const Digest d = h.finish();
  // Each byte is widened to 32 bits before its shift, which keeps d[0] << 24 out of signed int.
  // Bytes 00 00 01 2C give 300, hence bucket 0.
  const std::uint32_t head = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
                             std::uint32_t{d[3]};
  return head % 100;
}

bool evaluate_flag(const std::optional<FlagRule>& rule, std::string_view flag_key, bool default_value,
                   const std::optional<std::string>& targeting_key) {
  if (!rule) return default_value;
  return std::visit(Overload{
                        [](const FlagRule::On&) { return true; },
                        [](const FlagRule::Off&) { return false; },
                        [&](const FlagRule::Percent& p) {
                          // Without a targeting key there is no bucket to compute, so the caller's
                          // default decides, whereas an allow list answers false.
                          if (!targeting_key) return default_value;
                          return percent_bucket(flag_key, *targeting_key) < p.p;
                        },
                        [&](const FlagRule::AllowList& a) {
                          if (!targeting_key) return false;
                          return std::find(a.entries.begin(), a.entries.end(), *targeting_key) != a.entries.end();
                        },
                    },
                    rule->rule);
}

}  // namespace tovik
