// How long start-up spends on migrations: a fresh database (both migrations applied) and an up-to-date
// one (lock, tracking table, history read, checksums, unlock), each against one "SELECT 1" round trip
// through the same pool as the baseline.
//
//   bench_migrate [server-url]      (default: $TOVIK_TEST_PG_URL)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "migrate/migrate.hpp"
#include "pg/pool.hpp"
#include "rt/block_on.hpp"
#include "figures.hpp"

using namespace tovik;
using namespace tovik::migrate;
using Clock = std::chrono::steady_clock;

namespace {

// Points a connection string at another database. A string without "://" is taken as key=value
// pairs, and the appended dbname overrides an earlier one because libpq-style parsing lets the
// last value win.
std::string with_database(const std::string& url, const std::string& db) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url + " dbname=" + db;
  const auto query = url.find('?', scheme + 3);
  const auto end = std::min(url.find('/', scheme + 3), query);
  return url.substr(0, end) + "/" + db + (query == std::string::npos ? "" : url.substr(query));
}

PoolSettings settings(std::string url) {
  PoolSettings s;
  s.url = std::move(url);
  s.acquire_timeout = Duration::from_secs(10);
  s.statement_timeout = Duration::from_secs(15);
  s.lock_timeout = Duration::from_secs(5);
  s.idle_in_transaction_session_timeout = Duration::from_secs(15);
  s.max_connections = 4;
  return s;
}

// Takes a copy, so sorting leaves the caller's samples in order. The vector must not be empty; for
// an even count this is the upper of the two middle values, index 5 of 10.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The result of f is dropped, so each lambda passed in has to check its own outcome and call die.
template <class F>
double timed_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Being noreturn, it lets callers dereference a result right after the check that calls it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_migrate: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("TOVIK_TEST_PG_URL");
  const std::string server = argc > 1 ? argv[1] : (env ? env : "");
  if (server.empty()) die("give a server URL or set TOVIK_TEST_PG_URL");
  // This pool stays on the server URL's own database, since PostgreSQL refuses to drop the
  // database a session is connected to.
  auto admin = rt::block_on(connect_pool(settings(server)));
  if (!admin) die(admin.error().to_string());

  constexpr int kDatabases = 10;
  constexpr int kVerifyRuns = 50;
  std::vector<double> fresh, verify, ping;
  for (int i = 0; i < kDatabases; ++i) {
    // The process id keeps parallel runs apart. The name holds only lower-case letters, digits and
    // underscores, so it can go into the SQL unquoted.
    const std::string name = "tovik_bench_migrate_" + std::to_string(getpid()) + "_" + std::to_string(i);
    if (!rt::block_on(admin->execute("CREATE DATABASE " + name))) die("CREATE DATABASE failed");
    {
      // The inner block ends the life of this pool handle and of the copy in wait before the
      // database is dropped; FORCE ends sessions that are still open.
      auto pool = rt::block_on(connect_pool(settings(with_database(server, name))));
      if (!pool) die(pool.error().to_string());
      MigrationLockWait wait;
      wait.pool = *pool;
      // Only the first run on a database applies the migrations, so each database yields a single
      // fresh sample.
      fresh.push_back(timed_ms([&] {
        if (auto r = rt::block_on(run_migrations(wait)); !r) die(r.error().to_string());
      }));
      // The same call now finds the migrations recorded. Verify and ping alternate, so a change in
      // machine load falls on both; 10 databases with 50 runs each give 500 samples apiece.
      for (int j = 0; j < kVerifyRuns; ++j) {
        verify.push_back(timed_ms([&] {
          if (auto r = rt::block_on(run_migrations(wait)); !r) die(r.error().to_string());
        }));
        ping.push_back(timed_ms([&] {
          if (!rt::block_on(pool->query("SELECT 1"))) die("SELECT 1 failed");
        }));
      }
    }
    (void)rt::block_on(admin->execute("DROP DATABASE " + name + " WITH (FORCE)"));
  }
  // The printed multiples divide by this median: a verify of 1.0 ms over a base of 0.2 ms prints
  // as 5.0x.
  const double base = median_ms(ping);
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("baseline SELECT 1 through the pool: median %.3f ms (%zu runs)\n", base, ping.size());
  std::printf("fresh database, both migrations:   median %.2f ms = %.0fx baseline (%zu runs)\n", median_ms(fresh),
              median_ms(fresh) / base, fresh.size());
  std::printf("up-to-date database, verify only:  median %.3f ms = %.1fx baseline (%zu runs)\n", median_ms(verify),
              median_ms(verify) / base, verify.size());
  // Figure assumes that higher is better, so each of these times has to say otherwise before emit.
  bench::Figure("migrate", "fresh database, both migrations", median_ms(fresh), "ms")
      .against("SELECT 1 through the pool", base)
      .lower_is_better()
      .emit();
  bench::Figure("migrate", "up-to-date database, verify only", median_ms(verify), "ms")
      .against("SELECT 1 through the pool", base)
      .lower_is_better()
      .emit();
  return 0;
}
