#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "pg/db_failure.hpp"
#include "queue/provider.hpp"

namespace tovik::queue {

// The two statements a job insert may need, on one connection or transaction: the insert that does
// nothing when the id is taken, and the lookup of the queue that holds an id.
class JobInsertSteps {
 public:
  virtual ~JobInsertSteps() = default;
  // Whether the row was inserted (false: the id was taken).
  virtual asio::awaitable<DbResult<bool>> insert() = 0;
  // The stored queue of the job with the id, or nothing when there is none.
  virtual asio::awaitable<DbResult<std::optional<std::string>>> owner() = 0;
};

// Inserts a job and settles a taken id: a requested id already in `stored_queue` is absorbed (its id is
// returned, nothing changes), one in another queue fails with Precondition "requested job id already
// exists for another queue", a generated one fails with Backend "generated job id collided". When the
// owner lookup finds no row, the job that held the id vanished between the two statements (purged by a
// sweep): the id is free, so the insert is tried once more rather than blaming another queue.
// Database failures come back through map_db_error.
asio::awaitable<Result<JobId>> insert_job(JobInsertSteps& steps, JobId id, bool requested, std::string stored_queue);

}  // namespace tovik::queue
