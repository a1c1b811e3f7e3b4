#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blob/provider.hpp"
#include "error.hpp"
#include "util/clock.hpp"

// Presigned URLs: "{base_url}?key={}&expires={}&max_bytes={}&sig={}", the signature the lower-case hex
// HMAC-SHA256, under the signing secret, of "{method}\n{key}\n{expires}\n{max_bytes}". The key is the
// caller's (never namespaced), signed raw and written percent-encoded. Pure functions of their
// arguments and `now`; any store configured with the same secret verifies what another issued.
namespace tovik::blob {

// Every byte but ASCII letters and digits as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes);
// Whole seconds since 1970 of now + expiry, the fraction dropped; 0 before 1970, capped at i64 max.
std::int64_t expires_epoch_at(WallTime now, Duration expiry) noexcept;

// Checks, first failure reported: Config (no secret, the empty one included), Invalid "presign expires
// must be positive", Limit "presign expires exceeds the 7-day maximum", and for an upload Invalid
// "presign_upload max_bytes must be positive (0 admits only empty bodies)". Then the URL.
[[nodiscard]] Result<std::string> sign_presigned_url(const std::optional<std::string>& secret,
                                                     std::string_view base_url, bool upload, std::string_view key,
                                                     Duration expiry, std::uint64_t max_bytes, WallTime now);

// Config (no secret, the empty one included), then Invalid "presign method must be GET or PUT, got {}"
// for a method other than those in any ASCII case. Otherwise false for an expiry at or before now's
// second, a sig that is not 64 hex digits (either case), or a signature that differs, compared in
// constant time.
[[nodiscard]] Result<bool> verify_presigned_url(const BlobSettings& settings, std::string_view method,
                                                std::string_view key, std::int64_t expires_epoch,
                                                std::uint64_t max_bytes, std::string_view sig, WallTime now);

// What every store's presign_upload and presign_download run: the key checks, the upload's size cap,
// then signing; each call is measured ("blob" metrics "presign_upload" / "presign_download").
[[nodiscard]] Result<std::string> presign_upload_common(const BlobSettings& settings, std::string_view key,
                                                        Duration expiry, std::uint64_t max_bytes, WallTime now);
[[nodiscard]] Result<std::string> presign_download_common(const BlobSettings& settings, std::string_view key,
                                                          Duration expiry, WallTime now);

}  // namespace tovik::blob
