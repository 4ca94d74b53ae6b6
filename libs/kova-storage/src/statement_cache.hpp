// Prepared statements kept for the life of the store's connection, so that a store operation
// prepares each statement text once instead of on every call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace kova::storage {

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // A kept statement while one operation uses it.
  struct Lease {
    sqlite3_stmt* statement = nullptr;
    bool* in_use = nullptr;
  };

  // The kept statement for this text, marked in use; empty when there is none or it is in use
  // already (a query run inside another run of the same text prepares its own).
  Lease acquire(std::string_view sql);
  // Keeps a statement that was just prepared for this text, marked in use; empty when the cache
  // is full, in which case the caller finalises the statement itself.
  Lease keep(std::string_view sql, sqlite3_stmt* statement);
  // Resets the statement and drops its bindings (texts are bound without copying).
  static void release(const Lease& lease);
  // Finalises every kept statement; the connection closes after this.
  void clear();

  // Statement texts built from a query's shape (lists of placeholders) stay few, but a bound
  // keeps the cache from growing without end.
  static constexpr std::size_t capacity = 256;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace kova::storage
