#pragma once

#include <string>
#include <string_view>

#include "auth/argon2_memory.hpp"
#include "auth/phc.hpp"

// Argon2 version 19 of one lane, computed with the processor's 256-bit vector instructions in memory
// that the caller keeps for its next computation (argon2_memory.hpp). libsodium's Argon2 computes about
// as fast but maps fresh pages for every call, and on a virtual machine the kernel took 8 ms to hand out
// and take back the 19 MiB of a baseline hash, as much as half the computation; libargon2's keeps its
// pages but computes without vector instructions, in twice the time. BLAKE2b is libsodium's.
namespace tovik::auth {

// Whether this computation takes `plan`: one lane, version 19, an output of 16 bytes or more, no secret
// key (there never is one), on a processor with AVX2. The key id takes no part in any computation.
bool argon2_one_lane_accepts(const VerifyPlan& plan) noexcept;

// The output of `plan` over `password` into `out`, on the calling thread, in the blocks of `kept`, which
// are wiped before the return; libargon2's result code (ARGON2_OK is 0), ARGON2_INCORRECT_PARAMETER for
// a plan not accepted above.
int argon2_compute_one_lane(const VerifyPlan& plan, std::string_view password, std::string& out,
                            Argon2Memory& kept);

}  // namespace tovik::auth
