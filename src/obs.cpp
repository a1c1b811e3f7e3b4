#include "obs.hpp"

#include <atomic>

namespace tovik {
namespace {

// std::atomic<std::shared_ptr> is not in libstdc++ 12; the free atomic functions do the same job.
std::shared_ptr<MetricsRecorder>& recorder_slot() {
  static std::shared_ptr<MetricsRecorder> slot;
  return slot;
}

// Whether a recorder was ever set: the atomic load of the slot takes a lock, which every operation
// would pay for while nobody records.
std::atomic<bool>& recorder_ever_set() {
  static std::atomic<bool> set{false};
  return set;
}

}  // namespace

void set_metrics_recorder(std::shared_ptr<MetricsRecorder> recorder) {
  if (recorder) recorder_ever_set().store(true, std::memory_order_release);
  std::atomic_store(&recorder_slot(), std::move(recorder));
}

bool metrics_recorder_ever_set() noexcept { return recorder_ever_set().load(std::memory_order_acquire); }

std::shared_ptr<MetricsRecorder> metrics_recorder() {
  if (!metrics_recorder_ever_set()) return nullptr;
  return std::atomic_load(&recorder_slot());
}

void record_op_metrics(std::string_view primitive, std::string_view op, std::string_view outcome, MonoTime start) {
  const auto recorder = metrics_recorder();
  if (!recorder) return;
  recorder->increment_counter("tovik_ops_total", {{"primitive", primitive}, {"op", op}, {"outcome", outcome}}, 1);
  const MonoTime now = std::chrono::steady_clock::now();
  double seconds = 0.0;
  if (now > start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  }
  recorder->record_histogram("tovik_op_duration_seconds", {{"primitive", primitive}, {"op", op}}, seconds);
  if (outcome != "ok") {
    recorder->increment_counter("tovik_errors_total", {{"primitive", primitive}, {"op", op}, {"variant", outcome}}, 1);
  }
}

void record_op_count(std::string_view primitive, std::string_view op) {
  if (const auto recorder = metrics_recorder()) {
    recorder->increment_counter("tovik_ops_total", {{"primitive", primitive}, {"op", op}, {"outcome", "ok"}}, 1);
  }
}

}  // namespace tovik
