#pragma once

#include <string>
#include <string_view>

#include "auth/phc.hpp"

// The two computations of an Argon2 output. libsodium's picks its vector code for the processor at run
// time and takes about two thirds of the time of libargon2's portable build, but it computes one lane
// of Argon2id or Argon2i version 19 with a 16-byte salt and no associated data only; libargon2 computes
// everything else. Both give the same bytes for what they both accept.
namespace tovik::auth {

enum class Argon2Engine : unsigned char { Libargon2, Libsodium };

// The engine that computes `plan`: libsodium whenever it accepts the plan, else libargon2.
Argon2Engine argon2_engine_for(const VerifyPlan& plan) noexcept;

// Each computes the output of `plan` over `password` into `out` (resized to the plan's output length) on
// the calling thread and returns libargon2's result code (ARGON2_OK is 0). libsodium tells no reason for
// a failure; with a plan it accepts, only the allocation of its memory can fail, so that is the code.
int argon2_compute_libargon2(const VerifyPlan& plan, std::string_view password, std::string& out);
int argon2_compute_libsodium(const VerifyPlan& plan, std::string_view password, std::string& out);

// The computation by the plan's engine.
int argon2_compute(const VerifyPlan& plan, std::string_view password, std::string& out);

}  // namespace tovik::auth
