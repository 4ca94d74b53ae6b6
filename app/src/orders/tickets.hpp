// The order ticket's checks and its preview: the refusals in the order the user fixes them, the
// estimate, the confirmation sentence, and the checked ticket kept under a fresh token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/domain/orders.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::orders {

class OrderService;

inline constexpr std::string_view kNoTicker = "Type a ticker to price an order.";
inline constexpr std::string_view kExpiredTicket = "This ticket has expired. Check the price and confirm again.";

// The largest absolute quantity a ticket takes.
inline constexpr std::int64_t kLargestQuantity = 1'000'000;

// The symbol as the cache and every sentence key it: trimmed, ASCII upper-cased.
std::string ticket_key(std::string_view symbol);

// The option instrument of an OCC symbol ("alpaca:" + the key, multiplier 100, USD), or none
// for another symbol or a key the identifier rule refuses.
std::optional<std::pair<domain::Instrument, domain::OptionReading>> option_instrument(std::string_view key,
                                                                                      timetext::Instant now);

// The checks in order (no instrument, quantity zero, above 1,000,000, limit price, multiplier,
// the paper account's currency for Alpaca); the first refusal ends it and keeps nothing. On
// success the ticket is kept under "tok-" + its client order id and the preview answered.
domain::OrderPreview prepare_ticket(OrderService& service, const domain::OrderIntent& intent, domain::BrokerId broker,
                                    const std::optional<domain::Instrument>& instrument,
                                    const std::optional<domain::OptionReading>& option, timetext::Instant now,
                                    std::uint64_t random);

// "Confirm SELL 5 AAPL limit 190.5 GTC · about 952.5 USD".
std::string confirmation_sentence(const domain::OrderIntent& intent, const domain::Instrument& instrument,
                                  const std::optional<Decimal>& estimate);

}  // namespace kova::app::orders
