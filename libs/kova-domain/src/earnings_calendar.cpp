// Earnings timing words and call phases.
#include "kova/domain/earnings_calendar.hpp"
#include "kova/domain/earnings_calls.hpp"

#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::domain {

// Turns provider words into an earnings timing and badge markup into a call phase, each with a
// fallback value for unrecognised text. The timing match ignores outer space and ASCII case but
// needs the whole phrase.
EarningsTiming parse_earnings_timing(std::string_view text) {
  const std::string word = kova::text::to_ascii_lower(kova::text::trim(text));
  if (word == "bmo" || word == "before open" || word == "before market open") return EarningsTiming::BeforeOpen;
  if (word == "amc" || word == "after close" || word == "after market close") return EarningsTiming::AfterClose;
  return EarningsTiming::Unknown;
}

EarningsCallPhase earnings_call_phase(std::string_view badge_tag) noexcept {
  // A case-sensitive substring search; live is tested first, so it wins if both badges appear.
  if (badge_tag.find("badge-live") != std::string_view::npos) return EarningsCallPhase::Live;
  if (badge_tag.find("badge-ended") != std::string_view::npos) return EarningsCallPhase::Ended;
  return EarningsCallPhase::Upcoming;
}

}  // namespace kova::domain
