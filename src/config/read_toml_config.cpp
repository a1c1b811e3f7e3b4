#include "config/read_toml_config.hpp"

#include "config/interpolate_tree.hpp"
#include "config/secret_keys.hpp"
#include "config/toml_mapper.hpp"
#include "config/toml_syntax.hpp"

namespace tovik {

Result<TomlConfig> read_toml_config(std::string_view text, const EnvLookup& env) {
  TOVIK_ASSIGN_OR_RETURN(toml::table root, detail::parse_toml_document(text));
  // Each stage masks what it knows to be a secret by its place; the secrets' values, as written and as
  // expanded, are masked in whatever else a stage reports (a password echoed under another key).
  std::vector<std::string> secrets = detail::secrets_of(root);
  if (Status expanded = detail::interpolate_env(root, env); !expanded) {
    return fail(without_secrets(std::move(expanded).error(), secrets));
  }
  for (auto& secret : detail::secrets_of(root)) secrets.push_back(std::move(secret));
  Result<TomlConfig> mapped = detail::map_toml_config(root);
  if (!mapped) return fail(without_secrets(std::move(mapped).error(), secrets));
  return mapped;
}

}  // namespace tovik
