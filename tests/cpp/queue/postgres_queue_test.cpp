#include "queue/postgres.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "rt/spawn.hpp"
#include "support/capturing_recorder.hpp"
#include "support/pg_fixture.hpp"
#include "support/queue_contract.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik {
namespace {
using test::QueueContract;
using namespace std::chrono_literals;

// Moves time by moving every stored instant back: the server's clock is the one that counts.
constexpr const char* kAgeJobsSql =
    "UPDATE tovik_jobs SET available_at = available_at - make_interval(secs => $1), "
    "leased_until = leased_until - make_interval(secs => $1), completed_at = completed_at - make_interval(secs => $1), "
    "enqueued_at = enqueued_at - make_interval(secs => $1)";
constexpr const char* kAgeSlotsSql = "UPDATE tovik_job_dedup SET expires_at = expires_at - make_interval(secs => $1)";

void require_server(std::string* url) {
  TOVIK_REQUIRE_PG_URL(found);
  *url = found;
}

pg::Uuid pg_id(const JobId& id) { return pg::Uuid{id.bytes}; }

class PostgresQueueHarness final : public test::QueueHarness {
 public:
  static std::unique_ptr<test::QueueHarness> create() {
    std::string url;
    require_server(&url);
    if (url.empty()) return nullptr;
    auto h = std::make_unique<PostgresQueueHarness>();
    h->db_ = test::TestDatabase::create(url);
    if (!h->db_) return nullptr;
    return h;
  }
  std::shared_ptr<QueueProvider> make(const test::QueueSettings& s) override {
    return std::make_shared<PostgresQueue>(s.ns, s.dedup_window, s.retention, db_->pool());
  }
  std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<QueueProvider>& q) override {
    return std::dynamic_pointer_cast<BackendDescriptor>(q);
  }
  void advance(std::chrono::milliseconds by) override {
    const double secs = std::chrono::duration<double>(by).count();
    db_->exec(kAgeJobsSql, {secs});
    db_->exec(kAgeSlotsSql, {secs});
  }
  std::optional<double> seconds_until_due(const JobId& id) override {
    auto rows = db_->exec("SELECT EXTRACT(EPOCH FROM available_at - now())::float8 FROM tovik_jobs "
                          "WHERE id = $1 AND status = 'available'",
                          {pg_id(id)});
    if (rows.empty()) return std::nullopt;
    return rows[0].get<double>(0).value_or(-1e9);
  }
  // The steps of a test run on the real clock between the nack and the look at the row.
  double due_slack_secs() const override { return 0.25; }

 private:
  std::unique_ptr<test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, QueueContract,
                         ::testing::Values(test::QueueHarnessFactory{"Postgres", [] { return PostgresQueueHarness::create(); }}),
                         test::QueueHarnessName);

class PostgresQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    ASSERT_NE(db_, nullptr);
  }
  std::shared_ptr<PostgresQueue> queue(const std::string& ns = "", std::optional<DbPool> pool = std::nullopt) {
    return std::make_shared<PostgresQueue>(ns, Duration::from_secs(300), Duration::from_secs(604'800),
                                           pool ? *pool : db_->pool());
  }
  // status/queue/attempts of one job, "" when it is gone.
  std::string row_of(const JobId& id) {
    auto rows = db_->exec("SELECT status || '/' || queue || '/' || attempts FROM tovik_jobs WHERE id = $1", {pg_id(id)});
    return rows.empty() ? std::string() : rows[0].get<std::string>(0).value_or("?");
  }
  std::unique_ptr<test::TestDatabase> db_;
};

TEST_F(PostgresQueueTest, Descriptor) {
  auto q = queue();
  EXPECT_EQ(q->provider(), "postgres");
  EXPECT_EQ(q->primitive(), Primitive::Queue);
  EXPECT_TRUE(q->durable());
  EXPECT_EQ(q->caveats(), "none");
}

