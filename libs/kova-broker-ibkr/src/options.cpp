// The OCC symbol reader and the snapshot's quote picture.
#include "kova/broker/ibkr/options.hpp"

#include <chrono>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/text/ascii.hpp"

namespace kova::broker::ibkr {

namespace options {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads from the end, where the last 15 characters have fixed places: six date digits, C or P,
// then the strike in thousandths. " abc  250117c00052500" gives root ABC, expiry 20250117, a call
// and strike 52.5.
std::optional<OccContract> parse_occ_symbol(std::string_view text) {
  const std::string upper = kova::text::to_ascii_upper(trim_ascii(text));
  // Without this test the subtraction below would wrap around for a shorter text.
  if (upper.size() < 15) return std::nullopt;
  for (char c : upper)
    if (static_cast<unsigned char>(c) > 127) return std::nullopt;
  const std::string_view all(upper);
  const std::string_view tail = all.substr(all.size() - 15);
  const std::string_view root = trim_ascii(all.substr(0, all.size() - 15));
  if (root.empty()) return std::nullopt;
  for (char c : root)
    if (!((c >= 'A' && c <= 'Z') || is_digit(c) || c == '.')) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i)
    if (!is_digit(tail[i])) return std::nullopt;
  if (tail[6] != 'C' && tail[6] != 'P') return std::nullopt;
  std::string_view strike_text = tail.substr(7);
  // A plus sign may take the place of the first strike digit, so "+0052500" also reads as 52.5.
  if (strike_text[0] == '+') strike_text.remove_prefix(1);
  if (strike_text.size() != (tail[7] == '+' ? 7U : 8U)) return std::nullopt;
  std::uint64_t thousandths = 0;
  for (char c : strike_text) {
    if (!is_digit(c)) return std::nullopt;
    // At most eight digits arrive here, so the sum cannot overflow.
    thousandths = thousandths * 10 + static_cast<std::uint64_t>(c - '0');
  }
  OccContract out;
  // Joined without the padding, so padded and compact spellings give the same symbol.
  // cap_option_streams relies on this to merge duplicates.
  out.symbol = std::string(root) + std::string(tail);
  out.root = std::string(root);
  out.expiry = "20" + std::string(tail.substr(0, 6));
  out.strike = static_cast<double>(thousandths) / 1000.0;
  out.right = tail[6] == 'C' ? OptionRight::Call : OptionRight::Put;
  return out;
}

std::optional<domain::OptionQuote> quote_from_snapshot(const IbkrOptionSnapshot& row) {
  // One side is enough for a quote, and the missing side stays empty.
  if (!row.bid && !row.ask) return std::nullopt;
  domain::OptionQuote q;
  q.occ_symbol = row.symbol;
  q.bid = row.bid;
  q.ask = row.ask;
  q.bid_size = row.bid_size;
  q.ask_size = row.ask_size;
  q.provider = domain::ProviderId::InteractiveBrokers;
  q.indicative = false;
  q.delayed = row.delayed;
  q.observed_at = row.taken_at;
  return q;
}

}  // namespace options

// Holds the session by value, which keeps it alive through the pause until the shutdown has
// finished.
async::Task<void> close_session(std::shared_ptr<TwsSession> session) {
  co_await async::sleep_for(std::chrono::milliseconds(250));
  co_await session->shutdown();
}

}  // namespace kova::broker::ibkr
