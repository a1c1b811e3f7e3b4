/*
 * Keeps a job queue in process memory, with one mutex over all of its state. Jobs live in a map by
 * id, while a per-queue index orders the available ones by due time and the leased ones by lease
 * end. Enqueue adds a job to the index, a claim moves it to the leased side under a fresh token,
 * and ack, nack or expiry takes it out again. Expired leases are noticed only when a dequeue or a
 * sweep looks for them. The coroutine methods are thin wrappers over the synchronous ones, except
 * dequeue, which polls.
 */
#include "queue/memory.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "keys.hpp"
#include "queue/names.hpp"
#include "queue/rules.hpp"

namespace tovik {

MemoryQueue::MemoryQueue(Duration dedup_window, Duration retention, std::string ns, std::shared_ptr<const Clock> clock)
    : dedup_window_(dedup_window), retention_(retention), ns_(std::move(ns)), clock_(std::move(clock)) {}

// For example, ("ab", "cd") gives "2:abcd" while ("a", "bcd") gives "1:abcd".
std::string MemoryQueue::dedup_key(std::string_view stored_queue, std::string_view dedup_id) {
  // Length-prefixed, so no (queue, id) pair can spell another.
  std::string key = std::to_string(stored_queue.size());
  key.push_back(':');
  key.append(stored_queue);
  key.append(dedup_id);
  return key;
}

// Finds the index entry through the job's current queue, status and times, so it must run before
// any of them changes; otherwise a stale entry stays behind. A queue left with no entries is
// dropped from the map, which invalidates references to its index.
void MemoryQueue::unindex(const JobId& id, const MemoryJob& job) {
  auto q = queues_.find(job.queue);
  if (q == queues_.end()) return;
  if (job.status == JobState::Available) q->second.available.erase({job.available_at, id});
  if (job.status == JobState::Leased && job.leased_until) q->second.leased.erase({*job.leased_until, id});
  if (q->second.available.empty() && q->second.leased.empty()) queues_.erase(q);
}

// Clears the lease fields so that the old token no longer matches, then indexes the job under
// job.queue, creating that queue's index if needed. Callers must hold mu_ and have removed any
// earlier index entry.
void MemoryQueue::make_available(const JobId& id, MemoryJob& job, MonoTime at) {
  job.status = JobState::Available;
  job.available_at = at;
  job.lease_token.reset();
  job.leased_until.reset();
  job.lease_len.reset();
  queues_[job.queue].available.emplace(at, id);
}

// The job is leased (and already out of the index); its delivery failed without a delay of its own.
void MemoryQueue::fail_delivery(const JobId& id, MemoryJob& job, MonoTime now) {
  // attempts counts failed deliveries: a claim only reports the next number, and it is stored here
  // once the delivery has failed.
  switch (queue::after_failed_delivery(job.attempts, job.max_attempts, queue::is_dead_letter_name(job.queue))) {
    case queue::FailedDelivery::Retry:
      job.attempts = queue::delivery_number(job.attempts);
      make_available(id, job, now);
      break;
    case queue::FailedDelivery::Dead:
      job.attempts = queue::delivery_number(job.attempts);
      job.status = JobState::Dead;
      job.lease_token.reset();
      job.leased_until.reset();
      job.lease_len.reset();
      break;
    case queue::FailedDelivery::Rehome:
      // The rename must come before make_available, which files the job under its new name, and
      // after unindex, which needed the old one. The count restarts for the new queue.
      job.queue.append(queue::kDlqSuffix);
      job.attempts = 0;
      make_available(id, job, now);
      break;
  }
}

void MemoryQueue::reclaim_expired_leases(MonoTime now, const std::string* stored_queue) {
  // Ids are gathered first because the second loop can erase a queue's index or add one for a
  // renamed job, either of which could break an iteration over these containers.
  std::vector<JobId> expired;
  auto collect = [&](QueueIndex& index) {
    for (auto it = index.leased.begin(); it != index.leased.end() && it->first <= now; ++it) expired.push_back(it->second);
  };
  if (stored_queue) {
    auto q = queues_.find(*stored_queue);
    if (q != queues_.end()) collect(q->second);
  } else {
    for (auto& [name, index] : queues_) collect(index);
  }
  for (const JobId& id : expired) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) continue;
    unindex(id, it->second);
    fail_delivery(id, it->second, now);
  }
}

