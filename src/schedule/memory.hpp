#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend.hpp"
#include "schedule/provider.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tovik {

// The in-process scheduler: schedules in one map behind one mutex, lost when the process exits. Every
// operation but the pass holds the mutex for its whole work. A pass cannot hold it while it enqueues (an
// enqueue may wait on a database), so it first claims each due schedule with a random token, enqueues
// without the mutex, and then updates only the entries that still carry its own token; a claim older than
// 30 s counts as abandoned and the next pass takes it over. Records no metrics.
class MemorySchedule final : public ScheduleProvider, public BackendDescriptor {
 public:
  MemorySchedule(std::string ns, std::shared_ptr<QueueProvider> queue,
                 std::shared_ptr<const Clock> clock = system_clock());

  asio::awaitable<Status> cron(std::string name, std::string expr, std::string queue, Bytes payload,
                               std::optional<std::uint32_t> max_attempts) override;
  asio::awaitable<Result<JobId>> at(WallTime when, std::string queue, Bytes payload,
                                    std::optional<std::uint32_t> max_attempts) override;
  asio::awaitable<Result<bool>> cancel(std::string name) override;
  asio::awaitable<Result<SchedulePage>> list(std::optional<std::string> cursor, std::uint32_t limit) override;
  asio::awaitable<Result<std::uint64_t>> tick() override;

  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return Primitive::Schedule; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "in-process, not durable"; }

 private:
  struct FireClaim {
    Uuid token;
    WallTime claimed_at{};
  };
  struct Entry {
    std::string target_queue;  // stored: namespace included
    std::optional<std::string> cron_expr;
    std::optional<std::uint32_t> max_attempts;
    Bytes payload;
    WallTime next_run{};
    std::optional<WallTime> last_run;
    std::optional<FireClaim> claim;
    std::optional<JobId> job_id;
  };
  struct PendingFire;

  // constant after construction
  const std::string ns_;
  const std::shared_ptr<QueueProvider> queue_;
  const std::shared_ptr<const Clock> clock_;

  // guarded by mu_; std::string's ordering is byte order, the order of a listing
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tovik
