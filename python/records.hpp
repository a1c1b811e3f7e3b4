#pragma once

// The library records the result classes are built from. Those of primitives whose providers are not
// built yet are stand-ins, shaped as their interfaces will hand them out. They live in a namespace of
// their own so that they can never clash with the real records (two definitions of one name would be
// an ODR violation): when a provider lands, replace its stand-in here by an alias of the real record,
// as ScanPage and BackendInfo are; the conversions in result_rows.cpp read only the fields named below.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/provider.hpp"
#include "backend.hpp"
#include "blob/provider.hpp"
#include "kv/provider.hpp"
#include "queue/provider.hpp"
#include "ratelimit/limits.hpp"
#include "schedule/provider.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"

namespace tovik::py::records {

using ::tovik::ApiKey;
using ::tovik::ApiKeyInfo;
using ::tovik::BackendInfo;
using ::tovik::Decision;
using ::tovik::Job;
using ::tovik::QueueDepth;
using ::tovik::SessionInfo;
using ::tovik::ScanPage;
using ::tovik::ScheduleInfo;
using ::tovik::SchedulePage;

using ::tovik::BlobInfo;
using ::tovik::BlobListPage;
using ::tovik::Meta;

}  // namespace tovik::py::records
