/*
 * Validates topics and payloads and derives channel names, all as pure functions of their
 * arguments, so callers can run them before touching any connection.
 */
#include "pubsub/rules.hpp"

#include "keys.hpp"
#include "util/text.hpp"

namespace tovik::pubsub {

Status check_topic(std::string_view topic) {
  if (topic.empty()) return fail(Error::invalid("pubsub topic must not be empty"));
  if (topic.size() > kMaxTopicBytes) {
    return fail(Error::invalid("pubsub topic exceeds " + std::to_string(kMaxTopicBytes) + " bytes"));
  }
  return {};
}

Status check_payload(std::string_view payload) {
  if (payload.size() > kMaxPayloadBytes) {
    return fail(Error::limit("pubsub payload is " + std::to_string(payload.size()) + " bytes; max is " +
                             std::to_string(kMaxPayloadBytes)));
  }
  if (!is_valid_utf8(payload)) {
    return fail(Error::invalid("pubsub payload must be valid UTF-8 (NOTIFY payloads are text)"));
  }
  return {};
}

std::string channel_for_topic(std::string_view namespaced_topic) {
  std::string channel = "tovik_";
  // Keeps 128 of the digest's 256 bits. The fixed length stays under PostgreSQL's default 63-byte
  // identifier limit however long the topic is.
  channel.append(sha256_hex(namespaced_topic), 0, 32);
  return channel;
}

}  // namespace tovik::pubsub
