// Saved stories and the news snapshot.
#include "kova/storage/news.hpp"

#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"
#include "text_checks.hpp"

namespace kova::storage::news {

// A story is removed by its id: the page may hold it without an address (one that was not a web
// address is listed without it), so only a saved story needs one.
bool is_valid_saved_draft(const kova::domain::SavedNewsDraft& draft, bool saving) {
  if (is_blank(draft.id) || is_blank(draft.headline) || (saving && is_blank(draft.url))) return false;
  for (const std::string* text : {&draft.id, &draft.headline, &draft.source, &draft.url, &draft.category,
                                  &draft.published_at}) {
    if (text->size() > max_story_text_bytes) return false;
  }
  if (draft.summary && draft.summary->size() > max_story_text_bytes) return false;
  return draft.symbols.size() <= max_story_symbols;
}

namespace {

SavedNewsRow saved_from_row(Row& row) {
  SavedNewsRow story;
  story.id = row.text(0);
  story.headline = row.text(1);
  story.source = row.text(2);
  story.url = row.text(3);
  story.summary = row.text(4);
  // Symbols that do not read leave the story without symbols rather than fail the list.
  const std::string symbols = row.text(5);
  if (auto read = kova::json::read_text<std::vector<std::string>>(symbols)) story.symbols = std::move(*read);
  story.category = row.text(6);
  story.published_at = row.text(7);
  story.saved_at = row.text(8);
  return story;
}

std::expected<std::vector<SavedNewsRow>, StorageError> saved_rows(Connection& c) {
  // The list is at most the kept stories: room for them at once, not grown row by row.
  std::vector<SavedNewsRow> rows;
  rows.reserve(static_cast<std::size_t>(max_saved_stories));
  auto done = c.for_each_row(
      "SELECT id, headline, source, url, summary, symbols_json, category, published_at, saved_at FROM saved_news "
      "ORDER BY saved_at DESC, id ASC",
      {}, [&](Row& row) {
        rows.push_back(saved_from_row(row));
        return true;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

}  // namespace

std::expected<std::vector<SavedNewsRow>, StorageError> list_saved(Store& store) {
  return store.with_connection([](Connection& c) { return saved_rows(c); });
}

std::expected<std::vector<SavedNewsRow>, StorageError> set_saved(Store& store, const kova::domain::SavedNewsDraft& draft,
                                                                 bool saved) {
  if (!is_valid_saved_draft(draft, saved)) return std::unexpected(StorageError(StorageErrorKind::InvalidSavedNews));
  const std::string saved_at = now_text();
  using Rows = std::expected<std::vector<SavedNewsRow>, StorageError>;
  // The change, the trim and the list the caller shows run under one lock and one transaction.
  return store.with_connection([&](Connection& c) -> Rows {
    return c.transaction([&]() -> Rows {
      if (!saved) {
        auto removed = c.execute("DELETE FROM saved_news WHERE id = ?1", {draft.id});
        if (!removed) return std::unexpected(std::move(removed.error()));
        return saved_rows(c);
      }
      const std::string symbols = kova::json::to_json(draft.symbols);
      auto written = c.execute(
          "INSERT INTO saved_news(id, headline, source, url, summary, symbols_json, category, published_at, saved_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET headline=excluded.headline, "
          "source=excluded.source, url=excluded.url, summary=excluded.summary, symbols_json=excluded.symbols_json, "
          "category=excluded.category, published_at=excluded.published_at",
          {draft.id, draft.headline, draft.source, draft.url, draft.summary.value_or(std::string()), symbols,
           draft.category, draft.published_at, saved_at});
      if (!written) return std::unexpected(std::move(written.error()));
      // The stories that list first stay.
      auto trimmed = c.execute(
          "DELETE FROM saved_news WHERE id NOT IN (SELECT id FROM saved_news ORDER BY saved_at DESC, id LIMIT ?1)",
          {max_saved_stories});
      if (!trimmed) return std::unexpected(std::move(trimmed.error()));
      return saved_rows(c);
    });
  });
}

std::expected<std::optional<NewsSnapshotRow>, StorageError> load_snapshot(Store& store) {
  auto row = store.with_connection([](Connection& c) {
    return c.query_optional("SELECT items_json, stored_at FROM news_snapshot WHERE singleton_id = 1", {},
                            [](Row& r) { return std::pair(r.text(0), r.text(1)); });
  });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<NewsSnapshotRow>();
  // A snapshot that does not read counts as none; the row stays as it is.
  auto items = kova::json::read_text<std::vector<kova::domain::NewsItem>>((*row)->first);
  if (!items) return std::optional<NewsSnapshotRow>();
  return std::optional<NewsSnapshotRow>(NewsSnapshotRow{std::move(*items), std::move((*row)->second)});
}

std::expected<void, StorageError> store_snapshot(Store& store, std::span<const kova::domain::NewsItem> items) {
  std::string json;
  {
    kova::json::Writer writer(json);
    writer.begin_array();
    for (const auto& item : items.first(std::min(items.size(), max_snapshot_items))) kova::json::write(writer, item);
    writer.end_array();
  }
  const std::string stored_at = now_text();
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto written = c.execute(
        "INSERT INTO news_snapshot(singleton_id, items_json, stored_at) VALUES (1, ?1, ?2) "
        "ON CONFLICT(singleton_id) DO UPDATE SET items_json=excluded.items_json, stored_at=excluded.stored_at",
        {json, stored_at});
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  });
}

}  // namespace kova::storage::news
