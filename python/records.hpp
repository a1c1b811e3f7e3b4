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

#include "backend.hpp"
#include "blob/provider.hpp"
#include "kv/provider.hpp"
#include "queue/provider.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"

namespace tovik::py::records {

using ::tovik::BackendInfo;
using ::tovik::Job;
using ::tovik::QueueDepth;
using ::tovik::ScanPage;

struct ScheduleInfo {
  std::string name;
  std::string queue;  // namespace removed
  std::optional<std::string> cron_expr;  // absent for a one-shot schedule
  WallTime next_run{};
  std::optional<WallTime> last_run;
};

struct SchedulePage {
  std::vector<ScheduleInfo> items;
  std::optional<std::string> cursor;
};

using ::tovik::BlobInfo;
using ::tovik::BlobListPage;
using ::tovik::Meta;

struct SessionInfo {
  std::string user_id;
  WallTime created_at{};
  WallTime expires_at{};
};

struct ApiKey {
  std::string id;
  std::string secret;
  std::string label;
  WallTime created_at{};
};

struct ApiKeyInfo {
  std::string id;
  std::string owner_id;
  std::string label;
};

struct Decision {
  bool allowed = false;
  std::uint32_t limit = 0;
  std::uint32_t remaining = 0;
  Duration reset_after{};
  std::optional<Duration> retry_after;
};

}  // namespace tovik::py::records
