#pragma once

#include <string>
#include <string_view>

#include "queue/provider.hpp"
#include "util/clock.hpp"

namespace tovik::schedule {

// The job id of a cron fire: a version 8 UUID from SHA-256 over "tovik:schedule:tick:v1", the namespace,
// the schedule name and the scheduled fire time (nanoseconds since the Unix epoch in decimal), each
// after a 0x00 byte. Every process and every repeat of one fire derives the same id, which is what lets
// the queue absorb a fire enqueued twice. Part of the stored format: never change it.
JobId tick_job_id(std::string_view ns, std::string_view name, WallTime fire_time);

// The name a one-shot schedule is stored under: "at:" and the id's hyphenated lower-case text.
std::string one_shot_name(const JobId& id);

}  // namespace tovik::schedule