Result<JobId> MemoryQueue::enqueue_now(std::string_view queue, Bytes payload, const EnqueueOptions& options) {
  TOVIK_TRY(queue::check_enqueue(queue, payload.size(), options));
  const MonoTime now = clock_->mono_now();
  const MonoTime available_at = saturating_add(now, options.delay);
  std::string stored = ns_key(ns_, queue);
  std::lock_guard lock(mu_);
  std::string dedup_slot;
  if (options.dedup_id) {
    dedup_slot = dedup_key(stored, *options.dedup_id);
    auto d = dedup_.find(dedup_slot);
    // A live entry answers with the first job's id, whatever has become of that job since. At
    // exactly expires_at the entry no longer counts, matching the sweep.
    if (d != dedup_.end() && d->second.expires_at > now) return d->second.job_id;
  }
  JobId id = options.job_id ? *options.job_id : Uuid::random_v4();
  while (!options.job_id && jobs_.contains(id)) id = Uuid::random_v4();
  auto existing = jobs_.find(id);
  // Checked before the dedup entry is written, so a refused enqueue leaves no trace.
  if (existing != jobs_.end() && existing->second.queue != stored) return fail(queue::id_taken_by_other_queue());
  if (options.dedup_id) dedup_[dedup_slot] = DedupEntry{id, saturating_add(now, dedup_window_)};
  // The id is already in this queue, perhaps on a finished job not yet swept: the stored job stays
  // as it is and the new payload is dropped.
  if (existing != jobs_.end()) return id;
  MemoryJob job;
  job.queue = std::move(stored);
  job.payload = std::move(payload);
  job.max_attempts = options.max_attempts;
  auto [it, inserted] = jobs_.emplace(id, std::move(job));
  make_available(id, it->second, available_at);
  return id;
}

std::optional<Job> MemoryQueue::claim_now(const std::string& stored_queue, Duration visibility) {
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto q = queues_.find(stored_queue);
  if (q == queues_.end() || q->second.available.empty()) return std::nullopt;
  const auto first = q->second.available.begin();
  // Entries are ordered by due time, so if the first is not due, none is.
  if (first->first > now) return std::nullopt;
  const JobId id = first->second;
  // Cannot miss: the sweep erases only Done jobs, and ack takes those out of the index.
  MemoryJob& job = jobs_.at(id);
  q->second.available.erase(first);
  job.status = JobState::Leased;
  job.lease_token = Uuid::random_v4();
  job.leased_until = saturating_add(now, visibility);
  job.lease_len = visibility;
  q->second.leased.emplace(*job.leased_until, id);
  // The job reports its lease end in wall-clock time, whereas expiry is judged by the monotonic
  // leased_until.
  return Job{id,
             strip_ns(ns_, job.queue),
             job.payload,
             queue::delivery_number(job.attempts),
             job.max_attempts,
             saturating_add(clock_->wall_now(), visibility),
             *job.lease_token};
}

Status MemoryQueue::ack_now(const Job& job) {
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job.id);
  // An ack whose lease is gone succeeds without changing anything, unlike nack and heartbeat,
  // which report it.
  if (it == jobs_.end() || it->second.status != JobState::Leased || it->second.lease_token != job.lease_token) return {};
  unindex(job.id, it->second);
  it->second.status = JobState::Done;
  it->second.completed_at = now;
  it->second.lease_token.reset();
  it->second.leased_until.reset();
  it->second.lease_len.reset();
  return {};
}

Status MemoryQueue::nack_now(const Job& job, const std::optional<Duration>& retry_in) {
  TOVIK_TRY(queue::check_retry_in(retry_in));
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job.id);
  if (it == jobs_.end()) return fail(Error::not_found());
  MemoryJob& stored = it->second;
  if (stored.status != JobState::Leased || stored.lease_token != job.lease_token) return fail(queue::lease_lost());
  unindex(job.id, stored);
  const std::uint32_t next = queue::delivery_number(stored.attempts);
  // Only a retry is handled here, because it needs a delay; fail_delivery would make the job
  // available at once.
  if (queue::after_failed_delivery(stored.attempts, stored.max_attempts, queue::is_dead_letter_name(stored.queue)) ==
      queue::FailedDelivery::Retry) {
    stored.attempts = next;
    make_available(job.id, stored, saturating_add(now, queue::retry_delay(job.id, next, retry_in)));
  } else {
    fail_delivery(job.id, stored, now);
  }
  return {};
}

