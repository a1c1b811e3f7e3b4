/*
 * Cancels a one-shot schedule by rebuilding its stored name from the job id, then using the
 * by-name cancel.
 */
#include "schedule/provider.hpp"

#include "schedule/job_ids.hpp"

namespace tovik {

asio::awaitable<Result<bool>> ScheduleProvider::cancel_at(JobId job_id) {
  std::string name = schedule::one_shot_name(job_id);
  Result<bool> removed = co_await cancel(std::move(name));
  co_return removed;
}

}  // namespace tovik
