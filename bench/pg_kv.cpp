// PostgresKv get and set throughput at 1, 8 and 64 concurrent callers over a pool of 10 connections (the
// default size), beside the same statement run straight on the pool (DbPool) and pgbench running the same
// SQL with one connection per caller against the same table, all in the same run.
//
//   bench_pg_kv URL [SECONDS] [PGBENCH]
//   bench_pg_kv URL --fixed get|set CALLERS OPS [kv|pool]
//
// URL: a PostgreSQL 17 server (e.g. from scripts/pg-test-server start); the benchmark creates and drops
// its own database there. SECONDS per measurement (default 10), taken as rounds of 2 s in which the
// three clients take turns, so that a change of machine load falls on all three alike. PGBENCH: the
// pgbench binary (default /usr/lib/postgresql/15/bin/pgbench).
//
// --fixed runs OPS operations per caller through PostgresKv (or the pool alone) and nothing else, and
// prints the time taken: a fixed amount of work to put under perf stat, strace -c or callgrind, beside
// `pgbench -t OPS` with as many clients.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "kv/postgres.hpp"
#include "migrate/migrate.hpp"
#include "pg/pool.hpp"
#include "rt/block_on.hpp"
#include "rt/spawn.hpp"
#include "figures.hpp"

namespace {

using namespace tovik;
using namespace tovik::migrate;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 10'000;
constexpr std::size_t kValueBytes = 100;
constexpr std::uint32_t kPoolSize = 10;

const char* const kFill = R"sql(
INSERT INTO tovik_kv (key, value) SELECT i::text, convert_to(repeat('x', 100), 'UTF8') FROM generate_series(0, 9999) AS i
    ON CONFLICT (key) DO NOTHING;
ANALYZE tovik_kv;
)sql";

// The statements PostgresKv runs for get and for set (mode Always, no ttl: $3 is NULL), in pgbench's
// script syntax: :k and :v travel as parameters of a statement each client prepares once (-M prepared).
const char* const kPgbenchGet =
    "\\set k random(0, 9999)\n"
    "SELECT value FROM tovik_kv WHERE key = :k AND (expires_at IS NULL OR expires_at > now());\n";
const char* const kPgbenchSet =
    "\\set k random(0, 9999)\n"
    "INSERT INTO tovik_kv (key, value, expires_at) VALUES (:k, :v, CASE WHEN NULL::double precision IS NULL THEN "
    "NULL ELSE now() + make_interval(secs => NULL::double precision) END) ON CONFLICT (key) DO UPDATE SET value = "
    "EXCLUDED.value, expires_at = EXCLUDED.expires_at;\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_pg_kv: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  return std::move(*r);
}

std::string conninfo_with_db(const std::string& url, const std::string& db) {
  auto options = pg::parse_connection_string(url);
  if (!options) die("bad URL: " + options.error().describe());
  options->set("dbname", db);
  std::string out;
  for (const auto& [k, v] : options->pairs) {
    out += (out.empty() ? "" : " ") + k + "='";
    for (char c : v) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "'";
  }
  return out;
}

PoolSettings settings_for(std::string url, std::uint32_t size) {
  PoolSettings s;
  s.url = std::move(url);
  s.acquire_timeout = Duration::from_secs(30);
  s.max_connections = size;
  return s;
}

constexpr const char* kGetSql =
    "SELECT value FROM tovik_kv WHERE key = $1 AND (expires_at IS NULL OR expires_at > now())";
constexpr const char* kSetSql =
    "INSERT INTO tovik_kv (key, value, expires_at) VALUES ($1, $2, CASE WHEN $3::double precision IS NULL THEN NULL "
    "ELSE now() + make_interval(secs => $3) END) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, expires_at "
    "= EXCLUDED.expires_at";

// One operation: through PostgresKv, or (kv null) the same statement straight on the pool, which shows
// what the store adds to the client it runs on.
asio::awaitable<bool> one_op(const std::shared_ptr<PostgresKv>& kv, const DbPool& pool, bool set, std::string key,
                             const Bytes& value) {
  // No co_await inside ?: here: g++ 12 evaluates both arms of such a conditional.
  if (kv && set) co_return (co_await kv->set(std::move(key), value, {})).has_value();
  if (kv) co_return (co_await kv->get(std::move(key))).has_value();
  if (set) {
    pg::Params params{std::move(key), value, std::optional<double>()};
    co_return (co_await pool.execute(kSetSql, std::move(params))).has_value();
  }
  pg::Params params{std::move(key)};
  co_return (co_await pool.fetch_optional(kGetSql, std::move(params))).has_value();
}

