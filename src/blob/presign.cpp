/*
 * Issues and verifies signed, expiring URLs without keeping any record of them. Issuing goes
 * through measured, which times the call around the key and size checks and the signing. Verifying
 * recomputes the HMAC from the values it is given and compares. Both sides build the message in
 * signature, so a change to its fields, their order or their format makes URLs already handed out
 * fail.
 */
#include "blob/presign.hpp"

#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "blob/rules.hpp"
#include "keys.hpp"
#include "obs.hpp"

namespace tovik::blob {
namespace {

constexpr std::string_view kTarget = "toviklib::blob::common";
constexpr const char* kNoSecret = "blob signing secret is not configured (set blob.signing_secret in tovik.toml)";

using Tag = std::array<unsigned char, 32>;

// A signed message looks like PUT, a.txt, 1700000000 and 1024 joined by newlines. The callers pass
// only PUT or GET and the last two fields are decimal numbers, so the message has a single reading
// even if the key itself contains a newline.
Tag signature(std::string_view secret, std::string_view method, std::string_view key, std::int64_t expires,
              std::uint64_t max_bytes) {
  std::string message;
  // The extra 48 bytes cover three newlines and two numbers of at most 20 characters each.
  message.reserve(method.size() + key.size() + 48);
  message.append(method).push_back('\n');
  message.append(key).push_back('\n');
  message.append(std::to_string(expires)).push_back('\n');
  message.append(std::to_string(max_bytes));
  Tag tag{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(), &len);
  return tag;
}

// The empty secret is no secret: anyone could sign with it. A "${VAR:-}" left empty by an unset
// variable must not quietly issue forgeable URLs.
bool secret_configured(const std::optional<std::string>& secret) noexcept { return secret && !secret->empty(); }

// Returns -1 for a character that is not a hex digit, which the verifier tests for before
// combining digits.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Times before 1970 count as 0; later ones lose their fraction.
std::int64_t whole_secs_since_epoch(WallTime t) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : ns / 1'000'000'000;
}

// Runs the body once, on the spot, so a lambda capturing the caller's locals by reference is fine.
// The same label goes to the span and the metrics; error.variant is recorded only on failure.
template <class F>
Result<std::string> measured(std::string_view op, Span span, F&& body) {
  const MonoTime start = std::chrono::steady_clock::now();
  Result<std::string> result = body();
  const std::string_view label = result ? std::string_view("ok") : outcome_label(result.error());
  span.record("outcome", label);
  if (!result) span.record("error.variant", label);
  record_op_metrics("blob", op, label, start);
  return result;
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // Plain char may be signed, and a negative value would shift to a negative table index. As
    // unsigned, byte 0xC3 gives digits C and 3.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

// Adds whole seconds and fractions separately. For a now of -0.25 s and an expiry of 1.5 s, the
// floor gives -1 s plus 0.75 s, the fractions sum to 1.25 s and carry 1, and -1 + 1 + 1 is 1, the
// whole part of 1.25.
std::int64_t expires_epoch_at(WallTime now, Duration expiry) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kBillion = 1'000'000'000;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Floor division, so an instant before 1970 keeps its whole second below.
  std::int64_t secs = ns / kBillion;
  std::int64_t frac = ns % kBillion;
  if (frac < 0) {
    frac += kBillion;
    secs -= 1;
  }
  const std::int64_t carry = (frac + static_cast<std::int64_t>(expiry.nanos)) / kBillion;
  // Must precede the cast below, as a larger unsigned count does not fit the signed type.
  if (expiry.secs > static_cast<std::uint64_t>(kMax)) return kMax;
  const auto add = static_cast<std::int64_t>(expiry.secs);
  if (secs > 0 && add > kMax - secs - carry) return kMax;
  const std::int64_t sum = secs + add + carry;
  return sum < 0 ? 0 : sum;
}

Result<std::string> sign_presigned_url(const std::optional<std::string>& secret, std::string_view base_url,
                                       bool upload, std::string_view key, Duration expiry, std::uint64_t max_bytes,
                                       WallTime now) {
  if (!secret_configured(secret)) return fail(Error::config(kNoSecret));
  if (expiry.is_zero()) return fail(Error::invalid("presign expires must be positive"));
  if (expiry > MAX_PRESIGN_EXPIRES) return fail(Error::limit("presign expires exceeds the 7-day maximum"));
  // Applies to uploads only, because a download is signed with max_bytes 0.
  if (upload && max_bytes == 0) {
    return fail(Error::invalid("presign_upload max_bytes must be positive (0 admits only empty bodies)"));
  }
  // The computed expiry is both signed and written into the URL; the verifier needs that exact
  // number to rebuild the message.
  const std::int64_t expires = expires_epoch_at(now, expiry);
  const Tag tag = signature(*secret, upload ? "PUT" : "GET", key, expires, max_bytes);
  Digest digest;
  std::copy(tag.begin(), tag.end(), digest.begin());
  std::string url;
  url.reserve(base_url.size() + key.size() * 3 + 128);
  url.append(base_url).append("?key=").append(percent_encode(key));
  url.append("&expires=").append(std::to_string(expires));
  url.append("&max_bytes=").append(std::to_string(max_bytes));
  url.append("&sig=").append(hex_lower(digest));
  return url;
}

Result<bool> verify_presigned_url(const BlobSettings& settings, std::string_view method, std::string_view key,
                                  std::int64_t expires_epoch, std::uint64_t max_bytes, std::string_view sig,
                                  WallTime now) {
  if (!secret_configured(settings.signing_secret)) return fail(Error::config(kNoSecret));
  // The upper-cased method is also what gets signed, so "put" verifies a URL issued for PUT. Only
  // ASCII letters change, whatever the locale.
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper != "GET" && upper != "PUT") return fail(Error::invalid("presign method must be GET or PUT, got " + upper));
  // The URL ends as its expiry second begins: with an expiry of 100, a now of 99.9 passes this
  // test and 100.0 does not.
  if (expires_epoch <= whole_secs_since_epoch(now)) return false;
  if (sig.size() != 64) return false;  // odd lengths and every length other than 32 bytes' worth
  Tag given{};
  for (std::size_t i = 0; i < given.size(); ++i) {
    // The length check above keeps both indexes within the 64 characters. The pair "a7" gives 10
    // and 7, combined to 167.
    const int hi = hex_value(sig[2 * i]);
    const int lo = hex_value(sig[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  const Tag expected = signature(*settings.signing_secret, upper, key, expires_epoch, max_bytes);
  // The comparison covers the full tag wherever the first difference lies, unlike memcmp, which
  // may stop early.
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

Result<std::string> presign_upload_common(const BlobSettings& settings, std::string_view key, Duration expiry,
                                          std::uint64_t max_bytes, WallTime now) {
  Span span = Span::info("tovik.blob.presign_upload", kTarget);
  if constexpr (Span::enabled()) {
    span.field("blob.key_hash", key_hash(key))
        .field("blob.presign_expires_secs", expiry.secs)
        .field("blob.presign_max_bytes", max_bytes);
  }
  return measured("presign_upload", span, [&]() -> Result<std::string> {
    TOVIK_TRY(check_key(key));
    // Comes before signing, so a cap that is too large is reported as Limit even when no secret is
    // configured.
    if (max_bytes > MAX_OBJECT_BYTES) return fail(Error::limit("presign max_bytes exceeds the 50 MiB object cap"));
    return sign_presigned_url(settings.signing_secret, settings.base_url, true, key, expiry, max_bytes, now);
  });
}

// Signs with GET and a max_bytes of 0, and the URL still carries that 0, since the verifier must
// be given the same value.
Result<std::string> presign_download_common(const BlobSettings& settings, std::string_view key, Duration expiry,
                                            WallTime now) {
  Span span = Span::info("tovik.blob.presign_download", kTarget);
  if constexpr (Span::enabled()) {
    span.field("blob.key_hash", key_hash(key)).field("blob.presign_expires_secs", expiry.secs);
  }
  return measured("presign_download", span, [&]() -> Result<std::string> {
    TOVIK_TRY(check_key(key));
    return sign_presigned_url(settings.signing_secret, settings.base_url, false, key, expiry, 0, now);
  });
}

}  // namespace tovik::blob
