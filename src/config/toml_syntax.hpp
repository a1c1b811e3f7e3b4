#pragma once

#include <string_view>

#include <toml++/toml.h>

#include "error.hpp"

namespace tovik::detail {

// Stage 1 of reading the configuration: parses `text` as one TOML 1.0 document. A syntax error (a key
// or table defined twice included) is a Config error "invalid TOML config: " followed by the report of
// the first error: "TOML parse error at line {}, column {}" (both from 1), the offending line with
// carets under the faulty span, and the parser's description, ending in a line break.
[[nodiscard]] Result<toml::table> parse_toml_document(std::string_view text);

// The report of one syntax error at (line, column) .. (end_line, end_column) of `text`, as above.
std::string toml_error_report(std::string_view text, std::uint32_t line, std::uint32_t column,
                              std::uint32_t end_line, std::uint32_t end_column, std::string_view description);

}  // namespace tovik::detail
