#include "config/read_toml_config.hpp"

#include "config/interpolate_tree.hpp"
#include "config/toml_mapper.hpp"
#include "config/toml_syntax.hpp"

namespace tovik {

Result<TomlConfig> read_toml_config(std::string_view text, const EnvLookup& env) {
  TOVIK_ASSIGN_OR_RETURN(toml::table root, detail::parse_toml_document(text));
  TOVIK_TRY(detail::interpolate_env(root, env));
  return detail::map_toml_config(root);
}

}  // namespace tovik
