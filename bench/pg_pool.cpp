// Queries per second of a one-row primary-key SELECT through DbPool (8 connections) at 1, 8 and 64
// concurrent coroutines, beside pgbench running the same statement at the same concurrency against the
// same server and table in the same run, printed as ratios.
//
//   bench_pg_pool URL [SECONDS] [PGBENCH]
//
// URL: a PostgreSQL 17 server (e.g. from scripts/pg-test-server start); the benchmark creates and
// drops its own table there. SECONDS per measurement (default 10). PGBENCH: the pgbench binary
// (default /usr/lib/postgresql/15/bin/pgbench), run as
//   pgbench -n -M extended -f FILE -c N -j N -T SECONDS URL
// TOVIK_BENCH_WORKERS sets the runtime's worker threads (default: one per processor);
// TOVIK_BENCH_CONCURRENCY measures one concurrency only (for profiling).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg/pool.hpp"
#include "rt/block_on.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "figures.hpp"

namespace {

using namespace tovik;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10'000;
constexpr std::uint32_t kPoolSize = 8;
const char* const kTable = "bench_pg_pool";
const char* const kSelect = "SELECT v FROM bench_pg_pool WHERE id = $1";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_pg_pool: %s\n", what.c_str());
  std::exit(1);
}

// One worker: the statement in a loop until the deadline; returns how many succeeded.
asio::awaitable<std::uint64_t> worker(DbPool pool, Clock::time_point deadline, std::uint32_t seed) {
  std::uint64_t done = 0;
  std::uint32_t x = seed * 2654435761u + 1;
  while (Clock::now() < deadline) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    pg::Params params{static_cast<std::int32_t>(x % kRows)};
    auto row = co_await pool.fetch_one(kSelect, std::move(params));
    if (!row) die("query failed: " + row.error().describe());
    ++done;
  }
  co_return done;
}

double ours(const DbPool& pool, int concurrency, int seconds) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::future<std::uint64_t>> results;
  for (int i = 0; i < concurrency; ++i) {
    auto promise = std::make_shared<std::promise<std::uint64_t>>();
    results.push_back(promise->get_future());
    rt::spawn(worker(pool, deadline, static_cast<std::uint32_t>(i + 1)), [promise](std::exception_ptr e, std::uint64_t n) {
      if (e) promise->set_exception(e); else promise->set_value(n);
    });
  }
  std::uint64_t total = 0;
  for (auto& f : results) total += f.get();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / elapsed;
}

double pgbench(const std::string& binary, const std::string& url, const std::string& script, int concurrency,
               int seconds) {
  const std::string cmd = binary + " -n -M extended -f " + script + " -c " + std::to_string(concurrency) + " -j " +
                          std::to_string(concurrency) + " -T " + std::to_string(seconds) + " '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) die("cannot run " + binary);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (pclose(p) != 0) die("pgbench failed:\n" + out);
  // "tps = 12345.678901 (without initial connection time)"
  const auto at = out.find("tps = ");
  if (at == std::string::npos) die("no tps in pgbench output:\n" + out);
  return std::strtod(out.c_str() + at + 6, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_pg_pool URL [SECONDS] [PGBENCH]");
  const std::string url = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string binary = argc > 3 ? argv[3] : "/usr/lib/postgresql/15/bin/pgbench";

  if (const char* workers = std::getenv("TOVIK_BENCH_WORKERS")) {
    rt::RuntimeSettings rs;
    rs.worker_threads = static_cast<std::size_t>(std::atoi(workers));
    rt::store_settings(rs);
  }
  PoolSettings settings;
  settings.url = url;
  settings.acquire_timeout = Duration::from_secs(30);
  settings.statement_timeout = Duration::from_millis(15000);
  settings.lock_timeout = Duration::from_millis(5000);
  settings.idle_in_transaction_session_timeout = Duration::from_millis(15000);
  settings.max_connections = kPoolSize;
  auto pool = rt::block_on(connect_pool(settings));
  if (!pool) die(pool.error().to_string());

  auto setup = rt::block_on([](DbPool p) -> asio::awaitable<DbStatus> {
    auto conn = co_await p.acquire();
    if (!conn) co_return db_fail(std::move(conn).error());
    co_return co_await (*conn)->execute_script(
        "DROP TABLE IF EXISTS bench_pg_pool; CREATE TABLE bench_pg_pool (id int4 PRIMARY KEY, v text NOT NULL); "
        "INSERT INTO bench_pg_pool SELECT i, repeat('v', 32) FROM generate_series(0, 9999) i; ANALYZE bench_pg_pool;");
  }(*pool));
  if (!setup) die("setup failed: " + setup.error().describe());

  char script[] = "/tmp/bench_pg_pool.XXXXXX";
  const int fd = mkstemp(script);
  if (fd < 0) die("cannot create the pgbench script");
  close(fd);
  std::ofstream(script) << "\\set id random(0, " << kRows - 1 << ")\nSELECT v FROM " << kTable << " WHERE id = :id;\n";

  std::printf("one-row primary-key SELECT, %d s per figure, pool of %u, %zu runtime threads, %u cores\n", seconds,
              kPoolSize, rt::runtime().worker_count(), std::thread::hardware_concurrency());
  std::printf("%12s %14s %14s %8s\n", "concurrency", "DbPool q/s", "pgbench tps", "ratio");
  (void)ours(*pool, 8, 1);  // warm-up: open the pool's connections
  std::vector<int> levels{1, 8, 64};
  if (const char* only = std::getenv("TOVIK_BENCH_CONCURRENCY")) levels = {std::atoi(only)};
  for (int concurrency : levels) {
    const double a = ours(*pool, concurrency, seconds);
    std::fprintf(stderr, "DbPool at %d: %.0f q/s\n", concurrency, a);
    const double b = pgbench(binary, url, script, concurrency, seconds);
    std::printf("%12d %14.0f %14.0f %8.2f\n", concurrency, a, b, a / b);
    bench::Figure("pg_pool", "one-row SELECT, " + std::to_string(concurrency) + " concurrent", a, "q/s")
        .against("pgbench -M extended", b)
        .emit();
  }
  std::remove(script);
  (void)rt::block_on(pool->execute("DROP TABLE bench_pg_pool"));
  return 0;
}
