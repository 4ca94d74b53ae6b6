// The store's kept statements.
#include "statement_cache.hpp"

#include <sqlite3.h>

namespace kova::storage {

StatementCache::~StatementCache() { clear(); }

StatementCache::Lease StatementCache::acquire(std::string_view sql) {
  const auto found = entries_.find(sql);
  if (found == entries_.end() || found->second.in_use) return {};
  found->second.in_use = true;
  // The flag's address points into the map entry. unordered_map keeps its elements in place when
  // it rehashes, so a lease survives later insertions, but not clear().
  return Lease{found->second.statement, &found->second.in_use};
}

StatementCache::Lease StatementCache::keep(std::string_view sql, sqlite3_stmt* statement) {
  if (entries_.size() >= capacity) return {};
  auto [at, inserted] = entries_.emplace(std::string(sql), Entry{statement, true});
  if (!inserted) return {};
  return Lease{statement, &at->second.in_use};
}

void StatementCache::release(const Lease& lease) {
  // Resetting leaves the bindings in place, so they are cleared separately. The flag drops last,
  // once the statement is ready for the next acquire.
  sqlite3_reset(lease.statement);
  sqlite3_clear_bindings(lease.statement);
  *lease.in_use = false;
}

void StatementCache::clear() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.statement);
  entries_.clear();
}

}  // namespace kova::storage
