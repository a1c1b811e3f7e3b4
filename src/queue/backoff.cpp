#include "queue/backoff.hpp"

#include <algorithm>
#include <limits>

namespace tovik::queue {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

}  // namespace

double backoff_jitter(std::uint64_t seed) noexcept {
  // Unsigned arithmetic wraps modulo 2^64, which is the generator's step.
  const std::uint64_t u = (seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 11;
  // Evaluated in this order in double precision (built with -ffp-contract=off, so no fused multiply-add
  // changes the last bit): the delays are part of the stored behaviour.
  const double scaled = static_cast<double>(u) * 0x1p-53;
  return scaled * 0.5 + 0.75;
}

Duration Backoff::delay(std::uint32_t attempt, std::uint64_t seed) const noexcept {
  const std::uint64_t factor = attempt == 0 ? 1 : attempt <= 64 ? (std::uint64_t{1} << (attempt - 1)) : kU64Max;
  const std::uint64_t raw = saturating_mul(base.as_millis_saturating(), factor);
  std::uint64_t ms = std::min(raw, cap.as_millis_saturating());
  if (ms == 0) return Duration{};
  ms = std::min(ms, kBackoffHardCapMs);
  const double jittered = static_cast<double>(ms) * backoff_jitter(seed);
  return Duration::from_millis(static_cast<std::uint64_t>(jittered));
}

std::uint64_t backoff_seed(const Uuid& job_id) noexcept {
  std::uint64_t seed = 0;
  for (int i = 7; i >= 0; --i) seed = seed << 8 | job_id.bytes[static_cast<std::size_t>(i)];
  return seed;
}

}  // namespace tovik::queue
