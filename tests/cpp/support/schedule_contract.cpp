/*
 * Checks what a scheduler must do whichever implementation is behind it. Each test gets a
 * scheduler from the harness on top of an in-memory queue, stores definitions with cron() or at(),
 * and makes them overdue through past times or age(). It then calls tick() for one firing pass and
 * compares the returned count with the jobs drained from the queue and the schedules still listed.
 * RefusingQueue stands between the two where a test needs enqueue to fail in a chosen way.
 */
#include "support/schedule_contract.hpp"

#include <map>
#include <set>
#include <vector>

#include "queue/memory.hpp"
#include "schedule/job_ids.hpp"
#include "support/test_support.hpp"

namespace tovik::test {

// Keeps a binary that links this suite without instantiating it from being reported as failed.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ScheduleContract);

void ScheduleContract::SetUp() { harness_ = GetParam().make(); }

// The test keeps its own pointer to the queue when it wants to look at the jobs afterwards. A null
// scheduler ends the test by exception, so callers need no check.
std::shared_ptr<ScheduleProvider> ScheduleContract::scheduler(std::shared_ptr<QueueProvider> queue,
                                                              const std::string& ns) {
  auto s = harness_->make(ns, std::move(queue));
  if (!s) throw std::runtime_error("harness gave no scheduler");
  return s;
}

namespace {

using namespace std::chrono_literals;

Bytes b(std::string_view s) { return Bytes::copy_of(s); }
WallTime now() { return std::chrono::system_clock::now(); }

// Each call makes a separate queue. The durations, five minutes and seven days, equal the defaults
// in QueueSettings. Tests that use a namespace give the same one to the queue and the scheduler
// when they compare job ids.
std::shared_ptr<MemoryQueue> memory_queue(const std::string& ns = "") {
  return std::make_shared<MemoryQueue>(Duration::from_secs(300), Duration::from_secs(604'800), ns);
}

// Every job waiting in `queue`, leased so that it is taken only once.
std::vector<Job> drain(QueueProvider& q, const std::string& queue) {
  std::vector<Job> jobs;
  while (true) {
    // Jobs are not acknowledged here. The ten-minute lease keeps those already taken out of sight,
    // which is what lets the loop reach an empty result and stop.
    auto r = run(q.dequeue(queue, DequeueOptions{Duration{}, Duration::from_secs(600)}));
    if (!r) {
      ADD_FAILURE() << "dequeue failed: " << r.error();
      return jobs;
    }
    if (!*r) return jobs;
    jobs.push_back(std::move(**r));
  }
}

// Reads a single page and ignores its cursor, which is enough because no test stores more than 50
// schedules. An error is recorded as a failure and gives an empty list, so a test expecting
// emptiness still fails.
std::vector<ScheduleInfo> all(ScheduleProvider& s) {
  auto page = run(s.list(std::nullopt, 10'000));
  if (!page) {
    ADD_FAILURE() << "list failed: " << page.error();
    return {};
  }
  return page->items;
}

std::vector<std::string> names(const SchedulePage& page) {
  std::vector<std::string> out;
  for (const auto& i : page.items) out.push_back(i.name);
  return out;
}

// A queue that refuses every enqueue into the queues named below the way a queue's checks or its
// storage would, and passes every other one to a real queue.
class RefusingQueue final : public QueueProvider {
 public:
  explicit RefusingQueue(std::shared_ptr<QueueProvider> inner) : inner_(std::move(inner)) {}

  // The first three names produce errors that concern the one job, while "down" produces an outage
  // of the backend. The tests below expect a scheduler to skip the former and to stop at the
  // latter. The check is on the exact queue name, and a refused job never reaches the inner queue.
  asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override {
    if (queue == "refuse-invalid") co_return fail(Error::invalid("max_attempts must be in 1..=1000"));
    if (queue == "refuse-limit") co_return fail(Error::limit("payload is 9 bytes; max is 1"));
    if (queue == "refuse-precondition") {
      co_return fail(Error::precondition("requested job id already exists for another queue"));
    }
    if (queue == "down") co_return fail(Error::unavailable("database temporarily unavailable"));
    Result<JobId> r = co_await inner_->enqueue(std::move(queue), std::move(payload), std::move(options));
    co_return r;
  }
  // From here on the calls hand back the inner queue's awaitable directly, so jobs can be taken
  // and settled through the wrapper as usual.
  asio::awaitable<Result<std::optional<Job>>> dequeue(std::string queue, DequeueOptions options) override {
    return inner_->dequeue(std::move(queue), options);
  }
  asio::awaitable<Status> ack(Job job) override { return inner_->ack(std::move(job)); }
  asio::awaitable<Status> nack(Job job, std::optional<Duration> retry_in) override {
    return inner_->nack(std::move(job), retry_in);
  }
  asio::awaitable<Status> heartbeat(Job job) override { return inner_->heartbeat(std::move(job)); }
  asio::awaitable<Result<QueueDepth>> depth(std::string queue) override { return inner_->depth(std::move(queue)); }

 private:
  std::shared_ptr<QueueProvider> inner_;
};

// Each faulty definition must be refused with its exact kind and text, and the list must still be
// empty at the end.
TEST_P(ScheduleContract, DefinitionsAreCheckedBeforeAnythingIsStored) {
  auto s = scheduler(memory_queue());
  // One byte over the payload maximum of 256 * 1024 = 262,144.
  const std::string big(262'145, 'x');
  struct Case {
    std::function<Status()> call;
    ErrorKind kind;
    std::string text;
  };
  // Builds a call to be made later by the loop. The inner lambda captures by value because the
  // helper's parameters are gone by the time it runs.
  auto cron = [&](std::string name, std::string expr, std::string queue, std::string payload,
                  std::optional<std::uint32_t> max_attempts) {
    return [=] { return run(s->cron(name, expr, queue, b(payload), max_attempts)); };
  };
  // Drops the job id from a successful result so that both kinds of definition fit the Status
  // signature in Case.
  auto at = [&](WallTime when, std::string queue, std::string payload, std::optional<std::uint32_t> max_attempts) {
    return [=]() -> Status {
      auto r = run(s->at(when, queue, b(payload), max_attempts));
      if (!r) return fail(r.error());
      return {};
    };
  };
  // An overlong schedule name is a Limit error, but an overlong queue name is Invalid. "0 0 30 2
  // *" parses field by field and fails only because February has no 30th. The ceiling for at() is
  // 36,525 days * 86,400 = 3,155,760,000 seconds from now; the extra 60 seconds keep the time
  // beyond it although the clock runs on between building this table and making the call.
  const Case cases[] = {
      {cron("", "* * * * *", "q", "", {}), ErrorKind::Invalid, "invalid input: schedule name must not be empty"},
      {cron(std::string(257, 'n'), "* * * * *", "q", "", {}), ErrorKind::Limit,
       "limit exceeded: schedule name is 257 bytes; max is 256"},
      {cron("n", "* * * * *", "jobs.dlq", "", {}), ErrorKind::Invalid,
       "invalid input: target queue must not end in '.dlq' (reserved)"},
      {cron("n", "* * * * *", "q", big, {}), ErrorKind::Limit, "limit exceeded: payload is 262145 bytes; max is 262144"},
      {cron("n", "1 2 3 4", "q", "", {}), ErrorKind::Invalid,
       "invalid input: cron expression needs exactly 5 fields, got 4"},
      {cron("n", "0 0 1 13 *", "q", "", {}), ErrorKind::Invalid, "invalid input: cron value 13 out of range 1..=12"},
      {cron("n", "0 0 30 2 *", "q", "", {}), ErrorKind::Invalid, "invalid input: cron expression never fires"},
      {cron("n", "* * * * *", std::string(257, 'q'), "", {}), ErrorKind::Invalid,
       "invalid input: queue name is 257 bytes; max is 256"},
      {cron("n", "* * * * *", "q", "", 0), ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
      {at(now(), "jobs:x", "", {}), ErrorKind::Invalid, "invalid input: target queue may only contain [A-Za-z0-9_.-]"},
      {at(now(), "", "", {}), ErrorKind::Invalid, "invalid input: target queue must not be empty"},
      {at(now(), "q", big, {}), ErrorKind::Limit, "limit exceeded: payload is 262145 bytes; max is 262144"},
      {at(now() + std::chrono::seconds(3'155'760'000LL + 60), "q", "", {}), ErrorKind::Limit,
       "limit exceeded: at `when` exceeds the ~100-year ceiling"},
      {at(now(), std::string(257, 'q'), "", {}), ErrorKind::Invalid,
       "invalid input: queue name is 257 bytes; max is 256"},
      {at(now(), "q", "", 1001), ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_ERROR(c.call(), c.kind, c.text);
  }
  EXPECT_TRUE(all(*s).empty());
}

TEST_P(ScheduleContract, ListsByNameInPagesAndPerNamespace) {
  // Both schedulers share this queue, so only their namespaces keep the definitions apart.
  auto q = memory_queue();
  auto shop = scheduler(q, "shop");
  auto plain = scheduler(q, "");
  // Stored in the order b, ab, a, so the sorted listing below cannot come from insertion order.
  for (const char* name : {"b", "ab", "a"}) ASSERT_OK(run(shop->cron(name, "0 0 * * *", "mail", b("p"), {})));
  ASSERT_OK(run(shop->cron("a", "@hourly", "mail2", b("p"), 3)));  // replaces, whatever it was
  // Has the same name as a schedule in "shop" and must neither replace it nor appear in its list.
  ASSERT_OK(run(plain->cron("a", "0 0 * * *", "other", b("p"), {})));

  auto page = run(shop->list(std::nullopt, 100));
  ASSERT_OK(page);
  EXPECT_EQ(names(*page), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_FALSE(page->cursor);
  EXPECT_EQ(page->items[0].queue, "mail2");
  EXPECT_EQ(page->items[0].cron_expr, "@hourly");
  EXPECT_FALSE(page->items[0].last_run);
  EXPECT_GT(page->items[0].next_run, now());
  EXPECT_EQ(page->items[1].queue, "mail");

  // A full page always carries a cursor; the page after the last full one is empty without one.
  auto full = run(shop->list(std::nullopt, 3));
  ASSERT_OK(full);
  // Three schedules fill a page of three, so the cursor is the last name even though nothing
  // follows it.
  EXPECT_EQ(full->cursor, "b");
  auto after = run(shop->list(full->cursor, 3));
  ASSERT_OK(after);
  EXPECT_TRUE(after->items.empty());
  EXPECT_FALSE(after->cursor);
  // A limit of 0 is raised to 1; an empty page would give a caller no cursor to go on with.
  auto one = run(shop->list(std::nullopt, 0));
  ASSERT_OK(one);
  EXPECT_EQ(names(*one), (std::vector<std::string>{"a"}));
  EXPECT_EQ(one->cursor, "a");
  // The cursor is exclusive: listing resumes with the first name after "a".
  auto rest = run(shop->list(std::string("a"), 10));
  ASSERT_OK(rest);
  EXPECT_EQ(names(*rest), (std::vector<std::string>{"ab", "b"}));

  auto other = run(plain->list(std::nullopt, 100));
  ASSERT_OK(other);
  EXPECT_EQ(names(*other), (std::vector<std::string>{"a"}));
  EXPECT_EQ(other->items[0].queue, "other");

  // The result tells whether something was removed, so repeating a cancel gives false and not an
  // error.
  EXPECT_EQ(run(shop->cancel("ab")), true);
  EXPECT_EQ(run(shop->cancel("ab")), false);
  EXPECT_EQ(run(shop->cancel("missing")), false);
  EXPECT_EQ(names(*run(plain->list(std::nullopt, 100))), (std::vector<std::string>{"a"}));
}

TEST_P(ScheduleContract, OneShotFiresOnceUnderItsOwnId) {
  auto q = memory_queue("shop");
  auto s = scheduler(q, "shop");
  // A time in the past is accepted and is simply due at the next pass.
  auto id = run(s->at(now() - 10s, "mail", b("hello"), {}));
  ASSERT_OK(id);
  // Version 4 is a random UUID, unlike the derived ids of cron fires.
  EXPECT_EQ(id->version(), 4u);
  auto listed = all(*s);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "at:" + id->to_string());
  EXPECT_FALSE(listed[0].cron_expr);
  EXPECT_EQ(listed[0].queue, "mail");

  auto explicit_attempts = run(s->at(now() - 5s, "mail", b("again"), 7));
  ASSERT_OK(explicit_attempts);
  EXPECT_EQ(run(s->tick()), 2u);
  // Keyed by id, so the test does not depend on the order in which the two jobs come out.
  std::map<JobId, Job> jobs;
  for (Job& j : drain(*q, "mail")) jobs.emplace(j.id, std::move(j));
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_TRUE(jobs.count(*id));
  EXPECT_EQ(jobs.at(*id).payload, "hello");
  // Five attempts apply when the definition gives none; the second job shows that an explicit 7 is
  // passed on.
  EXPECT_EQ(jobs.at(*id).max_attempts, 5u);
  ASSERT_TRUE(jobs.count(*explicit_attempts));
  EXPECT_EQ(jobs.at(*explicit_attempts).max_attempts, 7u);

  EXPECT_TRUE(all(*s).empty());
  // Firing removes a one-shot, so there is nothing left to cancel and the next pass finds nothing
  // to do.
  EXPECT_EQ(run(s->cancel_at(*id)), false);
  EXPECT_EQ(run(s->tick()), 0u);

  // An hour ahead, so the pass must leave it alone and it can still be cancelled.
  auto pending = run(s->at(now() + 1h, "mail", b("later"), {}));
  ASSERT_OK(pending);
  EXPECT_EQ(run(s->tick()), 0u);
  EXPECT_EQ(run(s->cancel_at(*pending)), true);
  EXPECT_EQ(run(s->cancel_at(*pending)), false);
}

TEST_P(ScheduleContract, CronFiresUnderTheIdOfItsScheduledMinuteAndMovesOn) {
  auto q = memory_queue("shop");
  auto s = scheduler(q, "shop");
  ASSERT_OK(run(s->cron("nightly", "* * * * *", "mail", b("p"), {})));
  EXPECT_EQ(run(s->tick()), 0u) << "not due before its first minute";
  // Two days behind: the missed fires collapse into one, under the id of the oldest.
  age(48h);
  // Has to be read before the pass, which replaces next_run; the expected job id is derived from
  // this old value.
  const WallTime scheduled = all(*s).at(0).next_run;
  EXPECT_EQ(run(s->tick()), 1u);
  const auto jobs = drain(*q, "mail");
  ASSERT_EQ(jobs.size(), 1u);
  // The id follows from namespace, name and scheduled time alone, so the test can compute it
  // independently of the scheduler.
  EXPECT_EQ(jobs[0].id, schedule::tick_job_id("shop", "nightly", scheduled));
  EXPECT_EQ(jobs[0].id.version(), 8u);
  EXPECT_EQ(jobs[0].max_attempts, 5u);

  const auto after = all(*s);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].last_run);
  // About 48 * 60 = 2,880 minutes were missed. The next run must jump past them and not advance by
  // one minute; asking for 47 hours leaves room for rounding to a minute.
  EXPECT_GT(after[0].next_run, scheduled + 47h);
  EXPECT_EQ(run(s->tick()), 0u) << "the next minute is not due yet";
}

TEST_P(ScheduleContract, FiresMoreThanAnHourLateAreDroppedButTheScheduleMovesOn) {
  auto q = memory_queue();
  auto s = scheduler(q);
  // Two hours late is past the limit: the pass counts no fire and enqueues no job, yet the
  // one-shot is removed. The overdue cron schedule in the previous test, by contrast, still
  // produces one job.
  ASSERT_OK(run(s->at(now() - 2h, "late", b("x"), {})));
  EXPECT_EQ(run(s->tick()), 0u);
  EXPECT_TRUE(all(*s).empty());
  EXPECT_TRUE(drain(*q, "late").empty());

  // 3,500 seconds leaves 100 seconds for a slow run before the one-hour limit of 3,600.
  ASSERT_OK(run(s->at(now() - 3500s, "almost", b("x"), {})));
  EXPECT_EQ(run(s->tick()), 1u);
  EXPECT_EQ(drain(*q, "almost").size(), 1u);
}

TEST_P(ScheduleContract, FireRefusedByTheQueueIsSkippedAndThePassGoesOn) {
  auto real = memory_queue();
  auto q = std::make_shared<RefusingQueue>(real);
  auto s = scheduler(q);
  // The refused fires come first in the pass.
  for (const char* queue : {"refuse-invalid", "refuse-limit", "refuse-precondition"}) {
    ASSERT_OK(run(s->at(now() - 50s, queue, b("x"), {})));
  }
  ASSERT_OK(run(s->cron("every-minute", "* * * * *", "refuse-invalid", b("x"), {})));
  // Makes the cron schedule 60 to 120 seconds overdue and the one-shots above about 170. The
  // "mail" job is added only afterwards, so it has the latest due time and is reached only if the
  // pass survives the refusals.
  age(120s);
  ASSERT_OK(run(s->at(now() - 5s, "mail", b("ok"), {})));
  // Refused fires are not counted; only the accepted job is.
  EXPECT_EQ(run(s->tick()), 1u);
  EXPECT_EQ(drain(*real, "mail").size(), 1u);
  // The refused one-shots are gone; the refused cron schedule moved on as if it had fired.
  const auto left = all(*s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "every-minute");
  EXPECT_TRUE(left[0].last_run);
  EXPECT_EQ(run(s->tick()), 0u);
}

TEST_P(ScheduleContract, QueueFailureEndsThePassAndKeepsTheSchedule) {
  auto q = std::make_shared<RefusingQueue>(memory_queue());
  auto s = scheduler(q);
  auto down = run(s->at(now() - 20s, "down", b("x"), {}));
  ASSERT_OK(down);
  // Unlike a refusal, an unavailable queue makes tick() itself return the error.
  EXPECT_ERROR(run(s->tick()), ErrorKind::Unavailable, "backend unavailable: database temporarily unavailable");
  // The one-shot must still be stored, otherwise an outage would lose the job for good.
  const auto left = all(*s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "at:" + down->to_string());
}

TEST_P(ScheduleContract, ConcurrentPassesFireEachScheduleOnce) {
  auto q = memory_queue();
  auto s = scheduler(q);
  constexpr int kEach = 25;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_OK(run(s->cron("c" + std::to_string(i), "* * * * *", "fires", b("x"), {})));
  }
  // Ages only the cron schedules, since the one-shots are created below with a past time of their
  // own.
  age(120s);
  std::set<JobId> expected;
  for (int i = 0; i < kEach; ++i) {
    auto id = run(s->at(now() - 30s, "fires", b("x"), {}));
    ASSERT_OK(id);
    expected.insert(*id);
  }
  // Works out the cron ids before any pass moves next_run on. One-shots have no cron expression
  // and their ids are already in the set.
  for (const auto& info : all(*s)) {
    if (info.cron_expr) expected.insert(schedule::tick_job_id("", info.name, info.next_run));
  }
  std::vector<Running<Result<std::uint64_t>>> passes;
  // All eight passes are started before the first result is awaited, so they can compete for the
  // same due schedules.
  for (int i = 0; i < 8; ++i) passes.push_back(start(s->tick()));
  std::uint64_t total = 0;
  for (auto& p : passes) {
    auto n = p.result.get();
    ASSERT_OK(n);
    total += *n;
  }
  // 25 cron fires and 25 one-shots make 50. The sum is checked as well as the jobs because a
  // schedule fired twice would carry the same id both times.
  EXPECT_EQ(total, 2u * kEach);
  std::set<JobId> got;
  // insert() reports false for an id already seen, which exposes a job delivered twice.
  for (const Job& j : drain(*q, "fires")) EXPECT_TRUE(got.insert(j.id).second) << "job twice: " << j.id.to_string();
  EXPECT_EQ(got, expected);
}

TEST_P(ScheduleContract, DescribesItselfAsAScheduler) {
  auto s = scheduler(memory_queue());
  // The harness supplies the descriptor, because ScheduleProvider is only the scheduling interface
  // used by the other tests.
  auto d = harness().descriptor_of(s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->primitive(), Primitive::Schedule);
  EXPECT_OK(run(d->sweep()));
}

}  // namespace
}  // namespace tovik::test
