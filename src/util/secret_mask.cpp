/*
 * Locates passwords in connection strings and replaces them, and their echoes in error messages,
 * with a fixed mask. Locating and replacing are separate: the finders return half-open [first,
 * last) byte ranges, and mask_spans rewrites the text from them. Ranges that may overlap or be out
 * of order go through merged_spans first, since mask_spans needs them ascending and disjoint. For
 * error text, the passwords found in the connection string become search values, and quoted
 * fragments are also compared with the string by position.
 */
#include "util/secret_mask.hpp"

#include <algorithm>
#include <optional>

namespace tovik {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Drops empty ranges, so an empty password adds no mask.
void add_span(std::vector<TextSpan>& out, std::size_t first, std::size_t last) {
  if (first < last) out.emplace_back(first, last);
}

// "password=" values of a URL query beginning at `from`.
void query_password_spans(std::string_view url, std::size_t from, std::vector<TextSpan>& out) {
  // In "a=1&password=xy" the second parameter starts at 4 and yields [13, 15). For the last
  // parameter `from` becomes size + 1, which ends the loop.
  while (from < url.size()) {
    std::size_t end = url.find('&', from);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view param = url.substr(from, end - from);
    if (param.substr(0, 9) == "password=") add_span(out, from + 9, end);
    from = end + 1;
  }
}

// Password values of a "keyword = value" connection string; a quoted value may hold escaped quotes.
void add_keyword_password_spans(std::string_view text, std::vector<TextSpan>& out) {
  constexpr std::string_view kKey = "password";
  std::size_t at = 0;
  while ((at = text.find(kKey, at)) != std::string_view::npos) {
    const bool starts_word = at == 0 || is_space(text[at - 1]);
    std::size_t i = at + kKey.size();
    // Moved past the keyword before any test, so each `continue` below resumes further on and the
    // loop always advances.
    at = i;
    if (!starts_word) continue;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t end = i;
    // The range lies inside the quotes. A backslash is stepped over together with the character
    // after it, so in 'a\'b' the middle quote does not end the value.
    if (i < text.size() && text[i] == '\'') {
      ++i;
      end = i;
      while (end < text.size() && text[end] != '\'') end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
      end = std::min(end, text.size());
    } else {
      while (end < text.size() && !is_space(text[end])) ++end;
    }
    add_span(out, i, end);
    // Resuming after the value keeps the word "password" inside it from being read as another
    // keyword.
    at = end;
  }
}

bool is_key_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `text` begins with "keyword =", as every "keyword = value" string does.
bool begins_with_keyword(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  const std::size_t word = i;
  while (i < text.size() && is_key_char(text[i])) ++i;
  if (i == word) return false;
  while (i < text.size() && is_space(text[i])) ++i;
  return i < text.size() && text[i] == '=';
}

// The password of a text read as a URL without its "://" (see password_spans). A leading "scheme:" is
// passed over when a "/" or another ":" follows it before the last "@" ("postgresql:/app@db",
// "postgresql:app:pw@db"); otherwise its ":" is the user's ("app:pw@db"), so a password is never taken
// for a scheme and shown.
void slashless_url_spans(std::string_view text, std::vector<TextSpan>& out) {
  // The last "@" ends the password, so one that contains "@" is covered whole: "app:p@w@db" gives
  // [4, 7).
  const std::size_t at = text.rfind('@');
  std::size_t query_from = 0;
  if (at != std::string_view::npos) {
    std::size_t from = 0;
    while (from < at && is_space(text[from])) ++from;
    std::size_t i = from;
    while (i < at && (is_key_char(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) ++i;
    if (i > from && i < at && text[i] == ':') {
      std::size_t after = i + 1;
      while (after < at && text[after] == '/') ++after;
      // In "postgresql:app:pw@db" a second colon at 14 precedes the "@" at 17, so the user part
      // starts at 11 and the password is [15, 17). In "app:pw@db" there is no second colon, so
      // `from` stays at 0 and the password is [4, 6).
      if (after > i + 1 || text.find(':', after) < at) from = after;
    }
    const std::size_t colon = text.find(':', from);
    // A missing colon gives npos, which is never below `at`, so a user without a password adds
    // nothing.
    if (colon < at) add_span(out, colon + 1, at);
    // The query is looked for after the "@", so a "?" inside the password does not start it.
    query_from = at + 1;
  }
  const std::size_t query = text.find('?', query_from);
  if (query != std::string_view::npos) query_password_spans(text, query + 1, out);
}

// Turns "p%40ss" into "p@ss". One malformed escape makes the whole result absent rather than
// partly decoded; "+" stays as it is.
std::optional<std::string> percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Removes the backslash of each pair and keeps the character after it; a lone backslash at the end
// is kept.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::vector<TextSpan> keyword_password_spans(std::string_view text) {
  std::vector<TextSpan> out;
  add_keyword_password_spans(text, out);
  return out;
}

// Picks the reading from the text's form: with "://" it is a URL, otherwise a leading "keyword ="
// selects the keyword form and anything else the slashless one. The user part's password comes
// before the query's, so the ranges of a URL are already ascending.
std::vector<TextSpan> password_spans(std::string_view conninfo) {
  std::vector<TextSpan> out;
  const std::size_t scheme = conninfo.find("://");
  if (scheme == std::string_view::npos) {
    if (begins_with_keyword(conninfo)) {
      add_keyword_password_spans(conninfo, out);
    } else {
      slashless_url_spans(conninfo, out);
    }
    return out;
  }
  const std::size_t rest = scheme + 3;
  const std::size_t at = conninfo.rfind('@');
  std::size_t query_from = rest;
  // An "@" before the "://" belongs to no user part and is ignored.
  if (at != std::string_view::npos && at >= rest) {
    const std::size_t colon = conninfo.find(':', rest);
    if (colon < at) add_span(out, colon + 1, at);
    query_from = at + 1;
  }
  const std::size_t query = conninfo.find('?', query_from);
  if (query != std::string_view::npos) query_password_spans(conninfo, query + 1, out);
  return out;
}

// Copies the gaps between ranges and writes one mask per range, whatever the range's length.
// `spans` must be ascending and disjoint.
std::string mask_spans(std::string_view text, const std::vector<TextSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& [first, last] : spans) {
    // A range that starts before the end of the previous one, or runs past the text, is skipped
    // whole, which keeps the substr offsets valid.
    if (first < pos || last > text.size()) continue;
    out.append(text.substr(pos, first - pos));
    out.append(kSecretMask);
    pos = last;
  }
  out.append(text.substr(pos));
  return out;
}

std::string mask_url_password(std::string_view conninfo) { return mask_spans(conninfo, password_spans(conninfo)); }

// The spellings under which a value may be repeated: as written, percent-decoded, and with
// backslash escapes removed. Equal forms are kept once, so a plain value gives a single entry.
std::vector<std::string> secret_forms(std::string_view value) {
  std::vector<std::string> out{std::string(value)};
  auto add = [&](std::string form) {
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  if (auto decoded = percent_decoded(value)) add(std::move(*decoded));
  add(unescaped(value));
  return out;
}

std::vector<TextSpan> merged_spans(std::vector<TextSpan> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<TextSpan> out;
  for (const auto& s : spans) {
    if (s.first >= s.second) continue;
    // Touching ranges join as well: [1, 4) and [4, 6) become [1, 6), which gives one mask instead
    // of two in a row.
    if (!out.empty() && s.first <= out.back().second) {
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<TextSpan> value_spans(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<TextSpan> out;
  for (const auto& secret : secrets) {
    // Very short values would match by chance all over unrelated text, so they are not searched
    // for.
    if (secret.size() < kShortestMaskedValue) continue;
    // Advancing by one finds overlapping occurrences: "aba" in "ababa" is found at 0 and 2, and
    // merging gives [0, 5).
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
      out.emplace_back(at, at + secret.size());
    }
  }
  return merged_spans(std::move(out));
}

std::string mask_values(std::string_view text, const std::vector<std::string>& secrets) {
  return mask_spans(text, value_spans(text, secrets));
}

// Masks both message and source, and returns the error itself when neither changed. A rebuilt
// Backend error carries its retryable flag over; kinds other than Backend and Unavailable are
// rebuilt from kind and message alone.
Error without_secrets(Error error, const std::vector<std::string>& secrets) {
  std::string message = mask_values(error.message(), secrets);
  std::optional<std::string> source = error.source();
  if (source) source = mask_values(*source, secrets);
  if (message == error.message() && source == error.source()) return error;
  switch (error.kind()) {
    case ErrorKind::Backend: return Error::backend(std::move(message), std::move(source), error.retryable());
    case ErrorKind::Unavailable: return Error::unavailable(std::move(message), std::move(source));
    default: return Error::of_kind(error.kind(), std::move(message));
  }
}

// Works in two passes: whole password values are masked wherever they occur, then each
// double-quoted fragment is checked for holding just a part of a password, as a parser may quote
// when it splits the string elsewhere.
std::string mask_echoed_password(std::string_view message_text, std::string_view conninfo) {
  const std::vector<TextSpan> secrets = password_spans(conninfo);
  if (secrets.empty()) return std::string(message_text);
  std::vector<std::string> values;
  for (const auto& [first, last] : secrets) {
    for (auto& form : secret_forms(conninfo.substr(first, last - first))) values.push_back(std::move(form));
  }
  const std::string by_value = mask_values(message_text, values);
  const std::string_view message = by_value;
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t open = message.find('"', pos);
    const std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    // An opening quote without a partner ends the scan; the rest is appended unchanged after the
    // loop.
    if (close == std::string_view::npos) break;
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    out.append(message.substr(pos, open + 1 - pos));
    // Overlaps with a password, in the quoted text's own offsets; a text also found clear of every
    // password is shown (a user name that happens to occur inside the password stays readable).
    std::vector<TextSpan> hidden;
    // An empty fragment would match at each position, so it counts as clear without a search.
    bool found_clear = quoted.empty();
    for (std::size_t at = conninfo.find(quoted); !found_clear && at != std::string_view::npos;
         at = conninfo.find(quoted, at + 1)) {
      bool overlaps = false;
      for (const auto& [first, last] : secrets) {
        const std::size_t lo = std::max(first, at);
        const std::size_t hi = std::min(last, at + quoted.size());
        if (lo < hi) {
          // With "app:pw@db" and the fragment "w@db" found at 5, the password [4, 6) overlaps in
          // [5, 6). Relative to the fragment that is [0, 1), so the "w" is masked and "@db" stays.
          hidden.emplace_back(lo - at, hi - at);
          overlaps = true;
        }
      }
      found_clear = !overlaps;
    }
    // A fragment that does not occur in the connection string has nothing hidden and is copied as
    // it is.
    if (found_clear || hidden.empty()) {
      out.append(quoted);
    } else {
      out.append(mask_spans(quoted, merged_spans(std::move(hidden))));
    }
    out.push_back('"');
    pos = close + 1;
  }
  out.append(message.substr(std::min(pos, message.size())));
  return out;
}

}  // namespace tovik
