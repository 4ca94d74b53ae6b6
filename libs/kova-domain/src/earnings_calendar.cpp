// Earnings timing words.
#include "kova/domain/earnings_calendar.hpp"

#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::domain {

EarningsTiming parse_earnings_timing(std::string_view text) {
  const std::string word = kova::text::to_ascii_lower(kova::text::trim(text));
  if (word == "bmo" || word == "before open" || word == "before market open") return EarningsTiming::BeforeOpen;
  if (word == "amc" || word == "after close" || word == "after market close") return EarningsTiming::AfterClose;
  return EarningsTiming::Unknown;
}

}  // namespace kova::domain
