#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blob/provider.hpp"
#include "error.hpp"

// The rules every object store applies the same way; the stored forms here are read by other processes.
namespace tovik::blob {

// Invalid "blob key must not be empty"; Limit "key is {} bytes; max is 1024" (bytes, not characters).
[[nodiscard]] Status check_key(std::string_view key);
// The body, content type and metadata limits, first failure reported; a value at its limit passes.
[[nodiscard]] Status validate_put(std::size_t body_len, const PutOptions& options);
// The given content type (the empty text included), else "application/octet-stream".
std::string content_type_of(const PutOptions& options);
// 0 becomes 1, above 1000 becomes 1000.
std::uint32_t effective_list_limit(std::uint32_t limit) noexcept;
// The LIKE pattern (escape character '\') matching exactly the texts that begin with `stored_prefix`.
std::string like_prefix_pattern(std::string_view stored_prefix);
// A body length as the signed size column holds it.
std::int64_t stored_size(std::size_t len) noexcept;
// A size column's value as reported: a negative one as 0.
std::uint64_t reported_size(std::int64_t stored) noexcept;

// The metadata as the JSON object the database stores, members in key order. Absent when a key or value
// is not valid UTF-8, which no JSON text can carry.
std::optional<std::string> meta_to_json(const Meta& meta);
// The metadata from a stored JSON text; absent unless it is an object whose members are all strings.
std::optional<Meta> meta_from_json(std::string_view json);

}  // namespace tovik::blob
