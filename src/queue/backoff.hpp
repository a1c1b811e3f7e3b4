#pragma once

#include <cstdint>

#include "util/duration.hpp"
#include "util/uuid.hpp"

namespace tovik::queue {

// The largest delay before jitter, whatever the policy: 12 hours.
inline constexpr std::uint64_t kBackoffHardCapMs = 43'200'000;

// The retry policy of a job returned without a delay of its own: exponential from `base`, capped at
// `cap`, with a jitter factor in [0.75, 1.25) drawn from a per-job seed. Pure: the same policy, attempt
// and seed always give the same delay, so a job's retry times can be reproduced from its id.
struct Backoff {
  Duration base;
  Duration cap;

  // The delay after failed delivery number `attempt` (counted from 1), in whole milliseconds.
  Duration delay(std::uint32_t attempt, std::uint64_t seed) const noexcept;
};

// The one policy both queues use: base 1 s, cap 300 s.
inline constexpr Backoff kRetryBackoff{Duration::from_secs(1), Duration::from_secs(300)};

// The jitter factor of a seed: one step of the 64-bit MMIX linear congruential generator, its top 53
// bits scaled into [0.75, 1.25).
double backoff_jitter(std::uint64_t seed) noexcept;

// A job's seed: the first 8 bytes of its id read as a little-endian number (the id's first byte is the
// least significant), so every retry of one job shares one jitter factor.
std::uint64_t backoff_seed(const Uuid& job_id) noexcept;

}  // namespace tovik::queue
