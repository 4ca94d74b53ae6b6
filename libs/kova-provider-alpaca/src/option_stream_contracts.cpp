// The pure pieces of the option stream: configuration, symbol check, contract sets, quote rows
// and the reconnect schedule.
#include <algorithm>
#include <cmath>

#include "kova/async/backoff.hpp"
#include "kova/provider/alpaca/option_snapshots.hpp"
#include "kova/provider/alpaca/option_stream.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::alpaca {

namespace {

// Decides which contracts the option stream asks for, which of its messages become quotes, and how
// long to wait before reconnecting. validate_occ_symbol is the shared gate: wanted contracts pass
// through it into the set, and message symbols pass through it before the lookup, so both sides
// compare in the same trimmed, upper-case form. The functions keep no state between calls.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper_letter(char c) noexcept { return c >= 'A' && c <= 'Z'; }

// A number from the server counts only when finite and above zero; it becomes the decimal of
// its shortest round-trip text, none when the decimal cannot hold it.
std::optional<Decimal> usable_figure(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value) || !(*value > 0.0)) return std::nullopt;
  return Decimal::from_f64(*value);
}

}  // namespace

std::string_view phase_name(OptionFeedPhase phase) noexcept {
  switch (phase) {
    case OptionFeedPhase::Connecting: return "connecting";
    case OptionFeedPhase::Live: return "live";
    case OptionFeedPhase::Retrying: return "retrying";
    case OptionFeedPhase::Stopped: return "stopped";
  }
  // Reached only by a value outside the listed phases. The switch has no default, so a compiler
  // can warn when a new phase lacks a name.
  return "unknown";
}

OptionStreamConfig option_stream_config(std::string_view key_id, std::string_view secret, AlpacaOptionFeed feed,
                                        std::string_view stream_base_url) {
  OptionStreamConfig config;
  config.key_id = std::string(key_id);
  config.secret = std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(secret));
  config.feed = feed;
  // The base is joined as given and must not end in "/"; the Opra feed, for instance, adds
  // "/v1beta1/opra".
  config.url = std::string(stream_base_url);
  config.url += "/v1beta1/";
  config.url += feed_word(feed);
  config.delay = [](std::uint32_t attempt) { return reconnect_delay(attempt); };
  return config;
}

std::optional<std::string> validate_occ_symbol(std::string_view text) {
  const std::string symbol = text::to_ascii_upper(text::trim(text));
  // The tail is always 15 characters: six digits, C or P, then eight digits. Lengths of 16 to 24
  // therefore leave a root of 1 to 9. AAPL240119C00150000 has 19, so its root is 4 long and the C
  // sits at index 10. The check also keeps the subtraction below from wrapping and the indexes in
  // range.
  if (symbol.size() < 16 || symbol.size() > 24) return std::nullopt;
  const std::size_t root = symbol.size() - 15;
  for (std::size_t i = 0; i < root; ++i) {
    const char c = symbol[i];
    if (!is_upper_letter(c) && !is_digit(c) && c != '.') return std::nullopt;
  }
  for (std::size_t i = root; i < root + 6; ++i)
    if (!is_digit(symbol[i])) return std::nullopt;
  if (symbol[root + 6] != 'C' && symbol[root + 6] != 'P') return std::nullopt;
  for (std::size_t i = root + 7; i < symbol.size(); ++i)
    if (!is_digit(symbol[i])) return std::nullopt;
  return symbol;
}

// Takes the first valid texts in the order the wanted list is walked, up to the limit. Invalid
// ones use no place, but two spellings of one contract use two, so the set can hold fewer than the
// limit. A limit of zero gives an empty set.
ContractSet collect_stream_contracts(const WantedContracts& wanted, std::size_t limit) {
  ContractSet out;
  std::size_t taken = 0;
  for (const auto& text : wanted) {
    if (taken == limit) break;
    auto symbol = validate_occ_symbol(text);
    if (!symbol) continue;
    ++taken;
    out.insert(std::move(*symbol));
  }
  return out;
}

ContractSet stream_contract_set(const WantedContracts& wanted) {
  return collect_stream_contracts(wanted, kStreamContractLimit);
}

std::optional<OptionQuote> quote_from_message(const ServerMessage& message, const ContractSet& subscribed,
                                              AlpacaOptionFeed feed) {
  if (message.type != "q" || !message.symbol) return std::nullopt;
  auto symbol = validate_occ_symbol(*message.symbol);
  // Drops quotes for contracts outside the subscribed set, even when the symbol itself is well
  // formed.
  if (!symbol || !subscribed.contains(*symbol)) return std::nullopt;
  OptionQuote quote;
  quote.bid = usable_figure(message.bid_price);
  quote.ask = usable_figure(message.ask_price);
  if (!quote.bid && !quote.ask) return std::nullopt;
  quote.occ_symbol = std::move(*symbol);
  // A size of zero becomes none here, whereas read_option_quote keeps it.
  quote.bid_size = usable_figure(message.bid_size);
  quote.ask_size = usable_figure(message.ask_size);
  quote.provider = ProviderId::Alpaca;
  quote.indicative = feed == AlpacaOptionFeed::Indicative;
  quote.delayed = false;
  if (message.time) {
    // An unreadable time leaves observed_at empty; the quote is still returned.
    if (auto t = timetext::parse_rfc3339(*message.time)) quote.observed_at = *t;
  }
  return quote;
}

std::chrono::milliseconds reconnect_base_delay(std::uint32_t attempt) noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(async::BackoffSchedule{}.base(attempt));
}

// Each call makes a fresh default schedule, so the caller's attempt number alone carries the
// progress. The cast drops any part below a millisecond.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(async::BackoffSchedule{}.wait(attempt));
}

// The choice decides about retrying: news_error marks only Unauthorized as final. An error without
// a code, or with one not listed, counts as Unavailable and so stays retryable.
ProviderErrorKind error_kind_for_code(std::optional<std::int64_t> code) noexcept {
  if (!code) return ProviderErrorKind::Unavailable;
  switch (*code) {
    case 401:
    case 402:
    case 408:
    case 409: return ProviderErrorKind::Unauthorized;
    case 406:
    case 407: return ProviderErrorKind::RateLimited;
    default: return ProviderErrorKind::Unavailable;
  }
}

}  // namespace kova::provider::alpaca
