// The HTML park.
#include "quant/html_park.hpp"

#include <cstdio>

#include "core/state.hpp"

namespace kova::app {

// Stores pages under keys made from their text and drops the oldest once the byte total passes the
// limit. The map, the order queue and the total change together under one mutex, so a key in the
// map stands exactly once in the queue. html_park hands out the instance held in the application
// state's slot.
std::string HtmlPark::key_of(std::string_view html) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : html) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char buf[25];
  std::snprintf(buf, sizeof buf, "%016llx%08x", static_cast<unsigned long long>(hash),
                static_cast<unsigned>(static_cast<std::uint32_t>(html.size())));
  return std::string(buf, 24);
}

std::string HtmlPark::park(std::string html) {
  const std::string base = key_(html);
  std::lock_guard lock(mutex_);
  std::string key = base;
  // Two different pages can share a hash and a length: each keeps its own address.
  for (std::uint64_t n = 2;; ++n) {
    auto it = pages_.find(key);
    if (it == pages_.end()) break;
    if (it->second == html) return key;
    // With the base key taken by another page, the next tries are base-2, then base-3.
    key = base + "-" + std::to_string(n);
  }
  total_ += html.size();
  pages_.emplace(key, std::move(html));
  order_.push_back(key);
  // Two pages of 40 and 30 MiB exceed 64 MiB, so the older goes and 30 remain. The last page stays
  // even when it alone is over the limit.
  while (total_ > limit_bytes && order_.size() >= 2) {
    auto old = pages_.find(order_.front());
    total_ -= old->second.size();
    pages_.erase(old);
    order_.pop_front();
  }
  return key;
}

std::optional<std::string> HtmlPark::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(key);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t HtmlPark::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t HtmlPark::size() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

std::shared_ptr<HtmlPark> html_park(AppState& state) {
  if (const auto* park = state.html_park_slot().get()) return *park;
  return state.html_park_slot().offer(std::make_shared<HtmlPark>());
}

}  // namespace kova::app
