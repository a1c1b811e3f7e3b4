/*
 * Finds the secrets of a configuration so that error reports can mask them, both in a parsed tree
 * and in raw text that may not parse. The tree walk uses typed lookups; the text side scans line
 * by line with a small tokenizer that pairs each key with the offset of its value. From those
 * pairs come either byte spans to hide on one line or the secret strings themselves. A separate
 * state machine handles values spanning several lines, which the line tokenizer can't see. Nothing
 * is kept between calls.
 */
#include "config/secret_keys.hpp"

#include <algorithm>
#include <optional>

#include "config/ascii.hpp"

namespace tovik::detail {
namespace {

// The dot is not among them, so assignments_of reads `blob.signing_secret` as two tokens and keeps
// the last.
bool is_bare_key_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Writes one to four bytes by the size of `cp`: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3
// A9. The caller has already refused values above 0x10FFFF, so four bytes are enough.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A one-line string of a line of TOML text: its content as written, [first, last), and as the parser
// decodes it. An unclosed one runs to the end of the line.
struct LineString {
  // Offsets count bytes of the line, which lets callers turn them into spans. `decoded` can have
  // another length and must not be indexed with them.
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t end = 0;  // past the closing quote
  bool closed = false;
  std::string decoded;
};

// The string whose opening quote is at `at`; a basic string's escapes are undone as the parser does, an
// unknown escape kept as written (the parser refuses it anyway).
LineString read_string(std::string_view line, std::size_t at) {
  const char quote = line[at];
  LineString s;
  s.first = at + 1;
  std::size_t i = s.first;
  while (i < line.size() && line[i] != quote) {
    // Literal strings have no escapes. A backslash that is the line's last byte is taken as a
    // plain character, which keeps the read of line[i + 1] below within bounds.
    if (quote == '\'' || line[i] != '\\' || i + 1 >= line.size()) {
      s.decoded.push_back(line[i++]);
      continue;
    }
    const char e = line[i + 1];
    const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : e == 'x' ? 2 : 0;
    if (digits > 0) {
      std::uint32_t cp = 0;
      std::size_t k = 0;
      for (; k < digits && i + 2 + k < line.size(); ++k) {
        const char h = line[i + 2 + k];
        const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        // Stopping early leaves k below `digits`, so the escape falls through to the table below.
        // That holds no u, U or x, so the backslash and letter are kept and the digits follow as
        // plain characters.
        if (v < 0) break;
        cp = cp * 16 + static_cast<std::uint32_t>(v);
      }
      if (k == digits && cp <= 0x10FFFF) {
        append_utf8(s.decoded, cp);
        i += 2 + digits;
        continue;
      }
    }
    // Pairs of escape letter and resulting byte. The search steps by two so that a resulting byte
    // is never taken for a letter.
    const std::string_view simple = "b\bt\tn\nf\fr\re\x1B\"\"\\\\";
    std::size_t found = std::string_view::npos;
    for (std::size_t k = 0; k < simple.size(); k += 2) {
      if (simple[k] == e) found = k;
    }
    if (found != std::string_view::npos) {
      s.decoded.push_back(simple[found + 1]);
    } else {
      s.decoded.push_back('\\');
      s.decoded.push_back(e);
    }
    // Passes the escaped character as well; otherwise the quote in `\"` would end the string.
    i += 2;
  }
  // For an unclosed string both `last` and `end` equal the line's length, so spans built from them
  // stay inside the line.
  s.last = i;
  s.closed = i < line.size();
  s.end = s.closed ? i + 1 : i;
  return s;
}

// One `key = value` of a line: the key's last dotted part as the parser reads it, and where the value
// begins (after "=" and blanks).
struct Assignment {
  std::string key;
  // Equals the line's length when nothing follows the "="; check before indexing.
  std::size_t value = 0;
};

// The assignments of one line of TOML text, those inside inline tables included. A line that starts
// inside a multi-line value is read as if it did not; callers ask continues_secret_value for that.
std::vector<Assignment> assignments_of(std::string_view line) {
  std::vector<Assignment> out;
  std::optional<std::string> key;  // the token just before, blanks aside
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"' || c == '\'') {
      // A triple-quoted string is never a key. When it doesn't close on this line, the rest of the
      // line is its content and is not searched for assignments.
      if (line.substr(i, 3) == std::string(3, c)) {
        const std::size_t close = line.find(std::string(3, c), i + 3);
        i = close == std::string_view::npos ? line.size() : close + 3;
        key.reset();
        continue;
      }
      // Reading the string whole keeps an "=" inside quotes from looking like an assignment. A
      // value string lands in `key` too, harmlessly, since it counts only if an "=" follows.
      LineString s = read_string(line, i);
      key = std::move(s.decoded);
      i = s.end;
    } else if (is_bare_key_char(c)) {
      const std::size_t start = i;
      while (i < line.size() && is_bare_key_char(line[i])) ++i;
      key = std::string(line.substr(start, i - start));
    } else if (c == '=' && key) {
      std::size_t value = i + 1;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      // For `url = "x"` this records the key `url` with value 6, the offset of the opening quote.
      out.push_back({std::move(*key), value});
      key.reset();
      // Steps over the "=" alone, so the value is scanned in turn: `blob = { signing_secret = "x"
      // }` yields both `blob` and `signing_secret`.
      ++i;
    } else {
      if (c != '.') key.reset();  // a dotted key's last part names the value
      ++i;
    }
  }
  return out;
}

