// The market request checks.
#include "market/market_validation.hpp"

#include <algorithm>
#include <set>

#include "core/utf8.hpp"

namespace kova::app {

namespace {

// Refuses a chart request before work starts when one of its texts, sizes or ids breaks a fixed
// limit. Three text tests form the base: symbols, printable text and dataset names. The instrument
// check combines them, and the comparisons check runs that one for the primary and again for each
// comparison. The first broken rule ends the check, and the same error comes back whichever rule
// it was.
bool symbol_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

std::unexpected<AppError> refused_market_request() {
  return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
}

}  // namespace

bool valid_market_symbol(std::string_view text) noexcept {
  // The empty test is needed because all_of is true for an empty range. "BRK.B" passes; "A B"
  // fails on the space.
  return !text.empty() && text.size() <= 40 && std::all_of(text.begin(), text.end(), symbol_char);
}

// Code points are tested, not bytes: U+00C0 is stored as C3 80, and its second byte alone would
// fall in the refused range. Empty text passes, so callers that need content test for it
// themselves.
bool printable_text(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto decoded = utf8::decode(text);
    if (!decoded) return false;
    const char32_t c = decoded->code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

bool valid_dataset_identifier(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

std::expected<void, AppError> validate_instrument_request(const domain::Instrument& instrument,
                                                          std::string_view provider_symbol,
                                                          const std::optional<std::string>& provider_dataset) {
  if (instrument.asset_class == domain::AssetClass::Bond || instrument.asset_class == domain::AssetClass::Option) {
    return refused_market_request();
  }
  if (!valid_market_symbol(instrument.symbol) || !valid_market_symbol(provider_symbol)) return refused_market_request();
  if (instrument.display_name.empty() || instrument.display_name.size() > 200 ||
      !printable_text(instrument.display_name)) {
    return refused_market_request();
  }
  if (!instrument.contract_multiplier.is_positive()) return refused_market_request();
  // An absent exchange passes, and so does an empty one; only the display name must have content.
  if (instrument.exchange && (instrument.exchange->size() > 80 || !printable_text(*instrument.exchange))) {
    return refused_market_request();
  }
  if (provider_dataset && !valid_dataset_identifier(*provider_dataset)) return refused_market_request();
  return {};
}

std::expected<void, AppError> validate_comparisons_request(const domain::ChartComparisonsRequest& request) {
  if (auto checked = validate_instrument_request(request.instrument, request.provider_symbol, request.provider_dataset);
      !checked) {
    return checked;
  }
  if (request.comparisons.size() > 8 || request.macros.size() > 8 || request.expressions.size() > 4)
    return refused_market_request();
  std::set<std::string> ids;
  // The set takes an id only after its length passes, and insert reports false for a repeat. Both
  // loops share the set, so a macro cannot reuse a comparison's id.
  auto fresh_id = [&](const std::string& id) { return !id.empty() && id.size() <= 64 && ids.insert(id).second; };
  for (const auto& target : request.comparisons) {
    if (!fresh_id(target.id)) return refused_market_request();
    if (auto checked = validate_instrument_request(target.instrument, target.provider_symbol, target.provider_dataset);
        !checked) {
      return checked;
    }
  }
  for (const auto& macro : request.macros) {
    if (!fresh_id(macro.id)) return refused_market_request();
    if (macro.series_id.empty() || macro.series_id.size() > 20) return refused_market_request();
  }
  return {};
}

}  // namespace kova::app
