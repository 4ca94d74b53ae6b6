// Option chain records in their JSON form, and the shared option payload helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kova/domain/option_chain.hpp"
#include "kova/domain/option_fields.hpp"
#include "kova/json/parse.hpp"

namespace kova::domain {
namespace {

namespace oc = options_chain;
using namespace std::chrono;

// Checks the JSON text of option chain records and the helpers that clean up option data from
// requests and providers. The record tests fill structs, partly through chain_totals, and compare
// the complete output. The helper tests feed in raw symbols, dates, numbers and rows, and show
// which are normalised, which are skipped and which give no value. Several helpers look alike but
// differ in strictness, so a result from one does not promise what another would accept.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// Builds a chain with one call, no puts and no market quote. The fields it leaves alone keep their
// defaults, which the writer test then sees as null, false or an empty list.
OptionChain unquoted_chain() {
  OptionChain chain;
  chain.ticker = "AAPL";
  chain.expiration = "2025-01-17";
  chain.expirations = {"2025-01-17", "2025-01-24"};
  chain.dte = 7;
  OptionContract call;
  call.side = OptionContractSide::Call;
  call.strike = dec("150");
  call.last_price = dec("1.50");
  call.volume = dec("0");
  call.open_interest = dec("12");
  call.dte = 7;
  chain.calls.push_back(call);
  // The totals are computed from the lists as they stand, so this has to follow the push above;
  // earlier, the open interest of 12 would be missed.
  chain.totals = oc::chain_totals(chain.calls, chain.puts).value();
  chain.provider = ProviderId::YFinance;
  chain.quote_notice = "No quotes.";
  chain.requested_at = timetext::parse_rfc3339("2025-01-17T14:30:00.250Z").value();
  return chain;
}

TEST(OptionChainTotalsOf, ExactSumsOrNoneBeyondTheDecimalRange) {
  OptionContract a;
  // The decimal range ends at 79228162514264337593543950335, about 7.9e28. One volume of 5e28
  // fits, but two on the same side make 1e29 and do not.
  a.volume = dec("50000000000000000000000000000");
  a.open_interest = dec("1");
  OptionContract b = a;
  // The same two contracts pass when split between calls and puts, because each side is summed on
  // its own.
  auto totals = oc::chain_totals({a}, {b});
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->call_volume, dec("50000000000000000000000000000"));
  EXPECT_EQ(totals->put_open_interest, dec("1"));
  EXPECT_FALSE(oc::chain_totals({a, b}, {}));  // call volumes past the range
  b.volume = dec("0");
  // This is the largest decimal itself, so the 1 held by the other contract is enough to go past
  // it. The volumes now add up to 5e28, which fits, leaving open interest as the only cause of
  // failure.
  b.open_interest = dec("79228162514264337593543950335");
  EXPECT_FALSE(oc::chain_totals({}, {a, b}));  // put open interest past the range
}

TEST(OptionChainJson, WritesEveryKeyInOrderWithNullsAndKeptScales) {
  const std::string text = json::to_json(unquoted_chain());
  // Scales and fractions are kept as given: the price stays "1.50" and the request time keeps its
  // .250. An empty puts list still gives totals of "0", not null.
  EXPECT_EQ(text,
            R"({"ticker":"AAPL","expiration":"2025-01-17","expirations":["2025-01-17","2025-01-24"],"dte":7,)"
            R"("underlyingPrice":null,"dividendYield":null,"calls":[{"occSymbol":null,"side":"call","strike":"150",)"
            R"("lastPrice":"1.50","bid":null,"ask":null,"bidSize":null,"askSize":null,"volume":"0",)"
            R"("openInterest":"12","impliedVolatility":null,"impliedVolatilitySource":null,"dte":7,"greeks":null,)"
            R"("quoteProvider":null,"quoteIndicative":false,"quoteDelayed":false,"quoteObservedAt":null}],)"
            R"("puts":[],"totals":{"callVolume":"0","putVolume":"0","callOpenInterest":"12","putOpenInterest":"0"},)"
            R"("provider":"yFinance","supplementalProviders":[],"quoteProvider":null,"quoteIndicative":false,)"
            R"("quoteDelayed":false,"quoteNotice":"No quotes.","requestedAt":"2025-01-17T14:30:00.250Z","warnings":[]})");
}

TEST(OptionChainJson, QuoteRecordsWriteTheirKeysInOrder) {
  // The fields are filled by position: bid and bid size are absent, while the ask is 1.05 with a
  // size of 3.
  OptionQuote quote{"AAPL250117C00150000", std::nullopt, dec("1.05"), std::nullopt, dec("3"),
                    ProviderId::Alpaca,   true,         false,       std::nullopt};
  OptionQuoteSnapshot snapshot{true, {quote}, {"w"}};
  EXPECT_EQ(json::to_json(snapshot),
            R"({"configured":true,"quotes":[{"occSymbol":"AAPL250117C00150000","bid":null,"ask":"1.05",)"
            R"("bidSize":null,"askSize":"3","provider":"alpaca","indicative":true,"delayed":false,)"
            R"("observedAt":null}],"warnings":["w"]})");
  OptionQuoteBatch batch{"s-1", 0, timetext::parse_rfc3339("2025-01-17T14:30:00Z").value(),
                         OptionQuoteStreamState::Unconfigured, {}, {"none"}};
  EXPECT_EQ(json::to_json(batch), R"({"subscriptionId":"s-1","batchSequence":0,"emittedAt":"2025-01-17T14:30:00Z",)"
                                  R"("state":"unconfigured","quotes":[],"warnings":["none"]})");
  EXPECT_EQ(json::to_json(OptionQuotesSubscriptionAck{"abc", 2}), R"({"subscriptionId":"abc","symbolCount":2})");
}

TEST(OptionChainJson, ChainRequestReadsBothFormsAndRefusesANumberSpot) {
  struct Case {
    const char* args;
    bool ok;
  };
  // The object form may leave out spot and expiry and may carry unknown keys. The array form goes
  // by position and needs all three elements, with null standing for an absent one.
  const Case cases[] = {
      {R"({"ticker":"AAPL"})", true},
      {R"({"ticker":"AAPL","spot":"187.20","expiry":"2025-01-17","extra":1})", true},
      {R"({"ticker":"AAPL","spot":187.2})", false},
      {R"(["AAPL",null,null])", true},
      {R"(["AAPL"])", false},
      {R"({"expiry":"2025-01-17"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto value = json::parse(c.args).value();
    auto read = json::read<OptionChainRequest>(value);
    EXPECT_EQ(read.has_value(), c.ok);
  }
  auto full = json::read<OptionChainRequest>(json::parse(R"({"ticker":"AAPL","spot":"187.20"})").value()).value();
  // Because the spot arrives as a string, its trailing zero survives.
  EXPECT_EQ(full.spot->to_string(), "187.20");
  EXPECT_FALSE(full.expiry.has_value());
}

TEST(OptionFields, ContractSymbolsNormaliseOrAreRefused) {
  // Spaces are removed inside the symbol as well as around it, and letters are upper-cased. A tab
  // or a hyphen is not dropped but makes the whole symbol fail, as the last two checks show.
  EXPECT_EQ(oc::normalize_contract_symbol(" aapl 250117c00150000 "), "AAPL250117C00150000");
  // The date, right and strike of an OCC symbol alone take 6 + 1 + 8 = 15 characters, so this is
  // the shortest length tried; 32 still passes and 33 does not.
  EXPECT_EQ(oc::normalize_contract_symbol(std::string(15, 'A')), std::string(15, 'A'));
  EXPECT_EQ(oc::normalize_contract_symbol(std::string(32, 'A')), std::string(32, 'A'));
  EXPECT_FALSE(oc::normalize_contract_symbol(std::string(33, 'A')));
  EXPECT_FALSE(oc::normalize_contract_symbol("AAPL-250117C00150000"));
  EXPECT_FALSE(oc::normalize_contract_symbol("AAPL\t250117C00150000"));
}

TEST(OptionFields, SymbolsAndExpiriesAreFoundUnderTheProvidersKeys) {
  const auto row = [](const char* text) { return json::parse(text).value(); };
  // The plain ticker is passed over although it comes first, since it does not have the form of a
  // contract symbol.
  EXPECT_EQ(oc::read_contract_symbol(row(R"({"ticker":"AAPL","symbol":"AAPL250117C00150000"})")),
            "AAPL250117C00150000");
  EXPECT_EQ(oc::read_expiration_date(row(R"({"expiration":"2025-01-17T21:00:00Z"})")), "2025-01-17");
  // An unusable date under one key does not end the search; the next key is still tried.
  EXPECT_EQ(oc::read_expiration_date(row(R"({"expiry":"17/01/2025","expiry_date":"2025-01-17"})")), "2025-01-17");
  // The date is cut from the six digits of the symbol with no calendar check, so month 13 comes
  // back as it stands. Callers cannot take the result for a real date. A letter among the digits
  // gives no value.
  EXPECT_EQ(oc::read_expiration_date(row(R"({"contract_symbol":"SPY251301C00400000"})")), "2025-13-01");
  EXPECT_FALSE(oc::read_expiration_date(row(R"({"contract_symbol":"SPY25X117C00400000"})")));
}

TEST(OptionFields, JsonValuesReadAsExactDecimals) {
  struct Case {
    const char* json;
    std::optional<const char*> expected;
  };
  // Numbers and numeric strings are both accepted, with or without an exponent: 2.5E2 becomes 250
  // and "1e-3" becomes 0.001. Booleans, null and other text give no value.
  const Case cases[] = {{"0.1", "0.1"},   {R"("0.1")", "0.1"}, {R"("1e-3")", "0.001"}, {"2.5E2", "250"},
                        {R"("1.50")", "1.50"}, {R"("abc")", std::nullopt}, {"true", std::nullopt},
                        {"null", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = oc::json_value_to_decimal(json::parse(c.json).value());
    // Stops the test when only one side has a value, so the expected text is dereferenced only
    // when it exists.
    ASSERT_EQ(d.has_value(), c.expected.has_value());
    if (d) {
      EXPECT_EQ(d->to_string(), *c.expected);
    }
  }
}

TEST(OptionFields, DaysRightsStrikesTickersAndExpiries) {
  const year_month_day today{2025y / January / 10d};
  EXPECT_EQ(oc::days_to_expiry("2025-01-17", today), 7);
  EXPECT_EQ(oc::days_to_expiry("2025-01-10", today), 0);
  // A past date is held at 0, and unreadable text also gives 0, so a 0 does not prove that the
  // contract expires today.
  EXPECT_EQ(oc::days_to_expiry("2024-12-20", today), 0);
  EXPECT_EQ(oc::days_to_expiry("soon", today), 0);
  // The date is roughly 100,000 days away, and the result is capped at 65535, the top of an
  // unsigned 16-bit number.
  EXPECT_EQ(oc::days_to_expiry("2300-01-01", today), 65535);

  auto put = oc::occ_right_and_strike("AAPL250117P00150500");
  ASSERT_TRUE(put);
  // The flag is false for a put.
  EXPECT_FALSE(put->first);
  // The last eight digits are the strike in thousandths: 00150500 is 150500 / 1000 = 150.5,
  // without a padding zero.
  EXPECT_EQ(put->second.to_string(), "150.5");
  EXPECT_FALSE(oc::occ_right_and_strike("AAPL250117X00150000"));
  EXPECT_FALSE(oc::occ_right_and_strike("A0117C00150000"));  // 14 characters

  EXPECT_EQ(oc::normalize_chain_ticker("  brk.b "), "BRK.B");
  EXPECT_FALSE(oc::normalize_chain_ticker(""));
  EXPECT_FALSE(oc::normalize_chain_ticker("ABCDEFGHIJKLM"));
  EXPECT_FALSE(oc::normalize_chain_ticker("BRK/B"));
  EXPECT_EQ(oc::normalize_expiration_request("2025-01-07"), "2025-01-07");
  // Here the calendar is checked, unlike in read_expiration_date, and the text is not trimmed
  // either.
  EXPECT_FALSE(oc::normalize_expiration_request("2025-02-30"));
  EXPECT_FALSE(oc::normalize_expiration_request(" 2025-01-07"));
}

TEST(OptionFields, RowExpirationsKeepRowOrderAndSkipRowsWithoutOne) {
  const auto rows = json::parse(R"([{"expiry":"2025-02-21"},{"symbol":"AAPL250117C00150000"},{"strike":150},)"
                                R"("2025-01-17",{"expiration":"2025-02-21T21:00:00Z"},{"expiration":"soon"}])")
                        .value();
  // A bare date string counts as a row, while the row with only a strike and the one saying "soon"
  // are skipped. The repeated February date stays, so callers that need distinct dates must remove
  // duplicates themselves.
  EXPECT_EQ(oc::collect_row_expirations(rows.as_array()),
            (std::vector<std::string>{"2025-02-21", "2025-01-17", "2025-02-21"}));
  EXPECT_TRUE(oc::collect_row_expirations({}).empty());
}

TEST(OptionFields, YahooExpirationsAreUtcDatesInTheGivenOrder) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::vector<std::int64_t> seconds;
    std::vector<std::string> dates;
  };
  // Each value is a count of seconds since 1970, floored to a UTC day: 86399 is the last second of
  // the first day and -1 already belongs to the day before. Values outside the years 0000 to 9999,
  // including both 64-bit extremes, are dropped without spoiling the others.
  const Case cases[] = {
      {{1799971200, 1737072000, 1799971200}, {"2027-01-15", "2025-01-17", "2027-01-15"}},  // unsorted, repeated
      {{0, 86399, 86400}, {"1970-01-01", "1970-01-01", "1970-01-02"}},
      {{-1, -86400, -86401}, {"1969-12-31", "1969-12-31", "1969-12-30"}},  // floor, not truncation
      {{253402300799, 253402300800}, {"9999-12-31"}},                      // the year 10000 is skipped
      {{-62167219200, -62167219201}, {"0000-01-01"}},
      {{kMax, kMin, 1737072000}, {"2025-01-17"}},
  };
  for (const auto& c : cases) {
    // This reads the first element, so a case with no seconds cannot be added to the table as it
    // stands.
    SCOPED_TRACE(c.seconds.front());
    EXPECT_EQ(oc::collect_yahoo_expirations(c.seconds), c.dates);
  }
}

TEST(OptionFields, ContractSymbolSetsAreTrimmedUpperCasedSortedAndDistinct) {
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> set;
  };
  // This helper is looser than normalize_contract_symbol: an inner blank is kept and nothing is
  // refused for its characters. Only ASCII letters are upper-cased, so the accented letter stays
  // small, and entries that are blank after trimming vanish.
  const Case cases[] = {
      {{" aapl250117c00150000\t", "AAPL250117C00150000", ""}, {"AAPL250117C00150000"}},
      {{"spy", "\u00a0Spy\u2003", "  ", "aapl"}, {"AAPL", "SPY"}},  // Unicode blanks trimmed
      {{"a b", "\u00e9x"}, {"A B", "\u00e9X"}},                       // inner blank and non-ASCII pass through
      {{"b", "B", "a", "Z"}, {"A", "B", "Z"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto set = oc::normalize_contract_symbols(c.requested);
    EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), c.set);
  }
  // SPY is in two subscriptions and comes out once; the empty subscription adds nothing.
  const std::vector<oc::ContractSymbolSet> subscriptions = {{"SPY", "AAPL"}, {}, {"QQQ", "SPY"}};
  const auto all = oc::subscribed_contract_symbols(subscriptions);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.end()), (std::vector<std::string>{"AAPL", "QQQ", "SPY"}));
  EXPECT_TRUE(oc::subscribed_contract_symbols({}).empty());
}

}  // namespace
}  // namespace kova::domain
