#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// Password hash strings (the PHC string format) and the Argon2 settings they carry. Pure functions:
// nothing here computes a hash.
namespace tovik::auth {

// The settings of every new hash.
inline constexpr std::uint32_t kBaselineMemoryKib = 19456;
inline constexpr std::uint32_t kBaselineTimeCost = 2;
inline constexpr std::uint32_t kBaselineParallelism = 1;
inline constexpr std::uint32_t kBaselineVersion = 19;
inline constexpr std::size_t kBaselineOutputBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;

// The most a stored hash may make one verification cost: 1 GiB of memory, 64 passes, 64 lanes.
// Above that a hash in a user table could pin a processor for hours or ask for terabytes.
inline constexpr std::uint32_t kMaxMemoryKib = 1'048'576;
inline constexpr std::uint32_t kMaxTimeCost = 64;
inline constexpr std::uint32_t kMaxParallelism = 64;

// What is wrong with a hash string, in the words of the "malformed password hash: {}" message.
using PhcFault = std::string;
template <class T>
using PhcResult = tl::expected<T, PhcFault>;

struct PhcParam {
  std::string name;
  std::string value;
};

// "$id[$v=version][$name=value,...][$salt[$output]]", checked for its syntax only.
struct PhcString {
  std::string id;
  std::optional<std::uint32_t> version;
  std::vector<PhcParam> params;
  // The salt as written (B64 text); decoding it is the algorithm's business.
  std::optional<std::string> salt;
  // The output, decoded: 10 to 64 bytes.
  std::optional<std::string> output;
};

PhcResult<PhcString> parse_phc(std::string_view text);

enum class Argon2Variant : std::uint8_t { D = 0, I = 1, Id = 2 };  // libargon2's argon2_type numbers

struct Argon2Settings {
  std::uint32_t memory_kib = kBaselineMemoryKib;
  std::uint32_t time_cost = kBaselineTimeCost;
  std::uint32_t parallelism = kBaselineParallelism;
  std::string key_id;           // decoded; recorded, never used (no secret key is configured)
  std::string associated_data;  // decoded
  std::size_t output_bytes = kBaselineOutputBytes;
};

// Reads m, t, p, keyid and data, each absent one at its baseline, and the output length of the stored
// output. Any other parameter, or a value Argon2 does not accept, is a fault.
PhcResult<Argon2Settings> read_argon2_settings(const PhcString& phc);

// "argon2id", "argon2i" or "argon2d"; anything else is no Argon2 variant.
std::optional<Argon2Variant> argon2_variant(std::string_view id) noexcept;

// A hash string that verify_password will compute: variant, version (absent means 19), decoded salt
// and settings, with the costs within the caps above.
struct VerifyPlan {
  Argon2Variant variant = Argon2Variant::Id;
  std::uint32_t version = kBaselineVersion;
  std::string salt;
  std::string expected;
  Argon2Settings settings;
};

// Absent when the string lacks a salt or an output (such a string matches no password).
PhcResult<std::optional<VerifyPlan>> plan_verification(std::string_view stored);

// Whether the stored text falls short of the baseline (or is no usable Argon2id string, costs above the
// caps included). Never fails.
bool needs_rehash(std::string_view stored) noexcept;

// The string of a new baseline hash: "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<output>".
std::string format_baseline_phc(std::string_view salt, std::string_view output);

}  // namespace tovik::auth
