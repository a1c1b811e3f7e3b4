#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"

namespace tovik {

// The numbers order the descriptor list, the backend report and the maintenance pass.
enum class Primitive : std::uint8_t { Kv = 0, Queue, Blob, Auth, Config, Ratelimit, Schedule, Pubsub };

inline constexpr std::array<Primitive, 8> kAllPrimitives = {
    Primitive::Kv,     Primitive::Queue,     Primitive::Blob,     Primitive::Auth,
    Primitive::Config, Primitive::Ratelimit, Primitive::Schedule, Primitive::Pubsub};

// "kv", "queue", "blob", "auth", "config", "ratelimit", "schedule" or "pubsub".
std::string_view primitive_name(Primitive p) noexcept;
std::optional<Primitive> primitive_from_name(std::string_view name) noexcept;

// What every provider says of itself beside its primitive's operations. The first four answers are
// constants of the provider type.
class BackendDescriptor {
 public:
  virtual ~BackendDescriptor() = default;
  // "memory", "postgres" or "filesystem".
  virtual std::string_view provider() const noexcept = 0;
  virtual Primitive primitive() const noexcept = 0;
  // Whether what it stores survives the process.
  virtual bool durable() const noexcept = 0;
  // The guarantees it does not give, or "none".
  virtual std::string_view caveats() const noexcept = 0;
  // One housekeeping pass over its own data. The default has nothing to do.
  [[nodiscard]] virtual asio::awaitable<Status> sweep();
};

using DescriptorList = std::vector<std::shared_ptr<BackendDescriptor>>;

struct BackendInfo {
  std::string primitive;
  std::string provider;
  bool durable = false;
  std::string caveats;

  friend bool operator==(const BackendInfo&, const BackendInfo&) = default;
};

// One record per descriptor, in list order. Touches no storage; cannot fail.
std::vector<BackendInfo> backend_report(const DescriptorList& descriptors);

// Runs every sweep once, in list order, one after the other; a failure never stops the pass, and the
// first failure is returned after the last sweep.
[[nodiscard]] asio::awaitable<Status> maintain_once(DescriptorList descriptors);

}  // namespace tovik
