#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/io_context.hpp>

#include "records.hpp"
#include "rt/runtime.hpp"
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

  // The runtime context every queue operation of the client runs on, taken in turn at the first one.
  // On one thread, the pool's connections the operations use stay homed there: spread over the
  // contexts, each round trip moved its connection's socket to another thread's reactor and woke
  // that thread.
  asio::io_context& home() noexcept {
    asio::io_context* home = home_.load(std::memory_order_acquire);
    if (home != nullptr) return *home;
    asio::io_context* picked = &rt::runtime().io();
    return home_.compare_exchange_strong(home, picked, std::memory_order_acq_rel) ? *picked : *home;
  }

 private:
  std::atomic<asio::io_context*> home_{nullptr};
  std::mutex mutex_;
  // Keyed SipHash with a key of this map's own: receipts come from callers, and a plain hash with a
  // constant mixed in keeps every collision of the plain hash.
  Jobs jobs_;
};

}  // namespace tovik::py
