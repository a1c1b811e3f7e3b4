#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One schema migration and the pure text rules the runner applies to it: the header directive that
// turns its transaction off, the statement splitter, and the comment-only test. No I/O here.
namespace tovik::migrate {

// One built-in migration. Its text is fixed for good once released: the checksum of the trimmed text
// is stored in every database that applied it and compared on every later start-up.
struct Migration {
  // The version name, e.g. "v001_schema"; unique within the list; stored in the tracking table.
  std::string version;
  // The text with leading and trailing Unicode white space removed; the checksum and the statements
  // are taken from it.
  std::string sql;
  // Whether the whole migration runs inside one transaction; true unless a header directive
  // "-- @transactional = false" (or "no", "0") turns it off.
  bool transactional = true;

  // Copies the version, trims the text and reads the header directive of the untrimmed text.
  static Migration make(std::string_view version, std::string_view sql);

  // sha256_hex of the trimmed text: 64 lower-case hex digits.
  std::string checksum() const;
};

// The value of the "@transactional" header directive of `sql`: the last directive among the leading
// "--" lines decides; the header ends at the first non-blank line that is not a "--" comment, and no
// more than 20 lines (blank ones included) are read.
bool read_transactional_directive(std::string_view sql);

// The length of the dollar-quote tag candidate at the start of `text`, which begins with "$": the "$",
// every following Unicode letter, digit or "_", then one more "$" when it comes next. A real tag is at
// least two characters long and ends with "$" ("$$", "$name$"); "$1" is not one.
std::size_t read_dollar_tag(std::string_view text);

// Splits a text of several statements at every ";" outside quoted strings, dollar-quoted bodies and
// comments. Each statement keeps its comments, is trimmed and loses its trailing ";"; empty ones are
// dropped. Double-quoted identifiers, backslash escapes and E'' strings are not recognised.
std::vector<std::string> split_statements(std::string_view sql);

// True for a statement that holds nothing but "--" comment lines and blank lines (an empty one
// included): such a statement is never sent to the server. A block comment alone is not comment-only.
bool is_comment_only(std::string_view statement);

}  // namespace tovik::migrate
