#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pg/db_failure.hpp"
#include "pg/value.hpp"

struct pg_result;

namespace tovik::pg {

namespace detail {
struct ResultDeleter {
  void operator()(pg_result* r) const noexcept;
};
using ResultPtr = std::shared_ptr<pg_result>;
}  // namespace detail

// One row of a result. Cheap to copy: it shares the result it came from, which stays alive as long as
// any row or Rows refers to it. Safe to read from several threads at once.
class Row {
 public:
  Row() = default;
  Row(detail::ResultPtr result, int index) : result_(std::move(result)), index_(index) {}

  // The value of column `col` (0-based) decoded from the binary format as T, one of:
  //   bool; std::int32_t (int2, int4); std::int64_t (int2, int4, int8); double (float4, float8);
  //   std::string (text, varchar, bpchar, name, json; jsonb as its text); Bytea (bytea); Uuid;
  //   Jsonb (jsonb, json); TextArray (text[], varchar[]); Timestamptz;
  //   std::optional<T> of any of these, empty for NULL.
  // Fails with DbFailure::Kind::Other for a column out of range, a type that does not match, or a
  // NULL read as a non-optional T.
  template <class T>
  DbResult<T> get(int col) const;
  // The same, the column found by its exact name (no case folding).
  template <class T>
  DbResult<T> get(std::string_view name) const;

  // A bytea column's value left where the result holds it, not copied: the bytes keep the result
  // alive. Fails as get<Bytea> does.
  DbResult<Bytes> bytea_shared(int col) const;

  bool is_null(int col) const;
  int columns() const;
  // The column's name, "" when out of range.
  std::string_view column_name(int col) const;
  Oid column_type(int col) const;
  // The raw binary value; empty for NULL.
  std::string_view raw(int col) const;

 private:
  DbResult<int> column_of(std::string_view name) const;

  detail::ResultPtr result_;
  int index_ = 0;
};

// The rows of one statement's result. Cheap to copy (shared, immutable).
class Rows {
 public:
  Rows() = default;
  explicit Rows(detail::ResultPtr result);

  std::size_t size() const noexcept { return static_cast<std::size_t>(rows_); }
  bool empty() const noexcept { return rows_ == 0; }
  Row operator[](std::size_t i) const { return Row(result_, static_cast<int>(i)); }
  // Rows affected by the statement (INSERT/UPDATE/DELETE/SELECT ... count), 0 when none is reported.
  std::uint64_t affected() const noexcept;

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { auto c = *this; ++i_; return c; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
   private:
    const Rows* rows_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  detail::ResultPtr result_;
  int rows_ = 0;
};

// Binary decoders behind Row::get, one per supported C++ type; exposed for tests.
namespace detail {
template <class T>
struct Decoder;
#define TOVIK_PG_DECODER(T) \
  template <>               \
  struct Decoder<T> {       \
    static DbResult<T> decode(Oid oid, std::string_view raw); \
  }
TOVIK_PG_DECODER(bool);
TOVIK_PG_DECODER(std::int32_t);
TOVIK_PG_DECODER(std::int64_t);
TOVIK_PG_DECODER(double);
TOVIK_PG_DECODER(std::string);
TOVIK_PG_DECODER(Bytea);
TOVIK_PG_DECODER(Uuid);
TOVIK_PG_DECODER(Jsonb);
TOVIK_PG_DECODER(TextArray);
TOVIK_PG_DECODER(Timestamptz);
#undef TOVIK_PG_DECODER

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

DbFailure null_column_failure(int col);
}  // namespace detail

template <class T>
DbResult<T> Row::get(int col) const {
  if (col < 0 || col >= columns()) {
    return db_fail(DbFailure::other("column index " + std::to_string(col) + " out of range"));
  }
  if constexpr (detail::IsOptional<T>::value) {
    if (is_null(col)) return T{};
    auto v = detail::Decoder<typename detail::IsOptional<T>::inner>::decode(column_type(col), raw(col));
    if (!v) return db_fail(std::move(v).error());
    return T{std::move(*v)};
  } else {
    if (is_null(col)) return db_fail(detail::null_column_failure(col));
    return detail::Decoder<T>::decode(column_type(col), raw(col));
  }
}

template <class T>
DbResult<T> Row::get(std::string_view name) const {
  auto col = column_of(name);
  if (!col) return db_fail(std::move(col).error());
  return get<T>(*col);
}

}  // namespace tovik::pg
