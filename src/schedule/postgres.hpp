#pragma once

#include <memory>
#include <string>

#include "backend.hpp"
#include "pg/pool.hpp"
#include "schedule/provider.hpp"
#include "util/clock.hpp"

namespace tovik {

// The durable scheduler: rows of tovik_schedules, shared by every process on the database and
// namespace, any of which may run passes. A pass claims up to 1000 due rows with FOR UPDATE SKIP LOCKED
// in one transaction, so concurrent passes in any number of processes split the due rows between them
// without waiting on each other; it enqueues through the queue provider (never inside its own
// transaction) and commits the rows' advances at the end. A pass that fails rolls back, leaving its
// rows due; their repeated fires carry the same job ids, which the queue absorbs.
//
// Cron definitions compute the next run from this process's wall clock, while the due test reads the
// database's clock: the two are assumed to agree.
class PostgresSchedule final : public ScheduleProvider, public BackendDescriptor {
 public:
  PostgresSchedule(std::string ns, DbPool pool, std::shared_ptr<QueueProvider> queue,
                   std::shared_ptr<const Clock> clock = system_clock());

  asio::awaitable<Status> cron(std::string name, std::string expr, std::string queue, Bytes payload,
                               std::optional<std::uint32_t> max_attempts) override;
  asio::awaitable<Result<JobId>> at(WallTime when, std::string queue, Bytes payload,
                                    std::optional<std::uint32_t> max_attempts) override;
  asio::awaitable<Result<bool>> cancel(std::string name) override;
  asio::awaitable<Result<SchedulePage>> list(std::optional<std::string> cursor, std::uint32_t limit) override;
  asio::awaitable<Result<std::uint64_t>> tick() override;

  std::string_view provider() const noexcept override { return "postgres"; }
  Primitive primitive() const noexcept override { return Primitive::Schedule; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override { return "none"; }

 private:
  asio::awaitable<Status> cron_op(std::string name, std::string expr, std::string queue, Bytes payload,
                                  std::optional<std::uint32_t> max_attempts);
  asio::awaitable<Result<JobId>> at_op(JobId id, WallTime when, std::string queue, Bytes payload,
                                       std::optional<std::uint32_t> max_attempts);
  asio::awaitable<Result<bool>> cancel_op(std::string name);
  asio::awaitable<Result<SchedulePage>> list_op(std::optional<std::string> cursor, std::uint32_t limit);
  asio::awaitable<Result<std::uint64_t>> tick_tx();

  // constant after construction
  const std::string ns_;
  const DbPool pool_;
  const std::shared_ptr<QueueProvider> queue_;
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace tovik
