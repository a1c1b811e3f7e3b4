#include "config/interpolate_tree.hpp"

#include "config/interpolate.hpp"
#include "config/secret_keys.hpp"

namespace tovik::detail {
namespace {

Status interpolate_node(toml::node& node, const EnvLookup& env, bool secret);

Status interpolate_table(toml::table& table, const EnvLookup& env, bool secret) {
  // toml::table keeps its keys in a std::map ordered by std::string, whose comparison is by unsigned
  // bytes: iteration is already ascending byte order.
  for (auto&& [key, value] : table) TOVIK_TRY(interpolate_node(value, env, secret || is_secret_key(key.str())));
  return {};
}

// `secret`: the value is, or is inside, the value of a secret key, which no message may show.
Status interpolate_node(toml::node& node, const EnvLookup& env, bool secret) {
  if (auto* table = node.as_table()) return interpolate_table(*table, env, secret);
  if (auto* array = node.as_array()) {
    for (auto& element : *array) TOVIK_TRY(interpolate_node(element, env, secret));
    return {};
  }
  if (auto* text = node.as_string()) {
    TOVIK_ASSIGN_OR_RETURN(std::string expanded, interpolate_value(text->get(), env, secret));
    text->get() = std::move(expanded);
  }
  return {};
}

}  // namespace

Status interpolate_env(toml::table& root, const EnvLookup& env) { return interpolate_table(root, env, false); }

}  // namespace tovik::detail
