/*
 * Accepts or refuses queue names. The length check comes before the byte scan, so an oversized
 * name is refused without being scanned, and one suffix test serves both the choice of length
 * limit and the final refusal.
 */
#include "queue/names.hpp"

#include <string>

namespace tovik::queue {
namespace {

bool is_name_char(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

bool is_dead_letter_name(std::string_view name) noexcept { return name.ends_with(kDlqSuffix); }

Status validate_queue_name(std::string_view name, bool allow_dlq) {
  if (name.empty()) return fail(Error::invalid("queue name must not be empty"));
  // The longer limit needs both conditions: with allow_dlq, 258 bytes ending in ".dlq" pass, while
  // 258 bytes without that ending are held to 256.
  const std::size_t max = allow_dlq && is_dead_letter_name(name) ? kMaxDeadLetterNameBytes : kMaxQueueNameBytes;
  if (name.size() > max) {
    return fail(Error::invalid("queue name is " + std::to_string(name.size()) + " bytes; max is " +
                               std::to_string(max)));
  }
  // Every byte of a non-ASCII character is outside the set, so a byte test refuses them all.
  for (const char c : name) {
    if (!is_name_char(static_cast<unsigned char>(c))) {
      return fail(Error::invalid("queue name may only contain [A-Za-z0-9_.-]"));
    }
  }
  if (!allow_dlq && is_dead_letter_name(name)) {
    return fail(Error::invalid("queue name must not end in '.dlq' (reserved for dead-letter queues)"));
  }
  return {};
}

}  // namespace tovik::queue