struct Count {
  double ops = 0;
  double secs = 0;
  void add(const Count& o) {
    ops += o.ops;
    secs += o.secs;
  }
  double rate() const { return secs > 0 ? ops / secs : 0; }
};

// What `callers` coroutines running one operation back to back for `seconds` get done.
// With `ops_each` set, each caller runs that many operations instead, however long they take.
Count measure_ours(const std::shared_ptr<PostgresKv>& kv, const DbPool& pool, bool set, int callers, double seconds,
                   std::uint64_t ops_each = 0) {
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<int> running{callers};
  std::promise<void> done;
  const Bytes value(std::string(kValueBytes, 'y'));
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < callers; ++c) {
    rt::spawn(
        [](std::shared_ptr<PostgresKv> kv, DbPool pool, bool set, Bytes value, Clock::time_point end, unsigned seed,
           std::uint64_t ops_each, std::atomic<std::uint64_t>* total,
           std::atomic<std::uint64_t>* failures) -> asio::awaitable<void> {
          std::minstd_rand rng(seed);
          std::uniform_int_distribution<int> key(0, kKeys - 1);
          std::uint64_t n = 0;
          while (ops_each > 0 ? n < ops_each : Clock::now() < end) {
            const std::string k = std::to_string(key(rng));
            if (!co_await one_op(kv, pool, set, k, value)) failures->fetch_add(1);
            ++n;
          }
          total->fetch_add(n);
        }(kv, pool, set, value, end, static_cast<unsigned>(c + 1), ops_each, &total, &failures),
        [&](std::exception_ptr) {
          if (running.fetch_sub(1) == 1) done.set_value();
        });
  }
  done.get_future().wait();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() > 0) die(std::to_string(failures.load()) + " operations failed");
  return Count{static_cast<double>(total.load()), elapsed};
}

