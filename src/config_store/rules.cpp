/*
 * Holds keys and values to their byte limits and looks for an environment variable that takes a
 * stored value's place. Sizes count bytes, not characters, and a size equal to the maximum passes.
 */
#include "config_store/rules.hpp"

#include "config/env.hpp"
#include "util/text.hpp"

namespace tovik::config {

Status check_key(std::string_view key) {
  if (key.empty()) return fail(Error::invalid("config key must not be empty"));
  if (key.size() > kMaxKeyBytes) {
    return fail(Error::invalid("config key is " + std::to_string(key.size()) + " bytes; max is " +
                               std::to_string(kMaxKeyBytes)));
  }
  return {};
}

Status check_value(std::size_t value_size) {
  if (value_size > kMaxValueBytes) {
    return fail(Error::limit("config value is " + std::to_string(value_size) + " bytes; max is " +
                             std::to_string(kMaxValueBytes)));
  }
  return {};
}

// The same reading as the configuration file's: one rule for names no variable can have.
EnvLookup process_environment() { return tovik::process_env(); }

std::optional<std::string> env_override(const EnvLookup& env, std::string_view key) {
  static constexpr std::string_view kPrefix = "TOVIK_CFG_";
  auto read = [&](std::string name) -> std::optional<std::string> {
    auto value = env(name);
    // An unreadable value under the exact name does not end the search; the upper-cased name is
    // still tried.
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  std::string name(kPrefix);
  name.append(key);
  if (auto value = read(name)) return value;
  bool has_lower = false;
  // Starts past the prefix and changes only a-z, so key "db.url" is looked up as TOVIK_CFG_db.url
  // and then as TOVIK_CFG_DB.URL.
  for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
    if (name[i] >= 'a' && name[i] <= 'z') {
      name[i] = static_cast<char>(name[i] - 'a' + 'A');
      has_lower = true;
    }
  }
  // Without a lower-case letter the name is the one already read.
  if (!has_lower) return std::nullopt;
  return read(std::move(name));
}

}  // namespace tovik::config
