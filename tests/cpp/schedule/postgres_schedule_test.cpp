/*
 * Runs the shared schedule contract against the PostgreSQL scheduler and then tests its rows
 * directly, often by writing or reading tovik_schedules with plain SQL. Since the server's clock
 * decides what is due, tests move stored times back instead of waiting. Fires mostly go into
 * in-memory queues, one of which can be told to fail, so a test sees both what the queue received
 * and what the transaction kept. The last part starts three worker processes on one database; they
 * wait for each other, run passes side by side and report their fires on standard output.
 */
#include "schedule/postgres.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "pg/pool.hpp"
#include "queue/memory.hpp"
#include "queue/postgres.hpp"
#include "schedule/job_ids.hpp"
#include "support/capturing_recorder.hpp"
#include "support/pg_fixture.hpp"
#include "support/schedule_contract.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik {
namespace {
using test::ScheduleContract;
using namespace std::chrono_literals;

// Moves time by moving every stored next run back: the server's clock decides what is due.
constexpr const char* kAgeSql = "UPDATE tovik_schedules SET next_run = next_run - make_interval(secs => $1)";

// Schedulers made by one harness share one test database, so those of different namespaces really
// do meet in the same table.
class PostgresScheduleHarness final : public test::ScheduleHarness {
 public:
  // Returns null when there is no database to test against. Under CI a missing url is also a
  // failure, so that the suite cannot silently drop out there.
  static std::unique_ptr<test::ScheduleHarness> create() {
    const auto url = test::pg_url();
    if (!url) {
      if (test::in_ci()) ADD_FAILURE() << "TOVIK_TEST_PG_URL is not set under CI";
      return nullptr;
    }
    auto h = std::make_unique<PostgresScheduleHarness>();
    h->db_ = test::TestDatabase::create(*url);
    if (!h->db_) return nullptr;
    return h;
  }
  std::shared_ptr<ScheduleProvider> make(const std::string& ns, std::shared_ptr<QueueProvider> queue) override {
    return std::make_shared<PostgresSchedule>(ns, db_->pool(), std::move(queue));
  }
  std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<ScheduleProvider>& s) override {
    return std::dynamic_pointer_cast<PostgresSchedule>(s);
  }
  // Passed as a double because the secs argument of make_interval is double precision. The update
  // has no WHERE, so rows of every namespace move.
  void age(std::chrono::seconds by) override { db_->exec(kAgeSql, {static_cast<double>(by.count())}); }

 private:
  std::unique_ptr<test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, ScheduleContract,
                         ::testing::Values(test::ScheduleHarnessFactory{
                             "Postgres", [] { return PostgresScheduleHarness::create(); }}),
                         test::ScheduleHarnessName);

Bytes b(std::string_view s) { return Bytes::copy_of(s); }
WallTime now() { return std::chrono::system_clock::now(); }