// A `url` counts under whichever table it stands, because a single line doesn't tell its table.
bool names_secret(const Assignment& a) { return is_secret_key(a.key) || a.key == "url"; }

// The string a value begins with, if it begins with a one-line string.
std::optional<LineString> string_value(std::string_view line, std::size_t value) {
  if (value >= line.size() || (line[value] != '"' && line[value] != '\'')) return std::nullopt;
  // Triple-quoted values are left out: their content may go on past this line.
  if (line.substr(value, 3) == std::string(3, line[value])) return std::nullopt;
  return read_string(line, value);
}

void add_forms(std::vector<std::string>& out, std::string_view value) {
  for (auto& form : secret_forms(value)) out.push_back(std::move(form));
}

}  // namespace

// The spans are half-open byte ranges of `conninfo`; the passwords are copied out and don't depend
// on its lifetime.
std::vector<std::string> passwords_of(std::string_view conninfo) {
  std::vector<std::string> out;
  for (const auto& [first, last] : password_spans(conninfo)) out.emplace_back(conninfo.substr(first, last - first));
  return out;
}

bool holds_secret(std::string_view text, const std::vector<std::string>& secrets) {
  const std::string lowered = ascii_lower(text);
  for (const auto& secret : secrets) {
    // An empty secret would be found in every text and make the answer always true.
    if (!secret.empty() && lowered.find(ascii_lower(secret)) != std::string::npos) return true;
  }
  return false;
}

// Runs before the mapper has checked any types, so a missing section or a value of the wrong type
// is passed over here without an error.
std::vector<std::string> secrets_of(const toml::table& root) {
  std::vector<std::string> out;
  auto add_url_password = [&](const toml::node* url) {
    const auto* text = url ? url->as_string() : nullptr;
    if (text == nullptr) return;
    for (const auto& password : passwords_of(text->get())) add_forms(out, password);
  };
  if (const auto* blob = root.get_as<toml::table>("blob")) {
    if (const auto* secret = blob->get_as<std::string>("signing_secret")) add_forms(out, secret->get());
  }
  if (const auto* postgres = root.get_as<toml::table>("postgres")) add_url_password(postgres->get("url"));
  if (const auto* databases = root.get_as<toml::table>("databases")) {
    for (auto&& [name, entry] : *databases) {
      if (const auto* table = entry.as_table()) add_url_password(table->get("url"));
    }
  }
  return out;
}

