#include "util/secret_mask.hpp"

#include <algorithm>

namespace tovik {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void add_span(std::vector<TextSpan>& out, std::size_t first, std::size_t last) {
  if (first < last) out.emplace_back(first, last);
}

// "password=" values of a URL query beginning at `from`.
void query_password_spans(std::string_view url, std::size_t from, std::vector<TextSpan>& out) {
  while (from < url.size()) {
    std::size_t end = url.find('&', from);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view param = url.substr(from, end - from);
    if (param.substr(0, 9) == "password=") add_span(out, from + 9, end);
    from = end + 1;
  }
}

// Password values of a "keyword = value" connection string; a quoted value may hold escaped quotes.
void keyword_password_spans(std::string_view text, std::vector<TextSpan>& out) {
  constexpr std::string_view kKey = "password";
  std::size_t at = 0;
  while ((at = text.find(kKey, at)) != std::string_view::npos) {
    const bool starts_word = at == 0 || is_space(text[at - 1]);
    std::size_t i = at + kKey.size();
    at = i;
    if (!starts_word) continue;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t end = i;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      end = i;
      while (end < text.size() && text[end] != '\'') end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
      end = std::min(end, text.size());
    } else {
      while (end < text.size() && !is_space(text[end])) ++end;
    }
    add_span(out, i, end);
    at = end;
  }
}

}  // namespace

std::vector<TextSpan> password_spans(std::string_view conninfo) {
  std::vector<TextSpan> out;
  const std::size_t scheme = conninfo.find("://");
  if (scheme == std::string_view::npos) {
    keyword_password_spans(conninfo, out);
    return out;
  }
  const std::size_t rest = scheme + 3;
  const std::size_t at = conninfo.rfind('@');
  std::size_t query_from = rest;
  if (at != std::string_view::npos && at >= rest) {
    const std::size_t colon = conninfo.find(':', rest);
    if (colon < at) add_span(out, colon + 1, at);
    query_from = at + 1;
  }
  const std::size_t query = conninfo.find('?', query_from);
  if (query != std::string_view::npos) query_password_spans(conninfo, query + 1, out);
  return out;
}

std::string mask_spans(std::string_view text, const std::vector<TextSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& [first, last] : spans) {
    if (first < pos || last > text.size()) continue;
    out.append(text.substr(pos, first - pos));
    out.append(kSecretMask);
    pos = last;
  }
  out.append(text.substr(pos));
  return out;
}

std::string mask_url_password(std::string_view conninfo) { return mask_spans(conninfo, password_spans(conninfo)); }

std::string mask_echoed_password(std::string_view message, std::string_view conninfo) {
  const std::vector<TextSpan> secrets = password_spans(conninfo);
  if (secrets.empty()) return std::string(message);
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t open = message.find('"', pos);
    const std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    out.append(message.substr(pos, open + 1 - pos));
    // Overlaps with a password, in the quoted text's own offsets; a text also found clear of every
    // password is shown (a user name that happens to occur inside the password stays readable).
    std::vector<TextSpan> hidden;
    bool found_clear = quoted.empty();
    for (std::size_t at = conninfo.find(quoted); !found_clear && at != std::string_view::npos;
         at = conninfo.find(quoted, at + 1)) {
      bool overlaps = false;
      for (const auto& [first, last] : secrets) {
        const std::size_t lo = std::max(first, at);
        const std::size_t hi = std::min(last, at + quoted.size());
        if (lo < hi) {
          hidden.emplace_back(lo - at, hi - at);
          overlaps = true;
        }
      }
      found_clear = !overlaps;
    }
    if (found_clear || hidden.empty()) {
      out.append(quoted);
    } else {
      std::sort(hidden.begin(), hidden.end());
      std::vector<TextSpan> merged;
      for (const auto& s : hidden) {
        if (!merged.empty() && s.first <= merged.back().second) {
          merged.back().second = std::max(merged.back().second, s.second);
        } else {
          merged.push_back(s);
        }
      }
      out.append(mask_spans(quoted, merged));
    }
    out.push_back('"');
    pos = close + 1;
  }
  out.append(message.substr(std::min(pos, message.size())));
  return out;
}

}  // namespace tovik
