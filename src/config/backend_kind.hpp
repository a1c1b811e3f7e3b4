#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace tovik {

// The provider of one primitive.
enum class BackendKind : std::uint8_t { Postgres, Memory };

// The provider of the object store, which alone has a filesystem provider (its bodies as files under
// `root`, its index in PostgreSQL).
struct BlobBackendKind {
  struct Postgres {
    friend bool operator==(const Postgres&, const Postgres&) = default;
  };
  struct Memory {
    friend bool operator==(const Memory&, const Memory&) = default;
  };
  struct Fs {
    std::string root;
    friend bool operator==(const Fs&, const Fs&) = default;
  };

  std::variant<Postgres, Memory, Fs> value;

  static BlobBackendKind postgres() { return {Postgres{}}; }
  static BlobBackendKind memory() { return {Memory{}}; }
  static BlobBackendKind fs(std::string root) { return {Fs{std::move(root)}}; }

  bool is_postgres() const noexcept { return std::holds_alternative<Postgres>(value); }
  bool is_memory() const noexcept { return std::holds_alternative<Memory>(value); }
  // The filesystem store's settings, or null for the other two.
  const Fs* fs() const noexcept { return std::get_if<Fs>(&value); }

  friend bool operator==(const BlobBackendKind&, const BlobBackendKind&) = default;
};

// "postgres" or "memory", for messages and tests.
std::string_view backend_kind_name(BackendKind kind) noexcept;

// A `backends` value: trimmed of Unicode white space and ASCII-lower-cased, then "postgres" or "memory".
// Anything else is a Config error "{name} must be 'postgres' or 'memory', got {}", the trimmed,
// lower-cased text quoted.
[[nodiscard]] Result<BackendKind> parse_backend_kind(std::string_view name, std::string_view value);

}  // namespace tovik
