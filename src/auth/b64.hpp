#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::auth {

// The B64 of password hash strings: the standard Base64 alphabet with the trailing '=' signs left off.
std::string b64_encode(std::string_view bytes);

enum class B64Fault {
  Encoding,  // a character outside the alphabet, or bits left over that are not zero
  Length,    // a length no unpadded encoding has (one character past a group of four)
};

// "invalid Base64 encoding" or "invalid Base64 length".
std::string_view b64_fault_text(B64Fault fault) noexcept;

struct B64Decoded {
  std::string bytes;
  std::optional<B64Fault> fault;
};

// Decodes strictly: only the canonical encoding of some bytes is accepted, so every string decodes
// to at most one value and re-encodes to itself.
B64Decoded b64_decode(std::string_view text);

}  // namespace tovik::auth
