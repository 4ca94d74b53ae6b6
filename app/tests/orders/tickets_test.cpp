// Order tickets: the checks in their order with their sentences, the token's form, the estimate
// and confirmation, the option instrument, pruning and the lifetime (a ticket 600 s old is not
// honoured even before a later preview prunes it), and the 64-ticket bound.
#include <gtest/gtest.h>

#include "kova/domain/values.hpp"
#include "orders/order_service.hpp"
#include "orders/tickets.hpp"

namespace kova::app::orders {
namespace {

using namespace std::chrono_literals;
using domain::RefusalField;

// 2025-01-10T15:30:00Z
constexpr auto kTicketNow = timetext::Instant(std::chrono::seconds(1'736'523'000));

Decimal dec(std::string_view text) { return domain::parse_decimal(text).value(); }

// The contract multiplier keeps its default of one, so estimates for these stocks are plain
// quantity times price.
domain::Instrument stock(std::string symbol = "AAPL", std::string currency = "USD") {
  domain::Instrument i;
  i.id = "alpaca:" + symbol;
  i.symbol = symbol;
  i.display_name = symbol;
  i.currency = std::move(currency);
  return i;
}

domain::OrderIntent intent(std::string qty, domain::OrderKind kind = domain::OrderKind::Market,
                           std::optional<std::string> limit = std::nullopt) {
  domain::OrderIntent in;
  // Lower case on purpose: the confirmations further down still read AAPL.
  in.symbol = "aapl";
  in.quantity = dec(qty);
  in.order_type = kind;
  if (limit) in.limit_price = dec(*limit);
  return in;
}

TEST(OrderTickets, ChecksRefuseInOrderWithTheirSentences) {
  struct Case {
    const char* name;
    domain::OrderIntent in;
    std::optional<domain::Instrument> instrument;
    // Empty means that the ticket must be prepared; otherwise it names the input that the refusal
    // belongs to.
    std::optional<RefusalField> field;
    std::string message;
  };
  auto zero_multiplier = stock();
  zero_multiplier.contract_multiplier = Decimal::zero();
  // Spaces alone count as no symbol. This case has no instrument either, so its sentence shows
  // that the symbol is checked first.
  auto blank = intent("1");
  blank.symbol = "   ";
  // The refusal quotes this symbol as MSFT, trimmed and in capitals, and not as it was typed.
  auto unknown = intent("1");
  unknown.symbol = " msft ";
  // The bound is inclusive and applies to the size without its sign: 1000000 passes, while
  // 1000000.01 and -1000001 are refused. A limit price is judged for limit orders, so a market
  // order carrying 0 goes through.
  const Case cases[] = {
      {"blank symbol", blank, std::nullopt, RefusalField::Symbol, "Type a ticker to price an order."},
      {"no instrument", unknown, std::nullopt, RefusalField::Symbol,
       "MSFT did not resolve to an instrument of that exact name, so no order was prepared."},
      {"zero", intent("0"), stock(), RefusalField::Quantity, "Enter a quantity greater than zero."},
      {"1000000 passes", intent("1000000"), stock(), std::nullopt, ""},
      {"1000000.01", intent("1000000.01"), stock(), RefusalField::Quantity,
       "A quantity above 1000000 is refused as a typing accident."},
      {"-1000001", intent("-1000001"), stock(), RefusalField::Quantity,
       "A quantity above 1000000 is refused as a typing accident."},
      {"limit without price", intent("1", domain::OrderKind::Limit), stock(), RefusalField::LimitPrice,
       "A limit order needs a limit price."},
      {"limit of 0", intent("1", domain::OrderKind::Limit, "0"), stock(), RefusalField::LimitPrice,
       "A limit price has to be greater than zero."},
      {"market with limit 0", intent("1", domain::OrderKind::Market, "0"), stock(), std::nullopt, ""},
      {"multiplier", intent("1"), zero_multiplier, RefusalField::Multiplier,
       "This instrument's contract multiplier is not positive, so it cannot be ordered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per case keeps tickets from carrying over. It has no store, which preparing a
    // ticket does not need.
    OrderService service(nullptr);
    auto p = prepare_ticket(service, c.in, domain::BrokerId::Alpaca, c.instrument, std::nullopt, kTicketNow, 1);
    if (!c.field) {
      EXPECT_FALSE(p.refusal);
      EXPECT_TRUE(p.token);
      continue;
    }
    ASSERT_TRUE(p.refusal);
    EXPECT_EQ(p.refusal->field, *c.field);
    EXPECT_EQ(p.refusal->message, c.message);
    EXPECT_FALSE(p.token);
    EXPECT_FALSE(p.instrument);
    EXPECT_FALSE(p.confirmation);
    EXPECT_FALSE(p.estimated_notional);
    // A refusal reports a multiplier of one even in the last case, where the instrument itself has
    // zero.
    EXPECT_EQ(p.contract_multiplier, Decimal::one());
  }
}

TEST(OrderTickets, CurrencyRefusalOnlyForAlpacaAfterTheViewRememberedOne) {
  OrderService service(nullptr);
  auto euro = stock("SAP", "EUR");
  // No account currency is known yet, so there is nothing to compare EUR with and the ticket is
  // prepared.
  EXPECT_FALSE(prepare_ticket(service, intent("1"), domain::BrokerId::Alpaca, euro, std::nullopt, kTicketNow, 1).refusal);
  service.remember_account_currency(domain::BrokerId::Alpaca, "USD");
  // Remembered for Ibkr as well, so that its acceptance at the end comes from the broker and not
  // from a missing currency.
  service.remember_account_currency(domain::BrokerId::Ibkr, "USD");
  auto refused = prepare_ticket(service, intent("1"), domain::BrokerId::Alpaca, euro, std::nullopt, kTicketNow, 1);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->field, RefusalField::Currency);
  EXPECT_EQ(refused.refusal->message,
            "SAP is quoted in EUR and the paper account is in USD \u2014 no currency is converted here.");
  EXPECT_FALSE(prepare_ticket(service, intent("1"), domain::BrokerId::Ibkr, euro, std::nullopt, kTicketNow, 1).refusal);
}

TEST(OrderTickets, TokenEstimateAndConfirmation) {
  OrderService service(nullptr);
  auto in = intent("-5", domain::OrderKind::Limit, "190.50");
  in.time_in_force = domain::OrderTif::Gtc;
  auto p = prepare_ticket(service, in, domain::BrokerId::Alpaca, stock(), std::nullopt, kTicketNow, 0xabcULL);
  ASSERT_TRUE(p.token);
  // The number is written as 16 hex digits padded with zeros, after the time to the second. The
  // length is 4 for "tok-", 5 for "kova-", 15 for the time, 1 for the dash and 16 for the digits,
  // 41 in all.
  EXPECT_EQ(*p.token, "tok-kova-20250110T153000-0000000000000abc");
  EXPECT_EQ(p.token->size(), 41u);
  EXPECT_EQ(*p.confirmation, "Confirm SELL 5 AAPL limit 190.5 GTC \u00b7 about 952.5 USD");
  // 5 times 190.50 is 952.5. The estimate is positive although the quantity is -5, as the side is
  // already said by SELL.
  EXPECT_EQ(*p.estimated_notional, dec("952.5"));

  struct Case {
    std::optional<std::string> reference;
    std::string sentence;
  };
  // A market order is estimated from the reference price: 2 times 10.10 gives 20.2. Without a
  // price, or with a negative one, the confirmation leaves the amount out.
  const Case market[] = {{std::nullopt, "Confirm BUY 2 AAPL at market DAY"},
                         {"-1", "Confirm BUY 2 AAPL at market DAY"},
                         {"10.10", "Confirm BUY 2 AAPL at market DAY \u00b7 about 20.2 USD"}};
  for (const auto& c : market) {
    auto m = intent("2");
    if (c.reference) m.reference_price = dec(*c.reference);
    auto q = prepare_ticket(service, m, domain::BrokerId::Alpaca, stock(), std::nullopt, kTicketNow, 2);
    EXPECT_EQ(*q.confirmation, c.sentence);
    // The expected estimate is read off the sentence, so the text and the value must appear or be
    // missing together.
    EXPECT_EQ(q.estimated_notional.has_value(), c.sentence.find("about") != std::string::npos);
  }
}

TEST(OrderTickets, OptionSymbolBecomesAnOptionInstrument) {
  // The symbol splits into the root AAPL, the expiry 250117, C for call and the strike in
  // thousandths: 00150000 is 150.
  auto option = option_instrument("AAPL250117C00150000", kTicketNow);
  ASSERT_TRUE(option);
  EXPECT_EQ(option->first.id, "alpaca:AAPL250117C00150000");
  EXPECT_EQ(option->first.display_name, "AAPL 150 CALL");
  EXPECT_EQ(option->first.contract_multiplier, Decimal(100));
  EXPECT_EQ(option->first.currency, "USD");
  EXPECT_EQ(option->first.asset_class, domain::AssetClass::Option);
  // A plain ticker has no expiry or strike to read, so the result is empty.
  EXPECT_FALSE(option_instrument("AAPL", kTicketNow));
}

TEST(OrderTickets, LifetimeAndBound) {
  OrderService service(nullptr);
  auto first = prepare_ticket(service, intent("1"), domain::BrokerId::Alpaca, stock(), std::nullopt, kTicketNow, 1);
  // The last second that still counts: the age must stay below 600 s, so 599 passes and 600 does
  // not.
  EXPECT_TRUE(service.find_ticket(*first.token, kTicketNow + 599s));
  // Not honoured at 600 s although no later preview pruned it yet.
  EXPECT_FALSE(service.find_ticket(*first.token, kTicketNow + 600s));
  // Tokens are compared exactly, and a trailing space is enough to miss.
  EXPECT_FALSE(service.find_ticket(std::string(*first.token) + " ", kTicketNow));

  std::vector<std::string> tokens;
  // With the ticket prepared above this makes 66, two over the bound of 64. That one and tokens[0]
  // are dropped, which leaves tokens[1] as the oldest kept. All share one instant, so the order of
  // preparation decides and not age.
  for (std::uint64_t i = 0; i < 65; ++i) {
    auto p = prepare_ticket(service, intent("1"), domain::BrokerId::Alpaca, stock(), std::nullopt, kTicketNow, 100 + i);
    tokens.push_back(*p.token);
  }
  EXPECT_FALSE(service.find_ticket(tokens.front(), kTicketNow));
  EXPECT_TRUE(service.find_ticket(tokens[1], kTicketNow));
  EXPECT_TRUE(service.find_ticket(tokens.back(), kTicketNow));

  domain::BrokerOrder placed;
  placed.id = "o-1";
  // The order is stored in the service under the token, so a later find_ticket sees it; a
  // submission replays from there.
  service.attach_placed_order(tokens.back(), placed);
  EXPECT_EQ(service.find_ticket(tokens.back(), kTicketNow)->placed->id, "o-1");
}

}  // namespace
}  // namespace kova::app::orders
