// The JSON form of the market-data requests and results.
#include "kova/domain/market_data_json.hpp"
#include "kova/domain/market_movers.hpp"

#include <gtest/gtest.h>

#include "kova/json/parse.hpp"

namespace kova::domain {
namespace {

// Checks that market-data requests and results become exact JSON text and read back as equal
// values. One instrument literal is both the input that apple() parses and the text expected
// inside larger documents, so its key order and its explicit null have to match what the writer
// emits. Result tests build a value, write it and compare the text or its tail. Request tests
// start from text, read it and look at the fields or at the start of the error message.
constexpr const char* kInstrument =
    R"({"id":"equity:US:AAPL","symbol":"AAPL","displayName":"Apple Inc.","assetClass":"equity",)"
    R"("currency":"USD","exchange":null,"contractMultiplier":"1"})";

// Goes through the JSON reader instead of filling the struct by hand, so every test here also
// depends on Instrument being readable.
Instrument apple() { return kova::json::read_text<Instrument>(kInstrument).value(); }

Price usd(const char* value, PriceKind kind = PriceKind::Last) {
  return Price{kova::Decimal::parse(value).value(), "USD", kind};
}

TEST(MarketDataJson, QuoteWritesEveryKeyInOrderWithNullsAndReadsBack) {
  // Volume is a present zero while previous close, bid and ask are absent, so the expected text
  // tells "0" apart from null.
  Quote quote{.instrument = apple(),
              .provider = ProviderId::YFinance,
              .observed_at = kova::timetext::parse_rfc3339("2026-03-05T21:00:00Z").value(),
              .last = usd("189.50"),
              .previous_close = std::nullopt,
              .bid = std::nullopt,
              .ask = std::nullopt,
              .volume = kova::Decimal::parse("0").value(),
              .stale = true};
  const std::string text = kova::json::to_json(quote);
  // Decimals are written as strings, which keeps the trailing zero of 189.50.
  EXPECT_EQ(text, std::string(R"({"instrument":)") + kInstrument +
                      R"(,"provider":"yFinance","observedAt":"2026-03-05T21:00:00Z",)"
                      R"("last":{"value":"189.50","currency":"USD","kind":"last"},)"
                      R"("previousClose":null,"bid":null,"ask":null,"volume":"0","stale":true})");
  // Filling this field before the second pass makes the read cover a present price whose kind is
  // not last.
  quote.previous_close = usd("187", PriceKind::PreviousClose);
  auto again = kova::json::read_text<Quote>(kova::json::to_json(quote));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, quote);
}

TEST(MarketDataJson, HistoryWithoutBarsWritesAnEmptyListAndHitsCarryTheirScore) {
  const PriceHistory empty{apple(), ProviderId::YFinance, BarInterval::OneDay, {}};
  EXPECT_TRUE(kova::json::to_json(empty).ends_with(R"("provider":"yFinance","interval":"oneDay","bars":[]})"));

  PriceHistory history = empty;
  // The four prices all differ, so a reader that put one into another's field would break the
  // equality below.
  history.bars.push_back(PriceBar{kova::timetext::parse_rfc3339("2026-03-05T14:30:00Z").value(), usd("1"),
                                  usd("2"), usd("0.5"), usd("1.5"), kova::Decimal::parse("100").value()});
  EXPECT_EQ(kova::json::read_text<PriceHistory>(kova::json::to_json(history)).value(), history);

  const InstrumentSearchHit hit{apple(), ProviderId::YFinance, "AAPL", std::nullopt, 1000};
  EXPECT_TRUE(kova::json::to_json(hit).ends_with(
      R"("provider":"yFinance","providerSymbol":"AAPL","providerDataset":null,"score":1000})"));
  EXPECT_EQ(kova::json::read_text<InstrumentSearchHit>(kova::json::to_json(hit)).value(), hit);
}

TEST(MarketDataJson, RequestsReadByTheirKeysWithTheirChecks) {
  // The copy as std::string lets + join it to the literals; two character pointers cannot be
  // added.
  const std::string instrument = kInstrument;
  // Command arguments arrive as parsed values, where the last of a repeated key counts.
  auto args = kova::json::parse(R"({"instrument":)" + instrument +
                                R"(,"providerSymbol":"AAPL","interval":"oneDay",)"
                                R"("providerDataset":"a","providerDataset":null})");
  ASSERT_TRUE(args.has_value());
  auto quote = kova::json::read<QuoteRequest>(*args);
  ASSERT_TRUE(quote.has_value()) << quote.error().text();
  // The text gives providerDataset first as "a" and then as null, so an empty value shows that the
  // later one won.
  EXPECT_EQ(quote->provider_dataset, std::nullopt);
  EXPECT_EQ(quote->instrument, apple());

  auto history = kova::json::read_text<HistoryRequest>(
      R"({"instrument":)" + instrument +
      R"(,"providerSymbol":"AAPL","interval":"oneHour","start":"2026-03-05T10:00:00+02:00",)"
      R"("end":"2026-03-01T10:00:00Z","limit":0})");
  // A limit of 0 and a range that ends four days before it starts both get through, so a
  // successful read says nothing about whether the request makes sense.
  ASSERT_TRUE(history.has_value()) << history.error().text();
  // 10:00 at +02:00 is 08:00 UTC: the offset is applied to the instant, not dropped.
  EXPECT_EQ(history->start, kova::timetext::parse_rfc3339("2026-03-05T08:00:00Z").value());
  EXPECT_LT(history->end, history->start);  // not checked while reading
  EXPECT_EQ(history->interval, BarInterval::OneHour);

  auto search = kova::json::read_text<InstrumentSearchRequest>(R"({"query":" appl ","limit":5,"assetClass":null})");
  ASSERT_TRUE(search.has_value());
  // The blanks around the query survive, so the reader does no trimming.
  EXPECT_EQ(*search, (InstrumentSearchRequest{" appl ", 5, std::nullopt}));

  struct Case {
    std::string text;
    std::string error;
  };
  // The limit is a u16, so 70000 is past its top value of 65535. A quoted number is refused as a
  // string, and variant names are case-sensitive.
  const Case cases[] = {
      {R"({"query":"a","limit":70000})", "invalid number"},
      {R"({"query":"a","limit":-1})", "invalid number"},
      {R"({"query":"a","limit":10.5})", "invalid number"},
      {R"({"query":"a","limit":"50"})", "invalid type: string \"50\", expected u16"},
      {R"({"limit":5})", "missing field `query`"},
      {R"({"query":"a","limit":5,"assetClass":"Equity"})", "unknown variant `Equity`"},
      {R"(null)", "invalid type: null, expected struct InstrumentSearchRequest"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    // Each text is valid JSON, so the failure comes from the read step and not from parsing.
    auto read = kova::json::read<InstrumentSearchRequest>(kova::json::parse(test.text).value());
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().message.starts_with(test.error)) << read.error().message;
  }
  // A null in a required string is reported as a wrong type, not as a missing field.
  auto null_symbol = kova::json::read<QuoteRequest>(
      kova::json::parse(R"({"instrument":)" + instrument + R"(,"providerSymbol":null})").value());
  ASSERT_FALSE(null_symbol.has_value());
  EXPECT_TRUE(null_symbol.error().message.starts_with("invalid type: null, expected a string"))
      << null_symbol.error().message;
}

TEST(MarketDataJson, MoverWritesMissingFiguresAsNull) {
  MarketMover mover{.instrument = apple(), .provider_symbol = "AAPL", .last_price = kova::Decimal::parse("110").value()};
  mover.change_percent = kova::Decimal::parse("10").value();
  EXPECT_TRUE(kova::json::to_json(mover).ends_with(
      R"("providerSymbol":"AAPL","exchange":null,"lastPrice":"110","previousClose":null,"changeAmount":null,)"
      R"("changePercent":"10","volume":null,"averageVolume":null,"marketCap":null,"dollarVolume":null,)"
      R"("relativeVolume":null})"));
}

}  // namespace
}  // namespace kova::domain
