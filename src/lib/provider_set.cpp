/*
 * Gathers the backend descriptors of a provider set into one list, ordered by kAllPrimitives.
 */
#include "lib/provider_set.hpp"

namespace tovik {

DescriptorList ProviderSet::descriptors() const {
  DescriptorList out;
  out.reserve(kAllPrimitives.size());
  for (Primitive p : kAllPrimitives) {
    // Points at the member's shared_ptr, so only the push_back copies it. Every listed primitive
    // needs a case, because d is dereferenced after the switch.
    const std::shared_ptr<BackendDescriptor>* d = nullptr;
    switch (p) {
      case Primitive::Kv: d = &kv.descriptor(); break;
      case Primitive::Queue: d = &queue.descriptor(); break;
      case Primitive::Blob: d = &blob.descriptor(); break;
      case Primitive::Auth: d = &auth.descriptor(); break;
      case Primitive::Config: d = &config.descriptor(); break;
      case Primitive::Ratelimit: d = &ratelimit.descriptor(); break;
      case Primitive::Schedule: d = &schedule.descriptor(); break;
      case Primitive::Pubsub: d = &pubsub.descriptor(); break;
    }
    // Null descriptors are skipped, so the list can be shorter than kAllPrimitives.
    if (*d) out.push_back(*d);
  }
  return out;
}

}  // namespace tovik
