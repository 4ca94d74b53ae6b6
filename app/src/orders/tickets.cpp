// Ticket checks and preview.
#include "orders/tickets.hpp"

#include <chrono>

#include "kova/domain/values.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "orders/order_service.hpp"

namespace kova::app::orders {

using domain::RefusalField;

// Only ASCII letters are raised, so " aapl " becomes "AAPL". Input of blanks alone becomes an
// empty key, which prepare_ticket answers with its own refusal.
std::string ticket_key(std::string_view symbol) { return text::to_ascii_upper(text::trim(symbol)); }

// Builds the instrument from the option symbol alone, without asking a broker. The key is used as
// it comes for the id and the symbol, so it should already have been through ticket_key. A key
// that does not parse as an option, or makes no valid id, gives nullopt.
std::optional<std::pair<domain::Instrument, domain::OptionReading>> option_instrument(std::string_view key,
                                                                                      timetext::Instant now) {
  const std::chrono::year_month_day today(std::chrono::floor<std::chrono::days>(now));
  auto reading = domain::parse_occ_option_symbol(key, today);
  if (!reading) return std::nullopt;
  auto id = domain::parse_instrument_id("alpaca:" + std::string(key));
  if (!id) return std::nullopt;
  domain::Instrument instrument;
  instrument.id = *id;
  instrument.symbol = std::string(key);
  instrument.display_name = reading->underlying_symbol + " " + domain::decimal_to_plain_string(reading->strike) + " " +
                            (reading->side == domain::OptionContractSide::Call ? "CALL" : "PUT");
  instrument.asset_class = domain::AssetClass::Option;
  instrument.currency = "USD";
  // Prices are per share and a contract stands for 100 of them: one contract at 2.50 is estimated
  // at 250.
  instrument.contract_multiplier = Decimal(100);
  return std::pair(std::move(instrument), std::move(*reading));
}

// The sign of the quantity becomes the verb and the number is shown without it: -5 AAPL at market
// for the day reads "Confirm SELL 5 AAPL at market DAY".
std::string confirmation_sentence(const domain::OrderIntent& intent, const domain::Instrument& instrument,
                                  const std::optional<Decimal>& estimate) {
  std::string out = "Confirm ";
  out += intent.quantity.is_negative() ? "SELL" : "BUY";
  out += " " + domain::decimal_to_plain_string(intent.quantity.abs()) + " " + instrument.symbol + " ";
  // A limit order without a price would read "at market" here; prepare_ticket refuses such an
  // intent before it asks for the sentence.
  if (intent.order_type == domain::OrderKind::Limit && intent.limit_price) {
    out += "limit " + domain::decimal_to_plain_string(*intent.limit_price);
  } else {
    out += "at market";
  }
  out += intent.time_in_force == domain::OrderTif::Gtc ? " GTC" : " DAY";
  if (estimate) out += " \u00b7 about " + domain::decimal_to_plain_string(*estimate) + " " + instrument.currency;
  return out;
}

namespace {

// Echoes the intent but sets no token and keeps no ticket, so a refused preview leaves nothing to
// submit. The multiplier is a neutral one because the instrument may be missing.
domain::OrderPreview refused(const domain::OrderIntent& intent, domain::BrokerId broker, RefusalField field,
                             std::string message) {
  domain::OrderPreview p;
  p.quantity = intent.quantity;
  p.order_type = intent.order_type;
  p.time_in_force = intent.time_in_force;
  p.limit_price = intent.limit_price;
  p.reference_price = intent.reference_price;
  p.contract_multiplier = Decimal::one();
  p.refusal = domain::OrderRefusal{field, std::move(message)};
  p.broker = broker;
  return p;
}

// Absolute quantity times price times multiplier, so a sale and a purchase of the same size get
// the same figure: 10 shares at 150 with multiplier 1 give 1500. A market order uses the reference
// price.
std::optional<Decimal> estimate_of(const domain::OrderIntent& intent, const Decimal& multiplier) {
  const std::optional<Decimal>& price =
      intent.order_type == domain::OrderKind::Limit ? intent.limit_price : intent.reference_price;
  if (!price || price->signum() <= 0) return std::nullopt;
  // Both products are checked, and an overflow drops the estimate instead of refusing the order;
  // the preview then simply shows none.
  auto product = intent.quantity.abs().checked_mul(*price);
  if (!product) return std::nullopt;
  auto scaled = product->checked_mul(multiplier);
  if (!scaled) return std::nullopt;
  return *scaled;
}

}  // namespace

// The checks run in order and the first that fails decides the refusal and its field. A ticket is
// built and kept only when all have passed.
domain::OrderPreview prepare_ticket(OrderService& service, const domain::OrderIntent& intent, domain::BrokerId broker,
                                    const std::optional<domain::Instrument>& instrument,
                                    const std::optional<domain::OptionReading>& option, timetext::Instant now,
                                    std::uint64_t random) {
  // Has to come first, since the later checks read the instrument.
  if (!instrument) {
    const std::string key = ticket_key(intent.symbol);
    if (key.empty()) return refused(intent, broker, RefusalField::Symbol, std::string(kNoTicker));
    return refused(intent, broker, RefusalField::Symbol,
                   key + " did not resolve to an instrument of that exact name, so no order was prepared.");
  }
  // Stays empty for Interactive Brokers, and for Alpaca while no account currency is known; the
  // currency check below is then skipped.
  std::optional<std::string> remembered;
  if (broker == domain::BrokerId::Alpaca) remembered = service.account_currency(broker);
  if (intent.quantity.is_zero()) {
    return refused(intent, broker, RefusalField::Quantity, "Enter a quantity greater than zero.");
  }
  // Compared without the sign, so large sales are caught too. A quantity of exactly
  // kLargestQuantity passes.
  if (intent.quantity.abs() > Decimal(kLargestQuantity)) {
    return refused(intent, broker, RefusalField::Quantity,
                   "A quantity above " + std::to_string(kLargestQuantity) + " is refused as a typing accident.");
  }
  if (intent.order_type == domain::OrderKind::Limit) {
    if (!intent.limit_price) return refused(intent, broker, RefusalField::LimitPrice, "A limit order needs a limit price.");
    if (intent.limit_price->signum() <= 0) {
      return refused(intent, broker, RefusalField::LimitPrice, "A limit price has to be greater than zero.");
    }
  }
  // A zero or negative multiplier would turn the estimate into zero or a negative amount.
  if (instrument->contract_multiplier.signum() <= 0) {
    return refused(intent, broker, RefusalField::Multiplier,
                   "This instrument's contract multiplier is not positive, so it cannot be ordered.");
  }
  if (remembered && *remembered != instrument->currency) {
    return refused(intent, broker, RefusalField::Currency,
                   instrument->symbol + " is quoted in " + instrument->currency + " and the paper account is in " +
                       *remembered + " \u2014 no currency is converted here.");
  }

  const auto estimate = estimate_of(intent, instrument->contract_multiplier);
  PendingTicket ticket;
  // The id is fixed at preview, not at submission, so every submission of this ticket carries the
  // same one and Alpaca can recognise a repeat. The token is that id behind "tok-".
  ticket.client_order_id = make_client_order_id(now, random);
  ticket.token = "tok-" + ticket.client_order_id;
  ticket.intent = intent;
  ticket.broker = broker;
  ticket.instrument = *instrument;
  ticket.option = option;
  ticket.created_at = now;

  domain::OrderPreview p;
  p.token = ticket.token;
  p.instrument = *instrument;
  p.option = option;
  p.quantity = intent.quantity;
  p.order_type = intent.order_type;
  p.time_in_force = intent.time_in_force;
  p.limit_price = intent.limit_price;
  p.reference_price = intent.reference_price;
  p.estimated_notional = estimate;
  p.contract_multiplier = instrument->contract_multiplier;
  p.confirmation = confirmation_sentence(intent, *instrument, estimate);
  p.broker = broker;
  // Comes last because it moves the ticket away; the preview took its copy of the token above.
  service.keep_ticket(std::move(ticket), now);
  return p;
}

}  // namespace kova::app::orders
