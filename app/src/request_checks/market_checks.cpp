// The market request checks: byte lengths and character classes of symbols, labels and ids.
#include "request_checks/market_checks.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "kova/domain/screener_tables.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::commands {

namespace {

using domain::AssetClass;

// Explicit ranges do not depend on the locale, and the bytes of a multi-byte UTF-8 character fall
// outside all three.
bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Spaces are refused here, so callers that tolerate them at the ends trim first. "BRK.B" and
// "EUR/USD" pass, "BRK B" does not.
bool symbol_text(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

// Narrower than symbol_text: no dot, slash or colon. The caller sets the length, 80 bytes for a
// request id and 64 for a filter id.
bool request_id_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// Digits and capitals are refused: "us_stocks" passes, "US2" does not.
bool dataset_text(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// No character below U+0020 and none in U+007F..U+009F.
bool printable_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_char decodes a whole character and moves pos past it. A test byte by byte would wrongly
    // refuse the euro sign, whose UTF-8 form E2 82 AC contains 0x82.
    const char32_t c = text::next_char(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// Written as exclusions, so a class added to the enum is accepted until it is named here.
bool tradable_class(AssetClass asset_class) { return asset_class != AssetClass::Bond && asset_class != AssetClass::Option; }

// An absent value passes, and so does the limit itself, with either sign. The limit is parsed
// once, on the first call.
bool decimal_within(const std::optional<kova::Decimal>& value) {
  static const kova::Decimal limit = *kova::Decimal::parse("1000000000000000000");
  return !value || value->abs() <= limit;
}

// Borrows a constant table instead of copying it. Each rule sets max_values to the table's length.
struct ListRule {
  std::size_t max_values;
  const std::string_view* allowed;
  std::size_t allowed_count;
};

constexpr std::array<std::string_view, 3> kVenues = {"NYSE", "NASDAQ", "NYSE American"};
constexpr std::array<std::string_view, 1> kCountries = {"United States"};

ListRule list_rule(domain::EquityScreenerFilterField field) {
  using F = domain::EquityScreenerFilterField;
  switch (field) {
    case F::Venue: return {kVenues.size(), kVenues.data(), kVenues.size()};
    case F::HeadquartersCountry: return {kCountries.size(), kCountries.data(), kCountries.size()};
    case F::Sector:
      return {domain::kScreenerSectors.size(), domain::kScreenerSectors.data(), domain::kScreenerSectors.size()};
    // Any field without a case gets the industry table, so callers must ask list_field first.
    default:
      return {domain::kScreenerIndustries.size(), domain::kScreenerIndustries.data(),
              domain::kScreenerIndustries.size()};
  }
}

// Keep in step with list_rule: a field added here without a case there would be checked against
// the industries.
bool list_field(domain::EquityScreenerFilterField field) {
  using F = domain::EquityScreenerFilterField;
  return field == F::Venue || field == F::HeadquartersCountry || field == F::Sector || field == F::Industry;
}

}  // namespace

bool instrument_request_valid(const domain::Instrument& instrument, std::string_view provider_symbol,
                              const std::optional<std::string>& provider_dataset) {
  if (!tradable_class(instrument.asset_class)) return false;
  if (!symbol_text(instrument.symbol) || !symbol_text(provider_symbol)) return false;
  // Lengths are in bytes: 100 two-byte letters just fit. An empty display name is refused, while
  // an exchange may be absent or empty.
  if (instrument.display_name.empty() || instrument.display_name.size() > 200) return false;
  if (!printable_text(instrument.display_name)) return false;
  if (!instrument.contract_multiplier.is_positive()) return false;
  if (instrument.exchange && (instrument.exchange->size() > 80 || !printable_text(*instrument.exchange))) return false;
  // An absent dataset passes, but one that is present must not be empty.
  return !provider_dataset || dataset_text(*provider_dataset);
}

bool market_overview_request_valid(const MarketOverviewRequest& request) {
  if (request.items.empty() || request.items.size() > 24) return false;
  for (const auto& item : request.items) {
    // Symbols are trimmed for the check alone; the request keeps its spaces, so later users must
    // trim again.
    if (!symbol_text(text::trim(item.symbol))) return false;
    if (item.provider_symbol && !symbol_text(text::trim(*item.provider_symbol))) return false;
    if (item.asset_class && !tradable_class(*item.asset_class)) return false;
    if (item.provider_dataset && !dataset_text(*item.provider_dataset)) return false;
    // Emptiness is judged after trimming but length before it: 79 letters with a space at each end
    // make 81 bytes and fail.
    if (text::trim(item.label).empty() || item.label.size() > 80 || !printable_text(item.label)) return false;
  }
  return true;
}

bool market_movers_request_valid(const MarketMoversRequest& request) {
  constexpr std::array<std::uint16_t, 5> kLimits = {15, 20, 25, 50, 100};
  if (std::find(kLimits.begin(), kLimits.end(), request.limit) == kLimits.end()) return false;
  // The extra zero test lets a zero that carries a minus sign pass as a bound.
  if (request.minimum_market_cap && request.minimum_market_cap->is_negative() &&
      !request.minimum_market_cap->is_zero())
    return false;
  if (request.maximum_market_cap && request.maximum_market_cap->is_negative() &&
      !request.maximum_market_cap->is_zero())
    return false;
  if (request.minimum_market_cap && request.maximum_market_cap &&
      *request.minimum_market_cap > *request.maximum_market_cap)
    return false;
  return true;
}

// Text that trims to nothing passes, so a caller that needs content must test for it.
bool typed_text_valid(std::string_view text) { return printable_text(text::trim(text)); }

bool screener_request_id_valid(std::string_view request_id) { return request_id_text(request_id, 80); }

bool equity_screener_request_valid(const domain::EquityScreenerRequest& request) {
  if (!screener_request_id_valid(request.request_id)) return false;
  if (request.page < 1 || request.page > 1000) return false;
  constexpr std::array<std::uint16_t, 7> kPageSizes = {50, 100, 250, 300, 500, 1000, 2000};
  if (std::find(kPageSizes.begin(), kPageSizes.end(), request.page_size) == kPageSizes.end()) return false;
  if (request.filters.size() > 16) return false;
  constexpr std::array<std::string_view, 5> kCurrencies = {"USD", "EUR", "CHF", "GBP", "JPY"};
  if (std::find(kCurrencies.begin(), kCurrencies.end(), request.currency) == kCurrencies.end()) return false;
  // The views point into the request's own filter ids, which outlive the set.
  std::set<std::string_view> ids;
  for (const auto& filter : request.filters) {
    // insert reports false for an id already present, so two filters named "f1" refuse the whole
    // request.
    if (!request_id_text(filter.id, 64) || !ids.insert(filter.id).second) return false;
    if (!decimal_within(filter.minimum) || !decimal_within(filter.maximum)) return false;
    if (filter.minimum && filter.maximum && *filter.minimum > *filter.maximum) return false;
    if (list_field(filter.field)) {
      const ListRule rule = list_rule(filter.field);
      // A list filter carries values and no bounds. It may set exclude, which a range filter may
      // not.
      if (filter.kind != domain::EquityScreenerFilterKind::List || filter.minimum || filter.maximum) return false;
      // With three venues in the table, a venue filter takes one to three values and a fourth is
      // refused before any lookup.
      if (filter.values.empty() || filter.values.size() > rule.max_values) return false;
      for (const auto& value : filter.values) {
        // The match is exact, including case: "NYSE" is found, "nyse" is not.
        if (std::find(rule.allowed, rule.allowed + rule.allowed_count, value) == rule.allowed + rule.allowed_count)
          return false;
      }
    } else {
      if (filter.kind != domain::EquityScreenerFilterKind::Range || filter.exclude) return false;
      // One bound is enough for a range; with neither, the filter would select nothing in
      // particular and is refused.
      if (!filter.minimum && !filter.maximum) return false;
      if (!filter.values.empty()) return false;
    }
  }
  return true;
}

}  // namespace kova::app::commands
