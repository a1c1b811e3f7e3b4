#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace tovik {

// A feature flag's rule. A plain value: set_flag takes it by value and the store keeps it.
struct FlagRule {
  // Enabled for everybody.
  struct On {
    friend bool operator==(const On&, const On&) = default;
  };
  // Disabled for everybody.
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  // Enabled for a targeting key whose bucket (0 to 99) is below `p`. set_flag refuses p above 100; a
  // stored rule may carry up to 255, which enables every targeting key.
  struct Percent {
    std::uint8_t p = 0;
    friend bool operator==(const Percent&, const Percent&) = default;
  };
  // Enabled for exactly the targeting keys equal (byte for byte) to an entry. Order and duplicates are
  // kept as given.
  struct AllowList {
    std::vector<std::string> entries;
    friend bool operator==(const AllowList&, const AllowList&) = default;
  };

  std::variant<On, Off, Percent, AllowList> rule;

  static FlagRule on() { return {On{}}; }
  static FlagRule off() { return {Off{}}; }
  static FlagRule percent(std::uint8_t p) { return {Percent{p}}; }
  static FlagRule allow_list(std::vector<std::string> entries) { return {AllowList{std::move(entries)}}; }

  friend bool operator==(const FlagRule&, const FlagRule&) = default;
};

// The stored form, read by every process sharing the database: compact JSON, "On", "Off",
// {"Percent":25} or {"AllowList":["a","b"]}.
std::string flag_rule_to_json(const FlagRule& rule);
// Accepts the stored form with insignificant whitespace anywhere (the database renders JSONB with
// blanks). Variant names are case-sensitive; Percent must be an integer 0 to 255; AllowList entries
// strings. Anything else is absent.
std::optional<FlagRule> flag_rule_from_json(std::string_view text);

// The checks of set_flag after the key rule: Limit "AllowList has {} entries; max is 10000",
// Limit "an AllowList entry exceeds 256 bytes", Invalid "Percent(p) must have p in 0..=100".
[[nodiscard]] Status check_flag_rule(const FlagRule& rule);

// The bucket 0..99 of a targeting key for a flag: the first four bytes of SHA-256("{key}:{targeting}"),
// big-endian, modulo 100. The same in every process, provider and namespace.
std::uint32_t percent_bucket(std::string_view flag_key, std::string_view targeting_key);

// What a flag answers given the rule stored under its key (absent: none stored).
bool evaluate_flag(const std::optional<FlagRule>& rule, std::string_view flag_key, bool default_value,
                   const std::optional<std::string>& targeting_key);

}  // namespace tovik
