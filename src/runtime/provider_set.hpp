#pragma once

#include "auth/provider.hpp"
#include "blob/provider.hpp"
#include "config_store/provider.hpp"
#include "kv/provider.hpp"
#include "pubsub/provider.hpp"
#include "queue/provider.hpp"
#include "ratelimit/provider.hpp"
#include "runtime/provider_handle.hpp"
#include "schedule/provider.hpp"

namespace tovik {

// One provider handle per primitive, in the runtime's field order.
struct ProviderSet {
  ProviderHandle<KvProvider> kv;
  ProviderHandle<QueueProvider> queue;
  ProviderHandle<ConfigStoreProvider> config;
  ProviderHandle<RateLimitProvider> ratelimit;
  ProviderHandle<BlobProvider> blob;
  ProviderHandle<AuthProvider> auth;
  ProviderHandle<ScheduleProvider> schedule;
  ProviderHandle<PubSubProvider> pubsub;

  // The descriptor handle of `primitive`'s provider; empty when there is none.
  const std::shared_ptr<BackendDescriptor>& descriptor_of(Primitive primitive) const noexcept;
  // The descriptors of the providers present, in Primitive order.
  DescriptorList descriptors() const;
};

// Providers the caller supplies in place of those the configuration would build; empty handles are
// built as configured.
using ProviderOverrides = ProviderSet;

}  // namespace tovik
