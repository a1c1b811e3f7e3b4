#pragma once

#include <optional>
#include <string>

#include "blob/provider.hpp"
#include "error.hpp"
#include "pg/rows.hpp"

namespace tovik::blob {

// The five description columns content_type, etag, size, metadata, last_modified, in that order from
// column `first`, as a BlobInfo named `key`. A NULL, a column of another type or metadata that is not a
// JSON object of strings is Backend "database error".
[[nodiscard]] Result<BlobInfo> info_from_row(const pg::Row& row, int first, std::string key);

// The metadata as a jsonb parameter; Backend "database error" when a text is not valid UTF-8, which
// the database cannot store either.
[[nodiscard]] Result<pg::Jsonb> meta_param(const Meta& meta);

}  // namespace tovik::blob
