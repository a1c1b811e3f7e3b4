#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "backend.hpp"
#include "config.hpp"
#include "error.hpp"
#include "runtime/provider_set.hpp"
#include "embedded/embedded.hpp"
#include "pg/pool.hpp"

namespace tovik {

// The runtime object: one provider per primitive, the descriptor list behind the backend report and the
// maintenance pass, the system database's pool and connection string, and the embedded server it
// started, if any. Opened once from a RuntimeConfig and never changed afterwards, so every member may be
// read from any thread without a lock; shared by reference count.
//
// A primitive whose providers the library does not offer yet has an empty handle and no descriptor,
// unless one was supplied in ProviderOverrides; the report and the maintenance pass then cover the
// primitives present, in Primitive order.
//
// Release order: the providers, the descriptor list, the system pool, the connection string, and last
// the embedded server, which is stopped only after every pool handle the runtime held is gone. Releasing
// the last reference may therefore block on stopping the server: the thread that drops it does the
// release, unless it is one of the runtime's workers (the last reference dying in an operation's
// coroutine frame), where the stop would stall every operation of that worker. The pool for blocking
// work does it then, and a start-up on the same embedded directory waits for that stop.
class Tovik {
 public:
  // Start-up, strictly one step after another: the checks that need no connection, the embedded server
  // (when `embedded` is set and the URL blank), the system pool, one pool per `databases` entry whose
  // primitive runs on PostgreSQL, the migrations of each distinct database under the advisory lock, then
  // the providers (overrides taken as given). Errors: Config for every check, the embedded server, pools
  // and providers; Unavailable or Backend for a database failure while migrating. A failure releases
  // everything made so far (pools closed, an embedded server started here stopped) and returns no
  // runtime. Cancelling the awaiting operation abandons start-up with the same clean-up. No error shows
  // a secret of `config` (RuntimeConfig::secrets).
  [[nodiscard]] static asio::awaitable<Result<std::shared_ptr<Tovik>>> open(RuntimeConfig config,
                                                                           ProviderOverrides overrides = {});
  // RuntimeConfig::parse of the configuration text, then open() without overrides.
  [[nodiscard]] static asio::awaitable<Result<std::shared_ptr<Tovik>>> init(std::string toml_text);

  Tovik(const Tovik&) = delete;
  Tovik& operator=(const Tovik&) = delete;
  ~Tovik();

  // The providers; each handle is empty only for a primitive without a provider (see above).
  const std::shared_ptr<KvProvider>& kv() const noexcept { return kv_; }
  const std::shared_ptr<QueueProvider>& queue() const noexcept { return queue_; }
  const std::shared_ptr<ConfigStoreProvider>& config() const noexcept { return config_; }
  const std::shared_ptr<RateLimitProvider>& ratelimit() const noexcept { return ratelimit_; }
  const std::shared_ptr<BlobProvider>& blob() const noexcept { return blob_; }
  const std::shared_ptr<AuthProvider>& auth() const noexcept { return auth_; }
  const std::shared_ptr<ScheduleProvider>& schedule() const noexcept { return schedule_; }
  const std::shared_ptr<PubSubProvider>& pubsub() const noexcept { return pubsub_; }

  // One descriptor per provider, in Primitive order.
  const DescriptorList& backends() const noexcept { return backends_; }
  // The system database's pool.
  const DbPool& pool() const noexcept { return *pool_; }
  // The system database's connection string, credentials included: the embedded server's when it was
  // started (over TCP at localhost, for the user's own code; the runtime's own connections go through the
  // server's Unix socket instead), else the configured URL exactly as written.
  const std::string& postgres_url() const noexcept { return postgres_url_; }
  // Whether start-up started the embedded server (and this runtime stops it when released).
  bool runs_embedded_server() const noexcept { return embedded_ != nullptr; }

  // One record per descriptor, in Primitive order. Cannot fail; touches no storage; any thread.
  std::vector<BackendInfo> backend_report() const;
  // Runs every descriptor's sweep once, in Primitive order, one after the other; every sweep runs even
  // after a failure, and the first failure is returned after the last.
  [[nodiscard]] asio::awaitable<Status> maintain_once() const;
  // One tick of the scheduler: the number of fires it reports. Config "the schedule primitive has no
  // provider" when the runtime holds none.
  [[nodiscard]] asio::awaitable<Result<std::uint64_t>> run_scheduler_once() const;

 private:
  struct Parts;
  explicit Tovik(Parts parts);
  // The deleter of every runtime open() hands out (see the release order above).
  static void release(Tovik* runtime) noexcept;
  // open() without the masking of the configuration's secrets in what it reports.
  static asio::awaitable<Result<std::shared_ptr<Tovik>>> open_unmasked(RuntimeConfig config,
                                                                       ProviderOverrides overrides);
  // Start-up after the embedded server: pools, migrations, providers. What it made is released when
  // it fails.
  static asio::awaitable<Result<Parts>> connect_and_build(RuntimeConfig config, ProviderOverrides overrides);

  // Declared in the order in which the destructor releases them.
  std::shared_ptr<KvProvider> kv_;
  std::shared_ptr<QueueProvider> queue_;
  std::shared_ptr<ConfigStoreProvider> config_;
  std::shared_ptr<RateLimitProvider> ratelimit_;
  std::shared_ptr<BlobProvider> blob_;
  std::shared_ptr<AuthProvider> auth_;
  std::shared_ptr<ScheduleProvider> schedule_;
  std::shared_ptr<PubSubProvider> pubsub_;
  DescriptorList backends_;
  std::optional<DbPool> pool_;
  std::string postgres_url_;
  std::unique_ptr<embedded::EmbeddedPostgres> embedded_;
};

}  // namespace tovik