std::shared_ptr<MemoryQueue> memory_queue(const std::string& ns = "") {
  return std::make_shared<MemoryQueue>(Duration::from_secs(300), Duration::from_secs(604'800), ns);
}

// Jobs are taken but not acknowledged, so a second drain of the same queue returns only what was
// enqueued since. An error ends the loop just as an empty queue does.
std::vector<Job> drain(QueueProvider& q, const std::string& queue) {
  std::vector<Job> jobs;
  while (true) {
    auto r = test::run(q.dequeue(queue, DequeueOptions{Duration{}, Duration::from_secs(600)}));
    if (!r || !*r) return jobs;
    jobs.push_back(std::move(**r));
  }
}

// A queue that fails the enqueue of chosen queue names with Unavailable, as a queue whose database went
// away would.
class FlakyQueue final : public QueueProvider {
 public:
  std::shared_ptr<MemoryQueue> inner = memory_queue();
  // A name fails for as long as it is in the set; the test clears the set to bring the queue back.
  std::set<std::string> down;

  asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override {
    // Checked before the inner queue is called, so a refused fire leaves no job behind.
    if (down.count(queue)) co_return fail(Error::unavailable("database temporarily unavailable"));
    Result<JobId> r = co_await inner->enqueue(std::move(queue), std::move(payload), std::move(options));
    co_return r;
  }
  asio::awaitable<Result<std::optional<Job>>> dequeue(std::string queue, DequeueOptions options) override {
    return inner->dequeue(std::move(queue), options);
  }
  asio::awaitable<Status> ack(Job job) override { return inner->ack(std::move(job)); }
  asio::awaitable<Status> nack(Job job, std::optional<Duration> r) override { return inner->nack(std::move(job), r); }
  asio::awaitable<Status> heartbeat(Job job) override { return inner->heartbeat(std::move(job)); }
  asio::awaitable<Result<QueueDepth>> depth(std::string queue) override { return inner->depth(std::move(queue)); }
};

// Gives each test a database of its own, so that tests can count all rows of a table without a
// filter.
class PostgresScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro also declares url, which the next line uses.
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    // A fatal failure in SetUp keeps the test body from running, and the body uses db_ without
    // checking it.
    ASSERT_TRUE(db_);
  }
  // Schedulers made here share one pool, whatever their namespace.
  std::shared_ptr<PostgresSchedule> scheduler(std::shared_ptr<QueueProvider> queue, const std::string& ns = "") {
    return std::make_shared<PostgresSchedule>(ns, db_->pool(), std::move(queue));
  }
  // Reads the first column of the first row as text. No row and a null both give "NULL", and a
  // value that cannot be read as text gives "?", which is why the queries cast counts and booleans
  // with ::text.
  std::string one(const std::string& sql) {
    auto rows = db_->exec(sql);
    if (rows.empty() || rows[0].is_null(0)) return "NULL";
    auto v = rows[0].get<std::string>(0);
    return v ? *v : "?";
  }
  std::unique_ptr<test::TestDatabase> db_;
};

TEST_F(PostgresScheduleTest, EachNamespaceFiresOnlyItsOwnScheduleUnderItsOwnId) {
  auto q = memory_queue();
  auto shop = scheduler(q, "shop");
  auto blog = scheduler(q, "blog");
  ASSERT_OK(test::run(shop->cron("nightly", "* * * * *", "mail", b("s"), {})));
  ASSERT_OK(test::run(blog->cron("nightly", "* * * * *", "mail", b("b"), {})));
  // The table stores the queue with its namespace in front, "shop:mail", although the definition
  // said "mail".
  EXPECT_EQ(one("SELECT string_agg(app || '/' || target_queue, ',' ORDER BY app) FROM tovik_schedules"),
            "blog/blog:mail,shop/shop:mail");
  // A minutely schedule is next due within 60 seconds, so moving it back by 90 makes it at least
  // 30 seconds late.
  db_->exec(kAgeSql, {90.0});
  EXPECT_EQ(test::run(shop->tick()), 1u);
  // The memory queue here has no namespace: the fire's queue is the namespace-free name.
  const auto jobs = drain(*q, "mail");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].payload, "s");
  // The blog row was just as due, so its empty last_run shows that the shop pass left it alone.
  EXPECT_EQ(one("SELECT count(*)::text FROM tovik_schedules WHERE app = 'blog' AND last_run IS NULL"), "1");
  EXPECT_EQ(test::run(blog->tick()), 1u);
  const auto blog_jobs = drain(*q, "mail");
  ASSERT_EQ(blog_jobs.size(), 1u);
  // Both schedules have the same name and expression; the namespace is part of the digest and
  // keeps their ids apart.
  EXPECT_NE(blog_jobs[0].id, jobs[0].id);
}

TEST_F(PostgresScheduleTest, CronOverAOneShotOfTheSameNameBecomesACronRow) {
  auto s = scheduler(memory_queue());
  auto id = test::run(s->at(now() + 1h, "mail", b("x"), 3));
  ASSERT_OK(id);
  // The one-shot is stored under a name made from its id, so defining a cron schedule by that very
  // name hits the same row.
  const std::string name = schedule::one_shot_name(*id);
  // Gives the row a last run, so that the query below can show the redefinition clears it, along
  // with the job id and the attempt limit of 3.
  db_->exec("UPDATE tovik_schedules SET last_run = now()");
  ASSERT_OK(test::run(s->cron(name, "@daily", "other", b("y"), {})));
  // In SQL, joining text with a null gives null, so each column that may be null is replaced by a
  // word first.
  EXPECT_EQ(one("SELECT kind || ' ' || cron_expr || ' ' || target_queue || ' ' || coalesce(job_id::text, 'no-id') || ' ' || "
                "coalesce(last_run::text, 'never') || ' ' || coalesce(max_attempts::text, 'default') FROM tovik_schedules"),
            "cron @daily other no-id never default");
}

