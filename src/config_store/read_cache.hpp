#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/clock.hpp"

namespace tovik {

// A per-process read cache of one kind of stored item (a config value, a flag rule), keyed by the
// caller's key. Absence is cached too. An entry answers while younger than 30 s; a put that finds 10,000
// entries first drops the stale ones, and everything when that is not enough.
//
// Own writes win over racing reads: a process never answers from the cache a value older than its own
// completed write of the key. Callers take a ticket before they ask the database and hand it back with
// the answer; an answer whose read or write began before a later-completed write of the same key is not
// stored (for two overlapping writes, whose commit order is unknown, the entry is invalidated so the
// next read asks the database).
//
// Thread-safe; the mutex is held only for one lookup or one put, never while the database is asked.
template <class T>
class ReadCache {
 public:
  static constexpr std::chrono::seconds kFreshness{30};
  static constexpr std::size_t kCapacity = 10'000;

  using Ticket = std::uint64_t;

  struct Lookup {
    // Present on a hit: the cached answer (itself absent when absence was cached).
    std::optional<std::optional<T>> hit;
    // For the put that follows a miss.
    Ticket ticket = 0;
  };

  explicit ReadCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  Lookup lookup(const std::string& key) {
    const MonoTime now = clock_->mono_now();
    std::lock_guard lock(mu_);
    Lookup out{std::nullopt, generation_};
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.usable && fresh(it->second, now)) out.hit = it->second.value;
    return out;
  }

  // A ticket for a write, taken before the write is sent.
  Ticket ticket() {
    std::lock_guard lock(mu_);
    return generation_;
  }

  // Stores what a read found, unless a write of the key completed since the read's ticket was taken.
  void put_read(const std::string& key, std::optional<T> value, Ticket ticket) {
    const MonoTime now = clock_->mono_now();
    std::lock_guard lock(mu_);
    prune_if_full(now);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.last_write > ticket) return;
      it->second.value = std::move(value);
      it->second.stored_at = now;
      it->second.usable = true;
      return;
    }
    // The entry that would have told us about a later write may have been pruned.
    if (ticket < pruned_at_) return;
    entries_.emplace(key, Entry{std::move(value), now, 0, true});
  }

  // Stores what a successful write wrote.
  void put_write(const std::string& key, std::optional<T> value, Ticket ticket) {
    const MonoTime now = clock_->mono_now();
    std::lock_guard lock(mu_);
    prune_if_full(now);
    const Ticket done = ++generation_;
    auto it = entries_.find(key);
    const bool overlapped = it != entries_.end() ? it->second.last_write > ticket : ticket < pruned_at_;
    Entry entry{std::move(value), now, done, !overlapped};
    if (it != entries_.end()) {
      it->second = std::move(entry);
    } else {
      entries_.emplace(key, std::move(entry));
    }
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::optional<T> value;
    MonoTime stored_at;
    // The generation of the last write of this key that completed in this process; 0 when none did.
    Ticket last_write = 0;
    bool usable = true;
  };

  static bool fresh(const Entry& e, MonoTime now) { return now < e.stored_at || now - e.stored_at < kFreshness; }

  void prune_if_full(MonoTime now) {
    if (entries_.size() < kCapacity) return;
    std::erase_if(entries_, [now](const auto& kv) { return !fresh(kv.second, now); });
    if (entries_.size() >= kCapacity) entries_.clear();
    // The generations of forgotten writes must not let an older read in.
    pruned_at_ = generation_;
  }

  // constant after construction
  const std::shared_ptr<const Clock> clock_;

  // guarded by mu_
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  Ticket generation_ = 0;
  Ticket pruned_at_ = 0;
};

}  // namespace tovik
