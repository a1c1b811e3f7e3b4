// Scheduler passes and cron searches.
//
//   scripts/pg-test-server run build/bench/bench_schedule_pass    # a throwaway PostgreSQL 17
//   bench_schedule_pass [URL [ROUNDS]]                              # URL default: $TOVIK_TEST_PG_URL
//
// 1. One pass over 1,000 due schedules (half cron, half one-shot) of PostgresSchedule, then of
//    MemorySchedule, both firing into an in-memory queue, so the figure is the scheduler's own cost.
//    Beside each, a baseline measured in the same run: for PostgreSQL the pass's own statements run
//    straight on the pool (the claim and one UPDATE or DELETE per row, no enqueue); for memory the 1,000
//    enqueues alone. Then the PostgreSQL pass firing into the PostgreSQL queue on the same database, as
//    a durable deployment runs it, beside the pass into the in-memory queue. Fires per second, median
//    of ROUNDS (default 5).
// 2. The cost of CronExpr::next_after for an expression that fires every minute, one that fires once in
//    four years ("0 0 29 2 *", searched from 1 March after a leap day) and one that never fires
//    ("0 0 30 2 *", the whole 1464-day window), beside a plain minute-by-minute scan of the same window.
//
// URL: a PostgreSQL 17 server (e.g. from scripts/pg-test-server start); the benchmark creates and drops
// a database of its own there.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "migrate/migrate.hpp"
#include "pg/pool.hpp"
#include "queue/memory.hpp"
#include "queue/postgres.hpp"
#include "rt/block_on.hpp"
#include "schedule/cron.hpp"
#include "schedule/memory.hpp"
#include "schedule/postgres.hpp"
#include "figures.hpp"

namespace {

using namespace tovik;
using Steady = std::chrono::steady_clock;

// Tied to two literals: kFill inserts 500 + 500 rows and raw_pass claims at most 1000. Changing
// this number alone makes the fired checks below end the run.
constexpr int kSchedules = 1000;

// Being noreturn, it lets callers use a result straight after the check that would have ended the
// process.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_schedule_pass: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result by moving the value out, or ends the run with the error text prefixed by what
// was being attempted.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  return std::move(*r);
}

// The same for operations that yield no value, so there is nothing to hand back.
void must(Status r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
}

