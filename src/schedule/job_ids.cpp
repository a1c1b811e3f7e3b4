#include "schedule/job_ids.hpp"

#include <string>

#include "util/sha256.hpp"

namespace tovik::schedule {

// A nanosecond wall clock always fits the decimal nanosecond form, so the RFC 3339 form that a wider
// time type would need for instants outside the signed 64-bit nanosecond range never arises here.
static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds>);

JobId tick_job_id(std::string_view ns, std::string_view name, WallTime fire_time) {
  static constexpr char kZero = '\0';
  Sha256 h;
  h.update("tovik:schedule:tick:v1");
  h.update(std::string_view(&kZero, 1));
  h.update(ns);
  h.update(std::string_view(&kZero, 1));
  h.update(name);
  h.update(std::string_view(&kZero, 1));
  h.update(std::to_string(fire_time.time_since_epoch().count()));
  const Digest digest = h.finish();
  JobId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = digest[i];
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x80);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string one_shot_name(const JobId& id) { return "at:" + id.to_string(); }

}  // namespace tovik::schedule
