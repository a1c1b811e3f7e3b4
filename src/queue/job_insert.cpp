/*
 * Runs the insert and owner-lookup steps in turn until the fate of the job id is settled.
 */
#include "queue/job_insert.hpp"

#include "queue/rules.hpp"

namespace tovik::queue {

asio::awaitable<Result<JobId>> insert_job(JobInsertSteps& steps, JobId id, bool requested, std::string stored_queue) {
  for (int round = 0; round < 2; ++round) {
    auto inserted = co_await steps.insert();
    if (!inserted) co_return fail(map_db_error(std::move(inserted).error()));
    if (*inserted) co_return id;
    if (!requested) co_return fail(Error::backend("generated job id collided"));
    auto owner = co_await steps.owner();
    if (!owner) co_return fail(map_db_error(std::move(owner).error()));
    if (*owner) {
      if (**owner == stored_queue) co_return id;
      co_return fail(id_taken_by_other_queue());
    }
  }
  // Reached only when both rounds found the id taken and then no owner; the bound keeps a
  // constantly reappearing id from looping forever.
  co_return fail(id_taken_by_other_queue());
}

}  // namespace tovik::queue
