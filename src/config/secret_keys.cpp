#include "config/secret_keys.hpp"

#include <algorithm>

#include "config/ascii.hpp"

namespace tovik::detail {
namespace {

bool key_boundary_before(char c) noexcept {
  return c == ' ' || c == '\t' || c == '{' || c == ',' || c == '.' || c == '"' || c == '\'';
}

// Where the value of each assignment of `key` on `line` begins (after "=" and blanks).
std::vector<std::size_t> values_of_key(std::string_view line, std::string_view key) {
  std::vector<std::size_t> out;
  for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    if (at > 0 && !key_boundary_before(line[at - 1])) continue;
    std::size_t i = at + key.size();
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    out.push_back(i);
  }
  return out;
}

}  // namespace

std::vector<std::string> passwords_of(std::string_view conninfo) {
  std::vector<std::string> out;
  for (const auto& [first, last] : password_spans(conninfo)) out.emplace_back(conninfo.substr(first, last - first));
  return out;
}

bool holds_secret(std::string_view text, const std::vector<std::string>& secrets) {
  const std::string lowered = ascii_lower(text);
  for (const auto& secret : secrets) {
    if (!secret.empty() && lowered.find(ascii_lower(secret)) != std::string::npos) return true;
  }
  return false;
}

std::vector<TextSpan> secret_spans_of_line(std::string_view line) {
  std::vector<TextSpan> spans = password_spans(line);
  for (std::size_t value : values_of_key(line, "signing_secret")) {
    if (value < line.size()) spans.emplace_back(value, line.size());
  }
  for (std::size_t value : values_of_key(line, "url")) {
    const std::string_view rest = line.substr(value);
    const std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || rest.find('@', scheme) != std::string_view::npos) continue;
    const std::size_t colon = rest.find(':', scheme + 3);
    if (colon != std::string_view::npos && colon + 1 < rest.size()) spans.emplace_back(value + colon + 1, line.size());
  }
  std::sort(spans.begin(), spans.end());
  std::vector<TextSpan> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

bool continues_secret_value(std::string_view text, std::uint32_t n) {
  enum class State { Normal, MultiLineBasic, MultiLineLiteral };
  State state = State::Normal;
  int depth = 0;  // of open arrays in a value
  bool owner_secret = false;
  std::size_t start = 0;
  for (std::uint32_t number = 1; number < n && start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const bool fresh = state == State::Normal && depth == 0;
    if (fresh) {
      const std::size_t first = line.find_first_not_of(" \t");
      if (first != std::string_view::npos && line[first] == '[') continue;  // a table header
    }
    const bool line_secret = fresh ? !values_of_key(line, "signing_secret").empty() || !values_of_key(line, "url").empty()
                                   : owner_secret;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (state == State::MultiLineBasic) {
        if (c == '\\') {
          ++i;
        } else if (line.substr(i, 3) == "\"\"\"") {
          state = State::Normal;
          i += 2;
        }
        continue;
      }
      if (state == State::MultiLineLiteral) {
        if (line.substr(i, 3) == "'''") {
          state = State::Normal;
          i += 2;
        }
        continue;
      }
      if (c == '#') break;
      if (c == '"' || c == '\'') {
        if (line.substr(i, 3) == std::string(3, c)) {
          if (depth == 0) owner_secret = line_secret;
          state = c == '"' ? State::MultiLineBasic : State::MultiLineLiteral;
          i += 2;
          continue;
        }
        for (++i; i < line.size() && line[i] != c; ++i) {
          if (c == '"' && line[i] == '\\') ++i;
        }
        continue;
      }
      if (c == '[') {
        if (depth == 0) owner_secret = line_secret;
        ++depth;
      } else if (c == ']' && depth > 0) {
        --depth;
      }
    }
  }
  return (state != State::Normal || depth > 0) && owner_secret;
}

}  // namespace tovik::detail
