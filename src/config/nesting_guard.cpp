#include "config/nesting_guard.hpp"

#include <cstdint>
#include <string>

#include "config/toml_syntax.hpp"

namespace tovik::detail {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Walks the text tracking line and column (in characters), skipping strings and comments, and counting
// the dots that join key segments.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // the parser does not count a byte-order mark
  }

  Status run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        end_line();
        advance();
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') advance();
      } else if (c == '"' || c == '\'') {
        skip_string(c);
        segment();
      } else if (is_bare_key_char(c)) {
        advance();
        segment();
      } else if (c == '.') {
        if (last_was_segment_) {
          ++run_dots_;
          if (run_dots_ == 2) line_dots_ += 2;
          if (run_dots_ > 2) ++line_dots_;
          if (line_dots_ > kMaxDottedLevelsPerLine) return too_deep();
        }
        last_was_segment_ = false;
        advance();
      } else if (c == ' ' || c == '\t') {
        advance();  // white space may stand around the dots of a key
      } else {
        run_dots_ = 0;
        last_was_segment_ = false;
        advance();
      }
    }
    return {};
  }

 private:
  void advance() {
    if ((static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) ++column_;
    ++pos_;
  }

  void end_line() {
    ++line_;
    column_ = 0;
    line_dots_ = 0;
    run_dots_ = 0;
    last_was_segment_ = false;
  }

  void segment() { last_was_segment_ = true; }

  // Skips a basic or literal string, single-line or multi-line, keeping line and column right. An
  // unterminated string runs to the end of the text; the parser reports it.
  void skip_string(char quote) {
    const bool multi = text_.substr(pos_, 3) == std::string(3, quote);
    for (int i = 0; i < (multi ? 3 : 1); ++i) advance();
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\' && quote == '"' && pos_ + 1 < text_.size()) {
        advance();
        if (text_[pos_] == '\n') {
          ++line_;
          column_ = 1;
          ++pos_;
        } else {
          advance();
        }
        continue;
      }
      if (c == '\n') {
        if (!multi) return;  // the parser refuses the line break
        ++line_;
        column_ = 1;
        ++pos_;
        continue;
      }
      if (c == quote && (!multi || text_.substr(pos_, 3) == std::string(3, quote))) {
        for (int i = 0; i < (multi ? 3 : 1); ++i) advance();
        // A multi-line string may end in up to two more quotes that belong to its content.
        while (multi && pos_ < text_.size() && text_[pos_] == quote) advance();
        return;
      }
      advance();
    }
  }

  Status too_deep() const {
    return fail(Error::config(
        "invalid TOML config: " +
        toml_error_report(text_, line_, column_, line_, column_,
                          "dotted keys on this line nest more than " + std::to_string(kMaxDottedLevelsPerLine) +
                              " levels deep")));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;  // of the character at pos_
  int line_dots_ = 0;
  int run_dots_ = 0;
  bool last_was_segment_ = false;
};

}  // namespace

Status check_key_nesting(std::string_view text) { return Scanner(text).run(); }

}  // namespace tovik::detail
