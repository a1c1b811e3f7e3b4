/*
 * Computes the Argon2 hash a verification plan asks for, using one of three engines.
 * argon2_compute lets argon2_engine_for choose: the one-lane engine if it accepts the plan, then
 * libsodium, and libargon2 for the rest. The libsodium path translates its outcome into
 * libargon2's codes. The raw hash is left in `out`; comparing it is up to the caller.
 */
#include "auth/argon2_engines.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cstdint>

#include "auth/argon2_one_lane.hpp"

namespace tovik::auth {
namespace {

// sodium_init chooses the vector code for this processor; before it, libsodium computes Argon2 with its
// portable code. Safe to call from any thread, any number of times.
bool libsodium_ready() noexcept {
  // Runs once, even when threads race to it, and the answer is kept: after a failure, libsodium is
  // not chosen again in this process. A result of 1 means already initialised, hence the test for
  // zero or more.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The least number of passes libsodium accepts for the variant.
std::uint32_t libsodium_min_passes(Argon2Variant variant) noexcept {
  return variant == Argon2Variant::I ? crypto_pwhash_argon2i_OPSLIMIT_MIN : crypto_pwhash_argon2id_OPSLIMIT_MIN;
}

}  // namespace

bool argon2_libsodium_accepts(const VerifyPlan& plan) noexcept {
  const Argon2Settings& s = plan.settings;
  // Widened before multiplying: 4,194,304 KiB is 2^32 bytes, which would wrap to 0 in 32 bits.
  const std::uint64_t memory_bytes = std::uint64_t{s.memory_kib} * 1024;
  // libsodium's call has no argument for lanes or associated data and reads a salt of fixed
  // length, so a plan that differs there would get a wrong hash. libsodium_ready comes last, so
  // initialisation waits for a plan that otherwise fits.
  return (plan.variant == Argon2Variant::Id || plan.variant == Argon2Variant::I) &&
         plan.version == ARGON2_VERSION_13 && s.parallelism == 1 && plan.salt.size() == crypto_pwhash_SALTBYTES &&
         s.associated_data.empty() && s.output_bytes >= crypto_pwhash_BYTES_MIN &&
         s.time_cost >= libsodium_min_passes(plan.variant) && memory_bytes >= crypto_pwhash_MEMLIMIT_MIN &&
         memory_bytes <= crypto_pwhash_MEMLIMIT_MAX && libsodium_ready();
}

Argon2Engine argon2_engine_for(const VerifyPlan& plan) noexcept {
  if (argon2_one_lane_accepts(plan)) return Argon2Engine::OneLane;
  if (argon2_libsodium_accepts(plan)) return Argon2Engine::Libsodium;
  return Argon2Engine::Libargon2;
}

int argon2_compute_libargon2(const VerifyPlan& plan, std::string_view password, std::string& out) {
  // Sized before its address is taken; resizing `out` later could leave ctx.out dangling.
  out.assign(plan.settings.output_bytes, '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes non-const pointers but only reads the inputs.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(plan.salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(plan.salt.size());
  ctx.ad = plan.settings.associated_data.empty()
               ? nullptr
               : reinterpret_cast<std::uint8_t*>(const_cast<char*>(plan.settings.associated_data.data()));
  ctx.adlen = static_cast<std::uint32_t>(plan.settings.associated_data.size());
  ctx.t_cost = plan.settings.time_cost;
  // libargon2 counts memory in KiB, whereas the libsodium path has to convert to bytes.
  ctx.m_cost = plan.settings.memory_kib;
  ctx.lanes = plan.settings.parallelism;
  // One thread per computation whatever the lanes: the lane's bound then bounds the threads too.
  ctx.threads = 1;
  // 16 is 0x10, the older Argon2 version; any other number is computed as 0x13.
  ctx.version = plan.version == 16 ? ARGON2_VERSION_10 : ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The cast relies on Argon2Variant using the same numbers as argon2_type.
  return argon2_ctx(&ctx, static_cast<argon2_type>(plan.variant));
}

int argon2_compute_libsodium(const VerifyPlan& plan, std::string_view password, std::string& out) {
  // Checked again for direct callers; a refused plan leaves `out` untouched.
  if (!argon2_libsodium_accepts(plan)) return ARGON2_INCORRECT_PARAMETER;
  out.assign(plan.settings.output_bytes, '\0');
  auto* output = reinterpret_cast<unsigned char*>(out.data());
  const auto* salt = reinterpret_cast<const unsigned char*>(plan.salt.data());
  const std::size_t memory_bytes = std::size_t{plan.settings.memory_kib} * 1024;
  const int code =
      plan.variant == Argon2Variant::Id
          ? crypto_pwhash_argon2id(output, out.size(), password.data(), password.size(), salt,
                                   plan.settings.time_cost, memory_bytes, crypto_pwhash_argon2id_ALG_ARGON2ID13)
          : crypto_pwhash_argon2i(output, out.size(), password.data(), password.size(), salt,
                                  plan.settings.time_cost, memory_bytes, crypto_pwhash_argon2i_ALG_ARGON2I13);
  // libsodium reports only that it failed. With the parameters already checked, the failure is
  // passed on as one of memory.
  return code == 0 ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

int argon2_compute(const VerifyPlan& plan, std::string_view password, std::string& out, Argon2Memory& kept) {
  switch (argon2_engine_for(plan)) {
    case Argon2Engine::OneLane:
      // Only this engine receives `kept`; the other two manage their memory themselves.
      return argon2_compute_one_lane(plan, password, out, kept);
    case Argon2Engine::Libsodium:
      return argon2_compute_libsodium(plan, password, out);
    case Argon2Engine::Libargon2:
      break;
  }
  return argon2_compute_libargon2(plan, password, out);
}

}  // namespace tovik::auth
