// The macro index, its search and the macro shapes.
#include "providers/chart_macro.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "commands/provider_operation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/libicu/library.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::chart_macro {

namespace {

// Turns the provider's economic series into a lower-cased search index, ranks free-text queries
// against it and picks a drawing shape from a series' texts. The loader answers the cached index
// while it is fresh, and otherwise fetches the catalogue, prepares one entry per series and stores
// the result for later callers. A search splits the query into tokens, scores each entry by the
// sum of its token levels and answers pointers into the index, which the caller must therefore
// keep alive. The shape rules need no index but share its lower-casing and word splitting.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A text shorter than the prefix yields a shorter piece and compares unequal, so no length check
// is needed. An empty prefix would match everything; the search drops empty tokens first.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct CountryAlias {
  std::string_view alias;
  std::string_view full_name;
};
// The dotted spellings can match because the search cuts the query only at white space and commas,
// so "u.k." arrives here as one token.
constexpr CountryAlias kAliases[] = {
    {"uk", "united kingdom"},      {"u.k.", "united kingdom"},   {"britain", "united kingdom"},
    {"british", "united kingdom"}, {"england", "united kingdom"}, {"usa", "united states"},
    {"u.s.", "united states"},     {"u.s.a.", "united states"},  {"america", "united states"},
    {"american", "united states"}, {"eurozone", "euro area"},
};

