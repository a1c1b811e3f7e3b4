#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "rt/blocking_pool.hpp"

namespace tovik::rt {

struct RuntimeSettings {
  // Threads that run the io_context; 0 means one per available processor.
  std::size_t worker_threads = 0;
  // Upper bound of the pool for blocking work, whose threads start on demand and leave when idle.
  std::size_t max_blocking_threads = 512;
};

// Records how the shared runtime is to be built. Replaces earlier settings; has no effect once the
// runtime exists. Starts no thread.
void store_settings(RuntimeSettings settings);

// The process-wide async runtime: an io_context run by the worker threads, and a separate pool for
// blocking work (hashing, files, child processes, name lookup). Built on first use from the stored
// settings and never destroyed, so operations still running at exit never see it vanish.
class Runtime {
 public:
  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  BlockingPool& blocking() noexcept { return blocking_; }
  std::size_t worker_count() const noexcept { return workers_; }

 private:
  friend Runtime& runtime();
  explicit Runtime(const RuntimeSettings& settings);

  asio::io_context io_;
  // Held for the life of the process: the io_context must never run out of work.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::size_t workers_;
};

Runtime& runtime();
// Whether the runtime was built already; never builds it.
bool runtime_built() noexcept;

}  // namespace tovik::rt
