#pragma once

// What each Python result class stores: one plain record, set at creation and never changed, already
// in the units Python reads (times as epoch milliseconds, durations as float seconds, payloads decoded).
// Building a row needs no interpreter lock, so workers do it before they take the lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"

namespace tovik::py {

struct JobRow {
  std::string id;
  std::string receipt;
  std::string payload;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  double leased_until_ms = 0.0;
  std::string queue;
};

struct ApiKeyRow {
  std::string id;
  std::string secret;
  std::string label;
  double created_at_ms = 0.0;
};

struct ApiKeyInfoRow {
  std::string id;
  std::string owner_id;
  std::string label;
};

struct SessionInfoRow {
  std::string user_id;
  double created_at_ms = 0.0;
  double expires_at_ms = 0.0;
};

struct DecisionRow {
  bool allowed = false;
  std::uint32_t limit = 0;
  std::uint32_t remaining = 0;
  double reset_after_seconds = 0.0;
  std::optional<double> retry_after_seconds;
};

struct QueueDepthRow {
  std::uint64_t visible = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t delayed = 0;
};

struct ScanPageRow {
  std::vector<std::string> keys;
  std::optional<std::string> cursor;
};

struct BlobInfoRow {
  std::string key;
  std::uint64_t size = 0;
  std::string content_type;
  std::string etag;
  double last_modified_ms = 0.0;
  std::map<std::string, std::string> metadata;
};

struct BlobListPageRow {
  std::vector<BlobInfoRow> items;
  std::optional<std::string> cursor;
};

struct ScheduleInfoRow {
  std::string name;
  std::string kind;  // "cron" or "at"
  std::optional<std::string> cron_expr;
  std::string queue;
  double next_run_ms = 0.0;
  std::optional<double> last_run_ms;
};

struct SchedulePageRow {
  std::vector<ScheduleInfoRow> items;
  std::optional<std::string> cursor;
};

struct BackendInfoRow {
  std::string primitive;
  std::string provider;
  bool durable = false;
  std::string caveats;
};

// From the library's records (see records.hpp). The job's payload is decoded as UTF-8 with invalid sequences replaced;
// `receipt` is minted by the client for this delivery.
JobRow to_row(records::Job job, std::string receipt);
ApiKeyRow to_row(records::ApiKey key);
ApiKeyInfoRow to_row(records::ApiKeyInfo info);
SessionInfoRow to_row(records::SessionInfo info);
DecisionRow to_row(records::Decision decision);
QueueDepthRow to_row(records::QueueDepth depth);
ScanPageRow to_row(records::ScanPage page);
BlobInfoRow to_row(records::BlobInfo info);
BlobListPageRow to_row(records::BlobListPage page);
ScheduleInfoRow to_row(records::ScheduleInfo info);
SchedulePageRow to_row(records::SchedulePage page);
BackendInfoRow to_row(records::BackendInfo info);

}  // namespace tovik::py
