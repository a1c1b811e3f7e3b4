#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// A UUID (RFC 9562) as its 16 bytes in the standard order, the order of its text form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random version-4 UUID from OpenSSL's generator. Aborts the process if the generator
  // cannot deliver: a predictable id or lease token would be worse than no answer.
  static Uuid random_v4();
  // The 36-character lower-case hyphenated form (8-4-4-4-12); accepts upper-case digits too. Any other
  // text, braces and URN prefixes included, gives nothing.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  // 36 lower-case hexadecimal characters with hyphens in the 8-4-4-4-12 pattern.
  std::string to_string() const;
  // The version nibble (4 for random ids, 8 for custom ones).
  unsigned version() const noexcept { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

// Fills `out` with bytes of OpenSSL's generator; aborts the process when it fails.
void random_bytes(void* out, std::size_t size);

}  // namespace tovik
