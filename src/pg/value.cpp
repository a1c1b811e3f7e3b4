/*
 * Turns C++ values into a parameter's type OID and its bytes in PostgreSQL's binary format. Text
 * containing a zero byte is only flagged in holds_nul_ here, not refused.
 */
#include "pg/value.hpp"

#include <cstring>

#include "pg/wire.hpp"

namespace tovik::pg {

Param::Param(bool v) : oid_(kBoolOid), buf_(1, v ? '\1' : '\0') {}

Param::Param(std::int32_t v) : oid_(kInt4Oid) { wire::put_u32(buf_, static_cast<std::uint32_t>(v)); }

Param::Param(std::int64_t v) : oid_(kInt8Oid) { wire::put_u64(buf_, static_cast<std::uint64_t>(v)); }

Param::Param(double v) : oid_(kFloat8Oid) {
  // Copies the bit pattern instead of converting the number: 1.0 becomes 0x3FF0000000000000.
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  wire::put_u64(buf_, bits);
}

// The scan must run before the move empties v; initialisers follow declaration order, so
// holds_nul_ has to be declared before buf_.
Param::Param(std::string v) : oid_(kTextOid), holds_nul_(v.find('\0') != std::string::npos), buf_(std::move(v)) {}

Param::Param(const Uuid& v) : oid_(kUuidOid), buf_(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()) {}

Param::Param(Jsonb v) : oid_(kJsonbOid), holds_nul_(v.text.find('\0') != std::string::npos) {
  // jsonb's binary input is a format version byte followed by the JSON text.
  buf_.reserve(v.text.size() + 1);
  buf_.push_back('\1');
  buf_.append(v.text);
}

Param::Param(const TextArray& v) : oid_(kTextArrayOid) {
  // Five 4-byte header words, then a length word and the bytes per element: {"ab", "c"} takes 20 +
  // 6 + 5 = 31. An empty array stops after three words.
  std::size_t total = 20;
  for (const auto& s : v) {
    total += 4 + s.size();
    if (s.find('\0') != std::string::npos) holds_nul_ = true;
  }
  buf_.reserve(total);
  wire::put_u32(buf_, v.empty() ? 0 : 1);  // dimensions
  wire::put_u32(buf_, 0);                  // no NULL elements
  wire::put_u32(buf_, kTextOid);
  if (!v.empty()) {
    wire::put_u32(buf_, static_cast<std::uint32_t>(v.size()));
    wire::put_u32(buf_, 1);  // lower bound
    for (const auto& s : v) {
      wire::put_u32(buf_, static_cast<std::uint32_t>(s.size()));
      buf_.append(s);
    }
  }
}

Param::Param(Timestamptz v) : oid_(kTimestamptzOid) {
  // The server counts from 2000-01-01, so earlier instants become negative and the cast keeps
  // their two's complement bits.
  const std::int64_t micros = v.time_since_epoch().count() - wire::kPgEpochOffsetMicros;
  wire::put_u64(buf_, static_cast<std::uint64_t>(micros));
}

}  // namespace tovik::pg
