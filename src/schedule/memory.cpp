/*
 * Keeps schedules in an ordered map and turns the due ones into queue jobs. cron and at check a
 * definition, then store an entry with its next run. A pass has two stages: under the mutex it
 * claims the due entries and copies what each fire needs, then it enqueues from the copies one by
 * one and returns to the map to advance or erase each entry. The map may change between the
 * stages, so the second looks entries up by name again and checks the claim before writing.
 */
#include "schedule/memory.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "keys.hpp"
#include "schedule/job_ids.hpp"
#include "schedule/rules.hpp"

namespace tovik {

namespace {
// A claim made at 12:00:00 keeps other passes off until 12:00:30. An enqueue that takes longer may
// be repeated by another pass, under the same job id.
constexpr std::chrono::seconds kClaimLifetime{30};
}  // namespace

struct MemorySchedule::PendingFire {
  std::string name;
  WallTime fire_time{};
  Uuid token;
  // False for a fire the plan skips; its entry is still advanced or erased.
  bool enqueue = false;
  std::string queue;  // without namespace
  Bytes payload;
  EnqueueOptions options;
  std::optional<WallTime> next_run;
};

MemorySchedule::MemorySchedule(std::string ns, std::shared_ptr<QueueProvider> queue,
                               std::shared_ptr<const Clock> clock)
    : ns_(std::move(ns)), queue_(std::move(queue)), clock_(std::move(clock)) {}

asio::awaitable<Status> MemorySchedule::cron(std::string name, std::string expr, std::string queue, Bytes payload,
                                             std::optional<std::uint32_t> max_attempts) {
  const Result<WallTime> first =
      schedule::check_cron_definition(name, expr, queue, payload.size(), max_attempts, clock_->wall_now());
  if (!first) co_return fail(first.error());
  Entry entry;
  entry.target_queue = ns_key(ns_, queue);
  entry.cron_expr = std::move(expr);
  entry.max_attempts = max_attempts;
  entry.payload = std::move(payload);
  entry.next_run = *first;
  std::lock_guard lock(mu_);
  // Replaces the whole entry, claim included: a pass that claimed the old one then leaves this one alone.
  entries_.insert_or_assign(std::move(name), std::move(entry));
  co_return Status{};
}

asio::awaitable<Result<JobId>> MemorySchedule::at(WallTime when, std::string queue, Bytes payload,
                                                  std::optional<std::uint32_t> max_attempts) {
  const Status checked = schedule::check_at_definition(when, queue, payload.size(), max_attempts, clock_->wall_now());
  if (!checked) co_return fail(checked.error());
  // Fixed at definition and kept in the entry, so a one-shot retried after a failed enqueue offers
  // the queue the same id.
  const JobId id = Uuid::random_v4();
  Entry entry;
  entry.target_queue = ns_key(ns_, queue);
  entry.max_attempts = max_attempts;
  entry.payload = std::move(payload);
  entry.next_run = when;
  entry.job_id = id;
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(schedule::one_shot_name(id), std::move(entry));
  co_return id;
}

asio::awaitable<Result<bool>> MemorySchedule::cancel(std::string name) {
  std::lock_guard lock(mu_);
  // A fire already claimed by a running pass can still go out; that pass then finds no entry and
  // writes nothing back.
  co_return entries_.erase(name) > 0;
}

asio::awaitable<Result<SchedulePage>> MemorySchedule::list(std::optional<std::string> cursor, std::uint32_t limit) {
  const std::uint32_t n = schedule::effective_list_limit(limit);
  SchedulePage page;
  std::lock_guard lock(mu_);
  // Starts strictly after the cursor, which need not name an existing entry: with "a" and "c"
  // stored, cursor "b" starts at "c".
  auto it = cursor ? entries_.upper_bound(*cursor) : entries_.begin();
  for (; it != entries_.end() && page.items.size() < n; ++it) {
    const Entry& e = it->second;
    page.items.push_back(ScheduleInfo{it->first, strip_ns(ns_, e.target_queue), e.cron_expr, e.next_run, e.last_run});
  }
  if (page.items.size() == n) page.cursor = page.items.back().name;
  co_return page;
}

asio::awaitable<Result<std::uint64_t>> MemorySchedule::tick() {
  const WallTime now = clock_->wall_now();
  std::vector<PendingFire> fires;
  {
    std::lock_guard lock(mu_);
    std::vector<std::map<std::string, Entry>::iterator> due;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.next_run <= now && (!e.claim || e.claim->claimed_at <= now - kClaimLifetime)) due.push_back(it);
    }
    // The map is in name order already, so a stable sort by next run keeps names as the tie-break.
    std::stable_sort(due.begin(), due.end(), [](auto a, auto b) { return a->second.next_run < b->second.next_run; });
    fires.reserve(due.size());
    for (auto it : due) {
      Entry& e = it->second;
      // The fresh token also displaces an expired claim, which makes the earlier pass fail its
      // still_ours check.
      e.claim = FireClaim{Uuid::random_v4(), now};
      const std::optional<std::string_view> expr =
          e.cron_expr ? std::optional<std::string_view>(*e.cron_expr) : std::nullopt;
      const schedule::FirePlan plan = schedule::plan_fire(expr, e.next_run, now);
      PendingFire f;
      f.name = it->first;
      f.fire_time = e.next_run;
      f.token = e.claim->token;
      f.next_run = plan.next_run;
      if (plan.enqueue) {
        f.enqueue = true;
        f.queue = strip_ns(ns_, e.target_queue);
        f.payload = e.payload;
        f.options.max_attempts = e.max_attempts.value_or(schedule::kDefaultMaxAttempts);
        // A cron id comes from the planned run, not from now, so a retry in a later pass derives
        // the same one.
        f.options.job_id = e.job_id ? *e.job_id : schedule::tick_job_id(ns_, it->first, e.next_run);
      }
      fires.push_back(std::move(f));
    }
  }

  // Whether the entry is still the one this pass claimed: not cancelled, redefined or taken over since.
  auto still_ours = [](const std::map<std::string, Entry>::iterator it, const std::map<std::string, Entry>& map,
                       const PendingFire& f) {
    return it != map.end() && it->second.next_run == f.fire_time && it->second.claim &&
           it->second.claim->token == f.token;
  };

  std::uint64_t count = 0;
  for (PendingFire& f : fires) {
    if (f.enqueue) {
      std::string queue = f.queue;
      Result<JobId> enqueued = co_await queue_->enqueue(std::move(queue), f.payload, f.options);
      // A refused fire takes neither branch: it is not counted, yet its entry moves on as if it
      // had run.
      if (enqueued) {
        ++count;
      } else if (!schedule::fire_refused(enqueued.error())) {
        {
          // Releasing the claim lets the next pass retry at once instead of after 30 s. Entries
          // settled earlier in this loop stay advanced.
          std::lock_guard lock(mu_);
          auto it = entries_.find(f.name);
          if (still_ours(it, entries_, f)) it->second.claim.reset();
        }
        co_return fail(std::move(enqueued).error());
      }
    }
    // Held to the end of this iteration only, so the mutex is free again before the next enqueue
    // suspends.
    std::lock_guard lock(mu_);
    auto it = entries_.find(f.name);
    if (!still_ours(it, entries_, f)) continue;
    if (f.next_run) {
      it->second.next_run = *f.next_run;
      it->second.last_run = now;
      it->second.claim.reset();
    } else {
      entries_.erase(it);
    }
  }
  co_return count;
}

}  // namespace tovik
