#include "auth/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "auth/argon2_engines.hpp"
#include "auth/argon2_memory.hpp"
#include "auth/phc.hpp"
#include "rt/refusal_error.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovik::auth {
namespace {

std::atomic<std::uint64_t> next_task_id{1};

// Copies of a password are wiped when they go, so a freed heap block does not keep it.
struct SecretText {
  std::string text;
  explicit SecretText(std::string t) : text(std::move(t)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

Status check_password(const std::string& password) {
  if (password.empty()) return fail(Error::invalid("password must not be empty"));
  if (password.size() > kMaxPasswordBytes) {
    return fail(Error::limit("password is " + std::to_string(password.size()) + " bytes; max is " +
                             std::to_string(kMaxPasswordBytes)));
  }
  return {};
}

// The description of a task that did not complete, as the runtime words it.
std::string task_failure(std::uint64_t id, std::exception_ptr error) {
  std::string what;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (what.empty()) return "task " + std::to_string(id) + " panicked";
  return "task " + std::to_string(id) + " panicked with message \"" + what + "\"";
}

// The error of a computation that did not complete: memory that could not be had for it is the
// machine's refusal, as for any call; anything else is the task's own failure, "{step} task failed: ...".
Error task_error(std::string_view step, std::uint64_t id, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return rt::out_of_memory_error();
  } catch (...) {
  }
  return Error::backend(std::string(step) + " task failed: " + task_failure(id, error));
}

// One kept memory per place of the lane: each computation takes one with its place and gives it back
// after, so the memory kept between hashes is the lane's width times the baseline's 19 MiB at most,
// however many threads of the blocking pool have run a computation. Never destroyed, as the lane.
Argon2MemorySlots& kept_memory() {
  static Argon2MemorySlots* slots = new Argon2MemorySlots(argon2_lane().limit());
  return *slots;
}

struct HashOutcome {
  int code = ARGON2_OK;
  std::string phc;
};

struct VerifyOutcome {
  std::optional<std::string> fault;  // the string cannot be verified
  int code = ARGON2_OK;              // the computation's result code
  bool matches = false;
};

}  // namespace

rt::BoundedLane& argon2_lane() {
  // Never destroyed: blocking tasks may still run at exit.
  static rt::BoundedLane* lane = new rt::BoundedLane(std::max(1u, std::thread::hardware_concurrency()));
  return *lane;
}

asio::awaitable<Result<std::string>> hash_password(std::string password) {
  TOVIK_CO_TRY(check_password(password));
  const std::uint64_t task_id = next_task_id.fetch_add(1);
  auto secret = std::make_shared<SecretText>(std::move(password));
  auto work = [secret]() -> HashOutcome {
    VerifyPlan plan;
    plan.salt.assign(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(plan.salt.data()), static_cast<int>(kSaltBytes)) != 1) {
      throw std::runtime_error("the operating system's random source failed");
    }
    std::string output;
    HashOutcome out;
    Argon2MemorySlots::Lease kept = kept_memory().take();
    out.code = argon2_compute(plan, secret->text, output, kept.memory());
    if (out.code == ARGON2_OK) out.phc = format_baseline_phc(plan.salt, output);
    return out;
  };
  std::exception_ptr error;
  std::optional<rt::Started<HashOutcome>> outcome;
  try {
    outcome.emplace(co_await rt::run_in_lane(argon2_lane(), std::move(work)));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_return fail(task_error("hash", task_id, error));
  if (!*outcome) co_return fail(rt::refusal_error(outcome->error()));
  if ((*outcome)->code == ARGON2_MEMORY_ALLOCATION_ERROR) co_return fail(rt::out_of_memory_error());
  if ((*outcome)->code != ARGON2_OK) co_return fail(Error::backend("argon2 hashing failed: cryptographic error"));
  co_return std::move((*outcome)->phc);
}

asio::awaitable<Result<bool>> verify_password(std::string password, std::string stored) {
  TOVIK_CO_TRY(check_password(password));
  if (stored.size() > kMaxPasswordHashBytes) co_return fail(Error::limit("password hash exceeds the maximum size"));
  const std::uint64_t task_id = next_task_id.fetch_add(1);
  auto secret = std::make_shared<SecretText>(std::move(password));
  auto work = [secret, stored = std::move(stored)]() -> VerifyOutcome {
    VerifyOutcome out;
    auto plan = plan_verification(stored);
    if (!plan) {
      out.fault = std::move(plan).error();
      return out;
    }
    if (!*plan) return out;  // no salt or no output: matches nothing
    std::string computed;
    Argon2MemorySlots::Lease kept = kept_memory().take();
    out.code = argon2_compute(**plan, secret->text, computed, kept.memory());
    if (out.code == ARGON2_OK) {
      out.matches = CRYPTO_memcmp(computed.data(), (*plan)->expected.data(), computed.size()) == 0;
    }
    OPENSSL_cleanse(computed.data(), computed.size());
    return out;
  };
  std::exception_ptr error;
  std::optional<rt::Started<VerifyOutcome>> outcome;
  try {
    outcome.emplace(co_await rt::run_in_lane(argon2_lane(), std::move(work)));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_return fail(task_error("verify", task_id, error));
  if (!*outcome) co_return fail(rt::refusal_error(outcome->error()));
  if ((*outcome)->fault) co_return fail(Error::invalid("malformed password hash: " + *(*outcome)->fault));
  if ((*outcome)->code == ARGON2_MEMORY_ALLOCATION_ERROR) co_return fail(rt::out_of_memory_error());
  if ((*outcome)->code != ARGON2_OK) co_return fail(Error::backend("argon2 verification failed"));
  co_return (*outcome)->matches;
}

}  // namespace tovik::auth
