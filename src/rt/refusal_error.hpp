#pragma once

#include "error.hpp"
#include "rt/start_failure.hpp"

namespace tovik::rt {

// The library's error for a call that the machine refused what it needed (a thread, an event loop, a
// descriptor, memory): the refusal's own text, so the caller learns which resource ran out and why.
// Unavailable (retryable) for a call; start-up, whose every failure is a Config error, passes Config.
// Never throws: where even the text cannot be had, the error says "out of memory".
Error refusal_error(const StartFailure& failure, ErrorKind kind = ErrorKind::Unavailable) noexcept;

// The error of a call for which memory could not be had (an address-space or memory limit): the
// machine ran out, not the code, so it is Unavailable, as a call that found no thread is. Never throws.
Error out_of_memory_error() noexcept;

}  // namespace tovik::rt
