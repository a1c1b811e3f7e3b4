#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/phc.hpp"
#include "error.hpp"
#include "rt/bounded_lane.hpp"

// Argon2id password hashing and verification, shared by both auth providers: no storage, no state.
namespace tovik::auth {

inline constexpr std::size_t kMaxPasswordBytes = 4096;
inline constexpr std::size_t kMaxPasswordHashBytes = 1024;

// The lane every Argon2 computation of the process runs in: one place per processor. Each computation
// holds its memory cost (19 MiB at the baseline) until it ends, so callers beyond that wait their turn
// instead of multiplying the memory and the threads. Each place keeps up to the baseline's memory for
// the next computation, whichever thread runs it.
rt::BoundedLane& argon2_lane();

// The PHC string of a fresh baseline hash (16 random bytes of salt).
//   Invalid "password must not be empty"; Limit "password is {} bytes; max is {}";
//   Backend "argon2 hashing failed: {}"; Backend "hash task failed: {}" (the task did not complete,
//   the random source failing included).
[[nodiscard]] asio::awaitable<Result<std::string>> hash_password(std::string password);
// Whether `password` matches `stored`, computed with the string's own variant, version and costs.
//   The two password checks above, then Limit "password hash exceeds the maximum size";
//   Invalid "malformed password hash: {}" for a string that cannot be verified (costs above
//   m=1048576 KiB, t=64 or p=64 included, refused before any computation);
//   Backend "argon2 verification failed"; Backend "verify task failed: {}".
[[nodiscard]] asio::awaitable<Result<bool>> verify_password(std::string password, std::string stored);

}  // namespace tovik::auth
