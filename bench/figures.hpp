// The machine-readable twin of a benchmark's printed figure: one line on stdout, `BENCH ` and a JSON
// object, which scripts/bench collects into its table. The prose stays for people; this line is for the
// table, so no one scrapes prose.
//
//   bench::Figure("pg_kv", "get, 8 callers", rate, "ops/s").against("pgbench -M prepared", theirs).aim(1.0).emit();
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tovik::bench {

class Figure {
 public:
  // bench: the program ("pg_kv"); name: the case within it; ours: toviklib's figure in unit.
  Figure(std::string bench, std::string name, double ours, std::string unit)
      : bench_(std::move(bench)), name_(std::move(name)), ours_(ours), unit_(std::move(unit)) {}

  // The baseline measured in the same run, in the same unit.
  Figure& against(std::string peer_name, double peer) {
    peer_name_ = std::move(peer_name);
    peer_ = peer;
    return *this;
  }
  // For times: smaller figures are better, and the table's ratio becomes peer / ours.
  Figure& lower_is_better() {
    higher_is_better_ = false;
    return *this;
  }
  // The ratio aimed for, expressed so that above 1 is better.
  Figure& aim(double ratio) {
    aim_ = ratio;
    return *this;
  }

  void emit() const {
    // JSON has no NaN or infinity: a figure that is not a number is reported as null.
    const auto number = [](double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); };
    nlohmann::json line{{"bench", bench_},
                        {"case", name_},
                        {"ours", number(ours_)},
                        {"unit", unit_},
                        {"better", higher_is_better_ ? "higher" : "lower"}};
    if (peer_) {
      line["peer"] = number(*peer_);
      line["peer_name"] = peer_name_;
    }
    if (aim_) line["aim"] = *aim_;
    const std::string text = "BENCH " + line.dump() + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string bench_;
  std::string name_;
  double ours_;
  std::string unit_;
  std::optional<double> peer_;
  std::string peer_name_;
  bool higher_is_better_ = true;
  std::optional<double> aim_;
};

}  // namespace tovik::bench
