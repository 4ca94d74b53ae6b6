// The argument readers of the widget data requests.
#include "python/host/readers.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kova/domain/news.hpp"
#include "kova/domain/x_feed.hpp"
#include "kova/json/number.hpp"
#include "kova/json/value.hpp"
#include "kova/libicu/library.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::python_host {

namespace {

// Turns the untyped JSON arguments of a widget request into checked values, or into a sentence
// that refuses them, and matches posts and news items against the filters built from them. The
// text readers share one path: find the member, check its type, trim, map the case, then check
// limits on the mapped text. Mapping text past ASCII needs ICU, so unicode_ready runs first and
// its error ends the request. Filters keep queries, sources and handles lower-cased and symbols
// upper-cased, and the matchers rely on that. instrument_query stands apart from the JSON and maps
// a symbol text to a lookup query.
constexpr std::size_t kMaxSymbolBytes = 24;
// Both the length limit of read_free_symbol and the cut in escaped_symbol, so a refusal quotes no
// more input bytes than an accepted symbol may hold.
constexpr std::size_t kMaxFreeSymbolBytes = 64;
// read_symbols spells this number out in its message, so the two change together.
constexpr std::size_t kMaxSymbols = 100;

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU, asked for by a request that case-maps text past ASCII; the error is the request's.
Read<void> unicode_ready() {
  // Call this before unicode_upper or unicode_lower gets text past ASCII: those two cannot report
  // an error and use the ASCII mapping when no library is loaded.
  if (auto icu = libicu::needed(); !icu) return std::unexpected(std::move(icu.error()));
  return {};
}

// The text of an integer JSON number: an optional minus and digits only.
bool is_integer_text(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  // Refuses a lone "-" as well as an empty text, so a caller may read front() of an accepted text.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Judges the number by its text, not by a converted value: 5 counts, 5.0 and 5e0 do not, and
// digits too many for 64 bits still reach the caller. The result is a view, so args must outlive
// it.
std::optional<std::string_view> integer_text(const json::Value& args, std::string_view key) {
  const auto* value = argument(args, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string_view text = value->number_text();
  if (!is_integer_text(text)) return std::nullopt;
  return text;
}

// The trimmed text of a string member; none when absent, not a string or blank.
std::optional<std::string> trimmed_text(const json::Value& args, std::string_view key) {
  const auto text = string_argument(args, key);
  if (!text) return std::nullopt;
  const auto trimmed = kova::text::trim(*text);
  // A blank member counts as absent, so a default applies to it: a period of two spaces reads as
  // "1y" in read_statistics_window.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string not_a_symbol(std::string_view symbol) { return fmt::format("'{}' is not a symbol", symbol); }

// The normalised text of one symbol value: a non-string counts as empty.
Read<std::string> upper_symbol(const json::Value* value) {
  // The empty text is no error here; each caller turns it into its own "needs a symbol" or "empty
  // symbol" sentence. A number such as 600 sent as a symbol ends up there too.
  if (value == nullptr || !value->is_string()) return std::string();
  const std::string_view text = kova::text::trim(value->as_string());
  // Plain ASCII symbols never ask for ICU, so they work when it cannot be had.
  if (!is_ascii(text)) {
    if (auto ready = unicode_ready(); !ready) return std::unexpected(std::move(ready.error()));
  }
  return unicode_upper(text);
}

// Months of a period such as "6m", "18MO" or "3y" (ASCII case aside); none for other texts and for
// counts that do not fit 32 bits.
std::optional<std::uint32_t> period_months(std::string_view period) {
  // These three names are compared as sent, before trimming and lower-casing. In another case,
  // such as "ONEYEAR", they start with no digit and give none.
  if (period == "oneYear") return 12;
  if (period == "twoYears") return 24;
  if (period == "fiveYears") return 60;
  const std::string text = kova::text::to_ascii_lower(kova::text::trim(period));
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  const std::string_view unit = std::string_view(text).substr(digits);
  std::uint64_t per_unit = 0;
  if (unit == "m" || unit == "mo") {
    per_unit = 1;
  } else if (unit == "y") {
    per_unit = 12;
  } else {
    return std::nullopt;
  }
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t count = 0;
  // "18MO" has become "18mo": the digits give 1, then 18, times 1 is 18 months; "3y" gives 3 times
  // 12, so 36.
  for (char c : std::string_view(text).substr(0, digits)) {
    count = count * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so count stays small enough that neither the next step nor the
    // product below can overflow 64 bits, however many digits were sent.
    if (count > kMost) return std::nullopt;
  }
  // The count may fit while the months do not: "400000000y" would be 4800000000 months, above the
  // 32-bit limit of 4294967295, and gives none.
  if (count * per_unit > kMost) return std::nullopt;
  return static_cast<std::uint32_t>(count * per_unit);
}

// One index with its spellings. instrument_query compares them with ASCII upper-cased text, so an
// alias holding a lower-case letter would never match. The other fields go into the query as they
// stand, and an empty provider_symbol or dataset leaves that part of the query unset.
struct IndexFamily {
  std::string_view symbol;
  std::array<std::string_view, 6> aliases;  // empty texts unused
  std::string_view yahoo;
  std::string_view provider_symbol;  // empty: none
  std::string_view dataset;          // empty: none
};

// Matched against the whole text; a "^" form not listed here is an index by the "^" rule below.
constexpr IndexFamily kIndexFamilies[] = {
    {"SPX", {"SPX", "^SPX", "^GSPC", "SP500", "S&P500", "S&P 500"}, "^GSPC", "", ""},
    {"NDX", {"NDX", "^NDX", "NASDAQ100", "", "", ""}, "^NDX", "", ""},
    {"DJI", {"DJI", "^DJI", "DOW", "DJIA", "", ""}, "^DJI", "", ""},
    {"IXIC", {"IXIC", "^IXIC", "COMP", "NASDAQ", "", ""}, "^IXIC", "", ""},
    {"RUT", {"RUT", "^RUT", "RUSSELL2000", "", "", ""}, "^RUT", "", ""},
    {"FTSE", {"FTSE", "^FTSE", "UKX", "FTSE100", "", ""}, "^FTSE", "", ""},
    {"SX5E", {"SX5E", "STOXX50", "^STOXX50E", "", "", ""}, "^STOXX50E", "", ""},
    {"FTMIB", {"FTMIB", "^FTMIB", "FTSEMIB.MI", "", "", ""}, "FTSEMIB.MI", "", ""},
    {"DAX", {"DAX", "^GDAXI", "", "", "", ""}, "^GDAXI", "", ""},
    {"CAC", {"CAC", "^FCHI", "CAC40", "", "", ""}, "^FCHI", "", ""},
    {"VIX", {"VIX", "^VIX", "", "", "", ""}, "^VIX", "VIX/USD", "volatility"},
    {"DXY", {"DXY", "^DXY", "DX-Y.NYB", "", "", ""}, "DX-Y.NYB", "DXY/USD", "currency_index"},
};

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// ASCII text skips the library. For other text a missing library is not reported but answered with
// the ASCII mapping, which is why readers call unicode_ready first.
std::string unicode_upper(std::string_view text) {
  const libicu::Library* icu = is_ascii(text) ? nullptr : libicu::loaded();
  return icu != nullptr ? libicu::to_upper(*icu, text) : kova::text::to_ascii_upper(text);
}

std::string unicode_lower(std::string_view text) {
  const libicu::Library* icu = is_ascii(text) ? nullptr : libicu::loaded();
  return icu != nullptr ? libicu::to_lower(*icu, text) : kova::text::to_ascii_lower(text);
}

const json::Value* argument(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  return args.find(key);
}

// Returns a view into the member's text, so it must not be kept longer than args.
std::optional<std::string_view> string_argument(const json::Value& args, std::string_view key) {
  const auto* value = argument(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

std::optional<std::uint64_t> whole_unsigned(const json::Value& args, std::string_view key) {
  const auto text = integer_text(args, key);
  // The sign alone decides, so "-0" is absent too.
  if (!text || text->front() == '-') return std::nullopt;
  // A count too large for 64 bits is larger than every limit: the largest value stands for it.
  return json::parse_u64(*text).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int64_t> whole_signed(const json::Value& args, std::string_view key) {
  const auto text = integer_text(args, key);
  if (!text) return std::nullopt;
  if (const auto parsed = json::parse_i64(*text)) return parsed;
  // The text is known to be an integer, so a failed parse means it is out of range, and the sign
  // picks the nearer end: 99999999999999999999 becomes the largest 64-bit value. clamped_signed
  // then brings it to its own limit instead of taking the fallback.
  return text->front() == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// The fallback is clamped as well, so the result lies in the range even when the member is absent.
// std::clamp requires that low is not above high.
std::int64_t clamped_signed(const json::Value& args, std::string_view key, std::int64_t fallback, std::int64_t low,
                            std::int64_t high) {
  return std::clamp(whole_signed(args, key).value_or(fallback), low, high);
}

std::uint64_t clamped_unsigned(const json::Value& args, std::string_view key, std::uint64_t fallback,
                               std::uint64_t low, std::uint64_t high) {
  return std::clamp(whole_unsigned(args, key).value_or(fallback), low, high);
}

// Takes letters of either case, so upper-casing is left to the caller. "^", "=" and "/" are
// refused: index and currency spellings such as "^GSPC" or "EURUSD=X" pass read_free_symbol but
// not this check.
bool is_plain_ticker(std::string_view symbol) noexcept {
  if (symbol.empty() || symbol.size() > kMaxSymbolBytes) return false;
  for (char c : symbol) {
    const bool allowed = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

Read<std::string> read_symbol(const json::Value& args, std::string_view label) {
  // Upper-casing comes first, so the length and character checks see the text that is returned,
  // and a refusal quotes that text rather than what was sent.
  auto upper = upper_symbol(argument(args, "symbol"));
  if (!upper) return upper;
  std::string symbol = std::move(*upper);
  if (symbol.empty()) return std::unexpected(fmt::format("{} needs a symbol", label));
  if (!is_plain_ticker(symbol)) return std::unexpected(not_a_symbol(symbol));
  return symbol;
}

namespace {

// The control characters below U+0020, U+007F to U+009F, and the line and paragraph separators
// U+2028 and U+2029, which some readers of a log take as line ends.
bool is_refused_char(char32_t c) noexcept { return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029; }

// A refused symbol as its refusal shows it: every control or line-separator character and every
// backslash escaped (so the text is faithful and nothing raw reaches a log), cut after the whole
// characters of the first 64 bytes with "…".
std::string escaped_symbol(std::string_view symbol) {
  std::string out;
  std::size_t pos = 0;
  while (pos < symbol.size()) {
    const std::size_t start = pos;
    const char32_t c = kova::text::next_char(symbol, pos);
    // Tested after the character is decoded, so one that straddles the limit is dropped whole:
    // after 63 ASCII bytes a two-byte character ends at 65 and is replaced by the ellipsis. The
    // limit counts input bytes, so escapes can make the output longer.
    if (pos > kMaxFreeSymbolBytes) {
      out += "\u2026";
      break;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else if (is_refused_char(c)) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
    } else {
      out.append(symbol.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

// Looser than read_symbol, so that index, currency and non-ASCII spellings get through. What it
// must keep out is text that would break a log line, and the refusal itself goes through
// escaped_symbol for the same reason.
Read<std::string> read_free_symbol(const json::Value& args, std::string_view label) {
  auto upper = upper_symbol(argument(args, "symbol"));
  if (!upper) return upper;
  std::string symbol = std::move(*upper);
  if (symbol.empty()) return std::unexpected(fmt::format("{} needs a symbol", label));
  bool control = false;
  std::size_t pos = 0;
  // Walks whole characters rather than bytes, because U+0080 to U+009F and the separators take
  // several bytes in UTF-8.
  while (pos < symbol.size()) {
    if (is_refused_char(kova::text::next_char(symbol, pos))) control = true;
  }
  if (control || symbol.size() > kMaxFreeSymbolBytes) return std::unexpected(not_a_symbol(escaped_symbol(symbol)));
  return symbol;
}

// All or nothing: the first bad item refuses the whole list. The size is checked before any item
// is read, so an oversized list costs no case mapping.
Read<std::vector<std::string>> read_symbols(const json::Value& args) {
  const auto* list = argument(args, "symbols");
  if (list == nullptr || !list->is_array()) return std::unexpected(std::string("fundamentals needs a list of symbols"));
  const auto& items = list->as_array();
  if (items.empty()) return std::unexpected(std::string("fundamentals needs at least one symbol"));
  if (items.size() > kMaxSymbols) {
    return std::unexpected(fmt::format(
        "fundamentals takes at most 100 symbols at once and was given {}; ask in chunks and concatenate the frames",
        items.size()));
  }
  std::vector<std::string> symbols;
  symbols.reserve(items.size());
  for (const auto& item : items) {
    auto upper = upper_symbol(&item);
    if (!upper) return std::unexpected(std::move(upper.error()));
    std::string symbol = std::move(*upper);
    // Reached by blank strings and also by items of another JSON type, which upper_symbol answers
    // with an empty text.
    if (symbol.empty()) return std::unexpected(std::string("fundamentals was given an empty symbol"));
    if (!is_plain_ticker(symbol)) return std::unexpected(not_a_symbol(symbol));
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

Read<domain::StatisticsWindow> read_statistics_window(const json::Value& args) {
  const auto start = trimmed_text(args, "start");
  const auto end = trimmed_text(args, "end");
  domain::StatisticsWindow window;
  // A full range wins and the period is then not read at all, so a bad period beside two dates
  // goes unmentioned. A blank date counts as missing and leads to the refusal below.
  if (start && end) {
    window = domain::BetweenWindow{*start, *end};
  } else if (start || end) {
    return std::unexpected(std::string("a range names both start and end, as YYYY-MM-DD"));
  } else {
    const std::string period = trimmed_text(args, "period").value_or("1y");
    const auto months = period_months(period);
    if (!months) {
      return std::unexpected(fmt::format(
          "'{}' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start "
          "and end date",
          period));
    }
    window = domain::TrailingWindow{*months};
  }
  // Both kinds of window end here. period_months checks only the form and the 32-bit range, so
  // "0m" arrives as 0 months and any limit on the length is left to this call.
  if (auto refused = domain::validate_window(window)) return std::unexpected(std::move(*refused));
  return window;
}

// Each member that is absent or blank keeps the default from SurfaceOptions. The metric is read
// first, so when both are wrong the answer names only the metric.
Read<SurfaceOptions> read_surface_options(const json::Value& args) {
  SurfaceOptions options;
  if (const auto metric = trimmed_text(args, "metric")) {
    const auto parsed = domain::from_camel<domain::OptionSurfaceMetric>(*metric);
    if (!parsed) {
      return std::unexpected(
          fmt::format("'{}' is not a surface metric; try iv, delta, gamma, vega or theta", *metric));
    }
    options.metric = *parsed;
  }
  if (const auto axis = trimmed_text(args, "axis")) {
    const auto parsed = domain::from_camel<domain::OptionSurfaceAxis>(*axis);
    if (!parsed) return std::unexpected(fmt::format("'{}' is not a surface axis; try strike, moneyness or delta", *axis));
    options.axis = *parsed;
  }
  return options;
}

// Compared exactly, without trimming or case folding, so "1M" gives none. Here "1m" is a minute
// and "1mo" a month, while in period_months both "m" and "mo" mean months.
std::optional<domain::BarInterval> bar_interval_of(std::string_view text) {
  using domain::BarInterval;
  static constexpr std::pair<std::string_view, BarInterval> kIntervals[] = {
      {"1m", BarInterval::OneMinute},   {"5m", BarInterval::FiveMinutes}, {"15m", BarInterval::FifteenMinutes},
      {"30m", BarInterval::ThirtyMinutes}, {"1h", BarInterval::OneHour},  {"4h", BarInterval::FourHours},
      {"1d", BarInterval::OneDay},      {"1w", BarInterval::OneWeek},     {"1mo", BarInterval::OneMonth},
  };
  for (const auto& [name, interval] : kIntervals) {
    if (name == text) return interval;
  }
  return std::nullopt;
}

quote_lookup::InstrumentQuery plain_index_symbol(std::string_view code) {
  quote_lookup::InstrumentQuery query;
  query.symbol = std::string(code);
  query.asset_class = domain::AssetClass::Index;
  return query;
}

// The rules go from the most specific to the least, and the first that fits answers: a listed
// index alias, a caret symbol, a currency pair, then the upper-cased text as it is. It refuses
// nothing.
quote_lookup::InstrumentQuery instrument_query(std::string_view symbol) {
  const std::string upper = kova::text::to_ascii_upper(symbol);
  for (const auto& family : kIndexFamilies) {
    bool named = false;
    for (auto alias : family.aliases) named = named || (!alias.empty() && alias == upper);
    if (!named) continue;
    // "vix" becomes the index VIX with provider symbol "VIX/USD", dataset "volatility" and keyless
    // symbol "^VIX".
    auto query = plain_index_symbol(family.symbol);
    if (!family.provider_symbol.empty()) query.provider_symbol = std::string(family.provider_symbol);
    if (!family.dataset.empty()) query.provider_dataset = std::string(family.dataset);
    query.keyless_symbol = std::string(family.yahoo);
    return query;
  }
  // Must come after the table, or "^GSPC" would become an index named GSPC instead of SPX. A lone
  // "^" has nothing after the caret and falls through to the plain query.
  if (upper.size() > 1 && upper.front() == '^') {
    auto query = plain_index_symbol(std::string_view(upper).substr(1));
    query.keyless_symbol = upper;
    return query;
  }
  // Six letters and "=X" make eight characters, so the loop may read indexes 0 to 5. "EURUSD=X"
  // becomes "EUR/USD" and keeps its own spelling as the keyless symbol.
  if (upper.size() == 8 && upper.ends_with("=X")) {
    bool letters = true;
    for (std::size_t i = 0; i < 6; ++i) letters = letters && is_ascii_letter(upper[i]);
    if (letters) {
      quote_lookup::InstrumentQuery query;
      query.symbol = upper.substr(0, 3) + "/" + upper.substr(3, 3);
      query.asset_class = domain::AssetClass::Currency;
      query.keyless_symbol = upper;
      return query;
    }
  }
  quote_lookup::InstrumentQuery query;
  query.symbol = upper;
  return query;
}

Read<XFeedRequest> XFeedRequest::from_request(const json::Value& args) {
  XFeedRequest request;
  // A query is matched against the posts' lower-cased text.
  if (argument(args, "query") != nullptr) {
    // Depends on the key being there, not on its value, so even a blank query asks for ICU, and
    // its error comes before any complaint about the handle or the symbol.
    if (auto ready = unicode_ready(); !ready) return std::unexpected(std::move(ready.error()));
  }
  if (auto handle = trimmed_text(args, "handle")) {
    std::string_view text = *handle;
    while (!text.empty() && text.front() == '@') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // The trailing slashes must be gone by now, or this would cut away everything: "feed/Desk_1/"
    // becomes "feed/Desk_1", then "Desk_1", and is stored as "desk_1".
    if (const auto slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
    std::string lower = kova::text::to_ascii_lower(text);
    // A handle of just "@" is empty here and is refused rather than taken as absent, since an
    // absent handle would let every author through.
    bool valid = !lower.empty() && lower.size() <= 32;
    for (char c : lower) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!valid) return std::unexpected(fmt::format("'{}' is not an X handle", lower));
    request.handle = std::move(lower);
  }
  if (auto symbol = trimmed_text(args, "symbol")) {
    std::string_view text = *symbol;
    while (!text.empty() && text.front() == '$') text.remove_prefix(1);
    // Only "$" signs leave nothing, and nothing is no symbol: "''" is refused.
    std::string upper = kova::text::to_ascii_upper(text);
    if (!is_plain_ticker(upper)) return std::unexpected(not_a_symbol(upper));
    request.symbol = std::move(upper);
  }
  if (auto query = trimmed_text(args, "query")) {
    // Limits are on the lower-cased text, which may be longer or shorter than what was sent.
    std::string lower = unicode_lower(*query);
    if (lower.size() > 200) return std::unexpected(std::string("that query is too long"));
    request.query = std::move(lower);
  }
  return request;
}

// Every part that was given must hold. The handle may equal either the post's handle or its
// author, as a whole and with ASCII case aside.
bool name_matches_ignore_case(const XFeedRequest& filter, const domain::XPost& post) {
  if (filter.handle && !kova::text::equals_ignoring_ascii_case(post.handle, *filter.handle) &&
      !kova::text::equals_ignoring_ascii_case(post.author, *filter.handle)) {
    return false;
  }
  // An exact comparison: the filter's symbol is upper case, so a post's symbol matches only in
  // that spelling.
  if (filter.symbol && std::find(post.symbols.begin(), post.symbols.end(), *filter.symbol) == post.symbols.end()) {
    return false;
  }
  if (!filter.query) return true;
  // One text is searched, so a query can run from the end of one field into the next. The spaces
  // keep the last word of one from merging with the first of the next.
  const std::string text =
      fmt::format("{} {} {}", post.text, post.quoted ? std::string_view(post.quoted->text) : std::string_view(),
                  post.display_name);
  return unicode_lower(text).find(*filter.query) != std::string::npos;
}

}  // namespace kova::app::python_host

namespace kova::app::widget_news_filter {

std::expected<NewsFilter, std::string> from_request(const json::Value& args) {
  using python_host::string_argument;
  NewsFilter filter;
  // A source or a query is matched against the items' lower-cased text.
  if (python_host::argument(args, "source") != nullptr || python_host::argument(args, "query") != nullptr) {
    if (auto ready = python_host::unicode_ready(); !ready) return std::unexpected(std::move(ready.error()));
  }
  if (const auto source = string_argument(args, "source")) {
    // The limits are on the lower-cased text, which may be longer or shorter than what was sent.
    std::string lower = python_host::unicode_lower(kova::text::trim(*source));
    if (lower.size() > 80) return std::unexpected(std::string("that source name is too long"));
    // A blank text leaves the member unset, which matches reads as no restriction.
    if (!lower.empty()) filter.source = std::move(lower);
  }
  if (const auto query = string_argument(args, "query")) {
    std::string lower = python_host::unicode_lower(kova::text::trim(*query));
    if (lower.size() > 200) return std::unexpected(std::string("that query is too long"));
    if (!lower.empty()) filter.query = std::move(lower);
  }
  return filter;
}

// Relies on from_request having lower-cased the filter, because only the item's side is
// lower-cased here. The source test is a substring test, so "wire" accepts a source named
// "Newswire".
bool matches(const NewsFilter& filter, const domain::NewsItem& item) {
  if (filter.source && python_host::unicode_lower(item.source).find(*filter.source) == std::string::npos) {
    return false;
  }
  if (!filter.query) return true;
  // Joined with single spaces, so a query can name one symbol or several neighbours in the item's
  // order: symbols AB and CD are found by "ab cd" but not by "cd ab".
  std::string symbols;
  for (const auto& symbol : item.symbols) {
    if (!symbols.empty()) symbols += ' ';
    symbols += symbol;
  }
  const std::string text = fmt::format("{} {} {} {}", item.headline, item.summary.value_or(""), item.source, symbols);
  return python_host::unicode_lower(text).find(*filter.query) != std::string::npos;
}

}  // namespace kova::app::widget_news_filter
