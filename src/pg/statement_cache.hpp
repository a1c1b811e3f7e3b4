#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pg/db_failure.hpp"
#include "pg/value.hpp"

namespace tovik::pg {

// One statement prepared on a session under a name of its own.
struct PreparedStatement {
  std::string name;
  // Set when the server refused to prepare it. A statement sent in the same pipeline behind the
  // prepare then fails with "prepared statement does not exist", and reports this failure instead.
  std::optional<DbFailure> prepare_failure;
};

// The statements prepared on one session, found by SQL text and parameter types (the same text with
// other parameter types is another statement on the server), the least recently used dropped beyond
// `capacity`. Pure bookkeeping: the owner sends the Parse and DEALLOCATE messages it asks for.
// Not thread-safe: it belongs to its connection's current user.
class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  // `capacity` is at least 1.
  explicit StatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The statement prepared for `sql` with these parameter types, now the most recently used; null when
  // there is none.
  std::shared_ptr<PreparedStatement> find(const std::string& sql, const Params& params);

  // Records a statement about to be prepared and returns it under a fresh name. A statement dropped to
  // stay within the capacity has its name added to the names to deallocate.
  std::shared_ptr<PreparedStatement> insert(const std::string& sql, const Params& params);

  // Forgets `stmt` if it is still cached (its prepare failed, or its plan went stale). `deallocate`:
  // the server holds it, so its name joins the names to deallocate.
  void erase(const std::shared_ptr<PreparedStatement>& stmt, bool deallocate);

  // The names the server still holds but the cache dropped, taken by the caller, who deallocates them.
  std::vector<std::string> take_to_deallocate() { return std::exchange(to_deallocate_, {}); }
  bool has_to_deallocate() const noexcept { return !to_deallocate_.empty(); }

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<PreparedStatement> stmt;
  };
  // A key is the SQL text, U+0000 and the parameter types' OIDs; a lookup compares a statement with
  // the stored keys as it stands, without building its key.
  struct Lookup {
    std::string_view sql;
    const Params& params;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const std::string& key) const noexcept;
    std::size_t operator()(const Lookup& l) const noexcept;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
    bool operator()(const Lookup& l, const std::string& key) const noexcept;
    bool operator()(const std::string& key, const Lookup& l) const noexcept { return (*this)(l, key); }
  };
  static std::string key_of(const std::string& sql, const Params& params);

  // constant after construction
  std::size_t capacity_;
  // most recently used first
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator, KeyHash, KeyEqual> by_key_;
  std::vector<std::string> to_deallocate_;
  std::uint64_t next_name_ = 0;
};

}  // namespace tovik::pg
