#include "config/toml_syntax.hpp"

#include <algorithm>
#include <string>

#include "config/nesting_guard.hpp"
#include "config/secret_keys.hpp"
#include "util/text.hpp"

namespace tovik::detail {
namespace {

// The n-th line of `text` (from 1) without its line break, or the empty text past the last line.
std::string_view line_of(std::string_view text, std::uint32_t n) {
  std::size_t start = 0;
  for (std::uint32_t i = 1; i < n; ++i) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view line = text.substr(start);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (n == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // the parser skips a BOM
  return line;
}

// White space that puts a caret under the `column`-th character of `line` (columns count characters,
// not bytes); tabs are copied so the caret stays aligned however a terminal renders them.
std::string caret_indent(std::string_view line, std::uint32_t column) {
  std::string indent;
  std::uint32_t col = 1;
  for (std::size_t i = 0; col < column; ++col) {
    if (i < line.size()) {
      indent += line[i] == '\t' ? '\t' : ' ';
      ++i;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    } else {
      indent += ' ';
    }
  }
  return indent;
}

std::size_t byte_of_column(std::string_view line, std::uint32_t column) {
  std::size_t i = 0;
  for (std::uint32_t col = 1; col < column && i < line.size(); ++col) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::uint32_t column_of_byte(std::string_view line, std::size_t byte) {
  std::uint32_t column = 1;
  for (std::size_t i = 0; i < byte && i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

// The parser's description of an error inside a masked value, without what it quotes of the text there:
// what it "saw" ("saw 'Z'", "saw 13") and an unknown escape sequence ("'\\q'").
std::string masked_description(std::string_view description) {
  std::string out(description);
  constexpr std::string_view kEscape = "unknown escape sequence '";
  if (const std::size_t at = out.find(kEscape); at != std::string::npos) {
    const std::size_t from = at + kEscape.size();
    const std::size_t close = out.find('\'', from);
    out.replace(from, close == std::string::npos ? std::string::npos : close - from, kSecretMask);
  }
  constexpr std::string_view kSaw = "saw ";
  if (const std::size_t at = out.find(kSaw); at != std::string::npos) {
    const std::size_t from = at + kSaw.size();
    const bool quoted = from < out.size() && out[from] == '\'';
    out.replace(from, std::string::npos, quoted ? "'" + std::string(kSecretMask) + "'" : std::string(kSecretMask));
  }
  return out;
}

}  // namespace

std::string toml_error_report(std::string_view text, std::uint32_t line, std::uint32_t column,
                              std::uint32_t end_line, std::uint32_t end_column, std::string_view description) {
  line = std::max<std::uint32_t>(line, 1);
  column = std::max<std::uint32_t>(column, 1);
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  const std::string clear = utf8_lossy(line_of(text, line));
  std::size_t carets = end_line == line && end_column > column ? end_column - column : 1;

  // A secret on the line is shown masked, found by its place and by its value (the file's secrets as
  // its lines set them); the carets point at the mask when the error lies inside it.
  const std::vector<std::string> values = secrets_in_text(text);
  std::vector<TextSpan> secrets = secret_spans_of_line(clear);
  for (const auto& span : value_spans(clear, values)) secrets.push_back(span);
  secrets = merged_spans(std::move(secrets));
  if (!clear.empty() && continues_secret_value(text, line)) secrets = {{0, clear.size()}};
  const std::string shown = mask_spans(clear, secrets);
  std::uint32_t shown_column = column;
  bool inside_secret = false;
  if (!secrets.empty()) {
    const std::size_t at = byte_of_column(clear, column);
    std::size_t shown_at = at;
    for (const auto& [first, last] : secrets) {
      // A secret that runs to the end of the line holds an error found there (a string left open).
      const bool holds = at >= first && (at < last || last == clear.size());
      if (holds) {
        shown_at -= at - first;
        inside_secret = true;
      } else if (at >= last) {
        shown_at = shown_at - (last - first) + kSecretMask.size();
      }
    }
    shown_column = column_of_byte(shown, shown_at);
    if (inside_secret) carets = kSecretMask.size();
  }

  std::string report = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  report += gutter + " |\n";
  report += number + " | " + shown + "\n";
  report += gutter + " | " + caret_indent(shown, shown_column) + std::string(carets, '^') + "\n";
  report += mask_values(inside_secret ? masked_description(utf8_lossy(description)) : utf8_lossy(description), values);
  report += "\n";
  return report;
}

Result<toml::table> parse_toml_document(std::string_view text) {
  TOVIK_TRY(check_key_nesting(text));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_region& where = e.source();
    return fail(Error::config("invalid TOML config: " +
                              toml_error_report(text, where.begin.line, where.begin.column, where.end.line,
                                                where.end.column, e.description())));
  }
}

}  // namespace tovik::detail
