#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "backend.hpp"
#include "queue/provider.hpp"
#include "util/clock.hpp"
#include "util/siphash.hpp"

namespace tovik {

// The in-process job queue: every job and de-duplication entry in maps behind one mutex, held for the
// whole of each operation's critical section, so each operation is atomic. A waiting dequeue takes the
// mutex once per claim pass and sleeps without it. Job times run on the injected monotonic clock; the
// sleeps of a waiting dequeue are real. Nothing is durable or shared between processes; records no
// metrics.
class MemoryQueue final : public QueueProvider, public BackendDescriptor {
 public:
  MemoryQueue(Duration dedup_window, Duration retention, std::string ns,
              std::shared_ptr<const Clock> clock = system_clock());

  asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override;
  asio::awaitable<Result<std::optional<Job>>> dequeue(std::string queue, DequeueOptions options) override;
  asio::awaitable<Status> ack(Job job) override;
  asio::awaitable<Status> nack(Job job, std::optional<Duration> retry_in) override;
  asio::awaitable<Status> heartbeat(Job job) override;
  asio::awaitable<Result<QueueDepth>> depth(std::string queue) override;

  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return Primitive::Queue; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "in-process, not durable"; }
  // Purges done jobs past the retention, reclaims the expired leases of every queue, drops expired
  // de-duplication entries. Always succeeds.
  asio::awaitable<Status> sweep() override;

  // The synchronous bodies; the awaitable forms wrap them (dequeue adds the waiting).
  Result<JobId> enqueue_now(std::string_view queue, Bytes payload, const EnqueueOptions& options);
  // One claim pass of a dequeue that already checked its arguments and reclaimed; none when no job is due.
  std::optional<Job> claim_now(const std::string& stored_queue, Duration visibility);
  Status ack_now(const Job& job);
  Status nack_now(const Job& job, const std::optional<Duration>& retry_in);
  Status heartbeat_now(const Job& job);
  Result<QueueDepth> depth_now(std::string_view queue);
  void sweep_now();

 private:
  enum class JobState : std::uint8_t { Available, Leased, Done, Dead };
  struct MemoryJob {
    std::string queue;  // stored: namespace included
    MonoTime available_at{};
    std::optional<MonoTime> leased_until;
    std::optional<Duration> lease_len;
    std::optional<MonoTime> completed_at;
    Bytes payload;
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = 0;
    std::optional<Uuid> lease_token;
    JobState status = JobState::Available;
  };
  using TimeOrder = std::set<std::pair<MonoTime, JobId>>;
  // The available and leased jobs of one stored queue, ordered by due time and by lease end, so a claim
  // and a reclaim look only at what they take, not at every job ever enqueued.
  struct QueueIndex {
    TimeOrder available;
    TimeOrder leased;
  };
  struct IdHash {
    KeyedHash h;
    std::size_t operator()(const JobId& id) const noexcept { return h(id.bytes); }
  };
  struct DedupEntry {
    JobId job_id;
    MonoTime expires_at{};
  };

  // All below run with mu_ held.
  void unindex(const JobId& id, const MemoryJob& job);
  void make_available(const JobId& id, MemoryJob& job, MonoTime at);
  void fail_delivery(const JobId& id, MemoryJob& job, MonoTime now);
  void reclaim_expired_leases(MonoTime now, const std::string* stored_queue);
  static std::string dedup_key(std::string_view stored_queue, std::string_view dedup_id);

  // constant after construction
  const Duration dedup_window_;
  const Duration retention_;
  const std::string ns_;
  const std::shared_ptr<const Clock> clock_;

  // guarded by mu_
  std::mutex mu_;
  std::unordered_map<JobId, MemoryJob, IdHash> jobs_;
  std::unordered_map<std::string, DedupEntry, KeyedHash> dedup_;
  std::unordered_map<std::string, QueueIndex, KeyedHash> queues_;
};

}  // namespace tovik
