// The stored JSON form of instruments.
#include "kova/domain/instrument_json.hpp"

#include <gtest/gtest.h>

namespace kova::domain {
namespace {

// Writes instruments and realtime instruments to their stored JSON and reads them back, then runs
// a table of altered texts through the reader. apple() builds a new value on each call, so the
// tests share nothing that one could change for another. Its multiplier is parsed from "1.0" to
// give it a scale that the writer has to keep.
Instrument apple() {
  return Instrument{.id = "equity:AAPL", .symbol = "AAPL", .display_name = "Apple Inc.",
                    .asset_class = AssetClass::Equity, .currency = "USD", .exchange = std::nullopt,
                    .contract_multiplier = kova::Decimal::parse("1.0").value()};
}

TEST(InstrumentJson, WritesMembersInOrderWithNullExchangeAndTheMultipliersScale) {
  // The missing exchange is written as null, not left out, and the multiplier stays "1.0" where a
  // normalised decimal would give "1".
  EXPECT_EQ(kova::json::to_json(apple()),
            R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"Apple Inc.","assetClass":"equity",)"
            R"("currency":"USD","exchange":null,"contractMultiplier":"1.0"})");
  const RealtimeInstrument realtime{apple(), "AAPL", std::nullopt};
  // The prefix is 14 characters long: the brace, "instrument" in its quotes, and the colon.
  EXPECT_EQ(kova::json::to_json(realtime).substr(0, 14), R"({"instrument":)");
  EXPECT_TRUE(kova::json::to_json(realtime).ends_with(R"("providerSymbol":"AAPL","providerDataset":null})"));
  EXPECT_EQ(kova::json::read_text<RealtimeInstrument>(kova::json::to_json(realtime)).value(), realtime);
}

TEST(InstrumentJson, ReadingChecksAndSkipsUnknownMembers) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first text reads although its keys are shuffled, "exchange" is absent and "other" is
  // unknown. The others have one fault each: an absent contractMultiplier is an error where an
  // absent exchange is not, and a repeated key is refused.
  const Case cases[] = {
      {R"({"contractMultiplier":"100","currency":" usd","assetClass":"option","displayName":"","symbol":"X",)"
       R"("id":"option:X","other":[1,2]})", ""},
      {R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"A","assetClass":"equity","currency":"USD",)"
       R"("contractMultiplier":100})", "invalid type: integer `100`, expected a string"},
      {R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"A","assetClass":"Equity","currency":"USD",)"
       R"("contractMultiplier":"1"})", "unknown variant `Equity`"},
      {R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"A","assetClass":"equity","currency":"US",)"
       R"("contractMultiplier":"1"})", "invalid ISO currency code"},
      {R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"A","assetClass":"equity","currency":"USD"})",
       "missing field `contractMultiplier`"},
      {R"({"id":"a","id":"b","symbol":"AAPL","displayName":"A","assetClass":"equity","currency":"USD",)"
       R"("contractMultiplier":"1"})", "duplicate field `id`"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    auto read = kova::json::read_text<Instrument>(test.text);
    if (test.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      // These values belong to the one case that reads, where " usd" is trimmed and raised to
      // "USD". A further readable case would have to share them.
      EXPECT_EQ(read->currency, "USD");
      EXPECT_EQ(read->exchange, std::nullopt);
      EXPECT_EQ(read->asset_class, AssetClass::Option);
    } else {
      ASSERT_FALSE(read.has_value());
      // Only the beginning is compared, since a message may go on, for example with the list of
      // known variants.
      EXPECT_TRUE(read.error().message.starts_with(test.error)) << read.error().message;
    }
  }
}

}  // namespace
}  // namespace kova::domain
