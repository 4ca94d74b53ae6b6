// The LSE option chain reader.
#include "kova/provider/lse/options_chain.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "kova/domain/option_fields.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::lse {

namespace oc = domain::options_chain;
using domain::OptionContract;
using domain::OptionContractSide;

namespace {

// The first key whose value reads as a decimal decides, whether or not it passes later tests.
std::optional<Decimal> first_decimal(const json::Value& row, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const auto* v = row.find(key);
    if (!v) continue;
    // A key that is present but unreadable as a decimal is passed over like an absent one, so a
    // later alias can still answer.
    if (auto d = oc::json_value_to_decimal(*v)) return d;
  }
  return std::nullopt;
}

// Zero counts as missing here, while non_negative below keeps it. That is why prices go through
// this test and sizes and counts through the other.
std::optional<Decimal> positive(std::optional<Decimal> d) {
  if (d && d->is_positive()) return d;
  return std::nullopt;
}
std::optional<Decimal> non_negative(std::optional<Decimal> d) {
  if (d && !d->is_negative()) return d;
  return std::nullopt;
}

std::optional<OptionContractSide> side_of(const json::Value& row) {
  // A key holding a non-string or an unknown word does not end the search. With "type": "option"
  // and "right": "P" the loop passes over the first and answers Put from the second.
  for (std::string_view key : {"contract_type", "option_type", "type", "right"}) {
    const auto* v = row.find(key);
    if (!v || !v->is_string()) continue;
    const std::string word = text::to_ascii_lower(text::trim(v->as_string()));
    if (word == "c" || word == "call" || word == "calls") return OptionContractSide::Call;
    if (word == "p" || word == "put" || word == "puts") return OptionContractSide::Put;
  }
  // An OCC symbol ends in the side letter and eight strike digits, so the letter is ninth from the
  // end: AAPL240119C00150000 has 19 characters and index 10 holds the C. The length test keeps the
  // subtraction from wrapping below zero.
  if (auto symbol = oc::read_contract_symbol(row); symbol && symbol->size() >= 9) {
    const char right = (*symbol)[symbol->size() - 9];
    if (right == 'C') return OptionContractSide::Call;
    if (right == 'P') return OptionContractSide::Put;
  }
  return std::nullopt;
}

}  // namespace

