// The park of kernel HTML pages served by the "vuv-html" scheme: pages under a key made from
// their text, kept in memory up to 64 MiB in all, the oldest parked going first.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kova::app {

class AppState;

class HtmlPark {
 public:
  static constexpr std::uint64_t limit_bytes = 67'108'864;

  // The page's key: 16 hex digits of its 64-bit FNV-1a hash, then 8 of its length mod 2^32.
  static std::string key_of(std::string_view html);

  using KeyFunction = std::string (*)(std::string_view);
  // Tests give a key function of their own to make two pages share a key.
  explicit HtmlPark(KeyFunction key = &key_of) : key_(key) {}

  // Parks the page and answers its key. The same page keeps its key and its place; a
  // different page whose key is taken gets the key, "-" and a counter.
  std::string park(std::string html);
  std::optional<std::string> get(std::string_view key) const;

  std::uint64_t total_bytes() const;
  std::size_t size() const;

 private:
  KeyFunction key_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> pages_;
  std::deque<std::string> order_;  // oldest first
  std::uint64_t total_ = 0;
};

// The application's one park, made on first use.
std::shared_ptr<HtmlPark> html_park(AppState& state);

}  // namespace kova::app