Count measure_pgbench(const std::string& pgbench, const std::string& conninfo, bool set, int clients, int seconds) {
  char script[] = "/tmp/bench_pg_kv_XXXXXX";
  const int fd = ::mkstemp(script);
  if (fd < 0) die("mkstemp failed");
  const std::string text = set ? kPgbenchSet : kPgbenchGet;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("cannot write the script");
  ::close(fd);
  std::string quoted = "'";
  for (char c : conninfo) {
    if (c == '\'') quoted += "'\\''"; else quoted.push_back(c);
  }
  quoted += "'";
  const std::string cmd = pgbench + " -n -M prepared -f " + script + " -c " + std::to_string(clients) + " -j " +
                          std::to_string(clients) + " -T " + std::to_string(seconds) + " -D v=" +
                          std::string(kValueBytes, 'y') + " " + quoted + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) die("cannot run pgbench");
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  ::unlink(script);
  const auto at = out.find("tps = ");
  if (status != 0 || at == std::string::npos) die("pgbench failed:\n" + out);
  return Count{std::stod(out.substr(at + 6)) * seconds, static_cast<double>(seconds)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [SECONDS] [PGBENCH]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const bool fixed = argc > 2 && std::string(argv[2]) == "--fixed";
  if (fixed && argc < 6) {
    std::fprintf(stderr, "usage: %s URL --fixed get|set CALLERS OPS [kv|pool]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 && !fixed ? std::stoi(argv[2]) : 10;
  const std::string pgbench = argc > 3 && !fixed ? argv[3] : "/usr/lib/postgresql/15/bin/pgbench";

  auto admin = must(rt::block_on(connect_pool(settings_for(url, 1))), "connect");
  const std::string db = "tovik_bench_" + std::to_string(::getpid());
  if (!rt::block_on(admin.execute("CREATE DATABASE " + db))) die("CREATE DATABASE failed");
  const std::string conninfo = conninfo_with_db(url, db);
  {
    auto setup = must(rt::block_on(connect_pool(settings_for(conninfo, 2))), "connect to the bench database");
    if (auto migrated = rt::block_on(run_migrations(MigrationLockWait{setup})); !migrated) {
      die("migrations: " + migrated.error().to_string());
    }
    auto conn = rt::block_on(setup.acquire());
    if (!conn) die("no connection: " + conn.error().describe());
    auto done = rt::block_on((*conn)->execute_script(kFill));
    if (!done) die("fill: " + done.error().describe());
  }
  auto pool = must(rt::block_on(connect_pool(settings_for(conninfo, kPoolSize))), "connect the pool");
  auto kv = std::make_shared<PostgresKv>(pool, "");

  if (fixed) {
    const bool set = std::string(argv[3]) == "set";
    const int callers = std::stoi(argv[4]);
    const auto ops = static_cast<std::uint64_t>(std::stoull(argv[5]));
    const bool through_pool = argc > 6 && std::string(argv[6]) == "pool";
    (void)measure_ours(kv, pool, false, callers, 1.0);
    std::printf("ready (pid %d)\n", ::getpid());
    std::fflush(stdout);
    const Count c = measure_ours(through_pool ? nullptr : kv, pool, set, callers, 0, ops);
    std::printf("%s %d callers, %.0f ops in %.3f s: %.0f ops/s\n", set ? "set" : "get", callers, c.ops, c.secs,
                c.rate());
    kv.reset();
    pool = DbPool();
    (void)rt::block_on(admin.execute("DROP DATABASE " + db + " WITH (FORCE)"));
    return 0;
  }

  std::printf("PostgresKv vs pgbench (-M prepared), same SQL, %d s each, pool of %u, %zu-byte values, %d keys, "
              "%ld CPUs\n",
              seconds, kPoolSize, kValueBytes, kKeys, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-4s %8s %14s %14s %14s %9s %9s\n", "op", "callers", "PostgresKv/s", "DbPool/s", "pgbench/s",
              "kv/pgb", "pool/pgb");
  (void)measure_ours(kv, pool, false, 8, 1.0);  // warm the pool and the server's caches
  constexpr int kRoundSecs = 2;
  const int rounds = std::max(1, seconds / kRoundSecs);
  for (const bool set : {false, true}) {
    for (const int callers : {1, 8, 64}) {
      // On a durable server a set waits for its commit's WAL flush, which the sessions waiting at that
      // moment share: at most as many commits per flush as sessions. pgbench runs one session per
      // caller, the pool at most kPoolSize, so above that the pool's sets are compared with pgbench at
      // as many sessions as the pool. Measured (pgbench alone, this set, 4 s, 8-core machine shared with
      // builds): 307 tps at 1 session (3.3 ms per flush), 3,594 at 10, 13,063 at 64.
      const bool flush_bound = set && callers > static_cast<int>(kPoolSize);
      Count ours, raw, base, base_at_pool_size;
      for (int r = 0; r < rounds; ++r) {
        ours.add(measure_ours(kv, pool, set, callers, kRoundSecs));
        raw.add(measure_ours(nullptr, pool, set, callers, kRoundSecs));
        base.add(measure_pgbench(pgbench, conninfo, set, callers, kRoundSecs));
        if (flush_bound) {
          base_at_pool_size.add(measure_pgbench(pgbench, conninfo, set, static_cast<int>(kPoolSize), kRoundSecs));
        }
      }
      std::printf("%-4s %8d %14.0f %14.0f %14.0f %9.2f %9.2f\n", set ? "set" : "get", callers, ours.rate(),
                  raw.rate(), base.rate(), ours.rate() / base.rate(), raw.rate() / base.rate());
      const std::string name = std::string(set ? "set" : "get") + ", " + std::to_string(callers) +
                               (callers == 1 ? " caller" : " callers");
      if (flush_bound) {
        bench::Figure("pg_kv", name + ", PostgresKv", ours.rate(), "ops/s").against("pgbench -M prepared", base.rate()).emit();
        bench::Figure("pg_kv", name + ", PostgresKv", ours.rate(), "ops/s")
            .against("pgbench, " + std::to_string(kPoolSize) + " sessions", base_at_pool_size.rate())
            .aim(1.0)
            .emit();
      } else {
        bench::Figure("pg_kv", name + ", PostgresKv", ours.rate(), "ops/s")
            .against("pgbench -M prepared", base.rate())
            .aim(1.0)
            .emit();
      }
      bench::Figure("pg_kv", name + ", DbPool", raw.rate(), "ops/s").against("pgbench -M prepared", base.rate()).emit();
    }
  }
  kv.reset();
  pool = DbPool();
  (void)rt::block_on(admin.execute("DROP DATABASE " + db + " WITH (FORCE)"));
  return 0;
}
