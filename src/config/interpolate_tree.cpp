#include "config/interpolate_tree.hpp"

#include "config/interpolate.hpp"

namespace tovik::detail {
namespace {

Status interpolate_node(toml::node& node, const EnvLookup& env);

Status interpolate_table(toml::table& table, const EnvLookup& env) {
  // toml::table keeps its keys in a std::map ordered by std::string, whose comparison is by unsigned
  // bytes: iteration is already ascending byte order.
  for (auto&& [key, value] : table) TOVIK_TRY(interpolate_node(value, env));
  return {};
}

Status interpolate_node(toml::node& node, const EnvLookup& env) {
  if (auto* table = node.as_table()) return interpolate_table(*table, env);
  if (auto* array = node.as_array()) {
    for (auto& element : *array) TOVIK_TRY(interpolate_node(element, env));
    return {};
  }
  if (auto* text = node.as_string()) {
    TOVIK_ASSIGN_OR_RETURN(std::string expanded, interpolate_value(text->get(), env));
    text->get() = std::move(expanded);
  }
  return {};
}

}  // namespace

Status interpolate_env(toml::table& root, const EnvLookup& env) { return interpolate_table(root, env); }

}  // namespace tovik::detail