// Rows that a definition would refuse, written by hand or by an older version: each one's fire is
// refused by the queue, yet the rows after it in the same pass still fire.
TEST_F(PostgresScheduleTest, RowTheQueueRefusesDoesNotHoldUpTheOthers) {
  auto q = memory_queue();
  auto s = scheduler(q);
  // The rows fall due 50 to 10 seconds ago with the good one latest, so the pass must get past
  // four refusals to reach it. Three are refused for max_attempts of 0, -3 and 2147483647, and one
  // for the blank in its queue name.
  db_->exec(
      "INSERT INTO tovik_schedules (name, kind, cron_expr, target_queue, payload, job_id, next_run, app, max_attempts) VALUES "
      "('bad-zero', 'at', NULL, 'mail', 'x', gen_random_uuid(), now() - interval '50 seconds', '', 0), "
      "('bad-negative', 'at', NULL, 'mail', 'x', gen_random_uuid(), now() - interval '40 seconds', '', -3), "
      "('bad-huge', 'cron', '* * * * *', 'mail', 'x', NULL, now() - interval '30 seconds', '', 2147483647), "
      "('bad-queue', 'at', NULL, 'no good', 'x', gen_random_uuid(), now() - interval '25 seconds', '', NULL), "
      "('good', 'at', NULL, 'mail', 'ok', gen_random_uuid(), now() - interval '10 seconds', '', NULL)");
  // Only the accepted fire is counted.
  EXPECT_EQ(test::run(s->tick()), 1u);
  const auto jobs = drain(*q, "mail");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].payload, "ok");
  // The refused one-shots are gone; the refused cron row moved on to its next minute.
  EXPECT_EQ(one("SELECT string_agg(name, ',') FROM tovik_schedules"), "bad-huge");
  // One row is left at this point, so the query needs no WHERE.
  EXPECT_EQ(one("SELECT (last_run IS NOT NULL AND next_run > now())::text FROM tovik_schedules"), "true");
  EXPECT_EQ(test::run(s->tick()), 0u);
}

TEST_F(PostgresScheduleTest, FailedPassRollsBackAndTheRepeatIsAbsorbed) {
  auto q = std::make_shared<FlakyQueue>();
  auto s = scheduler(q);
  std::vector<JobId> ids;
  for (const char* queue : {"one", "two", "three", "four"}) {
    // The one-shots are due 100, 90, 80 and 70 seconds ago, which fixes the order of the pass as
    // one, two, three, four.
    auto id = test::run(s->at(now() - std::chrono::seconds(100 - static_cast<int>(ids.size()) * 10), queue, b(queue), {}));
    ASSERT_OK(id);
    ids.push_back(*id);
  }
  ASSERT_OK(test::run(s->cron("minutely", "* * * * *", "five", b("5"), {})));
  // The cron row was up to 60 seconds ahead and is now 60 to 120 seconds late. The one-shots are
  // at least 190 seconds late, so the cron fire still comes last.
  db_->exec(kAgeSql, {120.0});
  // Holds names and next runs as text. Comparing it after the failure shows that no row was
  // removed or moved on.
  const std::string before = one("SELECT string_agg(name || '@' || next_run::text, ',' ORDER BY name) FROM tovik_schedules");
  q->down.insert("three");
  EXPECT_ERROR(test::run(s->tick()), ErrorKind::Unavailable, "backend unavailable: database temporarily unavailable");
  // Nothing of the pass was kept, although the first two fires reached the queue.
  EXPECT_EQ(one("SELECT string_agg(name || '@' || next_run::text, ',' ORDER BY name) FROM tovik_schedules"), before);
  for (const char* queue : {"one", "two", "three", "four"}) {
    const auto depth = test::run(q->inner->depth(queue));
    ASSERT_OK(depth);
    // The pass stopped at "three": the two fires before it are in the queue, and "four" was never
    // tried.
    EXPECT_EQ(depth->visible, std::string_view(queue) == "one" || std::string_view(queue) == "two" ? 1u : 0u) << queue;
  }
  q->down.clear();
  // The repeat re-enqueues the first two under the same ids, which the queue absorbs but counts.
  EXPECT_EQ(test::run(s->tick()), 5u);
  EXPECT_EQ(one("SELECT string_agg(name, ',') FROM tovik_schedules"), "minutely");
  std::set<JobId> got;
  for (const char* queue : {"one", "two", "three", "four"}) {
    const auto jobs = drain(*q->inner, queue);
    ASSERT_EQ(jobs.size(), 1u) << queue;
    got.insert(jobs[0].id);
  }
  // Equal to the ids that at() returned, so a one-shot carries its id from its definition through
  // the failed pass to the repeat.
  EXPECT_EQ(got, std::set<JobId>(ids.begin(), ids.end()));
  // One job, although the schedule was more than a minute late: a pass fires it once, not once for
  // each minute missed.
  EXPECT_EQ(drain(*q->inner, "five").size(), 1u);
}

