/*
 * Picks the descriptor side of a primitive's handle and gathers the ones that are present. The
 * list follows kAllPrimitives, not the order of the fields.
 */
#include "runtime/provider_set.hpp"

namespace tovik {

const std::shared_ptr<BackendDescriptor>& ProviderSet::descriptor_of(Primitive primitive) const noexcept {
  switch (primitive) {
    case Primitive::Kv: return kv.descriptor();
    case Primitive::Queue: return queue.descriptor();
    case Primitive::Blob: return blob.descriptor();
    case Primitive::Auth: return auth.descriptor();
    case Primitive::Config: return config.descriptor();
    case Primitive::Ratelimit: return ratelimit.descriptor();
    case Primitive::Schedule: return schedule.descriptor();
    case Primitive::Pubsub: return pubsub.descriptor();
  }
  // The function returns a reference, so the empty handle for a value outside the cases needs
  // static storage; a local would dangle.
  static const std::shared_ptr<BackendDescriptor> kNone;
  return kNone;
}

DescriptorList ProviderSet::descriptors() const {
  DescriptorList out;
  out.reserve(kAllPrimitives.size());
  for (Primitive p : kAllPrimitives) {
    if (const auto& d = descriptor_of(p)) out.push_back(d);
  }
  return out;
}

}  // namespace tovik
