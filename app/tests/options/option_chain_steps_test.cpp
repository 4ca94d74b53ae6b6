// The chain steps that change a chain in place: the Yahoo merge, Alpaca and Interactive
// Brokers painting, the model values, and the contracts asked of Interactive Brokers.
#include <gtest/gtest.h>

#include "kova/timetext/timetext.hpp"
#include "options/options_chain.hpp"

namespace kova::app::options_chain {
namespace {

using domain::OptionChain;
using domain::OptionContract;
using domain::OptionContractSide;
using domain::ProviderId;

// Parsing text rather than a double keeps the values exact, which the equality checks below rely
// on.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// A nullopt symbol models a provider row that can be matched only by its side and strike.
OptionContract contract(OptionContractSide side, const char* strike, std::optional<std::string> symbol) {
  OptionContract c;
  c.side = side;
  c.strike = dec(strike);
  c.occ_symbol = std::move(symbol);
  return c;
}

// Ticker, expiration and provider are fixed, so two chains built here describe the same expiry
// unless a test overwrites one. The underlying price stays unset, which several steps treat as a
// case of its own.
OptionChain chain_of(std::vector<OptionContract> calls, std::vector<OptionContract> puts) {
  OptionChain chain;
  chain.ticker = "AAPL";
  chain.expiration = "2025-01-17";
  chain.calls = std::move(calls);
  chain.puts = std::move(puts);
  chain.provider = ProviderId::LondonStrategicEdge;
  return chain;
}

TEST(ChainMerge, FillsOnlyGapsFromTheYahooPartner) {
  // The first row lacks a symbol and must be matched by strike; the second can be matched by
  // symbol.
  auto lse = chain_of({contract(OptionContractSide::Call, "150", std::nullopt),
                       contract(OptionContractSide::Call, "155", "AAPL250117C00155000")},
                      {});
  lse.calls[1].volume = dec("7");
  // 150.0 has to match the 150 above: strikes compare by value, not by how many decimals were
  // written.
  auto yahoo = chain_of({contract(OptionContractSide::Call, "150.0", "AAPL250117C00150000"),
                         contract(OptionContractSide::Call, "155", "AAPL250117C00155000")},
                        {});
  yahoo.underlying_price = dec("151");
  yahoo.calls[0].open_interest = dec("30");
  // Competes with the 7 already present. The existing value wins, so 99 must not appear after the
  // merge.
  yahoo.calls[1].volume = dec("99");
  yahoo.calls[1].last_price = dec("2.5");
  yahoo.calls[1].implied_volatility = dec("0.3");
  yahoo.calls[1].implied_volatility_source = domain::ImpliedVolatilitySource::Provider;
  // The bid is the exception to gap filling: the target has none, and still has none after the
  // merge, so quotes are not taken from the partner.
  yahoo.calls[1].bid = dec("2.4");
  merge_supplement(lse, yahoo);
  EXPECT_EQ(lse.underlying_price, dec("151"));
  EXPECT_EQ(lse.calls[0].occ_symbol, "AAPL250117C00150000");
  EXPECT_EQ(lse.calls[0].open_interest.to_string(), "30");
  EXPECT_EQ(lse.calls[1].volume.to_string(), "7");
  EXPECT_EQ(lse.calls[1].last_price, dec("2.5"));
  // The source travels with the volatility it describes; filling one without the other would
  // mislabel the number.
  EXPECT_EQ(lse.calls[1].implied_volatility_source, domain::ImpliedVolatilitySource::Provider);
  EXPECT_FALSE(lse.calls[1].bid);

  // A copy that differs from the accepted partner in its expiration alone, so the date is what
  // stops the merge. The whole chain is compared, which also catches a stray symbol or underlying
  // price.
  auto other = yahoo;
  other.expiration = "2025-01-24";
  auto untouched = chain_of({contract(OptionContractSide::Call, "150", std::nullopt)}, {});
  const auto before = untouched;
  merge_supplement(untouched, other);
  EXPECT_EQ(untouched, before);
}

TEST(ChainPainting, AlpacaRowsPaintBySymbolOrBySideAndStrike) {
  // The 150 call has no symbol, so the quote for AAPL250117C00150000 must reach it through the
  // side C and the strike 00150000 / 1000 = 150. The 155 call gets no row at all.
  auto chain = chain_of({contract(OptionContractSide::Call, "150", std::nullopt),
                         contract(OptionContractSide::Call, "155", "AAPL250117C00155000")},
                        {contract(OptionContractSide::Put, "150", "AAPL250117P00150000")});
  chain.quote_notice = "earlier";
  provider::alpaca::AlpacaOptionSnapshot quoted;
  quoted.symbol = "AAPL250117C00150000";
  // Filled by position, so reordering the fields of OptionQuote would change what these values
  // mean.
  quoted.quote = domain::OptionQuote{quoted.symbol, dec("1.00"), dec("1.20"), dec("5"), std::nullopt,
                                     ProviderId::Alpaca, true, false, std::nullopt};
  // Carries a volatility but no quote, to separate painting a value from being credited as the
  // quote provider.
  provider::alpaca::AlpacaOptionSnapshot iv_only;
  iv_only.symbol = "AAPL250117P00150000";
  iv_only.implied_volatility = dec("0.4");

  // Painted on a copy, so the second half starts from an unpainted chain. With no quote in the
  // rows, the volatility is written but the provider stays empty and the earlier notice is kept.
  auto no_match = chain;
  paint_alpaca_quotes(no_match, {iv_only}, domain::AlpacaOptionFeed::Indicative);
  EXPECT_FALSE(no_match.quote_provider);
  EXPECT_EQ(no_match.quote_notice, "earlier");
  EXPECT_EQ(no_match.puts[0].implied_volatility, dec("0.4"));

  // One real quote is enough to name Alpaca for the whole chain and clear the notice. The matched
  // call also gains its missing symbol, while the put, given only a volatility, is still not
  // credited.
  paint_alpaca_quotes(chain, {quoted, iv_only}, domain::AlpacaOptionFeed::Indicative);
  EXPECT_EQ(chain.calls[0].occ_symbol, "AAPL250117C00150000");
  EXPECT_EQ(chain.calls[0].bid, dec("1.00"));
  EXPECT_TRUE(chain.calls[0].quote_indicative);
  EXPECT_FALSE(chain.calls[1].quote_provider);
  EXPECT_FALSE(chain.puts[0].quote_provider);
  EXPECT_EQ(chain.quote_provider, ProviderId::Alpaca);
  EXPECT_TRUE(chain.quote_indicative);
  EXPECT_FALSE(chain.quote_notice);
  // Two rows were painted, yet the provider is listed once.
  EXPECT_EQ(chain.supplemental_providers, std::vector<ProviderId>{ProviderId::Alpaca});
}

TEST(ChainPainting, InteractiveBrokersMarksDelayedQuotes) {
  auto chain = chain_of({contract(OptionContractSide::Call, "150", "AAPL250117C00150000"),
                         contract(OptionContractSide::Call, "155", std::nullopt)},
                        {contract(OptionContractSide::Put, "150", "AAPL250117P00150000")});
  broker::ibkr::options::IbkrOptionSnapshot live{"AAPL250117C00150000", dec("1"), dec("1.1"), std::nullopt,
                                                 std::nullopt, std::nullopt, dec("10"), std::nullopt, false, {}};
  // Only the symbol and the delay flag differ from the live row, so a difference in the painted
  // flags can come from nothing else.
  broker::ibkr::options::IbkrOptionSnapshot delayed = live;
  delayed.symbol = "AAPL250117P00150000";
  delayed.delayed = true;
  paint_ibkr_quotes(chain, {live, delayed});
  EXPECT_EQ(chain.quote_provider, ProviderId::InteractiveBrokers);
  // One delayed row marks the whole chain as delayed, while the per-contract flags keep the live
  // call apart from the delayed put.
  EXPECT_TRUE(chain.quote_delayed);
  EXPECT_TRUE(chain.puts[0].quote_delayed);
  EXPECT_FALSE(chain.calls[0].quote_delayed);
  EXPECT_EQ(chain.calls[0].volume.to_string(), "10");
}

TEST(ChainModel, QuoteSolutionsReplaceProviderValues) {
  // Fixed at 31 calendar days before the chain's 2025-01-17 expiration, so time value does not
  // depend on the day the test runs.
  const auto now = timetext::parse_rfc3339("2024-12-17T15:00:00Z").value();
  auto chain = chain_of({contract(OptionContractSide::Call, "150", std::nullopt),
                         contract(OptionContractSide::Call, "160", std::nullopt)},
                        {contract(OptionContractSide::Put, "140", std::nullopt)});
  // Without an underlying price the step must leave the chain exactly as it was.
  auto unpriced = chain;
  apply_model_greeks(unpriced, now);
  EXPECT_EQ(unpriced, chain);

  chain.underlying_price = dec("150");
  // An at-the-money option near 5.20 with 31 days left implies a volatility of roughly 5.20 / (0.4
  // x 150 x 0.29), about 0.3. The provider's 0.9 is far from that, so the check that it was
  // replaced cannot pass by rounding.
  chain.calls[0].bid = dec("5.00");
  chain.calls[0].ask = dec("5.40");
  chain.calls[0].implied_volatility = dec("0.9");
  chain.calls[0].implied_volatility_source = domain::ImpliedVolatilitySource::Provider;
  // With a zero bid no volatility is taken from the quote. The provider's 0.3 stays, is labelled
  // Provider although the test never set a source, and still yields greeks.
  chain.calls[1].bid = dec("0");
  chain.calls[1].ask = dec("1");
  chain.calls[1].implied_volatility = dec("0.3");
  apply_model_greeks(chain, now);
  EXPECT_EQ(chain.calls[0].implied_volatility_source, domain::ImpliedVolatilitySource::Quote);
  EXPECT_NE(chain.calls[0].implied_volatility, dec("0.9"));
  ASSERT_TRUE(chain.calls[0].greeks);
  EXPECT_EQ(chain.calls[1].implied_volatility, dec("0.3"));
  EXPECT_EQ(chain.calls[1].implied_volatility_source, domain::ImpliedVolatilitySource::Provider);
  EXPECT_TRUE(chain.calls[1].greeks);
  // The put has neither a quote nor a volatility, so there is nothing to compute greeks from.
  EXPECT_FALSE(chain.puts[0].greeks);
}

TEST(IbkrContracts, NearestTheUnderlyingFirstCallsBeforePutsAtMost400) {
  // The two rows at 100 would rank first with distance 0, but one has no symbol and the other a
  // truncated one, so both are dropped. The lower-case, padded symbol is kept and normalised.
  auto chain = chain_of({contract(OptionContractSide::Call, "99", "AAPL250117C00099000"),
                         contract(OptionContractSide::Call, "101", "AAPL250117C00101000"),
                         contract(OptionContractSide::Call, "100.5", "aapl  250117c00100500"),
                         contract(OptionContractSide::Call, "100", std::nullopt),
                         contract(OptionContractSide::Call, "100", "AAPL25011")},
                        {contract(OptionContractSide::Put, "101", "AAPL250117P00101000")});
  chain.underlying_price = dec("100");
  auto contracts = ibkr_snapshot_contracts(chain);
  std::vector<std::string> symbols;
  for (const auto& c : contracts) symbols.push_back(c.symbol);
  // Distances from 100 are 0.5 for the 100.5 call and 1 for the other three. The tie puts the
  // calls before the put, and the 99 call before the 101 call.
  EXPECT_EQ(symbols, (std::vector<std::string>{"AAPL250117C00100500", "AAPL250117C00099000", "AAPL250117C00101000",
                                               "AAPL250117P00101000"}));
  // With no underlying there is no distance to rank by, so the 100.5 call loses its lead.
  chain.underlying_price.reset();
  EXPECT_EQ(ibkr_snapshot_contracts(chain).front().symbol, "AAPL250117C00099000");

  OptionChain big = chain_of({}, {});
  // A spot of 0 makes each distance equal to the strike, so the order is 1, 2, 3 and so on, and
  // the cut falls after strike 400.
  big.underlying_price = dec("0");
  for (int i = 1; i <= 450; ++i) {
    char symbol[32];
    // Strikes are written in thousandths, padded to eight digits: 400 becomes 00400000. The result
    // is 19 characters plus the terminator, well inside the buffer.
    std::snprintf(symbol, sizeof symbol, "AAPL250117C%08d", i * 1000);
    big.calls.push_back(contract(OptionContractSide::Call, std::to_string(i).c_str(), std::string(symbol)));
  }
  auto cut = ibkr_snapshot_contracts(big);
  ASSERT_EQ(cut.size(), 400U);
  EXPECT_EQ(cut.back().symbol, "AAPL250117C00400000");
}

TEST(IbkrContracts, AStrikeTheSpotCannotBeTakenFromIsNotRanked) {
  // The strike is 2^96 - 1, the top of the decimal range. It disagrees with the 99 in the symbol
  // on purpose of the case: ranking uses the strike field.
  const auto row = contract(OptionContractSide::Call, "79228162514264337593543950335", "AAPL250117C00099000");
  // Strike minus spot would be twice the largest value, so the row comes back empty instead of
  // overflowing.
  EXPECT_FALSE(ibkr_contract_row(dec("-79228162514264337593543950335"), row));
  auto ranked = ibkr_contract_row(dec("100"), row);
  ASSERT_TRUE(ranked);
  EXPECT_EQ(ranked->contract.symbol, "AAPL250117C00099000");
  // Against a spot at the top of the range, only the strike on the other side cannot be ranked.
  auto chain = chain_of({contract(OptionContractSide::Call, "-79228162514264337593543950335", "AAPL250117C00099000"),
                         contract(OptionContractSide::Call, "99", "AAPL250117C00099000")},
                        {});
  chain.underlying_price = dec("79228162514264337593543950335");
  // One strike that cannot be ranked drops out alone: 99 minus the spot still fits, so that
  // contract is kept.
  EXPECT_EQ(ibkr_snapshot_contracts(chain).size(), 1U);
}

}  // namespace
}  // namespace kova::app::options_chain
