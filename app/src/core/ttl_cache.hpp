// Time-limited cache of loader answers: the last answer per key with the monotonic time it was
// stored. Readers say how old an answer they accept, writers how many entries the instance may
// hold; nothing expires on its own and nothing runs in the background.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"

namespace kova::app {

template <class V>
class TtlCache {
 public:
  struct Aged {
    V value;
    async::Duration age{};
  };

  TtlCache() = default;
  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  // A copy of the value stored under `key` when its age is strictly below `lifetime`.
  async::Task<std::optional<V>> get(std::string key, async::Duration lifetime) {
    auto map = co_await entries_.read();
    auto it = map->find(key);
    if (it == map->end()) co_return std::nullopt;
    if (async::now() - it->second.stored_at >= lifetime) co_return std::nullopt;
    co_return std::optional<V>(it->second.value);
  }

  // A copy of the value under `key` with its age, whatever the age.
  async::Task<std::optional<Aged>> get_with_age(std::string key) {
    auto map = co_await entries_.read();
    auto it = map->find(key);
    if (it == map->end()) co_return std::nullopt;
    co_return std::optional<Aged>(Aged{it->second.value, async::now() - it->second.stored_at});
  }

  // Stores `value` under `key` now; a full instance first drops the entry stored longest ago
  // (the smallest key among equals), unless the key is already there and is simply replaced.
  async::detail::DependentTask<void, V> insert(std::string key, V value, std::size_t capacity) {
    auto map = co_await entries_.write();
    if (map->size() >= capacity && !map->contains(key) && !map->empty()) {
      auto oldest = map->begin();
      for (auto it = std::next(oldest); it != map->end(); ++it)
        if (it->second.stored_at < oldest->second.stored_at) oldest = it;
      map->erase(oldest);
    }
    auto& entry = (*map)[std::move(key)];
    entry.value = std::move(value);
    entry.stored_at = async::now();
  }

  // Entries held now (tests and diagnostics).
  async::detail::DependentTask<std::size_t, V> size() {
    auto map = co_await entries_.read();
    co_return map->size();
  }

 private:
  struct Entry {
    V value{};
    async::Instant stored_at{};
  };
  // std::less<> on std::string compares bytes as unsigned chars: a prefix sorts first.
  async::RwLock<std::map<std::string, Entry, std::less<>>> entries_;
};

// One cache instance per kind, created empty on first use and kept for the life of the
// application state. A kind is a tag type naming its value type, lifetime and capacity:
//
//   struct FilingDocumentCache {
//     using Value = FilingDocument;
//     static constexpr std::chrono::seconds lifetime{3600};
//     static constexpr std::size_t capacity = 6;
//   };
//   auto cache = state.ttl_caches().get<FilingDocumentCache>();
class TtlCaches {
 public:
  template <class Kind>
  std::shared_ptr<TtlCache<typename Kind::Value>> get() {
    std::lock_guard lock(mutex_);
    auto& slot = kinds_[std::type_index(typeid(Kind))];
    if (!slot) slot = std::make_shared<TtlCache<typename Kind::Value>>();
    return std::static_pointer_cast<TtlCache<typename Kind::Value>>(slot);
  }

 private:
  std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> kinds_;
};

}  // namespace kova::app
