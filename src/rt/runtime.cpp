#include "rt/runtime.hpp"

#include <atomic>
#include <mutex>
#include <thread>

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

}  // namespace

void store_settings(RuntimeSettings settings) {
  std::lock_guard lock(settings_mutex());
  stored_settings() = settings;
}

Runtime::Runtime(const RuntimeSettings& settings)
    : io_(), work_(io_.get_executor()), blocking_(settings.max_blocking_threads) {
  workers_ = settings.worker_threads;
  if (workers_ == 0) workers_ = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers_; ++i) {
    std::thread([this] { io_.run(); }).detach();
  }
}

Runtime& runtime() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(settings_mutex());
  if (Runtime* rt = g_runtime.load(std::memory_order_relaxed)) return *rt;
  // Deliberately never deleted: worker threads may still run while the process exits.
  auto* rt = new Runtime(stored_settings());
  g_runtime.store(rt, std::memory_order_release);
  return *rt;
}

bool runtime_built() noexcept { return g_runtime.load(std::memory_order_acquire) != nullptr; }

}  // namespace tovik::rt
