#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records.hpp"

namespace tovik::py {

// The jobs one client has leased and not settled, by receipt. Each map hashes with a seed of its own,
// so the receipts a caller chooses to present cannot be aimed at one bucket. The mutex is held only
// for work on the map, never across a provider call.
class ReceiptMap {
 public:
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s) ^ static_cast<std::size_t>(seed * 0x9E3779B97F4A7C15ull);
    }
  };

  ReceiptMap() : jobs_(0, SeededHash{std::random_device{}()}) {}

  std::mutex& mutex() noexcept { return mutex_; }
  // Guarded by mutex().
  std::unordered_map<std::string, records::Job, SeededHash>& jobs() noexcept { return jobs_; }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, records::Job, SeededHash> jobs_;
};

}  // namespace tovik::py
