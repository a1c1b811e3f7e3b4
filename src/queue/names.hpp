#pragma once

#include <cstddef>
#include <string_view>

#include "error.hpp"

namespace tovik::queue {

inline constexpr std::size_t kMaxQueueNameBytes = 256;
// Marks a dead-letter queue: a job that runs out of deliveries moves to its queue's name plus this.
inline constexpr std::string_view kDlqSuffix = ".dlq";
// A dead-letter queue's name is its source's name plus the suffix, so the longest source makes this one.
inline constexpr std::size_t kMaxDeadLetterNameBytes = kMaxQueueNameBytes + kDlqSuffix.size();

// Whether the name ends in ".dlq" (exactly, lower case).
bool is_dead_letter_name(std::string_view name) noexcept;

// Checks, in this order: not empty, at most 256 bytes (260 for a ".dlq" name when allow_dlq, so that
// the dead-letter queue of every source queue can be read), only [A-Za-z0-9_.-], and (unless allow_dlq)
// no ".dlq" ending. The first failing check decides; every failure is Invalid.
[[nodiscard]] Status validate_queue_name(std::string_view name, bool allow_dlq);

}  // namespace tovik::queue
