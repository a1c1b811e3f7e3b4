#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

// What both pub/sub providers check and compute before any delivery: the topic and payload rules and
// the channel name a topic travels under. The channel name is on the wire (LISTEN/NOTIFY between
// processes), so its rule is part of the stored format.
namespace tovik::pubsub {

inline constexpr std::size_t kMaxTopicBytes = 256;
// Below the server's 8000-byte NOTIFY limit, leaving room for the channel name and framing.
inline constexpr std::size_t kMaxPayloadBytes = 7000;
// Payloads a subscriber may fall behind by before it loses the oldest.
inline constexpr std::size_t kChannelCapacity = 1024;

// Invalid "pubsub topic must not be empty"; Invalid "pubsub topic exceeds 256 bytes" (UTF-8 bytes, so
// 100 three-byte characters are too long). Nothing else about the content is restricted.
[[nodiscard]] Status check_topic(std::string_view topic);
// Limit "pubsub payload is {} bytes; max is 7000", then Invalid "pubsub payload must be valid UTF-8
// (NOTIFY payloads are text)": the length comes first, so an over-long invalid payload gets Limit.
[[nodiscard]] Status check_payload(std::string_view payload);

// "tovik_" and the first 32 lower-case hex digits of the SHA-256 of `namespaced_topic` (ns_key of the
// namespace and the topic): 38 ASCII characters, a valid unquoted identifier too. Cannot fail.
std::string channel_for_topic(std::string_view namespaced_topic);

}  // namespace tovik::pubsub