std::vector<TextSpan> secret_spans_of_line(std::string_view line) {
  // The whole line is searched first, whatever its keys, so a connection string under another key
  // or in a comment is looked at too.
  std::vector<TextSpan> spans =
      line.find("://") != std::string_view::npos ? password_spans(line) : keyword_password_spans(line);
  for (const Assignment& a : assignments_of(line)) {
    if (is_secret_key(a.key)) {
      // Reaches to the line's end instead of the closing quote, which covers unclosed strings and
      // values that are not strings.
      if (a.value < line.size()) spans.emplace_back(a.value, line.size());
      continue;
    }
    if (a.key != "url") continue;
    const std::string_view rest = line.substr(a.value);
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos && rest.find('@', scheme) == std::string_view::npos) {
      const std::size_t colon = rest.find(':', scheme + 3);
      if (colon != std::string_view::npos && colon + 1 < rest.size()) spans.emplace_back(a.value + colon + 1, line.size());
    }
    // The URL's own password, however it is malformed; one left open with no "@" runs to the line's end.
    const std::optional<LineString> s = string_value(line, a.value);
    if (!s) continue;
    const std::string_view content = line.substr(s->first, s->last - s->first);
    // password_spans counts from the start of `content`; adding s->first moves the range back to
    // the line.
    for (const auto& [first, last] : password_spans(content)) spans.emplace_back(s->first + first, s->first + last);
    if (!s->closed && content.find('@') == std::string_view::npos) {
      // The added "@" ends the password for password_spans. It is not part of the line, hence the
      // clamp to content.size() below.
      const std::string closed_off = std::string(content) + "@";
      for (const auto& [first, last] : password_spans(closed_off)) {
        spans.emplace_back(s->first + first, s->first + std::min(last, content.size()));
      }
    }
  }
  // The searches above can report the same bytes more than once; callers get the merged ranges.
  return merged_spans(std::move(spans));
}

std::vector<std::string> secrets_in_text(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // On text with CRLF line ends, an unclosed string would otherwise take the "\r" into the
    // secret, which would then not match where the secret shows without it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    for (const Assignment& a : assignments_of(line)) {
      if (!names_secret(a)) continue;
      const std::optional<LineString> s = string_value(line, a.value);
      if (!s) continue;
      const std::string_view written = line.substr(s->first, s->last - s->first);
      if (is_secret_key(a.key)) {
        // Without escapes the written and decoded texts are equal, so the result can hold repeated
        // entries.
        add_forms(out, written);
        add_forms(out, s->decoded);
        continue;
      }
      for (const std::string_view url : {written, std::string_view(s->decoded)}) {
        for (const auto& password : passwords_of(url)) add_forms(out, password);
      }
    }
  }
  return out;
}

bool continues_secret_value(std::string_view text, std::uint32_t n) {
  enum class State { Normal, MultiLineBasic, MultiLineLiteral };
  State state = State::Normal;
  int depth = 0;  // of open arrays in a value
  // Set where the outermost value opens and kept until the next one opens, so it means something
  // only while a string or array is open.
  bool owner_secret = false;
  std::size_t start = 0;
  for (std::uint32_t number = 1; number < n && start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Only a line that starts outside a value may be searched for keys; inside one, text such as
    // `url =` is content.
    const bool fresh = state == State::Normal && depth == 0;
    if (fresh) {
      const std::size_t first = line.find_first_not_of(" \t");
      // Without this skip an unclosed header such as `[blob` would count as an open array and hide
      // the assignments on the lines after it.
      if (first != std::string_view::npos && line[first] == '[') continue;  // a table header
    }
    const auto assignments = fresh ? assignments_of(line) : std::vector<Assignment>{};
    const bool line_secret = fresh ? std::any_of(assignments.begin(), assignments.end(), names_secret) : owner_secret;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (state == State::MultiLineBasic) {
        // Skips the escaped character, so an escaped quote can't begin the closing delimiter. The
        // literal state has no such step because literal strings have no escapes.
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
          // A string inside an array keeps the array's owner.
          if (depth == 0) owner_secret = line_secret;
          state = c == '"' ? State::MultiLineBasic : State::MultiLineLiteral;
          // Two here and one from the loop pass all three quotes.
          i += 2;
          continue;
        }
        // Brackets and "#" inside a one-line string are skipped with it. Left unclosed, it ends
        // with the line and carries no state over.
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
