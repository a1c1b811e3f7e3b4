#include "runtime/providers.hpp"

#include <memory>

#include "auth/memory.hpp"
#include "auth/postgres.hpp"
#include "blob/fs.hpp"
#include "blob/memory.hpp"
#include "blob/postgres.hpp"
#include "config_store/memory.hpp"
#include "config_store/postgres.hpp"
#include "kv/memory.hpp"
#include "kv/postgres.hpp"
#include "pubsub/memory.hpp"
#include "pubsub/postgres.hpp"
#include "queue/memory.hpp"
#include "queue/postgres.hpp"
#include "ratelimit/memory.hpp"
#include "ratelimit/postgres.hpp"
#include "schedule/memory.hpp"
#include "schedule/postgres.hpp"

namespace tovik {
namespace {

// One builder per primitive. A builder returns the handle of the provider its primitive's backend names
// in the configuration, or an empty handle while the library has no provider of that kind.

bool on_postgres(const ProviderInputs& in, Primitive p) { return in.config.backend_kind(p) == BackendKind::Postgres; }
DbPool pool_of(const ProviderInputs& in, Primitive p) { return pool_for(in.pools, in.system_pool, p); }

ProviderHandle<KvProvider> build_kv(const ProviderInputs& in) {
  if (on_postgres(in, Primitive::Kv)) return std::make_shared<PostgresKv>(pool_of(in, Primitive::Kv), in.config.ns);
  return std::make_shared<MemoryKv>(in.config.ns);
}

// Memory: de-duplication window, retention, namespace. PostgreSQL: namespace, window, retention, pool.
ProviderHandle<QueueProvider> build_queue(const ProviderInputs& in) {
  if (on_postgres(in, Primitive::Queue)) {
    return std::make_shared<PostgresQueue>(in.config.ns, in.config.dedup_window, in.config.retention,
                                           pool_of(in, Primitive::Queue));
  }
  return std::make_shared<MemoryQueue>(in.config.dedup_window, in.config.retention, in.config.ns);
}

ProviderHandle<ConfigStoreProvider> build_config(const ProviderInputs& in) {
  if (on_postgres(in, Primitive::Config)) {
    return std::make_shared<PostgresConfigStore>(pool_of(in, Primitive::Config), in.config.ns);
  }
  return std::make_shared<MemoryConfigStore>(in.config.ns);
}

// Memory: namespace, fail_open. PostgreSQL: namespace, pool, fail_open.
ProviderHandle<RateLimitProvider> build_ratelimit(const ProviderInputs& in) {
  if (on_postgres(in, Primitive::Ratelimit)) {
    return std::make_shared<PostgresRateLimit>(in.config.ns, pool_of(in, Primitive::Ratelimit), in.config.fail_open);
  }
  return std::make_shared<MemoryRateLimit>(in.config.ns, in.config.fail_open);
}

// Memory: namespace. PostgreSQL: namespace (the `app` of its rows), pool.
ProviderHandle<AuthProvider> build_auth(const ProviderInputs& in) {
  if (on_postgres(in, Primitive::Auth)) return std::make_shared<PostgresAuth>(pool_of(in, Primitive::Auth), in.config.ns);
  return std::make_shared<MemoryAuth>(in.config.ns);
}

// Memory: namespace and an empty channel map. PostgreSQL: the URL of RuntimeConfig::pubsub_database for
// its own listening connection (the resolved system URL when pub/sub has no database entry),
// namespace, pool; its listener starts with the first subscribe, not here.
ProviderHandle<PubSubProvider> build_pubsub(const ProviderInputs& in) {
  if (on_postgres(in, Primitive::Pubsub)) {
    return std::make_shared<PostgresPubSub>(in.config.pubsub_database().url, in.config.ns,
                                            pool_of(in, Primitive::Pubsub));
  }
  return std::make_shared<MemoryPubSub>(in.config.ns);
}

// Memory: namespace, queue. PostgreSQL: namespace, pool, queue. The queue is always the runtime's own,
// whatever the two primitives' backends are, so a fire lands where consumers read.
ProviderHandle<ScheduleProvider> build_schedule(const ProviderInputs& in, const std::shared_ptr<QueueProvider>& queue) {
  // Without a queue there is nowhere to fire into; the scheduler waits for its queue's provider.
  if (!queue) return {};
  if (on_postgres(in, Primitive::Schedule)) {
    return std::make_shared<PostgresSchedule>(in.config.ns, pool_of(in, Primitive::Schedule), queue);
  }
  return std::make_shared<MemorySchedule>(in.config.ns, queue);
}

// Chosen by RuntimeConfig::blob_backend, never by backend_kind. Memory: namespace, signing secret,
// base URL. PostgreSQL: namespace, base URL, signing secret, pool. Filesystem: pool, namespace, signing
// secret, base URL, root; the only builder that can fail (Config, the root cannot be created).
Result<ProviderHandle<BlobProvider>> build_blob(const ProviderInputs& in) {
  BlobSettings settings{in.config.ns, in.config.base_url, in.config.signing_secret};
  if (in.config.blob_backend.is_memory()) return ProviderHandle<BlobProvider>(std::make_shared<MemoryBlob>(std::move(settings)));
  DbPool pool = pool_of(in, Primitive::Blob);
  if (const auto* fs = in.config.blob_backend.fs()) {
    TOVIK_ASSIGN_OR_RETURN(std::shared_ptr<FsBlob> store, FsBlob::open(std::move(settings), std::move(pool), fs->root));
    return ProviderHandle<BlobProvider>(std::move(store));
  }
  return ProviderHandle<BlobProvider>(std::make_shared<PostgresBlob>(std::move(settings), std::move(pool)));
}

}  // namespace

Result<ProviderSet> build_providers(const ProviderInputs& in, ProviderOverrides overrides) {
  ProviderSet built = std::move(overrides);
  if (!built.kv) built.kv = build_kv(in);
  if (!built.queue) built.queue = build_queue(in);
  if (!built.config) built.config = build_config(in);
  if (!built.ratelimit) built.ratelimit = build_ratelimit(in);
  if (!built.auth) built.auth = build_auth(in);
  if (!built.pubsub) built.pubsub = build_pubsub(in);
  if (!built.schedule) built.schedule = build_schedule(in, built.queue.provider());
  if (!built.blob) {
    TOVIK_ASSIGN_OR_RETURN(built.blob, build_blob(in));
  }
  return built;
}

}  // namespace tovik
