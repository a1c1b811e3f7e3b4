#include "rt/refusal_error.hpp"

#include <string>

namespace tovik::rt {
namespace {

// Short enough for the string's own storage: it needs no allocation, so it can be had when nothing
// else can.
constexpr const char* kNoMemoryAtAll = "out of memory";

}  // namespace

Error refusal_error(const StartFailure& failure, ErrorKind kind) noexcept {
  try {
    return Error::of_kind(kind, failure.message());
  } catch (...) {
    return Error::of_kind(kind, kNoMemoryAtAll);
  }
}

Error out_of_memory_error() noexcept {
  try {
    return Error::unavailable(
        "out of memory: memory for the call could not be had (the process may be at its address-space or "
        "memory limit)");
  } catch (...) {
    return Error::unavailable(kNoMemoryAtAll);
  }
}

}  // namespace tovik::rt