// Rebuilds the connection options of the URL as key='value' pairs with dbname pointing at another
// database, so host, user and the other options carry over.
std::string conninfo_with_db(const std::string& url, const std::string& db) {
  auto options = pg::parse_connection_string(url);
  if (!options) die("bad URL: " + options.error().describe());
  options->set("dbname", db);
  std::string out;
  for (const auto& [k, v] : options->pairs) {
    out += (out.empty() ? "" : " ") + k + "='";
    for (char c : v) {
      // Inside a quoted conninfo value, quotes and backslashes need a backslash before them: it's
      // is written as 'it\'s'. Without it the value would end early.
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

// Runs as a script because kFill holds several statements. An error quotes only the first 40
// characters of the SQL, enough to tell which script failed.
void exec(const DbPool& pool, const std::string& sql) {
  auto conn = rt::block_on(pool.acquire());
  if (!conn) die("no connection: " + conn.error().describe());
  auto done = rt::block_on((*conn)->execute_script(sql));
  if (!done) die(sql.substr(0, 40) + ": " + done.error().describe());
}

// 500 cron rows and 500 one-shot rows, all due within the last minutes.
const char* const kFill = R"sql(
DELETE FROM tovik_schedules;
INSERT INTO tovik_schedules (name, kind, cron_expr, target_queue, payload, job_id, next_run, app)
SELECT 'cron-' || i, 'cron', '* * * * *', 'fires', 'payload', NULL, now() - make_interval(secs => 60 + i % 60), ''
FROM generate_series(1, 500) AS i;
INSERT INTO tovik_schedules (name, kind, cron_expr, target_queue, payload, job_id, next_run, app)
SELECT 'at:' || gen_random_uuid(), 'at', NULL, 'fires', 'payload', gen_random_uuid(),
       now() - make_interval(secs => i % 60), ''
FROM generate_series(1, 500) AS i;
ANALYZE tovik_schedules;
)sql";

// Each call builds an empty queue, so no round inherits jobs from an earlier one. The durations,
// 300 seconds and 7 days, match those given to PostgresQueue below.
std::shared_ptr<MemoryQueue> memory_queue() {
  return std::make_shared<MemoryQueue>(Duration::from_secs(300), Duration::from_secs(604'800), "");
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Sorts its own copy. Five rounds give the third value and an even count gives the upper of the
// middle two; v must hold at least one value, which main guarantees by keeping rounds at 1 or
// more.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The pass's statements alone, as the provider sends them, without enqueueing anything.
asio::awaitable<Result<int>> raw_pass(DbPool pool) {
  // One connection and one transaction carry the whole pass, so the baseline pays for a single
  // commit, not one per row.
  auto conn = co_await pool.acquire();
  if (!conn) co_return fail(Error::backend(conn.error().describe()));
  auto tx = co_await (*conn)->begin();
  if (!tx) co_return fail(Error::backend(tx.error().describe()));
  pg::Params claim{std::int64_t{1000}, std::string()};
  // FOR UPDATE keeps the claimed rows locked until the commit, and SKIP LOCKED passes over rows
  // another transaction holds instead of waiting for them.
  auto rows = co_await tx->query(
      "SELECT name, app, kind, cron_expr, target_queue, payload, job_id,\nnext_run, max_attempts,\n"
      "EXTRACT(EPOCH FROM (now() - next_run))::float8 AS lateness\nFROM tovik_schedules\n"
      "WHERE next_run <= now() AND app = $2\nORDER BY next_run\nFOR UPDATE SKIP LOCKED\nLIMIT $1",
      std::move(claim));
  if (!rows) co_return fail(Error::backend(rows.error().describe()));
  // Computed once for all cron rows, which keeps the cost of cron searches out of the baseline. An
  // hour ahead means the rows are no longer due; the floor matches the microsecond resolution of
  // PostgreSQL timestamps.
  const pg::Timestamptz next =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now() + std::chrono::hours(1));
  int n = 0;
  for (const auto& row : *rows) {
    auto name = row.get<std::string>("name");
    auto kind = row.get<std::string>("kind");
    if (!name || !kind) co_return fail(Error::backend("decode"));
    DbResult<std::uint64_t> done;
    // A recurring row stays and moves to its next time, while a one-shot row is finished and goes
    // away. Either way it costs one statement, so 1,000 rows mean 1,000 round trips after the
    // claim.
    if (*kind == "cron") {
      pg::Params p{*name, next, std::string()};
      done = co_await tx->execute("UPDATE tovik_schedules SET last_run = now(), next_run = $2 WHERE name = $1 AND app = $3",
                                  std::move(p));
    } else {
      pg::Params p{*name, std::string()};
      done = co_await tx->execute("DELETE FROM tovik_schedules WHERE name = $1 AND app = $2", std::move(p));
    }
    if (!done) co_return fail(Error::backend(done.error().describe()));
    ++n;
  }
  // The row changes become permanent together here, and the wait for this commit is part of the
  // timed baseline.
  auto committed = co_await tx->commit();
  if (!committed) co_return fail(Error::backend(committed.error().describe()));
  co_return n;
}

// Times the scheduler and its bare SQL alternately within each round, so that drift in server load
// falls on both sides of the ratio.
void postgres_pass(const DbPool& pool, int rounds) {
  std::vector<double> ours, raw;
  for (int r = 0; r < rounds; ++r) {
    // A pass uses up its input, deleting the one-shot rows and moving the cron rows into the
    // future, so the table is refilled before each timed run. The fill itself stays outside the
    // clock.
    exec(pool, kFill);
    auto s = std::make_shared<PostgresSchedule>("", pool, memory_queue());
    auto start = Steady::now();
    const std::uint64_t fired = must(rt::block_on(s->tick()), "PostgreSQL pass");
    // A rate, not a duration: 1,000 fires in 0.05 seconds count as 20,000 fires per second.
    ours.push_back(static_cast<double>(fired) / seconds_since(start));
    // A pass that fired fewer or more rows would give a rate for different work, so the run stops
    // instead of reporting it.
    if (fired != kSchedules) die("PostgreSQL pass fired " + std::to_string(fired));

    exec(pool, kFill);
    start = Steady::now();
    const int handled = must(rt::block_on(raw_pass(pool)), "raw pass");
    raw.push_back(static_cast<double>(handled) / seconds_since(start));
  }
  std::printf("%-40s %12.0f %12.0f %8.2f\n", "PostgresSchedule pass (vs its SQL alone)", median(ours), median(raw),
              median(ours) / median(raw));
  bench::Figure("schedule_pass", "PostgresSchedule pass into a memory queue", median(ours), "fires/s")
      .against("the pass's SQL alone", median(raw))
      .emit();
}

// Measures what a durable queue costs: the scheduler and its table are the same in both halves,
// and only the queue that receives the fires differs.
void postgres_pass_into_postgres_queue(const DbPool& pool, int rounds) {
  std::vector<double> durable, in_memory;
  for (int r = 0; r < rounds; ++r) {
    // The jobs table is emptied as well, since otherwise each round would enqueue into a table
    // grown by the rounds before it.
    exec(pool, std::string(kFill) + "DELETE FROM tovik_jobs;");
    auto queue = std::make_shared<PostgresQueue>("", Duration::from_secs(300), Duration::from_secs(604'800), pool);
    auto s = std::make_shared<PostgresSchedule>("", pool, queue);
    auto start = Steady::now();
    const std::uint64_t fired = must(rt::block_on(s->tick()), "PostgreSQL pass into the PostgreSQL queue");
    durable.push_back(static_cast<double>(fired) / seconds_since(start));
    if (fired != kSchedules) die("PostgreSQL pass fired " + std::to_string(fired));

    // Only the schedules need refilling here, because this half fires into memory and adds no rows
    // to the jobs table.
    exec(pool, kFill);
    auto plain = std::make_shared<PostgresSchedule>("", pool, memory_queue());
    start = Steady::now();
    (void)must(rt::block_on(plain->tick()), "PostgreSQL pass");
    in_memory.push_back(static_cast<double>(kSchedules) / seconds_since(start));
  }
  std::printf("%-40s %12.0f %12.0f %8.2f\n", "PostgresSchedule into PostgresQueue", median(durable), median(in_memory),
              median(durable) / median(in_memory));
  bench::Figure("schedule_pass", "PostgresSchedule pass into PostgresQueue", median(durable), "fires/s")
      .against("the pass into a memory queue", median(in_memory))
      .emit();
}

void memory_pass(int rounds) {
  std::vector<double> ours, base;
  for (int r = 0; r < rounds; ++r) {
    // The schedule reads this clock, so the test can make entries due by moving time forward
    // instead of waiting.
    auto clock = std::make_shared<ManualClock>();
    auto s = std::make_shared<MemorySchedule>("", memory_queue(), clock);
    // Each turn adds one cron and one one-shot entry, so 500 turns give the same half-and-half mix
    // as kFill.
    for (int i = 0; i < kSchedules / 2; ++i) {
      must(rt::block_on(s->cron("cron-" + std::to_string(i), "* * * * *", "fires", Bytes::copy_of("payload"),
                                      std::nullopt)),
                 "cron");
      (void)must(rt::block_on(s->at(clock->wall_now(), "fires", Bytes::copy_of("payload"), std::nullopt)), "at");
    }
    // Any span of 61 seconds crosses a minute boundary, so every cron entry falls due: one added
    // at 10:00:00 is due at 10:01:00 and the clock now reads 10:01:01. The one-shots were due at
    // the moment they were added.
    clock->advance(std::chrono::seconds(61));
    auto start = Steady::now();
    const std::uint64_t fired = must(rt::block_on(s->tick()), "memory pass");
    ours.push_back(static_cast<double>(fired) / seconds_since(start));
    if (fired != kSchedules) die("memory pass fired " + std::to_string(fired));

    auto q = memory_queue();
    // The payload is made once, ahead of the clock; the loop measures the enqueue together with
    // its options and random job id.
    const Bytes payload = Bytes::copy_of("payload");
    start = Steady::now();
    for (int i = 0; i < kSchedules; ++i) {
      EnqueueOptions o;
      o.job_id = Uuid::random_v4();
      (void)must(q->enqueue_now("fires", payload, o), "enqueue");
    }
    base.push_back(kSchedules / seconds_since(start));
  }
  std::printf("%-40s %12.0f %12.0f %8.2f\n", "MemorySchedule pass (vs the enqueues alone)", median(ours),
              median(base), median(ours) / median(base));
  bench::Figure("schedule_pass", "MemorySchedule pass", median(ours), "fires/s")
      .against("the enqueues alone", median(base))
      .emit();
}

// The same candidates a plain scan tests, one minute at a time.
std::optional<WallTime> plain_next_after(const CronExpr& e, WallTime t) {
  // The search begins at the next whole minute, strictly after t: both 10:00:00 and 10:00:30 start
  // at 10:01.
  const WallTime first = *truncate_to_minute(t) + std::chrono::minutes(1);
  // The bound is what ends the search for an expression that never matches. A window of 1464 days
  // at 1440 minutes a day is 2,108,160 candidates.
  for (std::int64_t i = 0; i < kCronSearchMinutes; ++i) {
    const WallTime c = first + std::chrono::minutes(i);
    if (e.matches(c)) return c;
  }
  return std::nullopt;
}

void cron_next() {
  using namespace std::chrono;
  // From here the next 29 February is in 2028, 1460 days away, which is close to the end of the
  // 1464-day window and so nearly the longest search that still succeeds.
  const WallTime from = sys_days{year{2024} / March / 1};
  struct Case {
    const char* expr;
    const char* what;
  };
  for (const Case c : {Case{"* * * * *", "every minute"}, Case{"0 0 29 2 *", "29 February (rare)"},
                       Case{"0 0 30 2 *", "30 February (never)"}}) {
    const CronExpr e = must(CronExpr::parse(c.expr), "parse");
    // Generic over the search, so it accepts both the lambda around the member function and the
    // plain function. It repeats the call until half a second has passed or a million calls are
    // done; being a do-while, it measures a slow scan at least once.
    auto time_of = [&](auto search) {
      int calls = 0;
      std::optional<WallTime> found;
      const auto start = Steady::now();
      do {
        // The starting point moves on by a minute with each call, so the search does not repeat
        // one identical input.
        found = search(e, from + minutes(calls));
        ++calls;
      } while (seconds_since(start) < 0.5 && calls < 1'000'000);
      // Seconds per call scaled to microseconds: 0.5 seconds over 250,000 calls is 2 us.
      return std::pair(seconds_since(start) / calls * 1e6, found);
    };
    const auto [ours_us, ours_found] = time_of([](const CronExpr& x, WallTime t) { return x.next_after(t); });
    const auto [plain_us, plain_found] = time_of(plain_next_after);
    if (ours_found != plain_found) die(std::string("next_after disagrees with the plain scan for ") + c.expr);
    // The last column is scan time over next_after time, so 3.0x means next_after took a third of
    // the time.
    std::printf("%-14s %-22s %12.3f %12.3f %8.1fx\n", c.expr, c.what, ours_us, plain_us, plain_us / ours_us);
    bench::Figure("schedule_pass", std::string("CronExpr::next_after, ") + c.what, ours_us, "us/call")
        .against("minute-by-minute scan", plain_us)
        .lower_is_better()
        .emit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_url = std::getenv("TOVIK_TEST_PG_URL");
  if (argc < 2 && env_url == nullptr) {
    std::fprintf(stderr, "usage: %s URL [ROUNDS] (or TOVIK_TEST_PG_URL set)\n", argv[0]);
    return 2;
  }
  const std::string url = argc >= 2 ? argv[1] : env_url;
  // At least one round is forced, because median reads an element and needs a non-empty vector.
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;

  // This pool stays on the database named in the URL. PostgreSQL cannot drop the database a
  // session is connected to, so creating and dropping need a connection elsewhere.
  auto admin = must(rt::block_on(connect_pool(settings_for(url, 1))), "connect");
  // The process id keeps benchmarks running at the same time on one server from choosing the same
  // name.
  const std::string db = "tovik_bench_sched_" + std::to_string(::getpid());
  if (!rt::block_on(admin.execute("CREATE DATABASE " + db))) die("CREATE DATABASE failed");
  {
    const std::string conninfo = conninfo_with_db(url, db);
    // Lives only within this block, so it is gone before the drop below, where FORCE ends any
    // session still connected.
    auto pool = must(rt::block_on(connect_pool(settings_for(conninfo, 4))), "connect to the bench database");
    // The new database is empty; the migrations create the tables that kFill and the passes rely
    // on.
    if (auto migrated = rt::block_on(migrate::run_migrations(migrate::MigrationLockWait{pool})); !migrated) {
      die("migrations: " + migrated.error().to_string());
    }
    std::printf("One pass over %d due schedules (half cron, half one-shot) into an in-memory queue; median of %d, "
                "%ld CPUs (shared machine)\n",
                kSchedules, rounds, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-40s %12s %12s %8s\n", "", "fires/s", "baseline/s", "ratio");
    std::printf("(the last line's baseline: the same pass into the in-memory queue)\n");
    postgres_pass(pool, rounds);
    memory_pass(rounds);
    postgres_pass_into_postgres_queue(pool, rounds);
  }
  (void)rt::block_on(admin.execute("DROP DATABASE " + db + " WITH (FORCE)"));

  std::printf("\nCronExpr::next_after from 2024-03-01T00:00Z, microseconds per call\n");
  std::printf("%-14s %-22s %12s %12s %9s\n", "expression", "", "next_after", "plain scan", "speed-up");
  // Needs no database, so it runs after the drop.
  cron_next();
  return 0;
}