TEST_F(PostgresQueueTest, RowsCarryTheNamespacedQueue) {
  auto q = queue("app");
  EnqueueOptions o;
  o.dedup_id = "d1";
  const JobId id = test::run(q->enqueue("emails", Bytes::copy_of("p"), o)).value();
  EXPECT_EQ(row_of(id), "available/app:emails/0");
  auto slots = db_->exec("SELECT queue || '|' || dedup_id FROM tovik_job_dedup");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].get<std::string>(0).value(), "app:emails|d1");
  auto job = test::run(q->dequeue("emails", DequeueOptions{Duration{}, Duration::from_millis(250)})).value();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->queue, "emails");
  auto lease = db_->exec("SELECT lease_secs FROM tovik_jobs WHERE id = $1", {pg_id(id)});
  EXPECT_EQ(lease[0].get<double>(0).value(), 0.25);
}

// Each reclaim statement has its own now(). A used-up lease that is still running when the re-home
// statement looks, but has run out by the time the retry statement looks, must not be retried: that
// would deliver the job once more than its max_attempts. A row lock held by another transaction stalls
// the re-home statement long enough for the lease to run out in between, whichever pass reclaims.
TEST_F(PostgresQueueTest, LeaseRunningOutDuringTheReclaimIsNotRetriedPastItsAttempts) {
  enum class Reclaimer { Dequeue, Sweep };
  for (const Reclaimer reclaimer : {Reclaimer::Dequeue, Reclaimer::Sweep}) {
    SCOPED_TRACE(reclaimer == Reclaimer::Dequeue ? "dequeue" : "sweep");
    db_->exec("DELETE FROM tovik_jobs");
    auto q = queue();
    EnqueueOptions once;
    once.max_attempts = 1;
    const JobId blocker = test::run(q->enqueue("q", Bytes::copy_of("blocker"), once)).value();
    const JobId target = test::run(q->enqueue("q", Bytes::copy_of("target"), once)).value();
    ASSERT_TRUE(test::run(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_millis(1)})).value());
    ASSERT_TRUE(test::run(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_secs(30)})).value());
    db_->exec("UPDATE tovik_jobs SET leased_until = now() - interval '1 second' WHERE id = $1", {pg_id(blocker)});
    db_->exec("UPDATE tovik_jobs SET leased_until = now() + interval '400 milliseconds' WHERE id = $1", {pg_id(target)});

    auto locker = test::run(db_->pool().acquire());
    ASSERT_TRUE(locker);
    auto tx = test::run((*locker)->begin());
    ASSERT_TRUE(tx);
    pg::Params lock_params{pg_id(blocker)};
    ASSERT_TRUE(test::run(tx->query("SELECT 1 FROM tovik_jobs WHERE id = $1 FOR UPDATE", std::move(lock_params))));

    std::optional<test::Running<Result<std::optional<Job>>>> dequeue;
    std::optional<test::Running<Status>> sweep;
    if (reclaimer == Reclaimer::Dequeue) {
      dequeue = test::start(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_secs(30)}));
    } else {
      sweep = test::start(q->sweep());
    }
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(test::run(tx->commit()));
    if (dequeue) {
      ASSERT_EQ(dequeue->result.wait_for(10s), std::future_status::ready);
      auto got = dequeue->result.get();
      ASSERT_OK(got);
      EXPECT_FALSE(*got) << "delivered again: attempt " << (*got)->attempt << " of " << (*got)->max_attempts;
    } else {
      ASSERT_EQ(sweep->result.wait_for(10s), std::future_status::ready);
      EXPECT_OK(sweep->result.get());
    }
    EXPECT_EQ(row_of(blocker), "available/q.dlq/0");
    EXPECT_EQ(row_of(target), "leased/q/0") << "left for the next reclaim";
    // The next reclaim re-homes it.
    EXPECT_FALSE(test::run(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_secs(30)})).value());
    EXPECT_EQ(row_of(target), "available/q.dlq/0");
  }
}

