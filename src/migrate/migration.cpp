/*
 * Prepares a migration's SQL text for the runner: the trimmed text and its checksum, a
 * transactional flag read from the leading comment lines, and the text cut into single statements.
 * Migration::make fills the fields; the runner later splits the sql and skips the pieces that
 * is_comment_only accepts. The splitter is a state machine that copies the text into the current
 * statement and cuts only at semicolons in ordinary SQL. Apart from a locale object created on
 * first use, no state outlives a call.
 */
#include "migrate/migration.hpp"

#include <locale.h>
#include <wctype.h>

#include "keys.hpp"
#include "util/text.hpp"

namespace tovik::migrate {
namespace {

constexpr std::size_t kMaxHeaderLines = 20;
constexpr std::string_view kDirective = "@transactional";

bool starts_with_comment(std::string_view line) { return line.size() >= 2 && line.substr(0, 2) == "--"; }

// Decodes the UTF-8 sequence at the front of `s`; returns its length, or 0 when it is not valid.
std::size_t decode_utf8(std::string_view s, char32_t& out) {
  // Reads s[0] at once, so the caller must pass a non-empty view.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  std::size_t len = 0;
  if (b0 < 0x80) { out = b0; return 1; }
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so leaving them out here means the
  // later overlong test needs just the three- and four-byte cases.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; out = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; out = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; out = b0 & 0x07; }
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (b(i) & 0x3F);
  }
  // The bytes E0 80 80 have a valid shape but decode to 0, below 0x800, and are refused here;
  // surrogates and values past U+10FFFF are too.
  const bool overlong = (len == 3 && out < 0x800) || (len == 4 && out < 0x10000);
  if (overlong || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return len;
}

// Letters and digits in the Unicode sense. glibc's built-in C.UTF-8 locale carries the full Unicode
// character classes, and a locale object of our own leaves the process's global locale alone.
bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Created once, with thread-safe initialisation, and kept for the life of the process.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without that locale, count every non-ASCII character as a name character, as the server's own
  // lexer does for dollar-quote tags.
  if (utf8 == static_cast<locale_t>(nullptr)) return true;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Moves the collected text to the list without its closing semicolons: "SELECT 1;" is stored as
// "SELECT 1", and a lone ";" adds nothing. The buffer is emptied either way, ready for the next
// statement.
void flush_statement(std::string& current, std::vector<std::string>& out) {
  std::string_view s = trim_unicode_whitespace(current);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  s = trim_unicode_whitespace(s);
  if (!s.empty()) out.emplace_back(s);
  current.clear();
}

}  // namespace

Migration Migration::make(std::string_view version, std::string_view sql) {
  Migration m;
  m.version = std::string(version);
  m.sql = std::string(trim_unicode_whitespace(sql));
  // Reads the untrimmed text, so blank lines ahead of the header use up part of the header line
  // limit.
  m.transactional = read_transactional_directive(sql);
  return m;
}

// Hashes the trimmed text, so outer white space does not matter, but any edit inside it, even to a
// comment, gives another checksum and no longer matches the recorded one.
std::string Migration::checksum() const { return sha256_hex(sql); }

// Transactional is the default; only the values 0, no and false turn it off. "-- @transactional =
// No" loses its dashes, the name and the "=", is lowered to "no" and yields false. When several
// directive lines appear, the last one wins.
bool read_transactional_directive(std::string_view sql) {
  bool transactional = true;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kMaxHeaderLines && pos <= sql.size(); ++n) {
    const std::size_t nl = sql.find('\n', pos);
    std::string_view line = sql.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool last = nl == std::string_view::npos;
    pos = last ? sql.size() + 1 : nl + 1;

    line = trim_unicode_whitespace(line);
    if (line.empty()) {
      if (last) break;
      continue;
    }
    // The first line of SQL ends the header, so a directive below it has no effect.
    if (!starts_with_comment(line)) break;
    while (starts_with_comment(line)) line.remove_prefix(2);
    line = trim_unicode_whitespace(line);
    if (line.substr(0, kDirective.size()) == kDirective) {
      std::string_view value = trim_unicode_whitespace(line.substr(kDirective.size()));
      while (!value.empty() && value.front() == '=') value.remove_prefix(1);
      value = trim_unicode_whitespace(value);
      std::string lowered(value);
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      transactional = !(lowered == "0" || lowered == "no" || lowered == "false");
    }
    if (last) break;
  }
  return transactional;
}

