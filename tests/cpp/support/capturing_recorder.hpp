/*
 * Turns metric calls into strings that tests can compare with those from op_metrics.
 * ScopedRecorder hands a recorder to set_metrics_recorder and withdraws it when the scope ends;
 * calls that reach it in between are formatted, stored under a mutex and handed over by take.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "obs.hpp"

namespace tovik::test {

// Records every metric call, in order, as "name{label=value,...} +N" or "name{...} sample".
class CapturingRecorder final : public MetricsRecorder {
 public:
  void increment_counter(std::string_view name, std::initializer_list<MetricLabel> labels, std::uint64_t value) override {
    add(name, labels, "+" + std::to_string(value));
  }
  void record_histogram(std::string_view name, std::initializer_list<MetricLabel> labels, double value) override {
    // The measured value varies between runs, so only its sign is kept; NaN also comes out as
    // negative.
    add(name, labels, value >= 0.0 ? "sample" : "negative");
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Taking also empties the list, so the next take returns only later calls.
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string_view name, std::initializer_list<MetricLabel> labels, const std::string& value) {
    std::string s(name);
    s += "{";
    // Labels keep the caller's order and each ends in a comma, the last one too; op_metrics spells
    // its strings the same way.
    for (const auto& l : labels) s += std::string(l.name) + "=" + std::string(l.value) + ",";
    s += "} " + value;
    std::lock_guard lock(mu_);
    calls_.push_back(s);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Installs a CapturingRecorder for the scope of one test.
class ScopedRecorder {
 public:
  ScopedRecorder() { set_metrics_recorder(recorder_); }
  ~ScopedRecorder() { set_metrics_recorder(nullptr); }
  std::vector<std::string> take() { return recorder_->take(); }

 private:
  std::shared_ptr<CapturingRecorder> recorder_ = std::make_shared<CapturingRecorder>();
};

// The metric calls of one operation that finished with `outcome`.
inline std::vector<std::string> op_metrics(const std::string& primitive, const std::string& op,
                                           const std::string& outcome) {
  std::vector<std::string> out{
      "tovik_ops_total{primitive=" + primitive + ",op=" + op + ",outcome=" + outcome + ",} +1",
      "tovik_op_duration_seconds{primitive=" + primitive + ",op=" + op + ",} sample"};
  // Expected as the third call, and only for outcomes other than ok.
  if (outcome != "ok") out.push_back("tovik_errors_total{primitive=" + primitive + ",op=" + op + ",variant=" + outcome + ",} +1");
  return out;
}

}  // namespace tovik::test