// The wait of a dequeue starts when its reclaim has run. Here the reclaim waits 1.5 s for a row lock held
// by another transaction, which settles the expired job meanwhile; a job that becomes due 0.3 s after
// the lock goes is still within the 1 s wait, and the dequeue must poll for it rather than give up.
TEST_F(PostgresQueueTest, WaitStartsAfterAStalledReclaim) {
  auto q = queue();
  const JobId expired = test::run(q->enqueue("q", Bytes::copy_of("expired"), {})).value();
  ASSERT_TRUE(test::run(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_secs(30)})).value());
  db_->exec("UPDATE tovik_jobs SET leased_until = now() - interval '1 second' WHERE id = $1", {pg_id(expired)});

  auto locker = test::run(db_->pool().acquire());
  ASSERT_TRUE(locker);
  auto tx = test::run((*locker)->begin());
  ASSERT_TRUE(tx);
  pg::Params lock_params{pg_id(expired)};
  ASSERT_TRUE(test::run(tx->query("SELECT 1 FROM tovik_jobs WHERE id = $1 FOR UPDATE", std::move(lock_params))));

  auto dequeue = test::start(q->dequeue("q", DequeueOptions{Duration::from_secs(1), Duration::from_secs(30)}));
  std::this_thread::sleep_for(1500ms);
  ASSERT_NE(dequeue.result.wait_for(0s), std::future_status::ready) << "the reclaim was not held up";
  pg::Params settle_params{pg_id(expired)};
  ASSERT_TRUE(test::run(tx->query("UPDATE tovik_jobs SET status = 'done', lease_token = NULL, leased_until = NULL "
                                  "WHERE id = $1",
                                  std::move(settle_params))));
  EnqueueOptions soon;
  soon.delay = Duration::from_millis(300);
  const JobId later = test::run(q->enqueue("q", Bytes::copy_of("later"), soon)).value();
  ASSERT_TRUE(test::run(tx->commit()));

  ASSERT_EQ(dequeue.result.wait_for(10s), std::future_status::ready);
  auto got = dequeue.result.get();
  ASSERT_OK(got);
  ASSERT_TRUE(*got) << "gave up: the wait had been spent on the reclaim";
  EXPECT_EQ((*got)->id, later);
}

// A dequeue sends its reclaim and its claim together, each still a statement of its own. A reclaim
// statement that fails changes nothing, so a job the claim took is handed out all the same (held back,
// it would sit leased by nobody until its lease ran out); with nothing claimed, the failure is the
// answer. The expired lease waits for the next reclaim either way.
TEST_F(PostgresQueueTest, AFailedReclaimStatementHoldsBackNoClaimedJob) {
  db_->exec("CREATE FUNCTION refuse_retry() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'retry refused'; END $$");
  struct Case {
    const char* name;
    bool another_job_waits;
  };
  for (const Case c : {Case{"a job waits", true}, Case{"nothing waits", false}}) {
    SCOPED_TRACE(c.name);
    db_->exec("DELETE FROM tovik_jobs");
    auto q = queue();
    const JobId expired = test::run(q->enqueue("q", Bytes::copy_of("expired"), {})).value();
    ASSERT_TRUE(test::run(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_secs(30)})).value());
    db_->exec("UPDATE tovik_jobs SET leased_until = now() - interval '1 second' WHERE id = $1", {pg_id(expired)});
    std::optional<JobId> waiting;
    if (c.another_job_waits) waiting = test::run(q->enqueue("q", Bytes::copy_of("waiting"), {})).value();
    db_->exec("CREATE TRIGGER refuse_retry BEFORE UPDATE ON tovik_jobs FOR EACH ROW WHEN (OLD.status = 'leased' "
              "AND NEW.status = 'available' AND NEW.attempts > OLD.attempts) EXECUTE FUNCTION refuse_retry()");

    auto got = test::run(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_secs(30)}));
    if (waiting) {
      ASSERT_OK(got);
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->id, *waiting);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ErrorKind::Backend) << got.error();
    }
    EXPECT_EQ(row_of(expired), "leased/q/0");

    db_->exec("DROP TRIGGER refuse_retry ON tovik_jobs");
    auto again = test::run(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_secs(30)}));
    ASSERT_OK(again);
    ASSERT_TRUE(*again);
    EXPECT_EQ((*again)->id, expired);
    EXPECT_EQ((*again)->attempt, 2u);
  }
}

