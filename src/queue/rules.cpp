/*
 * Turns queue arguments and stored counts into verdicts with pure functions that keep no state.
 * The checks return at the first bound broken, so their order decides which error a call with
 * several bad arguments gets. After a failed delivery, after_failed_delivery picks the job's fate
 * through delivery_number, and retry_delay gives the wait when that fate is another try.
 */
#include "queue/rules.hpp"

#include <limits>
#include <string>

#include "queue/backoff.hpp"
#include "queue/names.hpp"

namespace tovik::queue {
namespace {

// "900 s and any fraction more is refused": compare whole seconds and the fraction.
bool over_secs(Duration d, std::uint64_t max_secs) noexcept { return d.secs > max_secs || (d.secs == max_secs && d.nanos > 0); }

}  // namespace

Status check_enqueue(std::string_view queue, std::size_t payload_bytes, const EnqueueOptions& options) {
  TOVIK_TRY(validate_queue_name(queue, false));
  if (payload_bytes > kMaxPayloadBytes) {
    return fail(Error::limit("payload is " + std::to_string(payload_bytes) + " bytes; max is " +
                             std::to_string(kMaxPayloadBytes)));
  }
  if (over_secs(options.delay, kMaxDelaySecs)) {
    return fail(Error::invalid("delay exceeds the maximum of " + std::to_string(kMaxDelaySecs) + "s"));
  }
  if (options.max_attempts < 1 || options.max_attempts > kMaxAttempts) {
    return fail(Error::invalid("max_attempts must be in 1..=" + std::to_string(kMaxAttempts)));
  }
  // An absent id skips this test; a present but empty one passes it.
  if (options.dedup_id && options.dedup_id->size() > kMaxDedupIdBytes) {
    return fail(Error::limit("dedup_id is " + std::to_string(options.dedup_id->size()) + " chars; max is " +
                             std::to_string(kMaxDedupIdBytes)));
  }
  return {};
}

Status check_dequeue(std::string_view queue, const DequeueOptions& options) {
  TOVIK_TRY(validate_queue_name(queue, true));
  // Exactly 43,200 s passes, one nanosecond more is refused.
  if (options.visibility_timeout.is_zero() || over_secs(options.visibility_timeout, kMaxVisibilitySecs)) {
    return fail(Error::invalid("visibility_timeout must be in (0, " + std::to_string(kMaxVisibilitySecs) + "s]"));
  }
  return {};
}

Status check_retry_in(const std::optional<Duration>& retry_in) {
  if (retry_in && over_secs(*retry_in, kMaxRetryInSecs)) {
    return fail(Error::invalid("retry_in exceeds the maximum of " + std::to_string(kMaxRetryInSecs) + "s"));
  }
  return {};
}

Duration shorten_wait(Duration wait) noexcept { return wait > kMaxWait ? kMaxWait : wait; }

std::uint32_t stored_count(std::int64_t stored) noexcept {
  if (stored <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Clamped before the cast, which would wrap: 5,000,000,000 would otherwise come out as
  // 705,032,704.
  return stored >= kMax ? kMax : static_cast<std::uint32_t>(stored);
}

std::uint32_t delivery_number(std::uint32_t failed) noexcept {
  // Adding one to the largest value would wrap to 0, which after_failed_delivery would take for a
  // job with tries left.
  return failed == std::numeric_limits<std::uint32_t>::max() ? failed : failed + 1;
}

FailedDelivery after_failed_delivery(std::uint32_t attempts, std::uint32_t max_attempts, bool in_dead_letter_queue) noexcept {
  // `attempts` excludes the delivery that just failed. With max_attempts 5, attempts 3 makes this
  // the fourth delivery and retries; attempts 4 makes it the fifth, and the job is used up.
  if (delivery_number(attempts) < max_attempts) return FailedDelivery::Retry;
  return in_dead_letter_queue ? FailedDelivery::Dead : FailedDelivery::Rehome;
}

Duration retry_delay(const JobId& id, std::uint32_t next, const std::optional<Duration>& retry_in) noexcept {
  // Tests for presence, not for a non-zero value, so an explicit zero means no delay. The upper
  // bound is not applied here; that is check_retry_in's part.
  if (retry_in) return *retry_in;
  return kRetryBackoff.delay(next, backoff_seed(id));
}

Error lease_lost() { return Error::precondition("lease lost: another worker owns this job"); }
Error id_taken_by_other_queue() { return Error::precondition("requested job id already exists for another queue"); }

}  // namespace tovik::queue
