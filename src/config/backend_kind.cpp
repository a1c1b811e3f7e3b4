/*
 * Converts between BackendKind and its configuration spelling; what backend_kind_name returns is
 * accepted by parse_backend_kind, so the two round-trip.
 */
#include "config/backend_kind.hpp"

#include "config/ascii.hpp"
#include "config/quote.hpp"
#include "util/text.hpp"

namespace tovik {

std::string_view backend_kind_name(BackendKind kind) noexcept {
  return kind == BackendKind::Memory ? "memory" : "postgres";
}

Result<BackendKind> parse_backend_kind(std::string_view name, std::string_view value) {
  // Normalised before comparing, so " Postgres " is accepted.
  const std::string text = detail::ascii_lower(trim_unicode_whitespace(value));
  if (text == "postgres") return BackendKind::Postgres;
  if (text == "memory") return BackendKind::Memory;
  return fail(Error::config(std::string(name) + " must be 'postgres' or 'memory', got " + quote_text(text)));
}

}  // namespace tovik