// The tests run from best to worst and the first hit returns, so a token gets its lowest level.
// For the name "inflation rate", and an id that does not match, "infl" gives 2, "rate" gives 3 and
// "flation" gives 4. Reordering the tests changes the ranking.
std::optional<std::uint32_t> token_level(std::string_view token, bool multi_word, const ChartMacroIndexEntry& e) {
  const std::string_view id = e.series.series_id;
  if (token == id) return 0;
  if (starts_with(id, token)) return 1;
  if (starts_with(e.name_key, token)) return 2;
  for (const auto& w : e.name_words)
    if (starts_with(w, token)) return 3;
  if (contains(e.name_key, token) || contains(id, token)) return 4;
  for (const auto& w : e.category_words)
    if (starts_with(w, token)) return 5;
  if (contains(e.category_key, token)) return 6;
  if (contains(e.country_name_key, token)) return 7;
  // Country codes and aliases count only beside another word: "uk" alone does not pull in all
  // British series through its alias, while in "uk inflation" it narrows the matches.
  if (!multi_word) return std::nullopt;
  if (token == e.country_key) return 8;
  for (const auto& a : kAliases)
    if (token == a.alias && contains(e.country_name_key, a.full_name)) return 8;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const ChartMacroIndex> ChartMacroIndexCache::fresh(async::Instant now) const {
  // Readers share the lock. The returned pointer keeps its index alive even when a later store
  // replaces the cached one.
  std::shared_lock lock(mutex_);
  if (!index_) return nullptr;
  // The age is rounded down to whole seconds first: 899.9 seconds counts as 899 and is still
  // fresh, 900.0 is not.
  if (std::chrono::floor<std::chrono::seconds>(now - stored_at_) > std::chrono::seconds(899)) return nullptr;
  return index_;
}

void ChartMacroIndexCache::store(std::shared_ptr<const ChartMacroIndex> index, async::Instant now) {
  // The index and its instant change under one exclusive lock, so that no reader pairs a new index
  // with an old time.
  std::unique_lock lock(mutex_);
  index_ = std::move(index);
  stored_at_ = now;
}

std::string unicode_lower(std::string_view text) {
  // Full lower-casing, without a language's special rules: a capital may become several
  // characters ("\u0130" becomes "i" and a combining dot). The index's loader has asked for ICU.
  const libicu::Library* icu = libicu::loaded();
  return icu != nullptr ? libicu::to_lower(*icu, text) : text::to_ascii_lower(text);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // Case is kept, so callers lower-case first. Each byte of a non-ASCII character is a separator
    // too: "non-farm" gives "non" and "farm", and "café au" gives "caf" and "au".
    if (is_ascii_alnum(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes the next word start empty.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

ChartMacroSeries chart_macro_series(const provider::lse::MacroSeries& s) {
  return ChartMacroSeries{s.id, s.name, s.category, s.country, s.country_name, s.unit, s.frequency, s.source,
                          s.last_date};
}

ChartMacroIndexEntry index_entry(ChartMacroSeries series) {
  ChartMacroIndexEntry e;
  // All keys are derived before the series is moved into the entry at the end; moving it earlier
  // would leave them built from emptied strings.
  e.name_key = unicode_lower(series.name);
  e.name_words = split_words(e.name_key);
  e.category_key = unicode_lower(series.category);
  e.category_words = split_words(e.category_key);
  e.country_key = unicode_lower(series.country);
  e.country_name_key = unicode_lower(series.country_name);
  e.series = std::move(series);
  return e;
}

// The cache is taken by reference and must outlive the task, while the client is held by value
// across the await. No lock is held during the load, so callers that miss together may each fetch,
// and the last store stays.
async::Task<std::expected<std::shared_ptr<const ChartMacroIndex>, AppError>> load_chart_macro_index(
    ChartMacroIndexCache& cache, std::shared_ptr<provider::lse::LseClient> client, async::CancellationToken token) {
  if (auto fresh = cache.fresh(async::now())) co_return fresh;
  // The index, its searches and the series' shapes lower-case text past ASCII.
  if (auto icu = libicu::needed(); !icu) co_return std::unexpected(AppError::configuration(std::move(icu.error())));
  auto catalog = co_await client->catalog(token);
  if (!catalog) co_return std::unexpected(commands::provider_error_to_app_error(catalog.error()));
  // An empty catalogue is an error and is not stored, so the next call fetches again instead of
  // serving an empty index for the cache's lifetime.
  if (catalog->macro_series.empty()) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto index = std::make_shared<ChartMacroIndex>();
  index->reserve(catalog->macro_series.size());
  for (const auto& s : catalog->macro_series) index->push_back(index_entry(chart_macro_series(s)));
  std::shared_ptr<const ChartMacroIndex> shared = std::move(index);
  // The clock is read again after the fetch, so the age counts from the store and not from the
  // request.
  cache.store(shared, async::now());
  co_return shared;
}

// Every token must match somewhere, so more words narrow the result. "gdp germany" scores 2 + 7 =
// 9 on a series whose name starts with "gdp" and whose country name alone contains "germany".
std::optional<std::uint32_t> score_macro_entry(std::span<const std::string> tokens, bool multi_word,
                                               const ChartMacroIndexEntry& entry) {
  std::uint32_t score = 0;
  for (const auto& token : tokens) {
    const auto level = token_level(token, multi_word, entry);
    if (!level) return std::nullopt;
    score += *level;
  }
  return score;
}

MacroSearchHits search_chart_macro_index(const ChartMacroIndex& index, std::string_view query, std::uint16_t limit,
                                         bool include_slow) {
  const std::string lowered = unicode_lower(text::trim(query));
  std::vector<std::string> tokens;
  std::string piece;
  auto flush = [&] {
    // A repeated word is kept once, so it neither adds to the score twice nor turns a one-word
    // query into a multi-word one.
    if (!piece.empty() && std::find(tokens.begin(), tokens.end(), piece) == tokens.end()) tokens.push_back(piece);
    piece.clear();
  };
  for (char c : lowered) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',') {
      flush();
    } else {
      piece += c;
    }
  }
  // The last token has no separator after it and would be lost without this call.
  flush();
  MacroSearchHits hits;
  if (tokens.empty()) return hits;
  // At least one hit is allowed and at most 500: limit 0 becomes 1, and 600 becomes 500.
  const std::size_t effective = limit == 0 ? 1 : std::min<std::size_t>(limit, 500);
  const bool multi_word = tokens.size() > 1;
  std::vector<std::pair<std::uint32_t, const ChartMacroIndexEntry*>> kept;
  for (const auto& entry : index) {
    const auto& f = entry.series.frequency;
    if (!include_slow && (f == "bi-annually" || f == "biannually" || f == "yearly")) continue;
    if (auto score = score_macro_entry(tokens, multi_word, entry)) kept.emplace_back(*score, &entry);
  }
  // Lower sums come first; equal sums are ordered by lower-cased name and then by id, so the cut
  // below does not depend on catalogue order unless all three are equal.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second->name_key != b.second->name_key) return a.second->name_key < b.second->name_key;
    return a.second->series.series_id < b.second->series.series_id;
  });
  // Must be read before the resize, after which the two sizes would no longer differ.
  hits.truncated = kept.size() > effective;
  if (kept.size() > effective) kept.resize(effective);
  for (const auto& [score, entry] : kept) hits.entries.push_back(entry);
  return hits;
}

}  // namespace kova::app::chart_macro

