#include "runtime/tovik.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "runtime/databases.hpp"
#include "runtime/providers.hpp"
#include "rt/run_blocking.hpp"
#include "util/secret_mask.hpp"

namespace tovik {

struct Tovik::Parts {
  ProviderSet providers;
  DbPool pool;
  std::string postgres_url;
  std::unique_ptr<embedded::EmbeddedPostgres> embedded;
};

Tovik::Tovik(Parts parts)
    : kv_(parts.providers.kv.provider()),
      queue_(parts.providers.queue.provider()),
      config_(parts.providers.config.provider()),
      ratelimit_(parts.providers.ratelimit.provider()),
      blob_(parts.providers.blob.provider()),
      auth_(parts.providers.auth.provider()),
      schedule_(parts.providers.schedule.provider()),
      pubsub_(parts.providers.pubsub.provider()),
      backends_(parts.providers.descriptors()),
      pool_(std::move(parts.pool)),
      postgres_url_(std::move(parts.postgres_url)),
      embedded_(std::move(parts.embedded)) {}

Tovik::~Tovik() {
  // Explicitly in declaration order: the embedded server may only stop once every pool handle, those
  // inside the providers included, is gone.
  kv_.reset();
  queue_.reset();
  config_.reset();
  ratelimit_.reset();
  blob_.reset();
  auth_.reset();
  schedule_.reset();
  pubsub_.reset();
  backends_.clear();
  pool_.reset();
  postgres_url_.clear();
  embedded_.reset();
}

void Tovik::release(Tovik* runtime) noexcept {
  if (!rt::Runtime::on_worker_thread()) {
    delete runtime;
    return;
  }
  // Announced before the hand-over, so a start-up that follows at once already waits for it.
  std::shared_ptr<embedded::EmbeddedPostgres::PendingStop> pending;
  if (runtime->embedded_) pending = runtime->embedded_->announce_stop();
  rt::Started<void> handed_over = rt::runtime().blocking().submit([runtime, pending]() mutable {
    delete runtime;
    pending.reset();
  });
  // Without a thread for it, this worker stops the server itself: slower for the operations it serves,
  // but nothing is left running. The pending stop is let go of only once the server has stopped.
  if (!handed_over) {
    delete runtime;
    pending.reset();
  }
}

asio::awaitable<Result<std::shared_ptr<Tovik>>> Tovik::open(RuntimeConfig config, ProviderOverrides overrides) {
  // Each connection masks its own URL's password where its failure shows it; what any step reports is
  // also masked by the value of every secret the configuration holds (one database's password echoed
  // while another is opened, a server message quoting it).
  const std::vector<std::string> secrets = config.secrets();
  Result<std::shared_ptr<Tovik>> opened = co_await open_unmasked(std::move(config), std::move(overrides));
  if (!opened) co_return fail(without_secrets(std::move(opened).error(), secrets));
  co_return opened;
}

asio::awaitable<Result<std::shared_ptr<Tovik>>> Tovik::open_unmasked(RuntimeConfig config, ProviderOverrides overrides) {
  TOVIK_CO_TRY(check_before_connecting(config));

  std::unique_ptr<embedded::EmbeddedPostgres> embedded;
  std::optional<std::string> embedded_url;
  if (config.uses_embedded_server()) {
    std::filesystem::path dir(config.embedded_dir);
    TOVIK_CO_ASSIGN_OR_RETURN(embedded::EmbeddedStart started, co_await embedded::start_embedded(std::move(dir)));
    // From here on the server's own socket is the system URL, pub/sub's listening one included: every
    // connection of the library, reconnects after a lost server too, reaches only that server, never
    // whatever another user may listen with at its TCP port. The TCP URL is the user's.
    config.url = std::move(started.local_url);
    embedded_url = std::move(started.url);
    embedded = std::move(started.server);
  }

  // The pools and providers of a failed start-up are gone once this returns, so the server they used
  // may stop now; stopping waits for pg_ctl, which belongs on the pool for blocking work.
  Result<Parts> parts = co_await connect_and_build(std::move(config), std::move(overrides));
  if (!parts) {
    if (embedded) {
      auto box = std::make_shared<std::unique_ptr<embedded::EmbeddedPostgres>>(std::move(embedded));
      // Named: g++ 12 destroys a capturing lambda written inside a co_await expression twice.
      auto stop = [box] { box->reset(); };
      rt::Started<void> stopped = co_await rt::run_blocking(std::move(stop));
      // Without a thread for it, stopped here: the failed start-up leaves no server running.
      if (!stopped) box->reset();
    }
    co_return fail(std::move(parts).error());
  }
  parts->embedded = std::move(embedded);
  if (embedded_url) parts->postgres_url = std::move(*embedded_url);
  co_return std::shared_ptr<Tovik>(new Tovik(std::move(*parts)), &Tovik::release);
}

asio::awaitable<Result<Tovik::Parts>> Tovik::connect_and_build(RuntimeConfig config, ProviderOverrides overrides) {
  TOVIK_CO_ASSIGN_OR_RETURN(DbPool system_pool, co_await connect_pool(config.system_database()));
  TOVIK_CO_ASSIGN_OR_RETURN(DatabasePools pools, co_await open_database_pools(config, overrides));
  TOVIK_CO_TRY(co_await migrate_databases(config.url, system_pool, config, pools));
  TOVIK_CO_ASSIGN_OR_RETURN(ProviderSet providers,
                            build_providers(ProviderInputs{config, pools, system_pool}, std::move(overrides)));
  co_return Parts{std::move(providers), std::move(system_pool), std::move(config.url), nullptr};
}

asio::awaitable<Result<std::shared_ptr<Tovik>>> Tovik::init(std::string toml_text) {
  TOVIK_CO_ASSIGN_OR_RETURN(RuntimeConfig config, RuntimeConfig::parse(toml_text));
  co_return co_await open(std::move(config));
}

std::vector<BackendInfo> Tovik::backend_report() const { return tovik::backend_report(backends_); }

asio::awaitable<Status> Tovik::maintain_once() const { co_return co_await tovik::maintain_once(backends_); }

asio::awaitable<Result<std::uint64_t>> Tovik::run_scheduler_once() const {
  if (!schedule_) co_return fail(Error::config("the schedule primitive has no provider"));
  Result<std::uint64_t> fired = co_await schedule_->tick();
  co_return fired;
}

}  // namespace tovik
