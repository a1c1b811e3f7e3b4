// Time from nothing to a served query on the embedded PostgreSQL server:
//   cold     empty installation directory and empty embedded directory (installs from TOVIK_PG_ARCHIVE)
//   fresh    installed already, empty embedded directory (initdb, start, CREATE DATABASE)
//   restart  the same embedded directory again (start, database found)
//   release  stopping the server when its handle is released
// Each figure: the median and the fastest of the rounds. Run as an unprivileged user, with
// TOVIK_PG_ARCHIVE set: bench_embedded_start [rounds]
#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "embedded/embedded.hpp"
#include "rt/block_on.hpp"
#include "figures.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool served(const std::string& url) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return false;
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SELECT 1"), &PQclear);
  return PQresultStatus(res.get()) == PGRES_TUPLES_OK;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starts, queries and releases once; returns {start-to-query ms, release ms}, or negative on failure.
std::pair<double, double> round_trip(const fs::path& dir, const tovik::embedded::InstallerOptions& installer) {
  const auto t0 = Clock::now();
  auto started = tovik::rt::block_on(tovik::embedded::start_embedded(dir, installer));
  if (!started || !served(started->url)) {
    std::fprintf(stderr, "failed: %s\n", started ? "query" : started.error().to_string().c_str());
    return {-1, -1};
  }
  const double up = ms_since(t0);
  const auto t1 = Clock::now();
  started->server.reset();
  return {up, ms_since(t1)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const tovik::embedded::InstallerOptions user = tovik::embedded::InstallerOptions::from_environment();
  std::string pattern = (fs::temp_directory_path() / "tovik-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path scratch = pattern;

  std::map<std::string, std::vector<double>> figures;
  for (int i = 0; i < rounds; ++i) {
    tovik::embedded::InstallerOptions cold = user;
    cold.install_root = scratch / ("cache" + std::to_string(i));
    auto [cold_up, cold_down] = round_trip(scratch / ("cold" + std::to_string(i)), cold);
    const fs::path dir = scratch / ("warm" + std::to_string(i));
    auto [fresh_up, fresh_down] = round_trip(dir, user);
    auto [restart_up, restart_down] = round_trip(dir, user);
    if (cold_up < 0 || fresh_up < 0 || restart_up < 0) return 1;
    figures["cold"].push_back(cold_up);
    figures["fresh"].push_back(fresh_up);
    figures["restart"].push_back(restart_up);
    for (double d : {cold_down, fresh_down, restart_down}) figures["release"].push_back(d);
  }
  std::printf("embedded PostgreSQL, %d rounds, %u cores\n", rounds, std::thread::hardware_concurrency());
  for (const char* name : {"cold", "fresh", "restart", "release"}) {
    auto& v = figures[name];
    std::sort(v.begin(), v.end());
    std::printf("  %-8s median %7.1f ms   fastest %7.1f ms\n", name, v[v.size() / 2], v.front());
    tovik::bench::Figure("embedded_start", std::string(name) + " (median)", v[v.size() / 2], "ms")
        .lower_is_better()
        .emit();
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
