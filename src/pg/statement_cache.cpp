/*
 * Remembers which statements a session has prepared, in a recency list that owns the entries and a
 * hash index holding iterators into that list. The two must change together, since an index entry
 * left behind would point at a freed node. A miss in find is followed by insert, which makes room
 * at the old end and queues the evicted names for deallocation.
 */
#include "pg/statement_cache.hpp"

#include <cstring>
#include <functional>

namespace tovik::pg {

namespace {

// The hash of a key from its two parts, so that a stored key and a lookup hash alike.
std::size_t hash_parts(std::string_view sql, std::string_view oids) noexcept {
  const std::size_t h = std::hash<std::string_view>{}(sql);
  return h ^ (std::hash<std::string_view>{}(oids) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

std::size_t StatementCache::KeyHash::operator()(const std::string& key) const noexcept {
  // Only the first zero byte separates the parts; the OID bytes after it may contain zeros too.
  const std::size_t end = key.find('\0');
  const std::string_view k(key);
  return hash_parts(k.substr(0, end), end == std::string_view::npos ? std::string_view() : k.substr(end + 1));
}

std::size_t StatementCache::KeyHash::operator()(const Lookup& l) const noexcept {
  Oid oids[16];
  // Beyond 16 parameters the full key is built and hashed by the other overload, which gives the
  // same hash at the cost of an allocation.
  if (l.params.size() > std::size(oids)) return (*this)(key_of(std::string(l.sql), l.params));
  for (std::size_t i = 0; i < l.params.size(); ++i) oids[i] = l.params[i].oid();
  return hash_parts(l.sql, std::string_view(reinterpret_cast<const char*>(oids), l.params.size() * sizeof(Oid)));
}

bool StatementCache::KeyEqual::operator()(const Lookup& l, const std::string& key) const noexcept {
  const std::size_t n = l.sql.size();
  // The exact size check keeps the reads below in range: nine characters of SQL and one 4-byte OID
  // need 14 bytes.
  if (key.size() != n + 1 + l.params.size() * sizeof(Oid)) return false;
  if (key.compare(0, n, l.sql) != 0 || key[n] != '\0') return false;
  for (std::size_t i = 0; i < l.params.size(); ++i) {
    Oid stored;
    // Copied out because an OID starts wherever the text ends, which may be unaligned.
    std::memcpy(&stored, key.data() + n + 1 + i * sizeof(Oid), sizeof stored);
    if (stored != l.params[i].oid()) return false;
  }
  return true;
}

std::string StatementCache::key_of(const std::string& sql, const Params& params) {
  // SQL text never holds U+0000 (it is refused before it gets here), so the text ends where the
  // types begin.
  std::string key;
  key.reserve(sql.size() + 1 + params.size() * sizeof(Oid));
  key += sql;
  key.push_back('\0');
  for (const Param& p : params) {
    const Oid oid = p.oid();
    key.append(reinterpret_cast<const char*>(&oid), sizeof oid);
  }
  return key;
}

std::shared_ptr<PreparedStatement> StatementCache::find(const std::string& sql, const Params& params) {
  if (entries_.empty()) return nullptr;
  // A session mostly runs again the statement it ran last: compared in place, it costs no hashing.
  const Lookup lookup{sql, params};
  if (KeyEqual{}(lookup, entries_.front().key)) return entries_.front().stmt;
  const auto at = by_key_.find(lookup);
  if (at == by_key_.end()) return nullptr;
  // Splicing relinks the node without moving it, so the iterator in the index stays valid.
  entries_.splice(entries_.begin(), entries_, at->second);
  return at->second->stmt;
}

std::shared_ptr<PreparedStatement> StatementCache::insert(const std::string& sql, const Params& params) {
  auto stmt = std::make_shared<PreparedStatement>();
  stmt->name = "tovik_s" + std::to_string(++next_name_);
  std::string key = key_of(sql, params);
  if (const auto old = by_key_.find(key); old != by_key_.end()) erase(old->second->stmt, true);
  while (entries_.size() >= capacity_) {
    to_deallocate_.push_back(entries_.back().stmt->name);
    // The index goes first, as its key is read from the entry that pop_back destroys.
    by_key_.erase(entries_.back().key);
    entries_.pop_back();
  }
  entries_.push_front(Entry{key, stmt});
  by_key_.emplace(std::move(key), entries_.begin());
  return stmt;
}

void StatementCache::erase(const std::shared_ptr<PreparedStatement>& stmt, bool deallocate) {
  // Matches by pointer, not by key, so a newer entry for the same SQL is left alone; a statement
  // already evicted changes nothing.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->stmt != stmt) continue;
    by_key_.erase(it->key);
    entries_.erase(it);
    if (deallocate) to_deallocate_.push_back(stmt->name);
    return;
  }
}

}  // namespace tovik::pg
