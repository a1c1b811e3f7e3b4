/*
 * Holds the behaviour tests that a queue provider has to pass, run against the harness that the
 * test parameter makes. A job is enqueued, leased by a dequeue, then settled by ack or returned by
 * nack or by the expiry of its lease; once its deliveries are used up it moves to the queue's
 * ".dlq" twin, and dies if it uses them up there too. The tests drive these steps through small
 * helpers, let time pass with advance(), and check the three depth counts and the exact error
 * texts after them.
 */
#include "support/queue_contract.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tovik::test {

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(QueueContract);

void QueueContract::SetUp() { harness_ = GetParam().make(); }

std::shared_ptr<QueueProvider> QueueContract::queue(const QueueSettings& settings) {
  auto q = harness_->make(settings);
  if (!q) throw std::runtime_error("harness gave no queue");
  return q;
}

namespace {

using namespace std::chrono_literals;

Bytes b(std::string_view s) { return Bytes::copy_of(s); }
EnqueueOptions attempts(std::uint32_t max) {
  EnqueueOptions o;
  o.max_attempts = max;
  return o;
}
EnqueueOptions dedup(std::string id) {
  EnqueueOptions o;
  o.dedup_id = std::move(id);
  return o;
}
EnqueueOptions delayed(Duration d) {
  EnqueueOptions o;
  o.delay = d;
  return o;
}
// Sets max_attempts itself, to 5 unless told otherwise, while dedup() and delayed() leave the
// default of EnqueueOptions.
EnqueueOptions with_id(JobId id, std::uint32_t max = 5) {
  EnqueueOptions o;
  o.job_id = id;
  o.max_attempts = max;
  return o;
}
// The first field is the wait; zero means the dequeue looks once and returns.
DequeueOptions lease(Duration visibility = Duration::from_secs(30)) { return DequeueOptions{Duration{}, visibility}; }

JobId enq(QueueProvider& q, const std::string& name, std::string_view payload = "p", EnqueueOptions o = {}) {
  auto id = run(q.enqueue(name, b(payload), std::move(o)));
  if (!id) {
    // The failure does not stop the test: the caller goes on with a default id, so later
    // comparisons may fail as well.
    ADD_FAILURE() << "enqueue failed: " << id.error();
    return JobId{};
  }
  return *id;
}
// One look at the queue (wait zero); a failed dequeue fails the test.
std::optional<Job> take(QueueProvider& q, const std::string& name, Duration visibility = Duration::from_secs(30)) {
  auto job = run(q.dequeue(name, lease(visibility)));
  // The outer result carries an error and the inner optional tells whether there was a job.
  // Callers see an empty optional in both cases, but an error has already failed the test.
  if (!job) {
    ADD_FAILURE() << "dequeue failed: " << job.error();
    return std::nullopt;
  }
  return *job;
}
QueueDepth depth(QueueProvider& q, const std::string& name) {
  auto d = run(q.depth(name));
  if (!d) {
    ADD_FAILURE() << "depth failed: " << d.error();
    return {};
  }
  return *d;
}
// The order is visible, in flight, delayed, so counts(0, 1, 0) means one leased job.
QueueDepth counts(std::uint64_t visible, std::uint64_t in_flight, std::uint64_t delayed) {
  return QueueDepth{visible, in_flight, delayed};
}

// Expected for any job the queue still knows but the caller no longer holds, whether it was
// acknowledged, reclaimed or is dead. An id the queue does not know gives "not found" instead.
constexpr std::string_view kLeaseLost = "precondition failed: lease lost: another worker owns this job";
constexpr std::string_view kOtherQueue = "precondition failed: requested job id already exists for another queue";

TEST_P(QueueContract, EnqueueBounds) {
  auto q = queue();
  struct Case {
    const char* what;
    std::string name;
    std::size_t payload_bytes;
    EnqueueOptions options;
    std::optional<ErrorKind> kind;  // absent: accepted
    std::string text;
  };
  // 129 bytes is one over the limit of 128, so a check that counted the 43 characters would let
  // this id through.
  const std::string three_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 43; ++i) s += "\xe2\x82\xac";  // 43 characters, 129 bytes
    return s;
  }();
  // Most limits appear as a pair, the largest accepted value and the first refused one. Names that
  // break two rules fix the order of the name checks: "a b.dlq" is refused for its space and the
  // 260-byte name for its length, both ahead of the reserved suffix. The suffix is matched by
  // case, so "emails.DLQ" is an ordinary name.
  const Case cases[] = {
      {"empty name", "", 1, {}, ErrorKind::Invalid, "invalid input: queue name must not be empty"},
      {"256-byte name", std::string(256, 'q'), 1, {}, std::nullopt, ""},
      {"257-byte name", std::string(257, 'q'), 1, {}, ErrorKind::Invalid, "invalid input: queue name is 257 bytes; max is 256"},
      {"space", "a b", 1, {}, ErrorKind::Invalid, "invalid input: queue name may only contain [A-Za-z0-9_.-]"},
      {"slash", "a/b", 1, {}, ErrorKind::Invalid, "invalid input: queue name may only contain [A-Za-z0-9_.-]"},
      {"colon", "a:b", 1, {}, ErrorKind::Invalid, "invalid input: queue name may only contain [A-Za-z0-9_.-]"},
      {"at sign", "a@b", 1, {}, ErrorKind::Invalid, "invalid input: queue name may only contain [A-Za-z0-9_.-]"},
      {"non-ASCII letter", "caf\xc3\xa9", 1, {}, ErrorKind::Invalid, "invalid input: queue name may only contain [A-Za-z0-9_.-]"},
      {"bad char and .dlq", "a b.dlq", 1, {}, ErrorKind::Invalid, "invalid input: queue name may only contain [A-Za-z0-9_.-]"},
      {"260-byte dead-letter name", std::string(256, 'q') + ".dlq", 1, {}, ErrorKind::Invalid,
       "invalid input: queue name is 260 bytes; max is 256"},
      {"dead-letter name", "emails.dlq", 1, {}, ErrorKind::Invalid,
       "invalid input: queue name must not end in '.dlq' (reserved for dead-letter queues)"},
      {".dlq alone", ".dlq", 1, {}, ErrorKind::Invalid,
       "invalid input: queue name must not end in '.dlq' (reserved for dead-letter queues)"},
      {"upper-case DLQ", "emails.DLQ", 1, {}, std::nullopt, ""},
      {"dlq without dot", "dlq", 1, {}, std::nullopt, ""},
      {"largest payload", "q", 262'144, {}, std::nullopt, ""},
      {"payload one over", "q", 262'145, {}, ErrorKind::Limit, "limit exceeded: payload is 262145 bytes; max is 262144"},
      {"delay 900 s", "q", 1, delayed(Duration::from_secs(900)), std::nullopt, ""},
      {"delay 900.5 s", "q", 1, delayed(Duration{900, 500'000'000}), ErrorKind::Invalid,
       "invalid input: delay exceeds the maximum of 900s"},
      {"max_attempts 0", "q", 1, attempts(0), ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
      {"max_attempts 1001", "q", 1, attempts(1001), ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
      {"max_attempts 1000", "q", 1, attempts(1000), std::nullopt, ""},
      {"dedup id 128 bytes", "q", 1, dedup(std::string(128, 'd')), std::nullopt, ""},
      {"dedup id 129 bytes in 43 chars", "q", 1, dedup(three_byte_chars), ErrorKind::Limit,
       "limit exceeded: dedup_id is 129 chars; max is 128"},
      // The name is checked first, then the payload, then the options.
      {"name before payload", "", 262'145, {}, ErrorKind::Invalid, "invalid input: queue name must not be empty"},
      {"payload before max_attempts", "q", 262'145, attempts(0), ErrorKind::Limit,
       "limit exceeded: payload is 262145 bytes; max is 262144"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(q->enqueue(c.name, Bytes(std::string(c.payload_bytes, 'x')), c.options));
    if (!c.kind) {
      EXPECT_OK(r);
    } else {
      EXPECT_ERROR(r, *c.kind, c.text);
    }
  }
  // Refused enqueues stored nothing: only the accepted ones are there.
  EXPECT_EQ(depth(*q, "q"), counts(3, 0, 1));
}

TEST_P(QueueContract, DequeueAndSettleBounds) {
  auto q = queue();
  struct Case {
    const char* what;
    std::string name;
    Duration visibility;
    std::optional<std::string> text;  // absent: accepted
  };
  // Unlike enqueue, dequeue takes names ending in ".dlq", since dead-lettered jobs are read that
  // way. The extra four bytes belong to that exact suffix: 253 + 4 = 257 bytes ending in ".DLQ" is
  // still held to 256.
  const Case cases[] = {
      {"dead-letter name", "emails.dlq", Duration::from_secs(1), std::nullopt},
      // A dead-letter queue of a 256-byte queue has 260 bytes; only such names may be that long.
      {"260-byte dead-letter name", std::string(256, 'q') + ".dlq", Duration::from_secs(1), std::nullopt},
      {"261-byte dead-letter name", std::string(257, 'q') + ".dlq", Duration::from_secs(1),
       "invalid input: queue name is 261 bytes; max is 260"},
      {"257-byte name", std::string(257, 'q'), Duration::from_secs(1), "invalid input: queue name is 257 bytes; max is 256"},
      {"257-byte name ending in .DLQ", std::string(253, 'q') + ".DLQ", Duration::from_secs(1),
       "invalid input: queue name is 257 bytes; max is 256"},
      {"zero visibility", "q", Duration{}, "invalid input: visibility_timeout must be in (0, 43200s]"},
      {"43,200.001 s", "q", Duration{43'200, 1'000'000}, "invalid input: visibility_timeout must be in (0, 43200s]"},
      {"43,200 s", "q", Duration::from_secs(43'200), std::nullopt},
      {"0.25 s", "q", Duration::from_millis(250), std::nullopt},
      {"bad name first", "a b", Duration{}, "invalid input: queue name may only contain [A-Za-z0-9_.-]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The queues are empty, so an accepted case succeeds without a job; what counts is whether the
    // arguments pass.
    auto r = run(q->dequeue(c.name, lease(c.visibility)));
    if (c.text) {
      EXPECT_ERROR(r, ErrorKind::Invalid, *c.text);
    } else {
      EXPECT_OK(r);
    }
  }
  // depth keeps the same length rules as dequeue, including the longer limit for dead-letter
  // names.
  EXPECT_OK(run(q->depth("emails.dlq")));
  EXPECT_OK(run(q->depth(std::string(256, 'q') + ".dlq")));
  EXPECT_ERROR(run(q->depth(std::string(257, 'q') + ".dlq")), ErrorKind::Invalid,
               "invalid input: queue name is 261 bytes; max is 260");
  EXPECT_ERROR(run(q->depth(std::string(257, 'q'))), ErrorKind::Invalid,
               "invalid input: queue name is 257 bytes; max is 256");
  EXPECT_ERROR(run(q->depth("")), ErrorKind::Invalid, "invalid input: queue name must not be empty");

  // A refused retry_in leaves the lease in place.
  enq(*q, "q");
  auto job = take(*q, "q");
  ASSERT_TRUE(job);
  // Half a second over the maximum. The job must stay leased, which the depth and the heartbeat
  // confirm, and the same lease then accepts a nack of exactly 43,200 s.
  EXPECT_ERROR(run(q->nack(*job, Duration{43'200, 500'000'000})), ErrorKind::Invalid,
               "invalid input: retry_in exceeds the maximum of 43200s");
  EXPECT_EQ(depth(*q, "q"), counts(0, 1, 0));
  EXPECT_OK(run(q->heartbeat(*job)));
  EXPECT_OK(run(q->nack(*job, Duration::from_secs(43'200))));
  EXPECT_EQ(depth(*q, "q"), counts(0, 0, 1));
}

TEST_P(QueueContract, DeliveryCarriesTheJob) {
  auto q = queue({.ns = "app"});
  // Given its length of 10 because the literal starts with a NUL; payloads are raw bytes and must
  // come back unchanged.
  const std::string raw("\0\xff payload", 10);
  const JobId id = enq(*q, "emails", raw, attempts(7));
  EXPECT_EQ(id.version(), 4u);
  EXPECT_EQ(depth(*q, "emails"), counts(1, 0, 0));
  // The lease starts somewhere between this moment and the check below, so its end must lie 30 s
  // after that span, with one second of tolerance on either side.
  const auto before = std::chrono::system_clock::now();
  auto job = take(*q, "emails", Duration::from_secs(30));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->queue, "emails") << "the namespace is not shown";
  EXPECT_EQ(job->payload, raw);
  EXPECT_EQ(job->attempt, 1u);
  EXPECT_EQ(job->max_attempts, 7u);
  EXPECT_GE(job->leased_until, before + 29s);
  EXPECT_LE(job->leased_until, std::chrono::system_clock::now() + 31s);
  EXPECT_EQ(depth(*q, "emails"), counts(0, 1, 0));
  EXPECT_FALSE(take(*q, "emails")) << "a leased job is not delivered twice";

  // Another namespace on the same storage sees nothing of it.
  auto other = queue({.ns = "other"});
  EXPECT_EQ(depth(*other, "emails"), counts(0, 0, 0));
  EXPECT_FALSE(take(*other, "emails"));

  EXPECT_OK(run(q->ack(*job)));
  EXPECT_OK(run(q->ack(*job)));  // acknowledging twice succeeds
  EXPECT_EQ(depth(*q, "emails"), counts(0, 0, 0));
  // The acknowledged job is finished but still on record, so a late nack or heartbeat is told that
  // the lease is lost, not that the job is unknown.
  EXPECT_ERROR(run(q->nack(*job, std::nullopt)), ErrorKind::Precondition, kLeaseLost);
  EXPECT_ERROR(run(q->heartbeat(*job)), ErrorKind::Precondition, kLeaseLost);

  // A job the queue never held.
  Job stranger = *job;
  stranger.id = Uuid::random_v4();
  EXPECT_OK(run(q->ack(stranger)));
  EXPECT_ERROR(run(q->nack(stranger, std::nullopt)), ErrorKind::NotFound, "not found");
  EXPECT_ERROR(run(q->heartbeat(stranger)), ErrorKind::NotFound, "not found");
}

TEST_P(QueueContract, NackRetriesAndCountsDeliveries) {
  auto q = queue();
  const JobId id = enq(*q, "q", "p", attempts(3));
  auto first = take(*q, "q");
  ASSERT_TRUE(first);
  ASSERT_OK(run(q->nack(*first, Duration{})));
  EXPECT_EQ(depth(*q, "q"), counts(1, 0, 0)) << "retry_in zero: available at once";
  auto second = take(*q, "q");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, id);
  EXPECT_EQ(second->attempt, 2u);
  // Each delivery gets a new token, which is how a late call from an earlier holder can be told
  // from one by the current holder.
  EXPECT_NE(second->lease_token, first->lease_token);
  ASSERT_OK(run(q->nack(*second, Duration::from_secs(10))));
  EXPECT_EQ(depth(*q, "q"), counts(0, 0, 1));
  // The tolerance the harness grants on due times. The two advances still add up to exactly 10 s:
  // 9,999 ms less the slack, then 1 ms plus the slack.
  const auto slack = std::chrono::milliseconds(std::lround(harness().due_slack_secs() * 1000));
  advance(9'999ms - slack);
  EXPECT_FALSE(take(*q, "q"));
  advance(1ms + slack);
  auto third = take(*q, "q");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->attempt, 3u);
  // The last allowed delivery fails: the job moves to the dead-letter queue afresh, retry_in unused.
  ASSERT_OK(run(q->nack(*third, Duration::from_secs(100))));
  EXPECT_EQ(depth(*q, "q"), counts(0, 0, 0));
  EXPECT_EQ(depth(*q, "q.dlq"), counts(1, 0, 0));
  // The id and max_attempts move along with the job while the attempt count restarts, so it takes
  // three more failed deliveries to use it up.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto dead_letter = take(*q, "q.dlq");
    ASSERT_TRUE(dead_letter);
    EXPECT_EQ(dead_letter->id, id);
    EXPECT_EQ(dead_letter->queue, "q.dlq");
    EXPECT_EQ(dead_letter->attempt, n) << "starts afresh in the dead-letter queue";
    EXPECT_EQ(dead_letter->max_attempts, 3u);
    ASSERT_OK(run(q->nack(*dead_letter, Duration{})));
  }
  // Used up inside the dead-letter queue: dead, never delivered again, not counted.
  EXPECT_EQ(depth(*q, "q.dlq"), counts(0, 0, 0));
  EXPECT_FALSE(take(*q, "q.dlq"));
  // A dead-letter queue has no dead-letter queue of its own.
  EXPECT_FALSE(take(*q, "q.dlq.dlq"));
}

TEST_P(QueueContract, BackoffWithoutRetryIn) {
  // This job's seed gives the jitter factor 1.0222180701966073.
  auto q = queue();
  // A fixed id, not a random one, keeps the jitter the same on every run, so the delays can be
  // written down as numbers.
  const JobId id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  // 20 attempts leave room for the tenth delivery; with fewer than 11 the job would move to the
  // dead-letter queue instead of backing off.
  ASSERT_EQ(enq(*q, "q", "p", with_id(id, 20)), id);
  const double slack = harness().due_slack_secs();
  struct Step {
    std::uint32_t delivery;
    double delay_secs;  // the nack at this delivery gives no retry_in
  };
  // The figures fit a delay that doubles from 1 s, stops at 300 s and is multiplied by the jitter
  // factor, cut to whole milliseconds. Delivery 3 gives 4 x 1.022218 = 4.088; delivery 10 would
  // give 512 s, so the cap applies and 300 x 1.022218 = 306.665.
  const Step steps[] = {{1, 1.022}, {3, 4.088}, {10, 306.665}};
  std::uint32_t delivery = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.delivery);
    // The deliveries in between are returned at once.
    for (;;) {
      auto job = take(*q, "q");
      ASSERT_TRUE(job);
      delivery = job->attempt;
      if (delivery == step.delivery) {
        ASSERT_OK(run(q->nack(*job, std::nullopt)));
        break;
      }
      ASSERT_OK(run(q->nack(*job, Duration{})));
    }
    // Checked when the harness can tell the due time. The 1e-6 absorbs floating-point rounding,
    // and the lower bound allows for the harness's slack.
    if (const auto due = harness().seconds_until_due(id)) {
      EXPECT_LE(*due, step.delay_secs + 1e-6);
      EXPECT_GE(*due, step.delay_secs - slack);
    }
    const auto delay_ms = std::chrono::milliseconds(std::lround(step.delay_secs * 1000));
    const auto slack_ms = std::chrono::milliseconds(std::lround(slack * 1000));
    // Stops 1 ms short of the earliest moment the job may come due. With the second advance the
    // total is the delay plus 1 ms, so the next step finds the job ready.
    advance(delay_ms - slack_ms - 1ms);
    EXPECT_FALSE(take(*q, "q")) << "not due before its delay";
    advance(slack_ms + 2ms);
  }
}

TEST_P(QueueContract, ExpiredLeaseIsReclaimedByTheNextDequeue) {
  auto q = queue();
  const JobId id = enq(*q, "q", "p", attempts(3));
  auto first = take(*q, "q", Duration::from_secs(1));
  ASSERT_TRUE(first);
  advance(2s);
  // No dequeue has run since the expiry, so the count itself must treat the lapsed lease as
  // available.
  EXPECT_EQ(depth(*q, "q"), counts(1, 0, 0)) << "an expired lease counts as visible";
  auto second = take(*q, "q", Duration::from_secs(30));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, id);
  // The delivery whose lease ran out counts as used, just like one that was returned by nack.
  EXPECT_EQ(second->attempt, 2u);
  EXPECT_NE(second->lease_token, first->lease_token);
  // The first worker lost its lease: its ack does nothing, nack and heartbeat say so.
  EXPECT_OK(run(q->ack(*first)));
  EXPECT_ERROR(run(q->nack(*first, std::nullopt)), ErrorKind::Precondition, kLeaseLost);
  EXPECT_ERROR(run(q->heartbeat(*first)), ErrorKind::Precondition, kLeaseLost);
  // The late ack reported success but left the second worker's lease alone: the job is still in
  // flight.
  EXPECT_EQ(depth(*q, "q"), counts(0, 1, 0));
  EXPECT_OK(run(q->ack(*second)));
  EXPECT_EQ(depth(*q, "q"), counts(0, 0, 0));
}

TEST_P(QueueContract, ExpiredLeaseIsStillTheHoldersUntilReclaimed) {
  auto q = queue();
  // Two queues keep the cases apart: "a" is settled after its lease ran out, "h" has its lease
  // extended.
  enq(*q, "a");
  enq(*q, "h");
  auto a = take(*q, "a", Duration::from_secs(1));
  auto h = take(*q, "h", Duration::from_secs(30));
  ASSERT_TRUE(a && h);
  advance(5s);
  // Four seconds past the end of the 1 s lease. Expiry alone takes nothing from the holder; it
  // loses the job when someone reclaims it, and nobody has.
  EXPECT_OK(run(q->ack(*a)));
  EXPECT_EQ(depth(*q, "a"), counts(0, 0, 0)) << "the late ack settled it";
  // A heartbeat 10 s into a 30 s lease: the lease ends 30 s after the heartbeat, not 60 s after it began.
  advance(5s);
  EXPECT_OK(run(q->heartbeat(*h)));
  advance(29s);
  // 39 s after the take, so the job would have been visible since 30 s had the heartbeat not moved
  // the end to 40 s.
  EXPECT_EQ(depth(*q, "h"), counts(0, 1, 0));
  advance(1s);
  // At exactly 40 s the lease counts as expired: its end is not part of it.
  EXPECT_EQ(depth(*q, "h"), counts(1, 0, 0));
  // Expired but not reclaimed: the heartbeat extends it like a live one.
  EXPECT_OK(run(q->heartbeat(*h)));
  EXPECT_EQ(depth(*q, "h"), counts(0, 1, 0));
  EXPECT_FALSE(take(*q, "h"));
}

TEST_P(QueueContract, UsedUpLeasesMoveToTheDeadLetterQueueAndDieThere) {
  auto q = queue();
  const JobId id = enq(*q, "q", "p", attempts(1));
  ASSERT_TRUE(take(*q, "q", Duration::from_secs(1)));
  advance(2s);
  // The one allowed delivery was used up by the expired lease, so this dequeue moves the job away
  // instead of handing it out. It has to come before the read of "q.dlq", because no earlier call
  // has looked at the expired lease.
  EXPECT_FALSE(take(*q, "q")) << "the reclaim re-homed it";
  auto in_dlq = take(*q, "q.dlq", Duration::from_secs(1));
  ASSERT_TRUE(in_dlq);
  EXPECT_EQ(in_dlq->id, id);
  EXPECT_EQ(in_dlq->attempt, 1u);
  advance(2s);
  EXPECT_FALSE(take(*q, "q.dlq")) << "used up inside the dead-letter queue: dead";
  EXPECT_EQ(depth(*q, "q.dlq"), counts(0, 0, 0));
  EXPECT_EQ(depth(*q, "q.dlq.dlq"), counts(0, 0, 0));
  // A dead job is kept on record, hence "lease lost" and not "not found".
  EXPECT_ERROR(run(q->nack(*in_dlq, std::nullopt)), ErrorKind::Precondition, kLeaseLost);  // dead jobs stay
}

// The longest queue name leaves its dead-letter queue four bytes longer; jobs re-homed there, by a nack
// or by the reclaim of an expired lease, must still be counted, delivered and finished.
TEST_P(QueueContract, DeadLetterQueueOfTheLongestName) {
  auto q = queue();
  const std::string source(256, 'q');
  const std::string dead_letter = source + ".dlq";
  // One delivery each, so a single failure moves the job: one goes by nack, the other by expiry.
  const JobId nacked = enq(*q, source, "nacked", attempts(1));
  const JobId expired = enq(*q, source, "expired", attempts(1));
  auto first = take(*q, source, Duration::from_secs(1));
  auto second = take(*q, source, Duration::from_secs(1));
  ASSERT_TRUE(first && second);
  // Which job was taken first is left open, so the one to nack is picked by its id; the other
  // keeps its lease until it expires.
  ASSERT_OK(run(q->nack(first->id == nacked ? *first : *second, std::nullopt)));
  advance(2s);
  EXPECT_FALSE(take(*q, source)) << "the reclaim re-homed the expired lease";
  EXPECT_EQ(depth(*q, dead_letter), counts(2, 0, 0));
  // A set, because the order in which the two jobs leave the dead-letter queue is not part of what
  // is checked.
  std::set<std::string> delivered;
  for (int i = 0; i < 2; ++i) {
    auto job = take(*q, dead_letter);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->queue, dead_letter);
    EXPECT_EQ(job->attempt, 1u);
    delivered.insert(job->id.to_string());
    ASSERT_OK(run(q->nack(*job, std::nullopt)));
  }
  EXPECT_EQ(delivered, (std::set<std::string>{nacked.to_string(), expired.to_string()}));
  EXPECT_EQ(depth(*q, dead_letter), counts(0, 0, 0)) << "used up inside the dead-letter queue: dead";
}

TEST_P(QueueContract, DequeueTakesTheEarliestDueJob) {
  auto q = queue();
  // Enqueued first but due last, so enqueue order and due order disagree and the test can tell
  // which one decides.
  const JobId late = enq(*q, "q", "late", delayed(Duration::from_secs(2)));
  const JobId early = enq(*q, "q", "early", delayed(Duration::from_secs(1)));
  EXPECT_EQ(depth(*q, "q"), counts(0, 0, 2));
  EXPECT_FALSE(take(*q, "q"));
  advance(1s);
  EXPECT_EQ(depth(*q, "q"), counts(1, 0, 1));
  // Now 3 s in, both jobs are due, and the one due at 1 s must still come before the one due at 2
  // s.
  advance(2s);
  auto first = take(*q, "q");
  auto second = take(*q, "q");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, early);
  EXPECT_EQ(second->id, late);
}

TEST_P(QueueContract, DeduplicationWindow) {
  auto q = queue({.ns = "", .dedup_window = Duration::from_secs(300)});
  const JobId first = enq(*q, "q", "one", dedup("order-1"));
  advance(1s);
  EXPECT_EQ(enq(*q, "q", "two", dedup("order-1")), first);
  EXPECT_EQ(depth(*q, "q"), counts(1, 0, 0));
  // The slot belongs to the pair of queue and dedup id, so this enqueue stores a new job.
  const JobId elsewhere = enq(*q, "r", "three", dedup("order-1"));
  EXPECT_NE(elsewhere, first) << "the same id on another queue is independent";
  // A hit answers even when the first job has been settled.
  auto job = take(*q, "q");
  ASSERT_TRUE(job);
  ASSERT_OK(run(q->ack(*job)));
  EXPECT_EQ(enq(*q, "q", "four", dedup("order-1")), first);
  // The window is measured from the enqueue that took the slot; a hit does not extend it.
  advance(299s);
  // 300 s after "one" took the slot, the window is over, its last instant excluded. Had the hits
  // at 1 s extended it, it would last until 301 s and this enqueue would still return the first
  // id.
  const JobId second = enq(*q, "q", "five", dedup("order-1"));
  EXPECT_NE(second, first);
  // The first job was acknowledged and "two" and "four" stored nothing, which leaves "five" alone.
  EXPECT_EQ(depth(*q, "q"), counts(1, 0, 0));
  advance(299s);
  // 299 s into the window that "five" opened at 300 s, so this is still a hit.
  EXPECT_EQ(enq(*q, "q", "six", dedup("order-1")), second);
}

TEST_P(QueueContract, ZeroWindowNeverDeduplicates) {
  // No time is advanced between the two enqueues, so they would be merged if a zero window still
  // covered the instant it opened.
  auto q = queue({.ns = "", .dedup_window = Duration{}});
  const JobId a = enq(*q, "q", "a", dedup("same"));
  const JobId b2 = enq(*q, "q", "b", dedup("same"));
  EXPECT_NE(a, b2);
  EXPECT_EQ(depth(*q, "q"), counts(2, 0, 0));
}

TEST_P(QueueContract, RequestedJobIds) {
  auto q = queue();
  const JobId id = Uuid::random_v4();
  ASSERT_EQ(enq(*q, "q", "first", with_id(id)), id);
  EXPECT_EQ(enq(*q, "q", "second", with_id(id)), id) << "absorbed";
  EXPECT_EQ(depth(*q, "q"), counts(1, 0, 0));
  // Job ids are unique across queues: repeating one on its own queue is absorbed, while asking for
  // it on another queue is refused.
  EXPECT_ERROR(run(q->enqueue("r", b("x"), with_id(id))), ErrorKind::Precondition, kOtherQueue);
  // With a de-duplication id the refused enqueue leaves the slot as it was.
  EnqueueOptions deduped = with_id(id);
  deduped.dedup_id = "slot";
  EXPECT_ERROR(run(q->enqueue("r", b("x"), deduped)), ErrorKind::Precondition, kOtherQueue);
  // Had the refused enqueue kept the slot, this one would count as a duplicate and return `id`
  // without storing a job.
  const JobId fresh = enq(*q, "r", "y", dedup("slot"));
  EXPECT_NE(fresh, id);
  EXPECT_EQ(depth(*q, "r"), counts(1, 0, 0));

  auto job = take(*q, "q");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->payload, "first") << "the absorbed enqueue changed nothing";
  ASSERT_OK(run(q->ack(*job)));
  EXPECT_EQ(enq(*q, "q", "third", with_id(id)), id) << "a done job still holds its id";
  EXPECT_EQ(depth(*q, "q"), counts(0, 0, 0));

  // Once re-homed, the id belongs to the dead-letter queue.
  const JobId moved = Uuid::random_v4();
  // With a single attempt, the first nack already sends the job to "m.dlq". From then on a request
  // for its id on "m" conflicts, although it was first enqueued there.
  enq(*q, "m", "p", with_id(moved, 1));
  auto m = take(*q, "m");
  ASSERT_TRUE(m);
  ASSERT_OK(run(q->nack(*m, std::nullopt)));
  EXPECT_ERROR(run(q->enqueue("m", b("again"), with_id(moved))), ErrorKind::Precondition, kOtherQueue);
}

TEST_P(QueueContract, SweepPurgesReclaimsAndForgets) {
  // The three limits lie well apart: the lease below ends at 5 s, the dedup slot at 10 s and the
  // retention at 60 s. At 59 s the first two have passed and the third has not.
  auto q = queue({.ns = "", .dedup_window = Duration::from_secs(10), .retention = Duration::from_secs(60)});
  auto sweeper = harness().descriptor_of(q);
  ASSERT_TRUE(sweeper);
  const JobId done_id = Uuid::random_v4();
  enq(*q, "done", "p", with_id(done_id));
  auto done = take(*q, "done");
  ASSERT_TRUE(done);
  ASSERT_OK(run(q->ack(*done)));
  enq(*q, "leased", "p", attempts(2));
  auto leased = take(*q, "leased", Duration::from_secs(5));
  ASSERT_TRUE(leased);
  const JobId slot = enq(*q, "d", "p", dedup("k"));

  advance(59s);
  // Sweeping by hand lets the test choose the moment. Nothing has read "leased" since its lease
  // ran out, so the reclaim checked below must come from this call.
  ASSERT_OK(run(sweeper->sweep()));
  EXPECT_EQ(enq(*q, "done", "again", with_id(done_id)), done_id);
  EXPECT_EQ(depth(*q, "done"), counts(0, 0, 0)) << "not yet past the retention: still held, absorbed";
  // The sweep reclaimed the expired lease of a queue nobody reads: the late holder lost it.
  EXPECT_ERROR(run(q->nack(*leased, std::nullopt)), ErrorKind::Precondition, kLeaseLost);
  EXPECT_EQ(depth(*q, "leased"), counts(1, 0, 0));
  auto again = take(*q, "leased");
  ASSERT_TRUE(again);
  // The sweep returned the job for another delivery, and the expired one counts as the first of
  // its two.
  EXPECT_EQ(again->attempt, 2u);
  EXPECT_NE(enq(*q, "d", "p", dedup("k")), slot) << "the expired slot was taken over";

  // Exactly 60 s after the ack the finished job is due for purging, so the limit itself counts as
  // reached.
  advance(1s);
  ASSERT_OK(run(sweeper->sweep()));
  EXPECT_ERROR(run(q->nack(*done, std::nullopt)), ErrorKind::NotFound, "not found");  // purged at the retention
  // The same id comes back as before the purge, but this time a new job stands behind it, as the
  // depth shows.
  EXPECT_EQ(enq(*q, "done", "again", with_id(done_id)), done_id);
  EXPECT_EQ(depth(*q, "done"), counts(1, 0, 0)) << "a purged id can be requested again";
}

TEST_P(QueueContract, DequeueWaitsForAJob) {
  auto q = queue();
  // A wait of zero looks once.
  EXPECT_FALSE(take(*q, "q"));
  // A job that arrives while the dequeue polls is taken by a later poll.
  auto waiting = start(q->dequeue("q", DequeueOptions{Duration::from_secs(10), Duration::from_secs(30)}));
  // Gives the dequeue time to find the queue empty and start waiting, so that the job arrives in
  // the middle of the wait.
  std::this_thread::sleep_for(50ms);
  const JobId id = enq(*q, "q");
  // 5 s is less than the 10 s wait, so a result by then comes from a poll that found the job and
  // not from the wait running out.
  ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
  auto got = waiting.result.get();
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->id, id);
}

TEST_P(QueueContract, CancelledWaitLeavesNothingBehind) {
  auto q = queue();
  auto waiting = start(q->dequeue("q", DequeueOptions{Duration::from_secs(20), Duration::from_secs(30)}));
  std::this_thread::sleep_for(50ms);
  waiting.op.cancel();
  // The dequeue was to wait 20 s, so finishing within 5 s shows that the cancel ended it.
  ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready) << "stops at its sleep";
  auto got = waiting.result.get();
  // Either an error or an empty result will do; what it must not return is a job.
  EXPECT_TRUE(!got || !*got) << "a cancelled wait delivers nothing";
  // Nothing was claimed on its behalf: the next job goes to the next caller.
  const JobId id = enq(*q, "q");
  auto job = take(*q, "q");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  // A first attempt proves that no leftover poll leased the job in between, and getting it at all
  // proves that none still holds it.
  EXPECT_EQ(job->attempt, 1u);
}

}  // namespace
}  // namespace tovik::test
