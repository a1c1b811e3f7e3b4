#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The memory of Argon2 computations, kept from one computation to the next: mapping and touching the
// 19 MiB of a baseline hash afresh costs as much as half the computation. What is kept belongs to the
// places of the lane the computations run in, not to the threads that run them, so it is bounded by how
// many computations may run at once however many threads the blocking pool has started.
namespace tovik::auth {

// One 1 KiB block of Argon2's memory.
struct alignas(64) Argon2Block {
  std::uint64_t v[128];
};

// The blocks of one computation at a time. Not thread-safe: a computation holds it for its whole run.
class Argon2Memory {
 public:
  Argon2Memory() = default;
  Argon2Memory(const Argon2Memory&) = delete;
  Argon2Memory& operator=(const Argon2Memory&) = delete;

  // At least `blocks` blocks, their contents undefined; nullptr when they cannot be allocated.
  Argon2Block* get(std::size_t blocks);
  // Wipes the first `used` blocks (a block of the first pass would let a guess be checked for a
  // fraction of the full cost) and gives back memory beyond the baseline's size.
  void done(std::size_t used);

 private:
  std::unique_ptr<Argon2Block[]> blocks_;
  std::size_t size_ = 0;
};

// The kept memory of a lane of `slots` places: at most `slots` Argon2Memory are kept between
// computations. Thread-safe.
class Argon2MemorySlots {
 public:
  explicit Argon2MemorySlots(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}
  Argon2MemorySlots(const Argon2MemorySlots&) = delete;
  Argon2MemorySlots& operator=(const Argon2MemorySlots&) = delete;

  // One place's memory, given back when the lease goes; the slots must outlive it.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Argon2Memory& memory() noexcept { return *memory_; }

   private:
    friend class Argon2MemorySlots;
    Lease(Argon2MemorySlots* owner, std::unique_ptr<Argon2Memory> memory) noexcept
        : owner_(owner), memory_(std::move(memory)) {}
    Argon2MemorySlots* owner_;
    std::unique_ptr<Argon2Memory> memory_;
  };

  // The memory used last, so that computations one after another reuse one place's pages and the other
  // places stay empty. With more takers than places at once (callers outside the lane), the extra ones
  // get memory of their own that is not kept. Memory unused for a while is given back here too, as the
  // pool gives back its idle threads.
  Lease take();

 private:
  void give_back(std::unique_ptr<Argon2Memory> memory);

  struct Kept {
    std::unique_ptr<Argon2Memory> memory;
    std::chrono::steady_clock::time_point since;
  };
  // constant after construction
  const std::size_t slots_;
  std::mutex mu_;
  // guarded by mu_: the free places, the one given back last at the end
  std::vector<Kept> free_;
};

}  // namespace tovik::auth
