#include "pg/statement_cache.hpp"

namespace tovik::pg {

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
  const auto at = by_key_.find(key_of(sql, params));
  if (at == by_key_.end()) return nullptr;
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
    by_key_.erase(entries_.back().key);
    entries_.pop_back();
  }
  entries_.push_front(Entry{key, stmt});
  by_key_.emplace(std::move(key), entries_.begin());
  return stmt;
}

void StatementCache::erase(const std::shared_ptr<PreparedStatement>& stmt, bool deallocate) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->stmt != stmt) continue;
    by_key_.erase(it->key);
    entries_.erase(it);
    if (deallocate) to_deallocate_.push_back(stmt->name);
    return;
  }
}

}  // namespace tovik::pg
