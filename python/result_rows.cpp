/*
 * Turns the library's records into the rows behind the Python result classes, moving strings and
 * containers where it can and converting times, durations and payloads on the way. Records arrive
 * by value, so these functions may empty them. Rows are filled by position: the order of the
 * values must match the struct, and swapping two of the same type, such as `id` and `label`, would
 * still compile.
 */
#include "result_rows.hpp"

#include <utility>

#include "util/seconds.hpp"
#include "util/text.hpp"

namespace tovik::py {

JobRow to_row(records::Job job, std::string receipt) {
  return JobRow{job.id.to_string(), std::move(receipt), utf8_lossy(job.payload.view()), job.attempt,
                job.max_attempts, epoch_ms(job.leased_until), std::move(job.queue)};
}

// `secret` is moved into the row, so no extra copy of it is made here.
ApiKeyRow to_row(records::ApiKey key) {
  return ApiKeyRow{std::move(key.id), std::move(key.secret), std::move(key.label), epoch_ms(key.created_at)};
}

ApiKeyInfoRow to_row(records::ApiKeyInfo info) {
  return ApiKeyInfoRow{std::move(info.id), std::move(info.owner_id), std::move(info.label)};
}

SessionInfoRow to_row(records::SessionInfo info) {
  return SessionInfoRow{std::move(info.user_id), epoch_ms(info.created_at), epoch_ms(info.expires_at)};
}

// A missing retry time stays empty instead of becoming 0.0, which would read as "retry now". A
// reset time of 1500 ms becomes 1.5.
DecisionRow to_row(records::Decision d) {
  std::optional<double> retry;
  if (d.retry_after) retry = d.retry_after->as_secs_f64();
  return DecisionRow{d.allowed, d.limit, d.remaining, d.reset_after.as_secs_f64(), retry};
}

QueueDepthRow to_row(records::QueueDepth depth) { return QueueDepthRow{depth.visible, depth.in_flight, depth.delayed}; }

ScanPageRow to_row(records::ScanPage page) { return ScanPageRow{std::move(page.keys), std::move(page.cursor)}; }

BlobInfoRow to_row(records::BlobInfo info) {
  return BlobInfoRow{std::move(info.key), info.size, std::move(info.content_type), std::move(info.etag),
                     epoch_ms(info.last_modified), std::move(info.metadata)};
}

// Items keep their order, and the cursor is carried over even when the page has no items.
BlobListPageRow to_row(records::BlobListPage page) {
  BlobListPageRow row;
  row.items.reserve(page.items.size());
  for (auto& item : page.items) row.items.push_back(to_row(std::move(item)));
  row.cursor = std::move(page.cursor);
  return row;
}

// The kind follows from whether a cron expression is present, not from its text: "0 * * * *" gives
// "cron", none gives "at". A schedule that has not run keeps an empty last run, since 0 would mean
// the epoch itself.
ScheduleInfoRow to_row(records::ScheduleInfo info) {
  std::optional<double> last;
  if (info.last_run) last = epoch_ms(*info.last_run);
  std::string kind = info.cron_expr ? "cron" : "at";
  return ScheduleInfoRow{std::move(info.name), std::move(kind), std::move(info.cron_expr), std::move(info.queue),
                         epoch_ms(info.next_run), last};
}

SchedulePageRow to_row(records::SchedulePage page) {
  SchedulePageRow row;
  row.items.reserve(page.items.size());
  for (auto& item : page.items) row.items.push_back(to_row(std::move(item)));
  row.cursor = std::move(page.cursor);
  return row;
}

BackendInfoRow to_row(records::BackendInfo info) {
  return BackendInfoRow{std::move(info.primitive), std::move(info.provider), info.durable, std::move(info.caveats)};
}

}  // namespace tovik::py
