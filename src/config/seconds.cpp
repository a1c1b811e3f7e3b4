/*
 * Turns configured seconds into durations under the configuration's own limit and error kind.
 */
#include "config/seconds.hpp"

namespace tovik {

Result<Duration> seconds_to_duration(std::string_view name, double seconds) {
  return duration_from_seconds(seconds, name, kConfigSeconds);
}

}  // namespace tovik