Status MemoryQueue::heartbeat_now(const Job& job) {
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job.id);
  if (it == jobs_.end()) return fail(Error::not_found());
  MemoryJob& stored = it->second;
  if (stored.status != JobState::Leased || stored.lease_token != job.lease_token) return fail(queue::lease_lost());
  auto& leased = queues_[stored.queue].leased;
  // The set is keyed by lease end, so the old entry must go before leased_until changes. The new
  // end counts from now, not from the old end: a 30 s lease renewed after 20 s ends at 50 s.
  leased.erase({*stored.leased_until, job.id});
  stored.leased_until = saturating_add(now, stored.lease_len.value_or(Duration{}));
  leased.emplace(*stored.leased_until, job.id);
  return {};
}

Result<QueueDepth> MemoryQueue::depth_now(std::string_view queue) {
  TOVIK_TRY(queue::validate_queue_name(queue, true));
  const std::string stored = ns_key(ns_, queue);
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  QueueDepth depth;
  auto q = queues_.find(stored);
  if (q == queues_.end()) return depth;
  for (const auto& [at, id] : q->second.available) ++(at > now ? depth.delayed : depth.visible);
  // A lease that has run out but is not yet reclaimed counts as visible.
  for (const auto& [until, id] : q->second.leased) ++(until > now ? depth.in_flight : depth.visible);
  return depth;
}

void MemoryQueue::sweep_now() {
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  std::erase_if(jobs_, [&](const auto& entry) {
    const MemoryJob& job = entry.second;
    if (job.status != JobState::Done || !job.completed_at) return false;
    // Each call reads the clock before taking the lock, so an ack that got in first may carry a
    // later time than this sweep; its age is then zero.
    const auto age = now > *job.completed_at ? now - *job.completed_at : MonoTime::duration::zero();
    return Duration::from_chrono(age) >= retention_;
  });
  reclaim_expired_leases(now, nullptr);
  std::erase_if(dedup_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

asio::awaitable<Result<JobId>> MemoryQueue::enqueue(std::string queue, Bytes payload, EnqueueOptions options) {
  co_return enqueue_now(queue, std::move(payload), options);
}

asio::awaitable<Result<std::optional<Job>>> MemoryQueue::dequeue(std::string queue, DequeueOptions options) {
  const Duration wait = queue::shorten_wait(options.wait);
  TOVIK_CO_TRY(queue::check_dequeue(queue, options));
  const std::string stored = ns_key(ns_, queue);
  {
    const MonoTime now = clock_->mono_now();
    std::lock_guard lock(mu_);
    reclaim_expired_leases(now, &stored);
  }
  // The wait is measured on the real steady clock, while due times and leases follow clock_.
  const auto deadline = std::chrono::steady_clock::now() + wait.to_chrono();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Claiming comes before the deadline check, so a call with no time to wait still gets one try.
    std::optional<Job> job = claim_now(stored, options.visibility_timeout);
    if (job) co_return job;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::optional<Job>();
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(queue::kPollInterval.to_chrono(), deadline - now));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    // Abandoned while sleeping: nothing was claimed, so nothing is left behind.
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return std::optional<Job>();
  }
}

asio::awaitable<Status> MemoryQueue::ack(Job job) { co_return ack_now(job); }
asio::awaitable<Status> MemoryQueue::nack(Job job, std::optional<Duration> retry_in) {
  co_return nack_now(job, retry_in);
}
asio::awaitable<Status> MemoryQueue::heartbeat(Job job) { co_return heartbeat_now(job); }
asio::awaitable<Result<QueueDepth>> MemoryQueue::depth(std::string queue) { co_return depth_now(queue); }
asio::awaitable<Status> MemoryQueue::sweep() {
  sweep_now();
  co_return Status{};
}

}  // namespace tovik
