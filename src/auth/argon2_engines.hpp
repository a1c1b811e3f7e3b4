#pragma once

#include <string>
#include <string_view>

#include "auth/argon2_memory.hpp"
#include "auth/phc.hpp"

// The computations of an Argon2 output, each giving the same bytes for what it accepts. The one-lane
// computation of this library (argon2_one_lane.hpp) takes every one-lane hash of version 19 on a
// processor with AVX2. Without AVX2, libsodium's, which picks its vector code for the processor at run
// time, takes one lane of Argon2id or Argon2i version 19 with a 16-byte salt and no associated data.
// libargon2's portable build computes everything else.
namespace tovik::auth {

enum class Argon2Engine : unsigned char { Libargon2, Libsodium, OneLane };

// The engine that computes `plan`: the first of one-lane, libsodium and libargon2 that accepts it.
Argon2Engine argon2_engine_for(const VerifyPlan& plan) noexcept;

// Each computes the output of `plan` over `password` into `out` (resized to the plan's output length) on
// the calling thread and returns libargon2's result code (ARGON2_OK is 0). libsodium tells no reason for
// a failure; with a plan it accepts, only the allocation of its memory can fail, so that is the code.
int argon2_compute_libargon2(const VerifyPlan& plan, std::string_view password, std::string& out);
int argon2_compute_libsodium(const VerifyPlan& plan, std::string_view password, std::string& out);
// What libsodium's crypto_pwhash_argon2id and crypto_pwhash_argon2i accept; the key id takes no part in
// any computation, so it is no reason to refuse.
bool argon2_libsodium_accepts(const VerifyPlan& plan) noexcept;

// The computation by the plan's engine; the one-lane computation works in `kept`, the others in memory
// of their own that they give back.
int argon2_compute(const VerifyPlan& plan, std::string_view password, std::string& out, Argon2Memory& kept);

}  // namespace tovik::auth
