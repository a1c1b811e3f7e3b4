/*
 * Keeps values in a hash map under their namespaced names and carries out reads, conditional
 * writes, counters, expiry and paged scans on it. The _now methods do the work: they check their
 * input and read the clock, then take the mutex and judge entries with live_at. The awaitable
 * methods pass their arguments on to these. An expired entry counts as absent even while it is
 * still in the map, and it leaves by a get, exists, del or sweep, or is overwritten by a later
 * write.
 */
#include "kv/memory.hpp"

#include <algorithm>

#include "keys.hpp"
#include "kv/rules.hpp"

namespace tovik {

MemoryKv::MemoryKv(std::string ns, std::shared_ptr<const Clock> clock) : ns_(std::move(ns)), clock_(std::move(clock)) {}

Result<std::optional<Bytes>> MemoryKv::get_now(std::string_view key) {
  TOVIK_TRY(kv::check_key(ns_, key));
  const std::string stored = ns_key(ns_, key);
  // The clock is read before the lock is taken, so time spent waiting for the mutex does not count
  // against the entry.
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  if (it == entries_.end()) return std::optional<Bytes>();
  // An entry is dead from the very instant of expires_at, and is dropped here rather than left for
  // the sweep.
  if (!it->second.live_at(now)) {
    entries_.erase(it);
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(it->second.value);
}

Result<std::vector<std::optional<Bytes>>> MemoryKv::mget_now(const std::vector<std::string>& keys) {
  std::vector<std::optional<Bytes>> out;
  if (keys.empty()) return out;
  // Keys are checked before the first lookup, so one refused key fails the whole call and no
  // partial list is returned.
  for (const auto& k : keys) TOVIK_TRY(kv::check_key(ns_, k));
  std::vector<std::string> stored;
  stored.reserve(keys.size());
  for (const auto& k : keys) stored.push_back(ns_key(ns_, k));
  out.reserve(keys.size());
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  // Slot i of the result answers keys[i], and a repeated key is answered each time. Expired
  // entries are reported as absent but stay in the map.
  for (const auto& s : stored) {
    auto it = entries_.find(s);
    if (it != entries_.end() && it->second.live_at(now)) {
      out.emplace_back(it->second.value);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

Result<bool> MemoryKv::set_now(std::string_view key, Bytes value, const SetOptions& options) {
  TOVIK_TRY(kv::check_key(ns_, key));
  TOVIK_TRY(kv::check_value(value.size()));
  std::optional<std::uint64_t> ttl_secs;
  if (options.ttl) {
    TOVIK_ASSIGN_OR_RETURN(ttl_secs, kv::ttl_whole_secs(*options.ttl));
  }
  std::string stored = ns_key(ns_, key);
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  const bool live = it != entries_.end() && it->second.live_at(now);
  // An expired entry counts as missing for both modes: IfNotExists may replace it, and IfExists
  // refuses to bring it back.
  if ((options.mode == SetMode::IfNotExists && live) || (options.mode == SetMode::IfExists && !live)) return false;
  // Without a ttl the new entry never expires, even if the one it replaces had a deadline.
  Entry entry{std::move(value), std::nullopt};
  if (ttl_secs) entry.expires_at = saturating_add(now, Duration::from_secs(*ttl_secs));
  // emplace would leave an existing entry untouched, so an entry that is present, live or expired,
  // has to be assigned to.
  if (it != entries_.end()) {
    it->second = std::move(entry);
  } else {
    entries_.emplace(std::move(stored), std::move(entry));
  }
  return true;
}

Result<bool> MemoryKv::del_now(std::string_view key) {
  TOVIK_TRY(kv::check_key(ns_, key));
  const std::string stored = ns_key(ns_, key);
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  if (it == entries_.end()) return false;
  // Liveness is taken before the erase invalidates the iterator. An expired entry is removed too,
  // but the answer is false because the caller could no longer see it.
  const bool live = it->second.live_at(now);
  entries_.erase(it);
  return live;
}

Result<bool> MemoryKv::exists_now(std::string_view key) {
  TOVIK_TRY(kv::check_key(ns_, key));
  const std::string stored = ns_key(ns_, key);
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  if (it == entries_.end()) return false;
  if (!it->second.live_at(now)) {
    entries_.erase(it);
    return false;
  }
  return true;
}

Result<std::int64_t> MemoryKv::incr_now(std::string_view key, std::int64_t amount) {
  TOVIK_TRY(kv::check_key(ns_, key));
  std::string stored = ns_key(ns_, key);
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  const bool live = it != entries_.end() && it->second.live_at(now);
  // A missing or expired counter starts from 0, so its first increment gives the amount itself.
  std::int64_t old = 0;
  if (live) {
    auto parsed = kv::parse_counter(it->second.value.view());
    if (!parsed) return fail(kv::not_an_integer());
    old = *parsed;
  }
  // The sum is worked out before anything is written, so a refused addition leaves the stored
  // value as it was.
  TOVIK_ASSIGN_OR_RETURN(const std::int64_t next, kv::add_counter(old, amount));
  Bytes text(std::to_string(next));
  // Only the value of a live counter changes, so its deadline stays: "5" plus 3 becomes "8" with
  // the same expiry. Had it expired, the result would be "3" with no expiry.
  if (live) {
    it->second.value = std::move(text);
  } else if (it != entries_.end()) {
    it->second = Entry{std::move(text), std::nullopt};
  } else {
    entries_.emplace(std::move(stored), Entry{std::move(text), std::nullopt});
  }
  return next;
}

Result<bool> MemoryKv::expire_now(std::string_view key, Duration ttl) {
  TOVIK_TRY(kv::check_key(ns_, key));
  TOVIK_ASSIGN_OR_RETURN(const std::uint64_t secs, kv::ttl_whole_secs(ttl));
  const std::string stored = ns_key(ns_, key);
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  // Expired entries are refused, since a new deadline would make an old value visible again.
  if (it == entries_.end() || !it->second.live_at(now)) return false;
  it->second.expires_at = saturating_add(now, Duration::from_secs(secs));
  return true;
}

Result<bool> MemoryKv::cas_now(std::string_view key, const std::optional<Bytes>& expected, Bytes value) {
  TOVIK_TRY(kv::check_key(ns_, key));
  TOVIK_TRY(kv::check_value(value.size()));
  std::string stored = ns_key(ns_, key);
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  const Bytes* current = (it != entries_.end() && it->second.live_at(now)) ? &it->second.value : nullptr;
  // An empty expected means the key must be absent or expired; otherwise a live value must equal
  // it.
  const bool matches = expected ? (current != nullptr && *current == *expected) : current == nullptr;
  if (!matches) return false;
  if (it != entries_.end()) {
    // A successful swap also drops any deadline the old entry had.
    it->second = Entry{std::move(value), std::nullopt};
  } else {
    entries_.emplace(std::move(stored), Entry{std::move(value), std::nullopt});
  }
  return true;
}

Result<ScanPage> MemoryKv::scan_now(std::string_view prefix, const std::optional<std::string>& cursor,
                                    std::uint32_t limit) {
  const std::uint32_t effective = kv::effective_scan_limit(limit);
  const std::string stored_prefix = ns_key(ns_, prefix);
  const MonoTime now = clock_->mono_now();
  std::vector<std::string> kept;
  {
    // Only the copying of names needs the lock; sorting works on the copies after it is released.
    std::lock_guard lock(mu_);
    for (const auto& [k, entry] : entries_) {
      if (!entry.live_at(now) || !std::string_view(k).starts_with(stored_prefix)) continue;
      // The cursor is a full stored name, namespace included, and the strict comparison keeps the
      // last key of the previous page from appearing again.
      if (cursor && !(std::string_view(k) > std::string_view(*cursor))) continue;
      kept.push_back(k);
    }
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp), as the order requires.
  ScanPage page;
  // With a limit of 2 and c, a, b kept, the page is a, b and the cursor is b. A page that is
  // exactly full gets a cursor as well, so the page after it can be empty. effective must be at
  // least 1 for kept.back() to be valid.
  if (kept.size() >= effective) {
    std::partial_sort(kept.begin(), kept.begin() + effective, kept.end());
    kept.resize(effective);
    page.cursor = kept.back();
  } else {
    std::sort(kept.begin(), kept.end());
  }
  page.keys.reserve(kept.size());
  for (const auto& k : kept) page.keys.push_back(strip_ns(ns_, k));
  return page;
}

void MemoryKv::sweep_now() {
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [now](const auto& kv) { return !kv.second.live_at(now); });
}

// Keys are taken by value so that they live in the coroutine frame until the awaitable runs. The
// bodies never suspend while holding the mutex.
asio::awaitable<Result<std::optional<Bytes>>> MemoryKv::get(std::string key) { co_return get_now(key); }
asio::awaitable<Result<std::vector<std::optional<Bytes>>>> MemoryKv::mget(std::vector<std::string> keys) {
  co_return mget_now(keys);
}
asio::awaitable<Result<bool>> MemoryKv::set(std::string key, Bytes value, SetOptions options) {
  co_return set_now(key, std::move(value), options);
}
asio::awaitable<Result<bool>> MemoryKv::del(std::string key) { co_return del_now(key); }
asio::awaitable<Result<bool>> MemoryKv::exists(std::string key) { co_return exists_now(key); }
asio::awaitable<Result<std::int64_t>> MemoryKv::incr(std::string key, std::int64_t amount) {
  co_return incr_now(key, amount);
}
asio::awaitable<Result<bool>> MemoryKv::expire(std::string key, Duration ttl) { co_return expire_now(key, ttl); }
asio::awaitable<Result<bool>> MemoryKv::cas(std::string key, std::optional<Bytes> expected, Bytes value) {
  co_return cas_now(key, expected, std::move(value));
}
asio::awaitable<Result<ScanPage>> MemoryKv::scan(std::string prefix, std::optional<std::string> cursor,
                                                 std::uint32_t limit) {
  co_return scan_now(prefix, cursor, limit);
}
asio::awaitable<Status> MemoryKv::sweep() {
  sweep_now();
  co_return Status{};
}

}  // namespace tovik
