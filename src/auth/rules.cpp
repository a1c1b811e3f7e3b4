/*
 * Validates the arguments of session and key creation and mints their random values through
 * OpenSSL. Each check returns the first broken rule as an Error, or a default Status. The minting
 * functions throw if RAND_bytes fails, and random_source_error supplies the Error a caller can
 * return in place of that exception.
 */
#include "auth/rules.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "keys.hpp"

namespace tovik::auth {
namespace {

Digest random_32() {
  Digest d{};
  // Without this test a failed call could hand out the zero-filled digest as a token.
  if (RAND_bytes(d.data(), static_cast<int>(d.size())) != 1) {
    throw std::runtime_error("the operating system's random source failed");
  }
  return d;
}

}  // namespace

Status check_identifier(std::string_view id) {
  if (id.empty()) return fail(Error::invalid("user/owner id must not be empty"));
  if (id.size() > kMaxUserIdBytes) {
    return fail(Error::limit("id is " + std::to_string(id.size()) + " bytes; max is " + std::to_string(kMaxUserIdBytes)));
  }
  return {};
}

Status check_timeouts(const SessionTimeouts& t) {
  if (t.idle_timeout.is_zero() || t.absolute_timeout.is_zero()) {
    return fail(Error::invalid("session timeouts must be positive"));
  }
  if (t.idle_timeout > t.absolute_timeout) return fail(Error::invalid("idle_timeout must be <= absolute_timeout"));
  // Idle needs no limit of its own, being no longer than absolute by now; exactly 315,360,000 s
  // still passes.
  if (t.absolute_timeout.as_secs_f64() > kMaxAbsoluteTimeoutSecs) {
    return fail(Error::limit("absolute_timeout exceeds the maximum"));
  }
  return {};
}

Status check_label(std::string_view label) {
  if (label.size() > kMaxLabelBytes) {
    return fail(Error::limit("label is " + std::to_string(label.size()) + " bytes; max is " +
                             std::to_string(kMaxLabelBytes)));
  }
  return {};
}

std::string new_session_token() { return hex_lower(random_32()); }

std::string new_api_key_secret() { return "tk_" + hex_lower(random_32()); }

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("the operating system's random source failed");
  }
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become binary 10: 0xAB
  // turns into 0x4B, 0xFF into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

Error random_source_error() { return Error::backend("the operating system's random source failed"); }

}  // namespace tovik::auth
