#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace tovik::pg {

// PostgreSQL type OIDs of the types this client binds and reads.
using Oid = unsigned int;
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kNameOid = 19;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kOidOid = 26;
inline constexpr Oid kJsonOid = 114;
inline constexpr Oid kFloat4Oid = 700;
inline constexpr Oid kFloat8Oid = 701;
inline constexpr Oid kTextArrayOid = 1009;
inline constexpr Oid kBpcharOid = 1042;
inline constexpr Oid kVarcharOid = 1043;
inline constexpr Oid kTimestamptzOid = 1184;
inline constexpr Oid kUuidOid = 2950;
inline constexpr Oid kJsonbOid = 3802;

// A bytea value (std::string alone binds as text).
struct Bytea {
  std::string bytes;
  friend bool operator==(const Bytea&, const Bytea&) = default;
};

// A uuid in its 16 bytes, network order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A jsonb value as JSON text; the server parses and normalises it.
struct Jsonb {
  std::string text;
  friend bool operator==(const Jsonb&, const Jsonb&) = default;
};

// timestamptz: microseconds since 1970-01-01T00:00:00Z, PostgreSQL's own resolution.
using Timestamptz = std::chrono::sys_time<std::chrono::microseconds>;

// text[]: a one-dimensional array without NULL elements.
using TextArray = std::vector<std::string>;

// A typed NULL (`Null{}` lets the server infer the type).
struct Null {
  Oid oid = 0;
};

// One statement parameter, encoded in PostgreSQL's binary format at construction. Implicit from the
// C++ type that names its PostgreSQL type:
//   bool -> bool, int32 -> int4, int64 / long long -> int8, double -> float8,
//   std::string / string_view / const char* -> text, Bytea / Bytes -> bytea, Uuid -> uuid,
//   Jsonb -> jsonb, TextArray -> text[], Timestamptz -> timestamptz,
//   Null / std::nullopt -> NULL, std::optional<T> -> T or a NULL of T's type.
// PostgreSQL text cannot hold U+0000: a text, text[] or jsonb parameter holding a zero byte is
// refused by the connection before anything is sent (DbFailure::Kind::Other), never truncated.
class Param {
 public:
  Param(Null n) : oid_(n.oid), null_(true) {}
  Param(std::nullopt_t) : null_(true) {}
  Param(bool v);
  Param(std::int32_t v);
  Param(std::int64_t v);
  Param(long long v) : Param(static_cast<std::int64_t>(v)) {}
  Param(double v);
  Param(std::string v);
  Param(std::string_view v) : Param(std::string(v)) {}
  Param(const char* v) : Param(std::string(v)) {}
  Param(Bytea v) : oid_(kByteaOid), buf_(std::move(v.bytes)) {}
  Param(Bytes v) : oid_(kByteaOid), use_shared_(true), shared_(std::move(v)) {}
  Param(const Uuid& v);
  Param(Jsonb v);
  Param(const TextArray& v);
  Param(Timestamptz v);
  template <class T>
  Param(std::optional<T> v) : Param(v ? Param(std::move(*v)) : Param(Null{oid_of(T{})})) {}

  Oid oid() const noexcept { return oid_; }
  bool is_null() const noexcept { return null_; }
  // The binary encoding; empty for NULL.
  std::string_view data() const noexcept { return use_shared_ ? shared_.view() : std::string_view(buf_); }
  // True for a text-like value holding a zero byte, which PostgreSQL cannot store.
  bool holds_nul() const noexcept { return holds_nul_; }

 private:
  template <class T>
  static Oid oid_of(const T& v) {
    return Param(v).oid_;
  }

  Oid oid_ = 0;
  bool null_ = false;
  bool holds_nul_ = false;
  bool use_shared_ = false;
  std::string buf_;
  Bytes shared_;
};

using Params = std::vector<Param>;

}  // namespace tovik::pg
