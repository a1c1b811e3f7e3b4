/*
 * Turns the binary column values of a libpq result into C++ values, and lets rows read that
 * result. A typed read checks the column index and NULL first, then hands the column's type oid
 * and raw bytes to the decoder of the wanted type. The decoder accepts only the oids it knows and
 * returns a mismatch or malformed value as a DbFailure. Rows and its Row objects share ownership
 * of one result, and the views from raw() and column_name() point into it, so they must not
 * outlive its last owner.
 */
#include "pg/rows.hpp"

#include <cstdlib>
#include <cstring>

#include <libpq-fe.h>

#include "pg/wire.hpp"

namespace tovik::pg {

namespace detail {

void ResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }

DbFailure null_column_failure(int col) {
  return DbFailure::other("column " + std::to_string(col) + " is NULL");
}

namespace {

DbFailure type_mismatch(const char* wanted, Oid oid) {
  return DbFailure::other(std::string("cannot read a column of type oid ") + std::to_string(oid) + " as " + wanted);
}

DbFailure bad_length(const char* type, std::size_t len) {
  return DbFailure::other(std::string("malformed binary ") + type + " value of " + std::to_string(len) + " bytes");
}

// Widens the integer types to 64 bits, so callers share one set of length checks. `wanted` only
// names the requested type in a mismatch failure. The cast to the signed type of the same width
// comes before the widening and keeps the sign: int2 bytes ff fe read as 0xfffe, then -2, not
// 65534.
DbResult<std::int64_t> decode_integer(Oid oid, std::string_view raw, const char* wanted) {
  switch (oid) {
    case kInt2Oid:
      if (raw.size() != 2) return db_fail(bad_length("int2", raw.size()));
      return static_cast<std::int16_t>(wire::get_u16(raw.data()));
    case kInt4Oid:
    case kOidOid:
      if (raw.size() != 4) return db_fail(bad_length("int4", raw.size()));
      // An oid is unsigned, so 4294967295 stays positive here, where the int4 cast would make it
      // -1.
      if (oid == kOidOid) return static_cast<std::int64_t>(wire::get_u32(raw.data()));
      return static_cast<std::int32_t>(wire::get_u32(raw.data()));
    case kInt8Oid:
      if (raw.size() != 8) return db_fail(bad_length("int8", raw.size()));
      return static_cast<std::int64_t>(wire::get_u64(raw.data()));
    default: return db_fail(type_mismatch(wanted, oid));
  }
}

}  // namespace

DbResult<bool> Decoder<bool>::decode(Oid oid, std::string_view raw) {
  if (oid != kBoolOid) return db_fail(type_mismatch("bool", oid));
  if (raw.size() != 1) return db_fail(bad_length("bool", raw.size()));
  return raw[0] != 0;
}

DbResult<std::int32_t> Decoder<std::int32_t>::decode(Oid oid, std::string_view raw) {
  // Refused by type, whatever the value, so what decode_integer returns below came from an int2 or
  // int4 and the narrowing cast cannot lose bits.
  if (oid == kInt8Oid || oid == kOidOid) return db_fail(type_mismatch("int4", oid));
  auto v = decode_integer(oid, raw, "int4");
  if (!v) return db_fail(std::move(v).error());
  return static_cast<std::int32_t>(*v);
}

DbResult<std::int64_t> Decoder<std::int64_t>::decode(Oid oid, std::string_view raw) {
  return decode_integer(oid, raw, "int8");
}

DbResult<double> Decoder<double>::decode(Oid oid, std::string_view raw) {
  if (oid == kFloat8Oid) {
    if (raw.size() != 8) return db_fail(bad_length("float8", raw.size()));
    const std::uint64_t bits = wire::get_u64(raw.data());
    double v;
    // The integer already holds the IEEE 754 bit pattern, so its bits are copied, not converted:
    // 0x3ff8000000000000 becomes 1.5.
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  if (oid == kFloat4Oid) {
    if (raw.size() != 4) return db_fail(bad_length("float4", raw.size()));
    const std::uint32_t bits = wire::get_u32(raw.data());
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return static_cast<double>(v);
  }
  return db_fail(type_mismatch("float8", oid));
}

DbResult<std::string> Decoder<std::string>::decode(Oid oid, std::string_view raw) {
  switch (oid) {
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
    case kJsonOid: return std::string(raw);
    case kJsonbOid:
      // Binary jsonb is a version byte, 1, followed by the JSON text. The empty check must come
      // first, as raw[0] needs a byte to read.
      if (raw.empty() || raw[0] != 1) return db_fail(DbFailure::other("unknown jsonb binary format version"));
      return std::string(raw.substr(1));
    default: return db_fail(type_mismatch("text", oid));
  }
}

DbResult<Bytea> Decoder<Bytea>::decode(Oid oid, std::string_view raw) {
  if (oid != kByteaOid) return db_fail(type_mismatch("bytea", oid));
  return Bytea{std::string(raw)};
}

DbResult<Uuid> Decoder<Uuid>::decode(Oid oid, std::string_view raw) {
  if (oid != kUuidOid) return db_fail(type_mismatch("uuid", oid));
  if (raw.size() != 16) return db_fail(bad_length("uuid", raw.size()));
  Uuid u;
  std::memcpy(u.bytes.data(), raw.data(), 16);
  return u;
}

DbResult<Jsonb> Decoder<Jsonb>::decode(Oid oid, std::string_view raw) {
  if (oid != kJsonbOid && oid != kJsonOid) return db_fail(type_mismatch("jsonb", oid));
  // The string decoder drops jsonb's version byte and passes json through, so both arrive here as
  // plain text.
  auto text = Decoder<std::string>::decode(oid, raw);
  if (!text) return db_fail(std::move(text).error());
  return Jsonb{std::move(*text)};
}

DbResult<TextArray> Decoder<TextArray>::decode(Oid oid, std::string_view raw) {
  constexpr Oid kVarcharArrayOid = 1015;
  if (oid != kTextArrayOid && oid != kVarcharArrayOid) return db_fail(type_mismatch("text[]", oid));
  // The fixed header is three 4-byte words: dimension count, NULL flag and element type. An empty
  // array has zero dimensions and ends there.
  if (raw.size() < 12) return db_fail(bad_length("array", raw.size()));
  const std::uint32_t ndim = wire::get_u32(raw.data());
  TextArray out;
  if (ndim == 0) return out;
  if (ndim != 1) return db_fail(DbFailure::other("cannot read a multi-dimensional array as text[]"));
  // One dimension adds its element count and lower bound, 8 bytes, so elements start at 12 + 8 =
  // 20. The lower bound is not kept.
  if (raw.size() < 20) return db_fail(bad_length("array", raw.size()));
  const std::uint32_t count = wire::get_u32(raw.data() + 12);
  std::size_t pos = 20;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // `pos` never passes raw.size(), so the subtraction cannot wrap; both checks compare with the
    // bytes left for that reason. For {ab,c}, 31 bytes long, pos goes 20, 24, 26, 30, 31.
    if (raw.size() - pos < 4) return db_fail(bad_length("array", raw.size()));
    const std::uint32_t len = wire::get_u32(raw.data() + pos);
    pos += 4;
    // A length of -1 marks a NULL element and has no bytes after it. Tested before the length
    // check, which would call it malformed. Elements are numbered from 1 in the message.
    if (len == 0xffffffffu) return db_fail(DbFailure::other("text[] element " + std::to_string(i + 1) + " is NULL"));
    if (raw.size() - pos < len) return db_fail(bad_length("array", raw.size()));
    out.emplace_back(raw.substr(pos, len));
    pos += len;
  }
  return out;
}

DbResult<Timestamptz> Decoder<Timestamptz>::decode(Oid oid, std::string_view raw) {
  if (oid != kTimestamptzOid) return db_fail(type_mismatch("timestamptz", oid));
  if (raw.size() != 8) return db_fail(bad_length("timestamptz", raw.size()));
  const auto pg_micros = static_cast<std::int64_t>(wire::get_u64(raw.data()));
  // 'infinity' and '-infinity' are the extreme int64 values; they have no place on our clock.
  if (pg_micros == INT64_MAX || pg_micros == INT64_MIN) {
    return db_fail(DbFailure::other("cannot read an infinite timestamptz"));
  }
  // PostgreSQL counts microseconds from 2000-01-01 UTC, so a raw 0 becomes exactly the offset.
  return Timestamptz(std::chrono::microseconds(pg_micros + wire::kPgEpochOffsetMicros));
}

}  // namespace detail

