#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"
#include "util/uuid.hpp"

namespace tovik {

// A job's id: random version 4 for enqueued jobs, or the id a caller requested (version 8 for cron
// fires, pre-minted version 4 for one-shot schedules).
using JobId = Uuid;

// One delivery of a leased job: a plain value owned by the caller. ack, nack and heartbeat take it back
// and never change it (a heartbeat does not move `leased_until` here).
struct Job {
  JobId id;
  // The queue as the caller knows it: namespace removed, ".dlq" included for a dead-letter queue.
  std::string queue;
  // As enqueued; shared with the queue's copy, never copied.
  Bytes payload;
  // The number of this delivery, 1-based: the failed deliveries before it plus one.
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  // The lease deadline of this delivery, as computed when it was leased.
  WallTime leased_until{};
  // Minted for this delivery; settling presents it.
  Uuid lease_token;
};

struct EnqueueOptions {
  // Deliveries allowed in a queue before the job is dead-lettered, 1 to 1000.
  std::uint32_t max_attempts = 5;
  // With an id, the pair (queue, id) answers with its first job for the de-duplication window. At most
  // 128 bytes.
  std::optional<std::string> dedup_id;
  // The job becomes leasable this long after the enqueue; at most 900 s.
  Duration delay;
  // The id to give the job instead of a fresh one; an id the queue already holds for the same queue is
  // absorbed (nothing is created and the id is returned).
  std::optional<JobId> job_id;
};

struct DequeueOptions {
  // How long the call may wait for a job; anything above 20 s is shortened to 20 s.
  Duration wait;
  // The lease length, above 0 and at most 43,200 s.
  Duration visibility_timeout = Duration::from_secs(30);
};

struct QueueDepth {
  // Due available jobs plus leased ones whose lease ran out but was not reclaimed yet.
  std::uint64_t visible = 0;
  // Leased with the lease still running.
  std::uint64_t in_flight = 0;
  // Available but not yet due.
  std::uint64_t delayed = 0;

  friend bool operator==(const QueueDepth&, const QueueDepth&) = default;
};

// The job queue: at-least-once delivery with a lease token per delivery, heartbeats, retries with
// backoff, a dead-letter queue per queue ("<name>.dlq") and windowed de-duplication.
//
// Queue names are the caller's names before namespacing: 1 to 256 bytes of [A-Za-z0-9_.-]; enqueue
// refuses names ending in ".dlq", dequeue and depth accept them, up to 260 bytes (the dead-letter queue
// of a 256-byte queue). Every bound is checked before any storage is touched and fails with Invalid
// (names, delay, max_attempts, visibility_timeout, retry_in) or Limit (payload, dedup_id) and the fixed
// message of the bound. A database-backed queue adds Unavailable (retryable) and Backend for failures of
// its database.
//
// All operations may run concurrently from any thread and any process sharing the queue's storage;
// each reclaim, lease and settlement is atomic. A job is leased to at most one delivery at a time, and
// no job is delivered more than max_attempts times in one queue (a job re-homed to its dead-letter
// queue starts afresh there). A cancelled operation stops at its next wait; what it did before stays.
class QueueProvider {
 public:
  virtual ~QueueProvider() = default;

  // Stores the payload as a new available job (due after `delay`) and returns its id; a de-duplication
  // hit returns the first job's id and creates nothing, as does a requested id already held by a job of
  // the same queue. Precondition "requested job id already exists for another queue" when the requested
  // id names a job of another queue (a re-homed job's queue ends in ".dlq", so it counts as another).
  [[nodiscard]] virtual asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload,
                                                               EnqueueOptions options) = 0;
  // Reclaims the queue's expired leases once, then leases the due job with the earliest due time,
  // polling at most every 200 ms until `wait` (at most 20 s) has passed; none when nothing came. Holds no
  // connection or lock while it sleeps. Cancelled while waiting: returns none and leaves nothing behind;
  // cancelled after its claim: that delivery is lost to the caller, and its lease runs out and counts as
  // a failed delivery.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<Job>>> dequeue(std::string queue,
                                                                            DequeueOptions options) = 0;
  // Finishes the job when it is leased under the job's token; anything else (settled twice, reclaimed,
  // leased again, gone) succeeds and changes nothing.
  [[nodiscard]] virtual asio::awaitable<Status> ack(Job job) = 0;
  // Returns the job for another delivery after `retry_in` (zero allowed; absent: the retry backoff of
  // the job's id and failure count), or, once its deliveries are used up, re-homes it to its dead-letter
  // queue (available at once, attempts 0) or, inside a dead-letter queue, makes it dead. Invalid
  // "retry_in exceeds the maximum of 43200s" before anything is touched; Precondition "lease lost:
  // another worker owns this job" when the job exists but is not leased under the token; NotFound when
  // it does not exist.
  [[nodiscard]] virtual asio::awaitable<Status> nack(Job job, std::optional<Duration> retry_in) = 0;
  // Extends the lease to now plus the visibility timeout of this delivery. Precondition / NotFound as
  // for nack. An expired lease not yet reclaimed is extended like a live one.
  [[nodiscard]] virtual asio::awaitable<Status> heartbeat(Job job) = 0;
  // The three counts of one queue (".dlq" names accepted); done and dead jobs are not counted.
  [[nodiscard]] virtual asio::awaitable<Result<QueueDepth>> depth(std::string queue) = 0;
};

}  // namespace tovik