TEST_F(PostgresQueueTest, WaitingDequeueHoldsNoConnection) {
  // One connection in all: if the waiting dequeue kept it, the enqueue could not run.
  const DbPool one = db_->open_pool(1);
  auto q = queue("", one);
  auto waiting = test::start(q->dequeue("q", DequeueOptions{Duration::from_secs(10), Duration::from_secs(30)}));
  std::this_thread::sleep_for(300ms);
  const auto before = std::chrono::steady_clock::now();
  const JobId id = test::run(q->enqueue("q", Bytes::copy_of("x"), {})).value();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
  auto got = waiting.result.get();
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->id, id);
}

TEST_F(PostgresQueueTest, CancelledDequeueLeavesNoConnectionOrWaiter) {
  const DbPool pool = db_->open_pool(2);
  auto q = queue("", pool);
  for (const auto pause : {0ms, 5ms, 300ms}) {
    SCOPED_TRACE(pause.count());
    auto waiting = test::start(q->dequeue("q", DequeueOptions{Duration::from_secs(10), Duration::from_secs(30)}));
    std::this_thread::sleep_for(pause);
    waiting.op.cancel();
    waiting.op.cancel();
    ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
    (void)waiting.result.get();
    const auto stats = pool.stats();
    EXPECT_EQ(stats.idle, stats.open) << "no connection left in use";
    EXPECT_EQ(stats.waiting, 0u);
  }
  EXPECT_EQ(test::run(q->depth("q")).value(), (QueueDepth{0, 0, 0}));
}

TEST_F(PostgresQueueTest, EveryCallIsMeasured) {
  auto q = queue();
  test::ScopedRecorder recorder;
  std::vector<std::string> expected;
  auto expect = [&](const char* op, const char* outcome) {
    for (auto& m : test::op_metrics("queue", op, outcome)) expected.push_back(std::move(m));
  };
  (void)test::run(q->enqueue("bad name", Bytes::copy_of("x"), {}));
  expect("enqueue", "invalid");
  ASSERT_OK(test::run(q->enqueue("q", Bytes::copy_of("x"), {})));
  expect("enqueue", "ok");
  auto job = test::run(q->dequeue("q", DequeueOptions{Duration{}, Duration::from_secs(30)})).value();
  ASSERT_TRUE(job);
  expect("dequeue", "ok");
  ASSERT_OK(test::run(q->heartbeat(*job)));
  expect("heartbeat", "ok");
  ASSERT_OK(test::run(q->nack(*job, Duration{})));
  expect("nack", "ok");
  (void)test::run(q->nack(*job, Duration{}));
  expect("nack", "precondition");
  ASSERT_OK(test::run(q->ack(*job)));
  expect("ack", "ok");
  ASSERT_OK(test::run(q->depth("q")));
  expect("depth", "ok");
  EXPECT_EQ(recorder.take(), expected);
}