DbResult<Bytes> Row::bytea_shared(int col) const {
  // A default-constructed Row has 0 columns, so any index fails here before the result is read.
  if (col < 0 || col >= columns()) {
    return db_fail(DbFailure::other("column index " + std::to_string(col) + " out of range"));
  }
  if (is_null(col)) return db_fail(detail::null_column_failure(col));
  if (column_type(col) != kByteaOid) return db_fail(detail::type_mismatch("bytea", column_type(col)));
  return Bytes(result_, raw(col));
}

bool Row::is_null(int col) const { return PQgetisnull(result_.get(), index_, col) != 0; }

int Row::columns() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Row::column_name(int col) const {
  const char* name = result_ ? PQfname(result_.get(), col) : nullptr;
  return name ? std::string_view(name) : std::string_view();
}

Oid Row::column_type(int col) const { return PQftype(result_.get(), col); }

// The length comes from libpq, not from a terminator, because binary values may contain zero
// bytes.
std::string_view Row::raw(int col) const {
  const char* v = PQgetvalue(result_.get(), index_, col);
  return std::string_view(v, static_cast<std::size_t>(PQgetlength(result_.get(), index_, col)));
}

// The first match wins when names repeat: for SELECT 1 AS a, 2 AS a, "a" gives column 0.
DbResult<int> Row::column_of(std::string_view name) const {
  const int n = columns();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return db_fail(DbFailure::other("no column named \"" + std::string(name) + "\""));
}

Rows::Rows(detail::ResultPtr result) : result_(std::move(result)) {
  rows_ = PQntuples(result_.get());
}

// Read when asked: most statements' callers want the rows, not the count.
std::uint64_t Rows::affected() const noexcept {
  if (!result_) return 0;
  // libpq gives the count as text, "3" after an UPDATE of three rows, and an empty string for
  // commands without one, such as CREATE TABLE.
  const char* tuples = PQcmdTuples(result_.get());
  return tuples != nullptr && *tuples != '\0' ? std::strtoull(tuples, nullptr, 10) : 0;
}

}  // namespace tovik::pg
