#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"
#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {

// Downloads an "https://" URL into an anonymous file in `scratch_dir` (already unlinked, so nothing is
// left behind) and returns it positioned at its start. Redirects are followed to "https://" URLs only;
// the server's certificate must verify against `ca_file` (a PEM bundle) or, when empty, the system's
// store, and its name must match. Blocking. Errors: kind Config, "could not download {url}: {reason}".
[[nodiscard]] Result<UniqueFd> download_https(const std::string& url, const std::string& ca_file,
                                              const std::filesystem::path& scratch_dir);

}  // namespace tovik::embedded::detail
