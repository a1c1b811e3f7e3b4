#include "rt/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace tovik::rt {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
RuntimeSettings& stored_settings() {
  static RuntimeSettings s;
  return s;
}
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<std::uint64_t> g_generation{0};
thread_local bool t_on_worker = false;

// The settings lock is held across fork(), so the child never inherits it taken by a thread it lacks.
void before_fork() { settings_mutex().lock(); }
void after_fork_in_parent() { settings_mutex().unlock(); }
void after_fork_in_child() {
  // The old runtime's threads are gone and its objects may be mid-update: it is left as it is,
  // never touched again.
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
  settings_mutex().unlock();
}

// In place when the library is loaded, before any thread of it runs: a fork while they were being put in
// place would leave the child with the settings lock taken for ever. Fails only when out of memory;
// forks then go unnoticed.
const bool g_watching_forks = [] {
  (void)pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  return true;
}();

// A worker's loop. A handler that lets an exception out (memory that could not be had where nothing
// was ready for it) loses what it was doing, and that alone: run() is entered again to serve the
// handlers queued behind it, rather than the exception ending the thread and with it the process.
// Returns once the context is stopped (a build of the runtime that failed).
void serve(asio::io_context& io) noexcept {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

void store_settings(RuntimeSettings settings) {
  std::lock_guard lock(settings_mutex());
  stored_settings() = settings;
}

Runtime::Worker::Worker() {
  // Asio makes a context's reactor (an epoll instance, the eventfd that interrupts it, a timerfd) when
  // the first timer or socket is attached to it, and throws there when no descriptor is left: out of
  // whichever operation came first, or out of a handler and with it out of the worker thread. Made
  // here, with the services that timers and sockets use, a refusal is the runtime's and no call meets it.
  const asio::steady_timer timer(io);
  const asio::posix::stream_descriptor socket(io);
}

// A wait for a busy thread of the pool is timed on the workers, which never block.
Runtime::Runtime(const RuntimeSettings& settings)
    : blocking_(settings.max_blocking_threads, [this] { return executor(); }) {
  std::size_t workers = settings.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) contexts_.push_back(std::make_unique<Worker>());
}

Started<void> Runtime::start_workers() {
  std::vector<std::thread> started;
  started.reserve(contexts_.size());
  for (auto& w : contexts_) {
    Started<std::thread> thread = start_thread([io = &w->io] {
      t_on_worker = true;
      serve(*io);
    });
    if (!thread) {
      // A context stopped before its thread entered run() makes run() return at once.
      for (auto& each : contexts_) each->io.stop();
      for (auto& t : started) t.join();
      return tl::unexpected(thread.error());
    }
    started.push_back(std::move(*thread));
  }
  for (auto& t : started) t.detach();
  return {};
}

asio::io_context& Runtime::io() noexcept {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
}

bool Runtime::on_worker_thread() noexcept { return t_on_worker; }

Started<Runtime*> start_runtime() noexcept {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  std::lock_guard lock(settings_mutex());
  if (Runtime* rt = g_runtime.load(std::memory_order_relaxed)) return rt;
  try {
    auto built = std::unique_ptr<Runtime>(new Runtime(stored_settings()));
    Started<void> workers = built->start_workers();
    if (!workers) return tl::unexpected(workers.error());
    // Deliberately never deleted from here on: worker threads may still run while the process exits.
    Runtime* rt = built.release();
    g_runtime.store(rt, std::memory_order_release);
    return rt;
  } catch (...) {
    // An event loop the system refused (no descriptors left) or memory that could not be had.
    return tl::unexpected(start_failure_of_current_exception("the runtime"));
  }
}

Runtime& runtime() {
  Started<Runtime*> rt = start_runtime();
  if (!rt) {
    throw std::system_error(rt.error().error_number(), std::generic_category(), "the shared runtime could not be built");
  }
  return **rt;
}

bool runtime_built() noexcept { return g_runtime.load(std::memory_order_acquire) != nullptr; }

std::uint64_t process_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace tovik::rt
