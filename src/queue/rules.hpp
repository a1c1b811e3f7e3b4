#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "queue/provider.hpp"

// The bounds and lease rules both queues share, checked before any storage is touched.
namespace tovik::queue {

inline constexpr std::size_t kMaxPayloadBytes = 262'144;
inline constexpr std::uint64_t kMaxDelaySecs = 900;
inline constexpr std::uint32_t kMaxAttempts = 1000;
inline constexpr std::size_t kMaxDedupIdBytes = 128;
inline constexpr std::uint64_t kMaxVisibilitySecs = 43'200;
inline constexpr std::uint64_t kMaxRetryInSecs = 43'200;
inline constexpr Duration kMaxWait = Duration::from_secs(20);
// How often a waiting dequeue looks again.
inline constexpr Duration kPollInterval = Duration::from_millis(200);

// The enqueue checks in their order: queue name (".dlq" refused), payload, delay, max_attempts, dedup_id.
[[nodiscard]] Status check_enqueue(std::string_view queue, std::size_t payload_bytes, const EnqueueOptions& options);
// The dequeue checks in their order: queue name (".dlq" allowed), visibility timeout.
[[nodiscard]] Status check_dequeue(std::string_view queue, const DequeueOptions& options);
[[nodiscard]] Status check_retry_in(const std::optional<Duration>& retry_in);
Duration shorten_wait(Duration wait) noexcept;

// Wire counts read from storage: a negative count reads as 0.
std::uint32_t stored_count(std::int64_t stored) noexcept;
// The 1-based number of a delivery after `failed` failed ones, saturating.
std::uint32_t delivery_number(std::uint32_t failed) noexcept;

// What happens to a leased job whose delivery failed (a nack, or its lease ran out).
enum class FailedDelivery : std::uint8_t {
  Retry,   // available again, attempts + 1
  Dead,    // used up inside a dead-letter queue: stays, dead
  Rehome,  // used up elsewhere: moves to "<queue>.dlq" afresh, attempts 0
};
FailedDelivery after_failed_delivery(std::uint32_t attempts, std::uint32_t max_attempts, bool in_dead_letter_queue) noexcept;

// The delay before a nacked job's next delivery: `retry_in` when given, else the retry backoff for
// failure number `next` seeded by the job's id.
Duration retry_delay(const JobId& id, std::uint32_t next, const std::optional<Duration>& retry_in) noexcept;

Error lease_lost();
Error id_taken_by_other_queue();

}  // namespace tovik::queue