TEST_F(PostgresScheduleTest, OddRowsFireOnceByTheServersLatenessAndAreRemoved) {
  auto q = memory_queue();
  auto s = scheduler(q);
  // Three cron rows have no next run, because the text is unreadable, can never match or is null.
  // Ten minutes late they still fire, while the two rows that are 3600.5 seconds late are dropped
  // without a fire.
  db_->exec(
      "INSERT INTO tovik_schedules (name, kind, cron_expr, target_queue, payload, job_id, next_run, app) VALUES "
      "('unparsable', 'cron', 'every day', 'odd', 'a', NULL, now() - interval '10 minutes', ''), "
      "('never', 'cron', '0 0 30 2 *', 'odd', 'b', NULL, now() - interval '10 minutes', ''), "
      "('no-text', 'cron', NULL, 'odd', 'c', NULL, now() - interval '10 minutes', ''), "
      "('late-never', 'cron', '0 0 30 2 *', 'odd', 'd', NULL, now() - interval '3600.5 seconds', ''), "
      "('late-at', 'at', NULL, 'odd', 'e', gen_random_uuid(), now() - interval '3600.5 seconds', '')");
  // Counts a, b and c only; d and e were too late.
  EXPECT_EQ(test::run(s->tick()), 3u);
  std::set<std::string> payloads;
  for (const Job& j : drain(*q, "odd")) payloads.insert(j.payload.str());
  EXPECT_EQ(payloads, (std::set<std::string>{"a", "b", "c"}));
  // A cron row without a next run is removed after its fire, since it would otherwise stay due for
  // ever.
  EXPECT_EQ(one("SELECT count(*)::text FROM tovik_schedules"), "0");
}

TEST_F(PostgresScheduleTest, PassClaimsAtMostAThousandOldestFirst) {
  auto q = memory_queue();
  auto s = scheduler(q);
  // Row i is 2000 - i seconds late, so at:1 is the oldest with 1,999 seconds and at:1500 the
  // latest with 500.
  db_->exec(
      "INSERT INTO tovik_schedules (name, kind, target_queue, payload, job_id, next_run, app) "
      "SELECT 'at:' || i, 'at', 'bulk', 'x', gen_random_uuid(), now() - make_interval(secs => 2000 - i), '' "
      "FROM generate_series(1, 1500) AS i");
  EXPECT_EQ(test::run(s->tick()), 1000u);
  // substr from position 4 drops "at:" and leaves the number. The lowest one left is 1001, so the
  // first pass took exactly 1 to 1000.
  EXPECT_EQ(one("SELECT min(substr(name, 4)::int)::text FROM tovik_schedules"), "1001");
  EXPECT_EQ(test::run(s->tick()), 500u);
  EXPECT_EQ(test::run(s->tick()), 0u);
}

