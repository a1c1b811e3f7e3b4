#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records.hpp"
#include "util/siphash.hpp"

namespace tovik::py {

// The jobs one client has leased and not settled, by receipt. Each map hashes with a seed of its own,
// so the receipts a caller chooses to present cannot be aimed at one bucket. The mutex is held only
// for work on the map, never across a provider call.
class ReceiptMap {
 public:
  using Jobs = std::unordered_map<std::string, records::Job, KeyedHash>;

  std::mutex& mutex() noexcept { return mutex_; }
  // Guarded by mutex().
  Jobs& jobs() noexcept { return jobs_; }

 private:
  std::mutex mutex_;
  // Keyed SipHash with a key of this map's own: receipts come from callers, and a plain hash with a
  // constant mixed in keeps every collision of the plain hash.
  Jobs jobs_;
};

}  // namespace tovik::py