// An empty optional means there is no chain to show, and the error is kept for totals that do not
// fit. underlying works both ways: a price passed in is kept, otherwise the rows may fill it for
// the caller too.
std::expected<std::optional<domain::OptionChain>, ProviderErrorKind> chain_from_lse_rows(std::string_view ticker,
                                                       const std::optional<std::string>& requested_expiry,
                                                       std::vector<json::Value> rows,
                                                       std::optional<Decimal>& underlying,
                                                       std::chrono::year_month_day today, timetext::Instant now) {
  std::vector<std::string> offered = oc::collect_row_expirations(rows);
  // unique drops only neighbouring duplicates, so the sort has to come first. The text comparisons
  // here and below order dates correctly as long as they are zero-padded year-month-day.
  std::sort(offered.begin(), offered.end());
  offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
  const std::string today_text = timetext::format_date(today);
  std::erase_if(offered, [&](const std::string& e) { return e < today_text; });

  std::optional<std::string> chosen;
  // A requested expiry that is past or not offered gives no chain; no other date is put in its
  // place.
  if (requested_expiry) {
    if (std::find(offered.begin(), offered.end(), *requested_expiry) != offered.end()) chosen = *requested_expiry;
  } else {
    // Without a request the nearest expiry after today wins, and today's is used only when nothing
    // later exists. On 2025-01-17, offers of 2025-01-17 and 2025-01-24 give the 24th.
    for (const auto& e : offered)
      if (e > today_text) {
        chosen = e;
        break;
      }
    if (!chosen && !offered.empty()) chosen = offered.front();
  }
  if (!chosen) return std::nullopt;

  domain::OptionChain chain;
  chain.ticker = std::string(ticker);
  chain.expiration = *chosen;
  chain.expirations = offered;
  chain.dte = oc::days_to_expiry(*chosen, today);

  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    if (oc::read_expiration_date(row) != chosen) continue;
    const auto side = side_of(row);
    if (!side) continue;
    const auto strike = first_decimal(row, {"strike"});
    if (!strike || !strike->is_positive()) continue;
    // The first row that passes the expiry, side and strike tests and carries a readable price
    // sets this; later rows do not change it.
    if (!underlying) underlying = first_decimal(row, {"underlying_price", "underlyingPrice", "spot_price", "spot"});

    OptionContract c;
    c.side = *side;
    c.strike = *strike;
    c.dte = chain.dte;
    // The test runs after the alias is picked, so a last_price of 0 leaves the field empty even
    // when close holds 3.
    c.last_price = positive(first_decimal(row, {"last_price", "lastPrice", "price", "close", "mark"}));
    if (auto iv = first_decimal(row, {"iv", "implied_volatility", "impliedVolatility"})) {
      // Values above 5 are taken as percentages: 32.5 becomes 0.325, while 0.325 and exactly 5
      // stay as they are.
      if (*iv > Decimal(5)) {
        using namespace kova::bounded_decimal;  // divided by 100: the quotient fits
        *iv = *iv / Decimal(100);
      }
      if (iv->is_positive()) {
        c.implied_volatility = *iv;
        c.implied_volatility_source = domain::ImpliedVolatilitySource::Provider;
      }
    }
    const auto delta = first_decimal(row, {"delta"});
    const auto gamma = first_decimal(row, {"gamma"});
    const auto theta = first_decimal(row, {"theta"});
    const auto vega = first_decimal(row, {"vega"});
    const auto rho = first_decimal(row, {"rho"});
    // Greeks are stored only as a full set; one unreadable value leaves them all out. A missing
    // last price enters the set as zero.
    if (delta && gamma && theta && vega && rho) {
      c.greeks = domain::OptionGreeks{c.last_price.value_or(Decimal::zero()), *delta, *gamma, *theta, *vega, *rho};
    }
    c.occ_symbol = oc::read_contract_symbol(row);
    c.bid = positive(first_decimal(row, {"bid", "bid_price", "bidPrice"}));
    c.ask = positive(first_decimal(row, {"ask", "ask_price", "askPrice"}));
    c.bid_size = non_negative(first_decimal(row, {"bid_size", "bidSize"}));
    c.ask_size = non_negative(first_decimal(row, {"ask_size", "askSize"}));
    // Volume and open interest fall back to zero when missing or negative, whereas the bid and ask
    // sizes above stay empty.
    c.volume = non_negative(first_decimal(row, {"volume_today", "today_volume", "volume"})).value_or(Decimal::zero());
    c.open_interest = non_negative(first_decimal(row, {"open_interest", "openInterest", "oi"})).value_or(Decimal::zero());
    (*side == OptionContractSide::Call ? chain.calls : chain.puts).push_back(std::move(c));
  }
  if (chain.calls.empty() && chain.puts.empty()) return std::nullopt;
  const auto by_strike = [](const OptionContract& a, const OptionContract& b) { return a.strike < b.strike; };
  // A stable sort keeps contracts of equal strike in row order.
  std::stable_sort(chain.calls.begin(), chain.calls.end(), by_strike);
  std::stable_sort(chain.puts.begin(), chain.puts.end(), by_strike);

  // Read after the loop, because a row may have supplied the price.
  chain.underlying_price = underlying;
  // Totals beyond the decimal range make the answer malformed.
  auto totals = oc::chain_totals(chain.calls, chain.puts);
  if (!totals) return std::unexpected(ProviderErrorKind::MalformedResponse);
  chain.totals = *totals;
  chain.provider = domain::ProviderId::LondonStrategicEdge;
  chain.requested_at = now;
  return chain;
}

}  // namespace kova::provider::lse