TEST_F(PostgresQueueTest, DatabaseFailuresAreMapped) {
  const DbPool pool = db_->open_pool(2);
  auto q = queue("", pool);
  db_->cut_off();
  const auto r = test::run(q->enqueue("q", Bytes::copy_of("x"), {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind() == ErrorKind::Unavailable || r.error().kind() == ErrorKind::Backend) << r.error();
  const auto d = test::run(q->dequeue("q", DequeueOptions{Duration::from_secs(5), Duration::from_secs(30)}));
  ASSERT_FALSE(d) << "a failed reclaim ends the call";
  // A refused argument fails before any connection is asked for.
  EXPECT_ERROR(test::run(q->depth("")), ErrorKind::Invalid, "invalid input: queue name must not be empty");
}

// --- Two processes of eight workers each drain jobs from four producers, with random nacks and some
// processes SIGKILLed while they hold leases. -----------------------------------------------------------

constexpr int kWorkersPerProcess = 8;
constexpr std::uint32_t kProcessMaxAttempts = 3;
constexpr const char* kWorkQueue = "work";

int process_job_count() {
  // The full run of 20,000 jobs is done by hand (TOVIK_QUEUE_PROCESS_JOBS=20000); CI runs a smaller one.
  const std::string n = test::worker_env("TOVIK_QUEUE_PROCESS_JOBS");
  return n.empty() ? 3000 : std::stoi(n);
}

// One line on standard output in a single write, so a SIGKILL never leaves half a line.
void emit(const std::string& line) {
  const std::string with_newline = line + "\n";
  (void)!::write(STDOUT_FILENO, with_newline.data(), with_newline.size());
}

TEST_F(PostgresQueueTest, TwoProcessesDrainTheQueueThroughKillsAndNacks) {
  const int jobs = process_job_count();
  auto q = queue("", db_->open_pool(8));
  std::map<std::string, std::string> env{{"TOVIK_QUEUE_WORKER_URL", db_->url()}};

  // Each slot runs a process that kills itself partway (the first after a fifth of the jobs, the other
  // after a third), then a replacement that runs to the end. Output is read as it comes, per slot.
  std::vector<std::vector<std::string>> lines(2);
  std::vector<int> deaths(2, 0);
  std::vector<std::thread> slots;
  for (int s = 0; s < 2; ++s) {
    slots.emplace_back([&, s] {
      for (const int kill_after : {s == 0 ? jobs / 5 : jobs / 3, 0}) {
        auto slot_env = env;
        slot_env["TOVIK_QUEUE_WORKER_KILL_AFTER"] = std::to_string(kill_after);
        test::WorkerProcess worker("PostgresQueueWorker.DISABLED_Run", slot_env);
        bool ok = false;
        auto out = worker.wait(&ok);
        lines[static_cast<std::size_t>(s)].insert(lines[static_cast<std::size_t>(s)].end(), out.begin(), out.end());
        if (!ok) ++deaths[static_cast<std::size_t>(s)];
      }
    });
  }
  // Four producers, enqueueing while the workers drain.
  std::vector<std::thread> producers;
  std::atomic<int> produced{0};
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      EnqueueOptions o;
      o.max_attempts = kProcessMaxAttempts;
      for (int i = p; i < jobs; i += 4) {
        auto id = test::run(q->enqueue(kWorkQueue, Bytes(std::to_string(i)), o));
        ASSERT_OK(id);
        ++produced;
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_EQ(produced.load(), jobs);
  ASSERT_OK(test::run(q->enqueue("producers-done", Bytes::copy_of("x"), {})));
  for (auto& t : slots) t.join();
  EXPECT_EQ(deaths, (std::vector<int>{1, 1})) << "each slot's first process was killed, its second finished";

  // Storage: every job is done in its queue, or sits in the dead-letter queue; none is missing or leased.
  auto rows = db_->exec("SELECT convert_from(payload, 'UTF8'), queue, status FROM tovik_jobs WHERE queue <> 'producers-done'");
  std::set<int> seen;
  int done = 0;
  int dead_lettered = 0;
  for (const auto& row : rows) {
    const int n = std::stoi(row.get<std::string>(0).value());
    const std::string queue = row.get<std::string>(1).value();
    const std::string status = row.get<std::string>(2).value();
    EXPECT_TRUE(seen.insert(n).second) << "job " << n << " stored twice";
    if (queue == kWorkQueue) {
      EXPECT_EQ(status, "done") << "job " << n;
      ++done;
    } else {
      EXPECT_EQ(queue, "work.dlq") << "job " << n;
      ++dead_lettered;
    }
  }
  EXPECT_EQ(static_cast<int>(seen.size()), jobs) << "jobs lost";

  // Deliveries: per job and queue, each delivery number at most once and none past max_attempts.
  std::map<std::pair<std::string, std::string>, std::set<unsigned>> deliveries;
  std::set<std::string> acked;
  int killed_mid_lease = 0;
  for (const auto& slot : lines) {
    for (const auto& line : slot) {
      char kind = 0;
      char id[64] = {};
      char queue[64] = {};
      unsigned attempt = 0;
      if (std::sscanf(line.c_str(), "D %63s %63s %u", id, queue, &attempt) == 3) {
        EXPECT_LE(attempt, kProcessMaxAttempts) << line;
        EXPECT_TRUE(deliveries[std::make_pair(std::string(id), std::string(queue))].insert(attempt).second) << "delivered twice: " << line;
      } else if (std::sscanf(line.c_str(), "%c %63s", &kind, id) == 2 && kind == 'A') {
        acked.insert(id);
      } else if (line.starts_with("KILL ")) {
        killed_mid_lease += std::stoi(line.substr(5));
      }
    }
  }
  EXPECT_GT(killed_mid_lease, 0) << "the kills struck while leases were held";
  // A process killed just after an ack committed may not have printed it: only those may be missing.
  auto done_ids = db_->exec("SELECT id::text FROM tovik_jobs WHERE queue = 'work' AND status = 'done'");
  int unlogged = 0;
  for (const auto& row : done_ids) unlogged += acked.contains(row.get<std::string>(0).value()) ? 0 : 1;
  EXPECT_LE(unlogged, killed_mid_lease) << "done jobs that no worker acknowledged";
  std::printf("%d jobs: %d done, %d in work.dlq, %zu deliveries logged, %d leases held at the kills\n", jobs, done,
              dead_lettered, [&] {
                std::size_t n = 0;
                for (const auto& [k, v] : deliveries) n += v.size();
                return n;
              }(), killed_mid_lease);
}

// The worker side of TwoProcessesDrainTheQueueThroughKillsAndNacks, run only in the processes it starts.
TEST(PostgresQueueWorker, DISABLED_Run) {
  const std::string url = test::worker_env("TOVIK_QUEUE_WORKER_URL");
  ASSERT_FALSE(url.empty()) << "runs only as a worker process of TwoProcessesDrainTheQueueThroughKillsAndNacks";
  const int kill_after = std::stoi(test::worker_env("TOVIK_QUEUE_WORKER_KILL_AFTER"));
  auto pool = test::run(connect_pool(test::test_pool_settings(url, kWorkersPerProcess)));
  ASSERT_OK(pool);
  auto q = std::make_shared<PostgresQueue>("", Duration::from_secs(300), Duration::from_secs(604'800), *pool);

  struct Shared {
    std::atomic<int> deliveries{0};
    std::atomic<int> holding{0};
    std::atomic<int> failures{0};
    std::atomic<int> running{kWorkersPerProcess};
    std::promise<void> all_done;
    int kill_after = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->kill_after = kill_after;
  for (int w = 0; w < kWorkersPerProcess; ++w) {
    rt::spawn(
        [](std::shared_ptr<PostgresQueue> q, std::shared_ptr<Shared> shared, unsigned seed) -> asio::awaitable<void> {
          std::mt19937 rng(seed);
          std::uniform_int_distribution<int> percent(0, 99);
          for (;;) {
            const DequeueOptions options{Duration::from_millis(300), Duration::from_secs(2)};
            auto job = co_await q->dequeue(kWorkQueue, options);
            if (!job) {
              ++shared->failures;
              emit("ERR dequeue " + job.error().to_string());
              break;
            }
            if (!*job) {
              auto depth = co_await q->depth(kWorkQueue);
              auto finished = co_await q->depth("producers-done");
              if (depth && finished && finished->visible > 0 && *depth == QueueDepth{0, 0, 0}) break;
              continue;
            }
            const Job& j = **job;
            ++shared->holding;
            emit("D " + j.id.to_string() + " " + j.queue + " " + std::to_string(j.attempt));
            if (shared->kill_after > 0 && ++shared->deliveries >= shared->kill_after) {
              emit("KILL " + std::to_string(shared->holding.load()));
              ::raise(SIGKILL);
            }
            if (percent(rng) < 30) {
              auto nacked = co_await q->nack(j, Duration{});
              if (!nacked) {
                ++shared->failures;
                emit("ERR nack " + nacked.error().to_string());
              }
            } else {
              auto acked = co_await q->ack(j);
              if (acked) {
                emit("A " + j.id.to_string());
              } else {
                ++shared->failures;
                emit("ERR ack " + acked.error().to_string());
              }
            }
            --shared->holding;
          }
          if (--shared->running == 0) shared->all_done.set_value();
        }(q, shared, static_cast<unsigned>(::getpid() * 31 + w)),
        [](std::exception_ptr) {});
  }
  shared->all_done.get_future().wait();
  EXPECT_EQ(shared->failures.load(), 0);
}

}  // namespace
}  // namespace tovik
