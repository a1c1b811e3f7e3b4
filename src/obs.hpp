#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "error.hpp"
#include "util/clock.hpp"

namespace tovik {

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};

// Where the library's metrics go. None is installed by default: the host (or a test) installs one.
// Methods are called from any runtime thread, concurrently.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void increment_counter(std::string_view name, std::initializer_list<MetricLabel> labels,
                                 std::uint64_t value) = 0;
  virtual void record_histogram(std::string_view name, std::initializer_list<MetricLabel> labels,
                                double value) = 0;
};

// Installs the process's recorder (nullptr removes it). The recorder is kept alive by the library for
// as long as any recording may still use it.
void set_metrics_recorder(std::shared_ptr<MetricsRecorder> recorder);
std::shared_ptr<MetricsRecorder> metrics_recorder();
// Whether a recorder was installed at any time: until then, recording costs nothing.
bool metrics_recorder_ever_set() noexcept;

// Records one finished operation: tovik_ops_total, tovik_op_duration_seconds and, unless the outcome is
// "ok", tovik_errors_total, in that order.
void record_op_metrics(std::string_view primitive, std::string_view op, std::string_view outcome, MonoTime start);
// Adds 1 to tovik_ops_total with the outcome "ok" and nothing else (flag evaluation, subscribe).
void record_op_count(std::string_view primitive, std::string_view op);

// A span as the operations declare it. The library's trace level ceiling lies below INFO, so every span
// is created disabled: it has no state and every method does nothing, at no cost.
class Span {
 public:
  static constexpr Span info(std::string_view /*name*/, std::string_view /*target*/) { return Span{}; }
  template <class V>
  constexpr Span& field(std::string_view /*name*/, const V& /*value*/) { return *this; }
  template <class V>
  constexpr void record(std::string_view /*name*/, const V& /*value*/) const {}
  static constexpr bool enabled() { return false; }
};

namespace detail {
template <class T>
asio::awaitable<Result<T>> measured_op(std::string_view primitive, std::string_view op, Span span,
                                       asio::awaitable<Result<T>> operation) {
  const MonoTime start = std::chrono::steady_clock::now();
  Result<T> result = co_await std::move(operation);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return result;
  const std::string_view label = result ? std::string_view("ok") : outcome_label(result.error());
  span.record("outcome", label);
  if (!result) span.record("error.variant", label);
  record_op_metrics(primitive, op, label, start);
  co_return result;
}
}  // namespace detail

// Runs a measured operation inside its span and records its metrics when it finishes. An operation that
// was cancelled while running records nothing: its result is going nowhere. `primitive` and `op` are
// read after the operation's waits, so they must outlive it: pass string literals.
// While there is nothing to record (spans compiled out, no recorder ever installed) the operation runs
// as it is, without a coroutine around it.
template <class T>
asio::awaitable<Result<T>> instrument_op(std::string_view primitive, std::string_view op, Span span,
                                         asio::awaitable<Result<T>> operation) {
  if (!Span::enabled() && !metrics_recorder_ever_set()) return operation;
  return detail::measured_op<T>(primitive, op, std::move(span), std::move(operation));
}

}  // namespace tovik
