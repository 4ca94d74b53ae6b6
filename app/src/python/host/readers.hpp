// The argument readers of the widget data requests: each reads the keys of one request kind from
// its argument value (a value that is not an object has every key absent) and answers what it
// read, or the sentence that tells the script's author what was wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/company_statistics.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/enums/options.hpp"
#include "market/quote_lookup.hpp"

namespace kova::json {
class Value;
}

namespace kova::domain {
struct NewsItem;
struct XPost;
}  // namespace kova::domain

namespace kova::app::python_host {

template <class T>
using Read = std::expected<T, std::string>;

// Full Unicode upper-casing (the root locale's rules).
std::string unicode_upper(std::string_view text);
// Full Unicode lower-casing.
std::string unicode_lower(std::string_view text);

// The member `key` when the arguments are an object holding it; null otherwise.
const json::Value* argument(const json::Value& args, std::string_view key);
// The member as a string; none when it is absent or holds another JSON type.
std::optional<std::string_view> string_argument(const json::Value& args, std::string_view key);

// Whole numbers: only a JSON number whose text is an integer (no fraction, no exponent) counts;
// anything else is absent. `whole_unsigned` also takes a negative number as absent.
std::optional<std::uint64_t> whole_unsigned(const json::Value& args, std::string_view key);
std::optional<std::int64_t> whole_signed(const json::Value& args, std::string_view key);
// `whole_signed` with the default when absent, clamped to [low, high].
std::int64_t clamped_signed(const json::Value& args, std::string_view key, std::int64_t fallback, std::int64_t low,
                            std::int64_t high);
// `whole_unsigned` with the default when absent, clamped to [low, high].
std::uint64_t clamped_unsigned(const json::Value& args, std::string_view key, std::uint64_t fallback,
                               std::uint64_t low, std::uint64_t high);

// "symbol": trimmed and upper-cased; empty "{label} needs a symbol"; longer than 24 bytes or with
// a character other than an ASCII letter, digit, "-" or ".": "'{symbol}' is not a symbol".
Read<std::string> read_symbol(const json::Value& args, std::string_view label);
// The plain-ticker check of read_symbol on an upper-cased text.
bool is_plain_ticker(std::string_view symbol) noexcept;
// "symbol" of the quote and history kinds: any non-empty text, but no control character and at
// most 64 bytes ("'{symbol}' is not a symbol"): it goes into provider requests and log lines.
Read<std::string> read_free_symbol(const json::Value& args, std::string_view label);
// "symbols" of the fundamentals kind, in order, duplicates kept.
Read<std::vector<std::string>> read_symbols(const json::Value& args);

// "start"/"end" (both or neither), else "period" (default 1y); checked by validate_window.
Read<domain::StatisticsWindow> read_statistics_window(const json::Value& args);

struct SurfaceOptions {
  domain::OptionSurfaceMetric metric = domain::OptionSurfaceMetric::Iv;
  domain::OptionSurfaceAxis axis = domain::OptionSurfaceAxis::Strike;
};
// "metric" (default iv), then "axis" (default strike); exact texts.
Read<SurfaceOptions> read_surface_options(const json::Value& args);

// The bar interval of a history request ("1m" ... "1mo"); none for any other text.
std::optional<domain::BarInterval> bar_interval_of(std::string_view text);

// An index code that stands for itself ("DAX", "CAC"): the code as an index.
quote_lookup::InstrumentQuery plain_index_symbol(std::string_view code);
// The query a normalised symbol resolves through: index spellings to their index, other caret
// symbols as indexes without the caret, "EURUSD=X" as the pair "EUR/USD".
quote_lookup::InstrumentQuery instrument_query(std::string_view symbol);

// The post filter of the xFeed kind: "handle" (leading "@" and trailing "/" dropped, the text
// after the last "/", ASCII lower case, 1 to 32 letters, digits or "_"), "symbol" (leading "$"
// dropped, ASCII upper case, a plain ticker) and "query" (lower-cased, at most 200 bytes); blank
// or not a string is absent.
struct XFeedRequest {
  std::optional<std::string> handle;
  std::optional<std::string> symbol;
  std::optional<std::string> query;

  static Read<XFeedRequest> from_request(const json::Value& args);
};
// Whether a post passes every part of the filter that was given.
bool name_matches_ignore_case(const XFeedRequest& filter, const domain::XPost& post);

}  // namespace kova::app::python_host

namespace kova::app::widget_news_filter {

struct NewsFilter {
  std::optional<std::string> source;  // lower-cased
  std::optional<std::string> query;   // lower-cased
};

// "source" (at most 80 bytes) and "query" (at most 200 bytes), trimmed and lower-cased; blank or
// not a string is absent.
std::expected<NewsFilter, std::string> from_request(const json::Value& args);
// The item's source holds the source, and its headline, summary, source and symbols hold the query.
bool matches(const NewsFilter& filter, const domain::NewsItem& item);

}  // namespace kova::app::widget_news_filter
