// Saved news stories and the stored item list of the live news feed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/domain/news.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::news {

inline constexpr std::int64_t max_saved_stories = 200;
inline constexpr std::size_t max_snapshot_items = 100;
inline constexpr std::size_t max_story_text_bytes = 4000;
inline constexpr std::size_t max_story_symbols = 16;

struct SavedNewsRow {
  std::string id;
  std::string headline;
  std::string source;
  std::string url;
  std::string summary;  // empty when the story had none
  std::vector<std::string> symbols;
  std::string category;
  std::string published_at;
  std::string saved_at;  // the first save; keeps the story's place in the list

  bool operator==(const SavedNewsRow&) const = default;
};

struct NewsSnapshotRow {
  std::vector<kova::domain::NewsItem> items;
  std::string stored_at;
};

// The check of a story to save (saving) or to remove: id, headline and address not blank (the
// address only to save: a story is removed by its id), texts of at most 4000 bytes, at most 16
// symbols.
bool is_valid_saved_draft(const kova::domain::SavedNewsDraft& draft, bool saving);

// Saves (saved true) or removes the story after checking it either way (InvalidSavedNews),
// keeps the 200 stories that list first, and returns every saved story.
std::expected<std::vector<SavedNewsRow>, StorageError> set_saved(Store& store, const kova::domain::SavedNewsDraft& draft,
                                                                 bool saved);
// Newest saved_at first, equal times by id.
std::expected<std::vector<SavedNewsRow>, StorageError> list_saved(Store& store);
// The stored snapshot; none when there is none or its text does not read.
std::expected<std::optional<NewsSnapshotRow>, StorageError> load_snapshot(Store& store);
// Replaces the snapshot with the first 100 items.
std::expected<void, StorageError> store_snapshot(Store& store, std::span<const kova::domain::NewsItem> items);

}  // namespace kova::storage::news