TEST_F(PostgresScheduleTest, ListReadsAMissingCronTextAsEmpty) {
  auto s = scheduler(memory_queue(), "shop");
  // Written by hand, so the queue has to carry the namespace prefix itself; the listing takes it
  // off again and shows "q".
  db_->exec(
      "INSERT INTO tovik_schedules (name, kind, cron_expr, target_queue, payload, next_run, app) VALUES "
      "('x', 'cron', NULL, 'shop:q', '', now() + interval '1 day', 'shop')");
  auto page = test::run(s->list(std::nullopt, 20'000));
  ASSERT_OK(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].cron_expr, "");
  EXPECT_EQ(page->items[0].queue, "q");
}

TEST_F(PostgresScheduleTest, DatabaseFailuresAreReportedAsTheirKinds) {
  auto s = scheduler(memory_queue());
  ASSERT_OK(test::run(s->cron("kept", "@daily", "q", b(""), {})));
  db_->cut_off();
  // The unary plus turns each lambda into a plain function pointer. They then share one type,
  // which the braced list needs.
  for (auto* op : {+[](ScheduleProvider& p) { return test::run(p.cancel("kept")).error(); },
                   +[](ScheduleProvider& p) { return test::run(p.tick()).error(); },
                   +[](ScheduleProvider& p) { return test::run(p.list(std::nullopt, 1)).error(); }}) {
    const Error e = op(*s);
    // Either kind is accepted, since how a lost connection shows up may depend on where the
    // operation meets it.
    EXPECT_TRUE(e.kind() == ErrorKind::Unavailable || e.kind() == ErrorKind::Backend) << e;
  }
}

TEST_F(PostgresScheduleTest, EveryOperationIsMeasuredRefusalsIncluded) {
  auto s = scheduler(memory_queue(), "app");
  // Created after the scheduler, so the record begins with the first operation below.
  test::ScopedRecorder recorder;
  std::vector<std::string> expected;
  // Adds the metrics expected for one operation in call order. The final comparison covers the
  // whole sequence, so a missing, extra or misplaced metric fails the test.
  auto expect = [&](const char* op, const char* outcome) {
    for (auto& m : test::op_metrics("schedule", op, outcome)) expected.push_back(std::move(m));
  };
  ASSERT_OK(test::run(s->cron("n", "@daily", "q", b(""), {})));
  expect("cron", "ok");
  (void)test::run(s->cron("", "@daily", "q", b(""), {}));
  expect("cron", "invalid");
  // Already due, so that the later tick has something to fire.
  auto id = test::run(s->at(now() - 1s, "q", b(""), {}));
  ASSERT_OK(id);
  expect("at", "ok");
  (void)test::run(s->at(now() + std::chrono::hours(24 * 40'000), "q", b(""), {}));
  // The time asked for was 24 * 40'000 hours ahead, which is 40,000 days or over 109 years.
  expect("at", "limit");
  ASSERT_OK(test::run(s->list(std::nullopt, 10)));
  expect("list", "ok");
  ASSERT_OK(test::run(s->tick()));
  expect("tick", "ok");
  // The tick has already fired and removed this one-shot. Cancelling it is still a success, and it
  // is recorded under the same name as a cancel by schedule name.
  ASSERT_OK(test::run(s->cancel_at(*id)));
  expect("cancel", "ok");
  // PostgreSQL text cannot hold U+0000: the driver refuses the parameter.
  (void)test::run(s->cancel(std::string("a\0b", 3)));
  expect("cancel", "backend");
  // Compared only once every operation has run, as a single ordered list.
  EXPECT_EQ(recorder.take(), expected);
}

TEST_F(PostgresScheduleTest, Descriptor) {
  auto s = scheduler(memory_queue());
  EXPECT_EQ(s->provider(), "postgres");
  EXPECT_TRUE(s->durable());
  EXPECT_EQ(s->caveats(), "none");
}

// Three processes, each running passes in a loop over the same 50 due schedules (half cron, half
// one-shot): every fire is handled by exactly one pass.
constexpr int kProcesses = 3;
constexpr int kDueSchedules = 50;

// Prepares the due schedules in the parent process and gathers what the workers print. The two
// tests built on it differ only in the kind of queue the workers fire into.
class ThreeProcesses : public PostgresScheduleTest {
 protected:
  // Defines the due schedules and returns the job ids their fires must carry.
  std::set<JobId> define_due_schedules() {
    // This scheduler only defines and lists and runs no pass, so its queue stays empty.
    auto s = scheduler(memory_queue());
    std::set<JobId> expected;
    for (int i = 0; i < kDueSchedules / 2; ++i) {
      EXPECT_OK(test::run(s->cron("cron-" + std::to_string(i), "* * * * *", "fires", b("x"), {})));
    }
    // Runs before the one-shots are added, so only the cron rows are moved; they end up 30 to 90
    // seconds late.
    db_->exec(kAgeSql, {90.0});
    for (int i = 0; i < kDueSchedules / 2; ++i) {
      auto id = test::run(s->at(now() - 10s, "fires", b("x"), {}));
      EXPECT_OK(id);
      if (id) expected.insert(*id);
    }
    // A page of 100 holds all 50 schedules, so no second page is needed.
    auto page = test::run(s->list(std::nullopt, 100));
    EXPECT_OK(page);
    if (page) {
      for (const auto& info : page->items) {
        // The id of a cron fire depends on its due time, so it has to be worked out from the
        // stored next run after the rows were moved and before a worker's pass changes them.
        // One-shots have no expression and were added above.
        if (info.cron_expr) expected.insert(schedule::tick_job_id("", info.name, info.next_run));
      }
    }
    // A set drops duplicates, so the full size also proves that the 50 ids differ.
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(kDueSchedules));
    return expected;
  }

  // Runs the workers, each firing into a queue of `queue_kind`; the fires each pass counted, added up,
  // and the job ids the workers' own queues received.
  std::uint64_t run_workers(const std::string& queue_kind, std::map<JobId, int>* fired) {
    // Must exist before the first worker starts, as each one inserts its row into it.
    db_->exec("CREATE TABLE worker_ready (pid int)");
    std::vector<std::unique_ptr<test::WorkerProcess>> workers;
    // All workers are started before the first is waited for. They hold back until three have
    // reported, so waiting for each in turn would stall the first one until its deadline.
    for (int i = 0; i < kProcesses; ++i) {
      workers.push_back(std::make_unique<test::WorkerProcess>(
          "PostgresScheduleWorker.DISABLED_Run",
          std::map<std::string, std::string>{{"TOVIK_SCHEDULE_WORKER_URL", db_->url()},
                                             {"TOVIK_SCHEDULE_WORKER_QUEUE", queue_kind}}));
    }
    std::uint64_t counted = 0;
    for (auto& w : workers) {
      bool ok = false;
      for (const auto& line : w->wait(&ok)) {
        // "FIRED " and "COUNT " are six characters long, so substr(6) leaves the id or the number.
        if (line.starts_with("FIRED ")) {
          const auto id = Uuid::parse(line.substr(6));
          EXPECT_TRUE(id) << line;
          if (id) ++(*fired)[*id];
        } else if (line.starts_with("COUNT ")) {
          counted += std::stoull(line.substr(6));
        }
      }
      EXPECT_TRUE(ok) << "a worker failed";
    }
    // Nothing due may be left behind by the three together.
    EXPECT_EQ(one("SELECT count(*)::text FROM tovik_schedules WHERE next_run <= now()"), "0");
    // Only cron rows outlive their fire, so the 25 rows with a last run are that half of the 50.
    EXPECT_EQ(one("SELECT count(*)::text FROM tovik_schedules WHERE last_run IS NOT NULL"),
              std::to_string(kDueSchedules / 2));
    return counted;
  }
};

// Each process fires into an in-memory queue of its own, so no queue can absorb a repeat: a fire handled
// twice would show as a job id reported twice.
TEST_F(ThreeProcesses, FireEachScheduleExactlyOnceIntoQueuesOfTheirOwn) {
  const std::set<JobId> expected = define_due_schedules();
  std::map<JobId, int> fired;
  // The passes' counts must add up to 50; a fire handled by two processes would make it 51.
  EXPECT_EQ(run_workers("memory", &fired), static_cast<std::uint64_t>(kDueSchedules));
  std::set<JobId> got;
  for (const auto& [id, times] : fired) {
    EXPECT_EQ(times, 1) << id.to_string();
    got.insert(id);
  }
  // Together with the counts above this rules out a fire that was lost while another was doubled.
  EXPECT_EQ(got, expected);
}

// All three fire into the one PostgreSQL queue: it holds one job per fire, and the passes' counts add up
// to the number of fires (a repeat the queue absorbed would still be counted by its pass).
TEST_F(ThreeProcesses, FireEachScheduleExactlyOnceIntoThePostgresQueue) {
  const std::set<JobId> expected = define_due_schedules();
  std::map<JobId, int> fired;
  EXPECT_EQ(run_workers("postgres", &fired), static_cast<std::uint64_t>(kDueSchedules));
  // Compares all rows with the distinct ids, so both "too few" and "same id twice" would show.
  EXPECT_EQ(one("SELECT count(*) || ' ' || count(DISTINCT id) FROM tovik_jobs WHERE queue = 'fires'"),
            std::to_string(kDueSchedules) + " " + std::to_string(kDueSchedules));
  std::set<JobId> got;
  for (const auto& row : db_->exec("SELECT id FROM tovik_jobs")) {
    auto id = row.get<pg::Uuid>(0);
    ASSERT_TRUE(id.has_value());
    JobId j;
    // The driver has a UUID type of its own, so the raw bytes are copied over to compare with the
    // expected ids.
    j.bytes = id->bytes;
    got.insert(j);
  }
  EXPECT_EQ(got, expected);
}

// The worker side of ThreeProcesses, run only in the processes it starts.
TEST(PostgresScheduleWorker, DISABLED_Run) {
  // The environment variable is set by run_workers; started in any other way, the test stops at
  // the next line.
  const std::string url = test::worker_env("TOVIK_SCHEDULE_WORKER_URL");
  ASSERT_FALSE(url.empty()) << "runs only as a worker process of ThreeProcesses";
  auto pool = test::run(connect_pool(test::test_pool_settings(url, 4)));
  ASSERT_OK(pool);
  std::shared_ptr<QueueProvider> queue;
  std::shared_ptr<MemoryQueue> own_queue;
  // With the shared PostgreSQL queue own_queue stays null, which later switches off the FIRED
  // lines, as the parent reads the ids from tovik_jobs instead.
  if (test::worker_env("TOVIK_SCHEDULE_WORKER_QUEUE") == "postgres") {
    queue = std::make_shared<PostgresQueue>("", Duration::from_secs(300), Duration::from_secs(604'800), *pool);
  } else {
    queue = own_queue = memory_queue();
  }
  auto s = std::make_shared<PostgresSchedule>("", *pool, queue);
  // Start together: each waits until all have connected.
  pg::Params mine{static_cast<std::int32_t>(::getpid())};
  // Reports this process as ready; the loop below counts these rows.
  ASSERT_TRUE(test::run(pool->execute("INSERT INTO worker_ready VALUES ($1)", std::move(mine))).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    // Without this wait the first process could finish all 50 fires before the others connect, and
    // the passes would never compete.
    auto row = test::run(pool->fetch_one("SELECT count(*) FROM worker_ready"));
    ASSERT_TRUE(row.has_value());
    // A count that cannot be read is taken as 0, meaning not ready yet.
    if (row->get<std::int64_t>(0).value_or(0) >= kProcesses) break;
    // Ends the wait after 60 seconds if another worker never arrives.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Passes until none is due any more.
  std::uint64_t total = 0;
  // The bound keeps a row that stays due from looping for ever.
  for (int pass = 0; pass < 200; ++pass) {
    auto n = test::run(s->tick());
    ASSERT_OK(n);
    total += *n;
    // Asks the table rather than stopping when a pass returns 0: a pass may find nothing because
    // another process is still holding the due rows, and those come back if that process fails.
    auto due = test::run(pool->fetch_one("SELECT count(*) FROM tovik_schedules WHERE next_run <= now()"));
    ASSERT_TRUE(due.has_value());
    // Here an unreadable count is taken as 1, so the loop goes on instead of stopping early.
    if (due->get<std::int64_t>(0).value_or(1) == 0) break;
  }
  std::printf("COUNT %llu\n", static_cast<unsigned long long>(total));
  if (own_queue) {
    // Printed after the passes, straight from the worker's own queue, so a fire handled twice
    // across processes appears in the output of both.
    for (const Job& j : drain(*own_queue, "fires")) std::printf("FIRED %s\n", j.id.to_string().c_str());
  }
  // Output to a pipe is held in a buffer, so it is pushed out here for the parent to read.
  std::fflush(stdout);
}

}  // namespace
}  // namespace tovik
