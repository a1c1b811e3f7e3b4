/*
 * Holds the limit checks and the conversions between what a caller passes and what the store
 * keeps. The checks return a Status and change nothing. The size and metadata conversions come in
 * pairs, one function for writing and one for reading back, so a change to one side has to be
 * matched in the other. Everything works on its arguments alone, with no shared state.
 */
#include "blob/rules.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace tovik::blob {

Status check_key(std::string_view key) {
  if (key.empty()) return fail(Error::invalid("blob key must not be empty"));
  if (key.size() > MAX_BLOB_KEY_BYTES) {
    return fail(Error::limit("key is " + std::to_string(key.size()) + " bytes; max is " +
                             std::to_string(MAX_BLOB_KEY_BYTES)));
  }
  return {};
}

Status validate_put(std::size_t body_len, const PutOptions& options) {
  if (body_len > MAX_OBJECT_BYTES) {
    return fail(Error::limit("object is " + std::to_string(body_len) + " bytes; max is " +
                             std::to_string(MAX_OBJECT_BYTES)));
  }
  if (options.content_type && options.content_type->size() > MAX_CONTENT_TYPE_BYTES) {
    return fail(Error::limit("content_type is " + std::to_string(options.content_type->size()) +
                             " bytes; max is " + std::to_string(MAX_CONTENT_TYPE_BYTES)));
  }
  // Keys and values both count, by their raw bytes and without JSON punctuation: the pair "ab" =
  // "cde" adds 5.
  std::size_t meta_bytes = 0;
  for (const auto& [k, v] : options.metadata) meta_bytes += k.size() + v.size();
  if (meta_bytes > MAX_METADATA_BYTES) {
    return fail(Error::limit("metadata is " + std::to_string(meta_bytes) + " bytes; max is " +
                             std::to_string(MAX_METADATA_BYTES)));
  }
  return {};
}

std::string content_type_of(const PutOptions& options) {
  return options.content_type ? *options.content_type : std::string(kDefaultContentType);
}

std::uint32_t effective_list_limit(std::uint32_t limit) noexcept {
  if (limit == 0) return 1;
  return limit > MAX_LIST_LIMIT ? MAX_LIST_LIMIT : limit;
}

std::string like_prefix_pattern(std::string_view stored_prefix) {
  std::string out;
  out.reserve(stored_prefix.size() + 8);
  for (char c : stored_prefix) {
    // The backslash needs escaping too, or one in the prefix would act on the character after it.
    // The prefix `a_b` becomes `a\_b%`.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::int64_t stored_size(std::size_t len) noexcept {
  // A length above the signed maximum is clamped; a plain cast would make it negative, which
  // reported_size shows as 0.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(len > kMax ? kMax : len);
}

std::uint64_t reported_size(std::int64_t stored) noexcept {
  return stored < 0 ? 0 : static_cast<std::uint64_t>(stored);
}

std::optional<std::string> meta_to_json(const Meta& meta) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : meta) obj[k] = v;
  // The UTF-8 check happens in dump, not in the assignments above, so dump is the call that has to
  // stay inside the try.
  try {
    return obj.dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;  // invalid UTF-8
  }
}

std::optional<Meta> meta_from_json(std::string_view json) {
  // With exceptions off, a syntax error gives a discarded value, which is_object() refuses along
  // with arrays and scalars.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  Meta out;
  for (const auto& [k, v] : parsed.items()) {
    if (!v.is_string()) return std::nullopt;
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

}  // namespace tovik::blob