// Returns the length of the tag candidate at the front, closed or not: 3 for "$a$", 2 for "$$", 2
// for "$1 ". Callers must check for the closing "$" themselves. With a leading "$" the result is
// at least 1, which keeps the splitter moving.
std::size_t read_dollar_tag(std::string_view text) {
  if (text.empty() || text.front() != '$') return 0;
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '_') { ++i; continue; }
    char32_t c = 0;
    const std::size_t len = decode_utf8(text.substr(i), c);
    if (len == 0 || !is_unicode_alnum(c)) break;
    i += len;
  }
  if (i < text.size() && text[i] == '$') ++i;
  return i;
}

std::vector<std::string> split_statements(std::string_view sql) {
  enum class State { Normal, LineComment, BlockComment, Quoted, DollarBody };
  const auto is_tag = [](std::string_view tag) { return tag.size() >= 2 && tag.back() == '$'; };

  std::vector<std::string> out;
  std::string current;
  State state = State::Normal;
  // A view into sql, which outlives the loop; no copy is needed.
  std::string_view open_tag;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // At the last byte this holds one character, so no two-character token can match there.
    const std::string_view two = sql.substr(i, 2);
    switch (state) {
      case State::Normal:
        if (two == "--") {
          state = State::LineComment;
          current.append(two);
          i += 2;
        } else if (two == "/*") {
          state = State::BlockComment;
          current.append(two);
          i += 2;
        } else if (c == '\'') {
          state = State::Quoted;
          current.push_back(c);
          ++i;
        } else if (c == '$') {
          const std::string_view tag = sql.substr(i, read_dollar_tag(sql.substr(i)));
          if (is_tag(tag)) {
            state = State::DollarBody;
            open_tag = tag;
          }
          // A "$" that opens no body, as in the parameter "$1", is copied as ordinary text and the
          // state stays Normal.
          current.append(tag);
          i += tag.size();
        } else if (c == ';') {
          current.push_back(c);
          ++i;
          // Reached only in the Normal state, so semicolons inside comments, quotes and dollar
          // bodies never split.
          flush_statement(current, out);
        } else {
          current.push_back(c);
          ++i;
        }
        break;
      case State::LineComment:
        current.push_back(c);
        ++i;
        if (c == '\n') state = State::Normal;
        break;
      case State::BlockComment:
        if (two == "*/") {
          current.append(two);
          i += 2;
          state = State::Normal;
        } else {
          current.push_back(c);
          ++i;
        }
        break;
      case State::Quoted:
        // A doubled quote is an escaped one and is taken as a pair; read singly, the first would
        // end the string and expose a later ";" to splitting.
        if (two == "''") {
          current.append(two);
          i += 2;
        } else {
          current.push_back(c);
          ++i;
          if (c == '\'') state = State::Normal;
        }
        break;
      case State::DollarBody:
        if (c == '$') {
          const std::string_view tag = sql.substr(i, read_dollar_tag(sql.substr(i)));
          // Only the identical tag closes the body, so "$$" inside a "$a$" body stays text.
          if (is_tag(tag) && tag == open_tag) {
            current.append(tag);
            i += tag.size();
            state = State::Normal;
          } else {
            // A tag that does not close the body is body text, but its final "$" is read again: it
            // may begin the closing tag (in a body opened by "$a$", the text "$b$a$" closes at "$a$").
            const std::size_t take = is_tag(tag) ? tag.size() - 1 : tag.size();
            current.append(sql.substr(i, take));
            i += take;
          }
        } else {
          current.push_back(c);
          ++i;
        }
        break;
    }
  }
  // The last statement may lack a semicolon; an unterminated string, comment or body also ends up
  // here, whole.
  flush_statement(current, out);
  return out;
}

// A piece such as the comments after the last semicolon qualifies, as does empty text. One line
// that is neither blank nor a "--" comment makes it a statement to run, leading comments included.
bool is_comment_only(std::string_view statement) {
  std::size_t pos = 0;
  while (pos <= statement.size()) {
    const std::size_t nl = statement.find('\n', pos);
    const std::string_view line =
        trim_unicode_whitespace(statement.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && !starts_with_comment(line)) return false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

}  // namespace tovik::migrate