namespace kova::app::macro_shape {

namespace {

// " w1 w2 ... " of the lower-cased words, so that phrases match on word boundaries.
std::string spaced_words(std::string_view text) {
  // The leading space gives the first word a left boundary; text without words yields a single
  // space, which matches no phrase.
  std::string out = " ";
  for (const auto& w : chart_macro::split_words(chart_macro::unicode_lower(text))) {
    out += w;
    out += ' ';
  }
  return out;
}

// The phrase must be lower-case words joined by single spaces, as spaced_words writes them. With a
// space on both sides, "index" is found in " price index " but not in " indexed bonds ".
bool has_phrase(const std::string& spaced, std::string_view phrase) {
  std::string needle = " ";
  needle += phrase;
  needle += ' ';
  return spaced.find(needle) != std::string::npos;
}

template <std::size_t N>
bool has_any(const std::string& spaced, const std::string_view (&phrases)[N]) {
  return std::any_of(std::begin(phrases), std::end(phrases), [&](std::string_view p) { return has_phrase(spaced, p); });
}

}  // namespace

// The groups are tested in order and the first match decides. "percentage points" is 0 although
// "points" is an index word, and "thousand barrels per day" is 2 although "thousand" and "barrels"
// are count words.
int classify_unit(std::string_view unit) {
  const std::string lowered = chart_macro::unicode_lower(text::trim(unit));
  if (lowered.empty()) return 4;
  const std::string spaced = spaced_words(lowered);
  static constexpr std::string_view kPercent[] = {"percent", "per cent", "pct", "percentage", "percentage points"};
  // The percent sign, like the slash further down, is sought in the lowered text because splitting
  // into words drops punctuation.
  if (lowered.find('%') != std::string::npos || has_any(spaced, kPercent)) return 0;
  static constexpr std::string_view kIndex[] = {"points", "point", "index", "index points", "unit", "units", "level"};
  if (has_any(spaced, kIndex)) return 1;
  static constexpr std::string_view kAmount[] = {"million", "millions", "billion", "billions", "trillion",
                                                 "trillions", "per month", "per year", "per day", "per week",
                                                 "per hour", "per litre", "per liter", "per barrel"};
  if (has_any(spaced, kAmount) || lowered.find('/') != std::string::npos) return 2;
  static constexpr std::string_view kCount[] = {"thousand", "thousands", "persons", "person", "people",
                                                "tonnes", "tons", "number", "terajoule", "terajoules",
                                                "barrels", "households", "vehicles"};
  if (has_any(spaced, kCount)) return 3;
  return 4;
}

SeriesShape classify_series(std::string_view category, std::string_view name, std::string_view unit,
                            std::string_view frequency) {
  std::string joined(category);
  joined += ' ';
  joined += name;
  const std::string spaced = spaced_words(joined);
  static constexpr std::string_view kFlow[] = {"trade balance", "payrolls", "nonfarm payrolls", "jobless claims",
                                               "initial claims", "housing starts", "building permits", "mom",
                                               "qoq", "current account", "budget balance"};
  static constexpr std::string_view kGrowth[] = {"yoy", "year over year", "annual growth", "growth rate"};
  static constexpr std::string_view kLevel[] = {"index", "pmi", "debt", "level"};
  static constexpr std::string_view kSlowFrequencies[] = {"yearly", "monthly", "quarterly", "biannually",
                                                          "bi-monthly", "bi-annually"};
  // Compared as a whole string, not as words, because splitting would break "bi-monthly" at its
  // hyphen.
  const std::string freq = chart_macro::unicode_lower(text::trim(frequency));
  const bool periodic = std::any_of(std::begin(kSlowFrequencies), std::end(kSlowFrequencies),
                                    [&](std::string_view f) { return f == freq; });
  SeriesShape shape;
  // A growth or level word vetoes the histogram: monthly "Retail Sales MoM" gets one, but "GDP
  // Growth Rate QoQ" goes on to the change rule below. A weekly "Jobless Claims" fails the
  // frequency test and stays a plain line.
  if (has_any(spaced, kFlow) && !has_any(spaced, kGrowth) && !has_any(spaced, kLevel) && periodic) {
    shape.histogram = true;
    shape.has_reference = true;
    shape.reference = 0;
    return shape;
  }
  // "pmi" is also a level word, so such a series cannot have returned above. With a percent unit
  // it fails this test and gets a reference only if a change word is present.
  if (has_phrase(spaced, "pmi") && classify_unit(unit) == 1) {
    shape.has_reference = true;
    shape.reference = 50;
    return shape;
  }
  static constexpr std::string_view kChange[] = {"change", "mom", "qoq", "yoy", "growth"};
  if (has_any(spaced, kChange)) {
    shape.has_reference = true;
    shape.reference = 0;
  }
  return shape;
}

}  // namespace kova::app::macro_shape
