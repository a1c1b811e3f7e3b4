/*
 * Turns a run of result columns into a blob description, and metadata into a statement parameter.
 * Reading stops at the first column that fails, and each failure passes through the database error
 * mapping, so callers handle bad metadata the same way as a failed query.
 */
#include "blob/info_row.hpp"

#include "blob/rules.hpp"
#include "pg/db_failure.hpp"

namespace tovik::blob {

Result<BlobInfo> info_from_row(const pg::Row& row, int first, std::string key) {
  BlobInfo info;
  info.key = std::move(key);
  TOVIK_ASSIGN_OR_RETURN(info.content_type, map_db_result(row.get<std::string>(first)));
  TOVIK_ASSIGN_OR_RETURN(info.etag, map_db_result(row.get<std::string>(first + 1)));
  TOVIK_ASSIGN_OR_RETURN(const std::int64_t size, map_db_result(row.get<std::int64_t>(first + 2)));
  info.size = reported_size(size);
  TOVIK_ASSIGN_OR_RETURN(const std::string json, map_db_result(row.get<std::string>(first + 3)));
  auto meta = meta_from_json(json);
  if (!meta) return fail(map_db_error(DbFailure::other("metadata is not a JSON object of strings")));
  info.metadata = std::move(*meta);
  TOVIK_ASSIGN_OR_RETURN(const pg::Timestamptz at, map_db_result(row.get<pg::Timestamptz>(first + 4)));
  // The cast goes to WallTime's own tick; if that is coarser than the column's, the remainder is
  // cut toward zero.
  info.last_modified = std::chrono::time_point_cast<WallTime::duration>(at);
  return info;
}

Result<pg::Jsonb> meta_param(const Meta& meta) {
  auto json = meta_to_json(meta);
  if (!json) return fail(map_db_error(DbFailure::other("metadata text is not valid UTF-8")));
  return pg::Jsonb{std::move(*json)};
}

}  // namespace tovik::blob
