// Number texts, exchanges and price units of Yahoo answers.
#include "kova/provider/yfinance/convert.hpp"

#include <array>

#include "kova/domain/values.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "request.hpp"

namespace kova::provider::yfinance {

// Works on the number's own text, so no binary floating-point step can alter the digits; a missing
// or unparsable number gives none.
std::optional<kova::Decimal> decimal_from_number(const wire::OptNumber& number) {
  if (!number) return std::nullopt;
  auto parsed = domain::parse_decimal(number->text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string take_ascii_alphanumerics(std::string_view text, std::size_t n) {
  std::string out;
  for (const char c : text) {
    if (out.size() == n) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

// The code wins over the display name: " nms " becomes "US", and an unlisted code is returned
// trimmed and in upper case. Only a blank code falls through to the display name, where "Nasdaq
// GS" gives "NASDAQGS".
std::string normalize_exchange(const std::optional<std::string>& code, const std::optional<std::string>& display) {
  static constexpr std::array<std::string_view, 14> kUsCodes = {"NMS", "NGM", "NCM", "NYQ", "PCX", "ASE", "BTS",
                                                                "CXI", "PNK", "OQB", "OQX", "OEM", "NAS", "YHD"};
  std::string normalized = trim_upper(code.value_or(""));
  if (!normalized.empty()) {
    for (const auto us : kUsCodes) {
      if (normalized == us) return "US";
    }
    return normalized;
  }
  return trim_upper(take_ascii_alphanumerics(display.value_or("GLOBAL"), 16));
}

namespace {

struct Unit {
  std::string major;
  bool minor = false;  // quoted in hundredths of the major unit
};

// Minor-unit codes as Yahoo writes them (case counts: "GBp" is pence, "GBP" pounds).
Unit unit_of(std::string_view code) {
  // The minor codes must be tested before trim_upper runs, because upper-casing "GBp" would turn
  // pence into pounds.
  if (code == "GBp" || code == "GBX") return {"GBP", true};
  if (code == "ZAc" || code == "ZAC") return {"ZAR", true};
  if (code == "ILA") return {"ILS", true};
  return {trim_upper(code), false};
}

}  // namespace

// The factor turns a price in the answer's unit into the instrument's unit: 250 in "GBp" times
// 0.01 is 2.50 in "GBP", and the opposite direction gives 100. Different major currencies are an
// error, since no exchange rate is applied here.
ProviderResult<kova::Decimal> price_factor(const std::optional<std::string>& answer_currency,
                                           std::string_view instrument_currency) {
  // An answer that names no currency is taken to be in the instrument's own unit.
  if (!answer_currency || trim_space(*answer_currency).empty()) return kova::Decimal::one();
  const Unit answer = unit_of(trim_space(*answer_currency));
  const Unit wanted = unit_of(instrument_currency);
  if (answer.major != wanted.major) {
    return std::unexpected(yahoo_error(ProviderErrorKind::InvalidRequest, false));
  }
  if (answer.minor == wanted.minor) return kova::Decimal::one();
  return answer.minor ? *kova::Decimal::from_scaled(1, 2) : kova::Decimal(100);
}

}  // namespace kova::provider::yfinance
