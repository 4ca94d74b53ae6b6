// The company commands' ticker check and the loaders' key.
#include "company/company_frame.hpp"

#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::company {

// Checks and normalises tickers. The check hands back no text, so the trimming is repeated in
// ticker_key, which tests neither length nor characters and refuses only blank input.
std::expected<void, AppError> check_ticker(std::string_view ticker) {
  const auto trimmed = kova::text::trim(ticker);
  const auto allowed = [](char c) {
    // Spelled-out ranges do not depend on the locale, and any byte of a non-ASCII letter fails
    // them.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  if (trimmed.empty() || trimmed.size() > 24) return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  for (const char c : trimmed) {
    if (!allowed(c)) return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  }
  return {};
}

std::optional<std::string> ticker_key(std::string_view ticker) {
  const auto trimmed = kova::text::trim(ticker);
  if (trimmed.empty()) return std::nullopt;
  return kova::text::to_ascii_upper(trimmed);
}

}  // namespace kova::app::company
