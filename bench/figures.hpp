// The machine-readable twin of a benchmark's printed figure: one line on stdout, `BENCH ` and a JSON
// object, which scripts/bench collects into its table. The prose stays for people; this line is for the
// table, so no one scrapes prose.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik::bench {

struct Figure {
  std::string bench;  // the program, e.g. "pg_kv"
  std::string name;   // the case within it, e.g. "get, 8 callers"
  double ours = 0;
  std::string unit;   // e.g. "ops/s", "ms"
  std::optional<double> peer;  // the baseline measured in the same run, when there is one
  std::string peer_name;
  bool higher_is_better = true;
  std::optional<double> aim;  // the ratio aimed for, expressed so that above 1 is better
};

inline void emit(const Figure& f) {
  // JSON has no NaN or infinity: a figure that is not a number is reported as null.
  const auto number = [](double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); };
  nlohmann::json line{{"bench", f.bench},
                      {"case", f.name},
                      {"ours", number(f.ours)},
                      {"unit", f.unit},
                      {"better", f.higher_is_better ? "higher" : "lower"}};
  if (f.peer) {
    line["peer"] = number(*f.peer);
    line["peer_name"] = f.peer_name;
  }
  if (f.aim) line["aim"] = *f.aim;
  const std::string text = "BENCH " + line.dump() + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace tovik::bench
