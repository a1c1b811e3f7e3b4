/*
 * Maps primitives to names and back, and walks a descriptor list to report on it or sweep it.
 */
#include "backend.hpp"

namespace tovik {

std::string_view primitive_name(Primitive p) noexcept {
  switch (p) {
    case Primitive::Kv: return "kv";
    case Primitive::Queue: return "queue";
    case Primitive::Blob: return "blob";
    case Primitive::Auth: return "auth";
    case Primitive::Config: return "config";
    case Primitive::Ratelimit: return "ratelimit";
    case Primitive::Schedule: return "schedule";
    case Primitive::Pubsub: return "pubsub";
  }
  return "unknown";
}

std::optional<Primitive> primitive_from_name(std::string_view name) noexcept {
  for (Primitive p : kAllPrimitives) {
    // Comparing through primitive_name keeps both directions in step; the match is case-sensitive,
    // and "unknown" finds nothing.
    if (primitive_name(p) == name) return p;
  }
  return std::nullopt;
}

asio::awaitable<Status> BackendDescriptor::sweep() { co_return Status{}; }

std::vector<BackendInfo> backend_report(const DescriptorList& descriptors) {
  std::vector<BackendInfo> out;
  out.reserve(descriptors.size());
  for (const auto& d : descriptors) {
    out.push_back(BackendInfo{std::string(primitive_name(d->primitive())), std::string(d->provider()),
                              d->durable(), std::string(d->caveats())});
  }
  return out;
}

// The list is taken by value so the coroutine keeps the descriptors alive across its suspensions.
asio::awaitable<Status> maintain_once(DescriptorList descriptors) {
  Status first{};
  for (const auto& d : descriptors) {
    Status s = co_await d->sweep();
    // The stored status stays successful until a sweep fails: after results ok, A, B it holds A.
    if (!s && first) first = std::move(s);
  }
  co_return first;
}

}  // namespace tovik
