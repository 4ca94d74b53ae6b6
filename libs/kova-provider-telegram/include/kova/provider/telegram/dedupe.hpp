// Near-duplicate removal of the merged news feed: the same story with a hashtag in front, a
// source behind or a word more or less is kept once (the first published), and a dropped id
// stays dropped for two hours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/domain/news.hpp"

namespace kova::provider::telegram::dedupe {

inline constexpr std::int64_t FORGET_AFTER_SECS = 7'200;
inline constexpr std::size_t MAX_REMEMBERED = 4'000;
inline constexpr std::int64_t COMPARE_WINDOW_SECS = 1'800;
inline constexpr std::size_t MIN_TOKENS = 4;
inline constexpr double JACCARD_THRESHOLD = 0.7;
inline constexpr double OVERLAP_THRESHOLD = 0.9;

// The ids dropped as near duplicates, oldest first, with the monotonic instant of each; owned by
// one news feed task.
struct DedupeMemory {
  std::deque<std::pair<std::string, async::Instant>> dropped_queue;
  std::unordered_set<std::string> dropped_ids;
};

DedupeMemory empty_memory();

// The kept items, newest first by their publishedAt text; the memory's clock is the runtime's.
std::vector<kova::domain::NewsItem> drop_near_duplicates(DedupeMemory& memory, std::vector<kova::domain::NewsItem> items);
// The same at a given monotonic instant.
std::vector<kova::domain::NewsItem> drop_near_duplicates(DedupeMemory& memory, std::vector<kova::domain::NewsItem> items,
                                                         async::Instant now);

// Inner steps, public for their tests.
std::string normalize_headline(std::string_view headline);
std::vector<std::string> headline_tokens(std::string_view normalized);  // distinct, in first-seen order
std::string stem_token(std::string_view token);
std::int64_t published_secs(std::string_view published_at);

}  // namespace kova::provider::telegram::dedupe
