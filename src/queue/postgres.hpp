#pragma once

#include <string>

#include "backend.hpp"
#include "pg/pool.hpp"
#include "queue/provider.hpp"

namespace tovik {

// The job queue on the tables tovik_jobs and tovik_job_dedup, shared by every process on the database.
// Every statement runs on a connection taken from the pool for it (an enqueue with a de-duplication id
// and a nack hold one connection for their short transaction); nothing is held across the sleeps of a
// waiting dequeue. Times follow the server's clock. Every call, a refused one included, is measured
// ("queue" metrics).
//
// The expired leases of a queue are reclaimed by each dequeue of it and by the sweep, in three
// statements: used up inside a dead-letter queue (dead), used up elsewhere (re-homed), the rest (retried).
// The retry statement itself requires a delivery to remain, so a lease that runs out between the
// statements is left for the next reclaim instead of being retried past its max_attempts. A dequeue
// sends its reclaim and its first claim together in one round trip, each statement still a
// transaction of its own, run in that order; of the first two statements it sends only the one its
// queue's rows can match (dead inside a dead-letter queue, re-homed elsewhere).
class PostgresQueue final : public QueueProvider, public BackendDescriptor {
 public:
  // Touches no database.
  PostgresQueue(std::string ns, Duration dedup_window, Duration retention, DbPool pool);

  asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override;
  asio::awaitable<Result<std::optional<Job>>> dequeue(std::string queue, DequeueOptions options) override;
  asio::awaitable<Status> ack(Job job) override;
  asio::awaitable<Status> nack(Job job, std::optional<Duration> retry_in) override;
  asio::awaitable<Status> heartbeat(Job job) override;
  asio::awaitable<Result<QueueDepth>> depth(std::string queue) override;

  std::string_view provider() const noexcept override { return "postgres"; }
  Primitive primitive() const noexcept override { return Primitive::Queue; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override { return "none"; }
  // Purges done jobs past the retention, reclaims the expired leases of every queue of every namespace,
  // drops expired de-duplication slots; the first failing statement ends the pass. Unmeasured.
  asio::awaitable<Status> sweep() override;

 private:
  asio::awaitable<Result<JobId>> enqueue_tx(std::string queue, Bytes payload, EnqueueOptions options);
  asio::awaitable<Result<std::optional<Job>>> dequeue_op(std::string queue, DequeueOptions options);
  // The queue's reclaim statements and then one claim, in one round trip on one connection; each
  // statement still runs on its own, in that order, as if sent alone.
  asio::awaitable<Result<std::optional<Job>>> reclaim_and_claim(std::string stored, double visibility);
  Result<std::optional<Job>> job_from(const pg::Row& row) const;
  asio::awaitable<Status> ack_op(Job job);
  asio::awaitable<Status> nack_op(Job job, std::optional<Duration> retry_in);
  asio::awaitable<Status> heartbeat_op(Job job);
  asio::awaitable<Result<QueueDepth>> depth_op(std::string queue);
  // The error after a settlement found no lease under the token: Precondition when the job exists,
  // NotFound when it does not.
  asio::awaitable<Error> check_lease(JobId id);

  // constant after construction
  const std::string ns_;
  const Duration dedup_window_;
  const Duration retention_;
  const DbPool pool_;
};

}  // namespace tovik
