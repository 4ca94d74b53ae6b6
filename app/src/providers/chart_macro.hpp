// Macro series for charts: the search index built from the LSE catalogue's economic series,
// its 900-second cache, the ranked free-text search, and the shape rules that decide how a
// series is drawn (step line or histogram, reference line, rebasable unit).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/chart_data.hpp"

namespace kova::provider::lse {
class LseClient;
struct MacroSeries;
}  // namespace kova::provider::lse

namespace kova::app::chart_macro {

using domain::ChartMacroSeries;

struct ChartMacroIndexEntry {
  ChartMacroSeries series;
  std::string name_key;
  std::vector<std::string> name_words;
  std::string category_key;
  std::vector<std::string> category_words;
  std::string country_key;
  std::string country_name_key;
};

// Built once per catalogue load, in catalogue order; never changed afterwards.
using ChartMacroIndex = std::vector<ChartMacroIndexEntry>;

// The index and the monotonic instant it was stored, behind a read-write lock.
class ChartMacroIndexCache {
 public:
  // The index while it is at most 899 whole seconds old.
  std::shared_ptr<const ChartMacroIndex> fresh(async::Instant now) const;
  void store(std::shared_ptr<const ChartMacroIndex> index, async::Instant now);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const ChartMacroIndex> index_;
  async::Instant stored_at_{};
};

// Full lower-casing for the scripts the catalogue uses (Latin, Greek, Cyrillic).
std::string unicode_lower(std::string_view text);
// Pieces between characters that are not ASCII letters or digits; empty pieces dropped.
std::vector<std::string> split_words(std::string_view text);

ChartMacroSeries chart_macro_series(const provider::lse::MacroSeries& series);
ChartMacroIndexEntry index_entry(ChartMacroSeries series);

// The cached index, or a new one from the client's catalogue. Catalogue errors by the provider
// kind table; no macro series at all: ProviderOperationFailed.
async::Task<std::expected<std::shared_ptr<const ChartMacroIndex>, AppError>> load_chart_macro_index(
    ChartMacroIndexCache& cache, std::shared_ptr<provider::lse::LseClient> client, async::CancellationToken token);

// The sum of the tokens' match levels (0 best), or none when a token matches nowhere.
std::optional<std::uint32_t> score_macro_entry(std::span<const std::string> tokens, bool multi_word,
                                               const ChartMacroIndexEntry& entry);

struct MacroSearchHits {
  std::vector<const ChartMacroIndexEntry*> entries;
  bool truncated = false;
};
// Ranked matches of the query: limit 0 counts as 1, above 500 as 500; without include_slow,
// yearly and twice-yearly series are left out.
MacroSearchHits search_chart_macro_index(const ChartMacroIndex& index, std::string_view query, std::uint16_t limit,
                                         bool include_slow);

}  // namespace kova::app::chart_macro

namespace kova::app::macro_shape {

// 0 percentages, 1 index-like, 2 amounts and rates, 3 counts and physical quantities, 4 empty
// or unknown. Kinds 1 to 3 can be rebased.
int classify_unit(std::string_view unit);

struct SeriesShape {
  bool histogram = false;
  bool has_reference = false;
  double reference = 0;
};
// Flow series published monthly or slower are drawn as histograms around 0; PMI series with an
// index-like unit get a reference line at 50; other change series a reference at 0.
SeriesShape classify_series(std::string_view category, std::string_view name, std::string_view unit,
                            std::string_view frequency);

}  // namespace kova::app::macro_shape
