// Start-up time of the runtime against an already-migrated database, beside its two parts measured
// alone: the migration check on an open pool, and opening one bare pool (one connection, ping and
// version check).
//   bench_runtime_open [URL] [ITERATIONS]     URL defaults to $TOVIK_TEST_PG_URL
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/tovik.hpp"
#include "migrate/migrate.hpp"
#include "rt/block_on.hpp"
#include "figures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms;
  double p90_ms;
  double min_ms;
};

// Takes the samples by value, so sorting leaves the caller's vector as it was. The vector must not
// be empty, which main's check on iterations ensures.
Figures summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // Picks by index without interpolation: 50 runs give sorted samples 25 and 45 as median and p90,
  // and a single run gives sample 0 for all three figures.
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front()};
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_url = std::getenv("TOVIK_TEST_PG_URL");
  const std::string url = argc > 1 ? argv[1] : (env_url ? env_url : "");
  // atoi yields 0 for text that is not a number, so the check below turns it into the usage
  // message.
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 50;
  if (url.empty() || iterations < 1) {
    std::fprintf(stderr, "usage: bench_runtime_open URL [ITERATIONS] (or set TOVIK_TEST_PG_URL)\n");
    return 2;
  }
  struct Variant {
    const char* name;
    std::string toml;
  };
  // Every variant keeps this section and appends its own, the all-memory one included.
  const std::string postgres = "[postgres]\nurl = \"" + url + "\"\n";
  const Variant variants[] = {
      {"all postgres", postgres},
      {"all memory", postgres + "[backends]\ndefault = \"memory\"\n[blob]\nbackend = \"memory\"\n"},
      {"kv on a databases entry", postgres + "[databases.kv]\nurl = \"" + url + "\"\n"},
  };

  std::vector<tovik::bench::Figure> opens;  // emitted once the baseline below is known
  for (const auto& v : variants) {
    // The first open migrates; every later one finds the schema up to date.
    auto first = tovik::rt::block_on(tovik::Tovik::init(v.toml));
    if (!first) {
      std::fprintf(stderr, "open failed: %s\n", first.error().to_string().c_str());
      return 1;
    }
    // Lets go of the migrating runtime before the timed opens begin.
    first->reset();
    std::vector<double> ms;
    for (int i = 0; i < iterations; ++i) {
      // open consumes the configuration, so each run parses a fresh one, before the clock starts
      // so that parsing is not counted.
      auto config = tovik::RuntimeConfig::parse(v.toml);
      const auto t0 = Clock::now();
      auto rt = tovik::rt::block_on(tovik::Tovik::open(std::move(*config)));
      // The time is taken before the result is checked and before rt goes out of scope, so tearing
      // the runtime down is not part of the figure.
      ms.push_back(elapsed_ms(t0));
      if (!rt) return 1;
    }
    const auto f = summarize(ms);
    std::printf("Tovik::open (%s): median %.2f ms, p90 %.2f ms, min %.2f ms (%d runs)\n", v.name, f.median_ms,
                f.p90_ms, f.min_ms, iterations);
    opens.push_back(
        tovik::bench::Figure("runtime_open", std::string("Tovik::open, ") + v.name, f.median_ms, "ms").lower_is_better());
  }

  // The migration check on an open pool: the part of start-up beyond the bare pool.
  {
    // Opened once, outside the timing. The variants above have already migrated this database, so
    // the runs below find nothing to apply.
    auto pool = tovik::rt::block_on(tovik::connect_pool(tovik::RuntimeConfig::parse(postgres)->system_database()));
    if (!pool) return 1;
    std::vector<double> ms;
    for (int i = 0; i < iterations; ++i) {
      // run_migrations takes its argument by move, so each run builds a new one on the same pool
      // before the clock starts.
      tovik::migrate::MigrationLockWait wait{.pool = *pool};
      const auto t0 = Clock::now();
      auto done = tovik::rt::block_on(tovik::migrate::run_migrations(std::move(wait)));
      ms.push_back(elapsed_ms(t0));
      if (!done) return 1;
    }
    const auto f = summarize(ms);
    std::printf("run_migrations on an open pool, up to date: median %.2f ms, p90 %.2f ms, min %.2f ms (%d runs)\n",
                f.median_ms, f.p90_ms, f.min_ms, iterations);
    tovik::bench::Figure("runtime_open", "run_migrations on an open pool, up to date", f.median_ms, "ms")
        .lower_is_better()
        .emit();
  }

  std::vector<double> ms;
  // Each run opens a new pool from freshly parsed settings; only connect_pool is inside the timed
  // span.
  for (int i = 0; i < iterations; ++i) {
    tovik::PoolSettings settings = tovik::RuntimeConfig::parse(postgres)->system_database();
    const auto t0 = Clock::now();
    auto pool = tovik::rt::block_on(tovik::connect_pool(std::move(settings)));
    ms.push_back(elapsed_ms(t0));
    if (!pool) return 1;
  }
  const auto f = summarize(ms);
  std::printf("connect_pool alone (baseline): median %.2f ms, p90 %.2f ms, min %.2f ms (%d runs)\n", f.median_ms,
              f.p90_ms, f.min_ms, iterations);
  // Each open is reported beside the bare-pool median, so the gap between the two is what the
  // runtime adds.
  for (auto& open : opens) open.against("connect_pool alone", f.median_ms).emit();
  return 0;
}
