/*
 * Writers append an integer to a string most significant byte first, and readers rebuild one from
 * raw bytes, so the host's own byte order never matters. A reader needs 2, 4 or 8 readable bytes
 * at its pointer, which the caller must ensure.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Big-endian helpers of PostgreSQL's binary value formats.
namespace tovik::pg::wire {

// PostgreSQL counts timestamps from 2000-01-01T00:00:00Z.
inline constexpr std::int64_t kPgEpochOffsetMicros = 946'684'800LL * 1'000'000LL;

inline void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  // The explicit length keeps zero bytes: 1 goes out as 00 00 00 01.
  out.append(b, 4);
}

inline void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

inline std::uint16_t get_u16(const char* p) {
  // Plain char may be signed; unsigned bytes keep 0x80 from sign-extending over the higher bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

inline std::uint32_t get_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

inline std::uint64_t get_u64(const char* p) {
  return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4);
}

}  // namespace tovik::pg::wire
