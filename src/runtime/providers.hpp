#pragma once

#include <string>

#include "config.hpp"
#include "error.hpp"
#include "runtime/databases.hpp"
#include "runtime/provider_set.hpp"
#include "pg/pool.hpp"

namespace tovik {

// What start-up hands the provider constructors.
struct ProviderInputs {
  // Its `url` is the resolved system connection string (the embedded server's when it runs).
  const RuntimeConfig& config;
  const DatabasePools& pools;
  const DbPool& system_pool;
};

// Builds one provider per primitive, in the order kv, queue, config, ratelimit, auth, pubsub, schedule,
// blob: a supplied override as is, otherwise the memory or PostgreSQL provider the configuration names.
// The scheduler always enqueues through the queue built just before it. A primitive whose providers the
// library does not offer yet stays empty. Errors: Config from a provider that can fail to build (the
// filesystem object store); what was built is released.
[[nodiscard]] Result<ProviderSet> build_providers(const ProviderInputs& in, ProviderOverrides overrides);

}  // namespace tovik
