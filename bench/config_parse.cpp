// Reading tovik.toml against the TOML parser alone on the same text: the cost our interpolation, strict
// mapping and resolution add on top of parsing. Start-up reads the file once, so this is a sanity figure.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <toml++/toml.h>

#include "config.hpp"
#include "figures.hpp"

namespace {

constexpr const char* kFile = R"(
[postgres]
url = "${PG_URL:-postgres://app@localhost/app}"
max_connections = 32
acquire_timeout_secs = 2.5
statement_timeout_ms = 15000
[tovik]
namespace = "shop-${REGION:-eu}"
[queue]
dedup_window_secs = 60
retention_secs = 86400
[blob]
backend = "fs"
fs_root = "/srv/blobs"
signing_secret = "${SECRET:-dev}"
[backends]
default = "postgres"
pubsub = "memory"
[databases.kv]
url = "postgres://kv"
[databases.queue]
url = "postgres://queue"
max_connections = 8
)";

template <class F>
double ns_per_call(int iterations, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / iterations;
}

}  // namespace

int main() {
  const tovik::EnvLookup env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  constexpr int kIterations = 20000;
  std::size_t sink = 0;
  // Warm up both paths once.
  sink += tovik::RuntimeConfig::parse(kFile, env)->databases.size();
  const double toml_only = ns_per_call(kIterations, [&] { sink += toml::parse(kFile).size(); });
  const double full = ns_per_call(kIterations, [&] { sink += tovik::RuntimeConfig::parse(kFile, env)->databases.size(); });
  std::printf("toml++ parse only:        %8.0f ns per file\n", toml_only);
  std::printf("RuntimeConfig::parse:     %8.0f ns per file\n", full);
  std::printf("ratio (full / parse only): %7.2f   (one thread; %u cores; sink %zu)\n", full / toml_only,
              std::thread::hardware_concurrency(), sink);
  tovik::bench::Figure("config_parse", "RuntimeConfig::parse of tovik.toml", full, "ns/file")
      .against("toml++ parse only", toml_only)
      .lower_is_better()
      .emit();
}
