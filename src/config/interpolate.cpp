#include "config/interpolate.hpp"

#include "config/quote.hpp"
#include "util/text.hpp"

namespace tovik {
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

Result<std::string> interpolate_value(std::string_view value, const EnvLookup& env) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = value.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(value.substr(pos));
      return out;
    }
    out.append(value.substr(pos, open - pos));
    const std::size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) {
      return fail(Error::config("unterminated `${` in config value: " + quote_text(value)));
    }
    const std::string_view body = value.substr(open + 2, close - open - 2);
    const std::size_t sep = body.find(":-");
    const std::string name(trim_unicode_whitespace(body.substr(0, sep)));

    std::optional<std::string> found = env(name);
    if (found && is_valid_utf8(*found)) {
      out.append(*found);
    } else if (sep != std::string_view::npos) {
      out.append(body.substr(sep + 2));
    } else {
      return fail(Error::config("config references ${" + name + "} but " + name +
                                " is not set in the environment (use ${" + name +
                                ":-default} to supply a fallback)"));
    }
    pos = close + 1;
  }
}

namespace detail {

Status interpolate_env(toml::table& root, const EnvLookup& env) { return interpolate_table(root, env); }

}  // namespace detail
}  // namespace tovik
