#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "rt/blocking_pool.hpp"
#include "rt/start_failure.hpp"

namespace tovik::rt {

struct RuntimeSettings {
  // Worker threads, each running an io_context of its own; 0 means one per available processor.
  std::size_t worker_threads = 0;
  // Upper bound of the pool for blocking work, whose threads start on demand and leave when idle.
  std::size_t max_blocking_threads = 512;
};

// Records how the shared runtime is to be built. Replaces earlier settings; has no effect once the
// runtime exists. Starts no thread.
void store_settings(RuntimeSettings settings);

// The process-wide async runtime: one single-threaded io_context per worker thread, and a separate
// pool for blocking work (hashing, files, child processes, name lookup). Built on first use from the
// stored settings and never destroyed, so operations still running at exit never see it vanish. Built
// whole or not at all: when a worker thread cannot be started, the threads started before it are
// stopped and joined, and the next use tries again.
//
// Why one io_context per thread rather than one shared by all: with a shared one, every socket event
// is taken by whichever thread sits in the reactor and handed to another thread to run, a futex wake-up
// and a context switch per database round trip. A thread that owns its io_context runs the handlers
// of the events it waits for itself. Operations are spread over the contexts as they are spawned.
class Runtime {
 public:
  // The io_context for the next operation, in turn.
  asio::io_context& io() noexcept;
  asio::any_io_executor executor() noexcept { return io().get_executor(); }
  BlockingPool& blocking() noexcept { return blocking_; }
  std::size_t worker_count() const noexcept { return contexts_.size(); }
  // Whether the calling thread is one of the runtime's worker threads.
  static bool on_worker_thread() noexcept;

 private:
  friend Started<Runtime*> start_runtime() noexcept;
  explicit Runtime(const RuntimeSettings& settings);
  // Each context's thread, or none: a thread left running on a context that the failed build then
  // destroys would run freed memory.
  Started<void> start_workers();

  // Throws when the machine refuses what the worker's event loop needs (descriptors, memory).
  struct Worker {
    Worker();
    asio::io_context io{1};
    // Held for the life of the process: an io_context must never run out of work.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };

  std::vector<std::unique_ptr<Worker>> contexts_;
  std::atomic<std::size_t> next_{0};
  BlockingPool blocking_;
};

// The shared runtime, built on first use; the failure when the machine refuses a worker thread or an
// event loop (at a thread, pids, memory or open-files limit). Nothing of a failed build is left
// running, and the next call tries again. What every entry point that may be the first use calls, so
// that the refusal is the error of the call that needed the runtime.
Started<Runtime*> start_runtime() noexcept;
// The shared runtime, for code that runs once it was built (on its threads, or after start_runtime
// succeeded). Where it still has to be built and cannot be, throws std::system_error.
Runtime& runtime();
// Whether the runtime was built already; never builds it.
bool runtime_built() noexcept;

// Names the process the caller runs in: the value changes in the child of every fork() made after the
// runtime was built. The runtime's threads exist only in the process that started them, so whatever
// was opened on it (pools, sockets, an embedded server) belongs to the process whose value it recorded;
// the child forgets the runtime and builds a fresh one on first use.
std::uint64_t process_generation() noexcept;

}  // namespace tovik::rt
