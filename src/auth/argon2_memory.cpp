#include "auth/argon2_memory.hpp"

#include <sodium.h>

#include <new>
#include <utility>

#include "auth/phc.hpp"

namespace tovik::auth {
namespace {

// As long as the blocking pool keeps an idle thread: a burst of hashes does not pin its memory for good.
constexpr auto kIdleRelease = std::chrono::seconds(10);

}  // namespace

Argon2Block* Argon2Memory::get(std::size_t blocks) {
  if (blocks > size_) {
    blocks_.reset();
    size_ = 0;
    blocks_.reset(new (std::nothrow) Argon2Block[blocks]);
    if (!blocks_) return nullptr;
    size_ = blocks;
  }
  return blocks_.get();
}

void Argon2Memory::done(std::size_t used) {
  sodium_memzero(blocks_.get(), used * sizeof(Argon2Block));
  if (size_ > kBaselineMemoryKib) {
    blocks_.reset();
    size_ = 0;
  }
}

Argon2MemorySlots::Lease::~Lease() {
  if (memory_) owner_->give_back(std::move(memory_));
}

Argon2MemorySlots::Lease Argon2MemorySlots::take() {
  std::unique_ptr<Argon2Memory> memory;
  std::vector<Kept> stale;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      memory = std::move(free_.back().memory);
      free_.pop_back();
    }
    // The places given back longest ago are at the front.
    const auto now = std::chrono::steady_clock::now();
    std::size_t old = 0;
    while (old < free_.size() && now - free_[old].since > kIdleRelease) ++old;
    if (old > 0) {
      stale.assign(std::make_move_iterator(free_.begin()), std::make_move_iterator(free_.begin() + old));
      free_.erase(free_.begin(), free_.begin() + old);
    }
  }
  // `stale` frees its pages here, outside the lock.
  if (!memory) memory = std::make_unique<Argon2Memory>();
  return Lease(this, std::move(memory));
}

void Argon2MemorySlots::give_back(std::unique_ptr<Argon2Memory> memory) {
  std::lock_guard lock(mu_);
  if (free_.size() >= slots_) return;  // a taker beyond the places: its memory goes, after the unlock
  free_.push_back({std::move(memory), std::chrono::steady_clock::now()});
}

}  // namespace tovik::auth
