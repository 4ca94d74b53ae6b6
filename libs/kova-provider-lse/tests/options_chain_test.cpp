// The LSE option chain reader: offered and chosen expiries, the keys of every field, and the
// rows it drops.
#include "kova/provider/lse/options_chain.hpp"

#include <gtest/gtest.h>

#include "kova/json/parse.hpp"

namespace kova::provider::lse {
namespace {

using namespace std::chrono;

// Every chain here is read as of this fixed day, so 2024-12-20 counts as past and 2025-01-17 as
// seven days ahead, whenever the tests run.
const year_month_day kToday{2025y / January / 10d};

// The reader's result has two layers: an error for a malformed answer, and an empty optional when
// no usable chain is left. Only the second is a legitimate empty result here, so a bare
// EXPECT_FALSE on read() means "no chain", while a malformed answer fails inside the helper.
std::optional<domain::OptionChain> read(const char* rows_json, std::optional<std::string> expiry = std::nullopt,
                                        std::optional<Decimal> underlying = std::nullopt) {
  auto rows = json::parse(rows_json).value().as_array();
  auto chain = chain_from_lse_rows("AAPL", expiry, std::move(rows), underlying, kToday, {});
  EXPECT_TRUE(chain) << "a malformed chain";
  return chain ? std::move(*chain) : std::nullopt;
}

TEST(LseOptionChain, ListsCurrentExpiriesAndPrefersTheNextOne) {
  auto chain = read(R"([
    {"expiration":"2024-12-20","type":"call","strike":100},
    {"expiration":"2025-01-10","type":"call","strike":100},
    {"expiration":"2025-01-17","type":"call","strike":105,"underlying_price":101},
    {"expiration":"2025-01-17","type":"put","strike":95}])");
  ASSERT_TRUE(chain);
  // The December expiry is past and is not offered. The 17th stands in two rows but is listed
  // once, and today's expiry is still offered although it is not the one chosen by default.
  EXPECT_EQ(chain->expirations, (std::vector<std::string>{"2025-01-10", "2025-01-17"}));
  EXPECT_EQ(chain->expiration, "2025-01-17");
  EXPECT_EQ(chain->dte, 7);
  // No underlying price was passed in, so it comes from the one row that carries it.
  EXPECT_EQ(chain->underlying_price->to_string(), "101");
  EXPECT_EQ(chain->provider, domain::ProviderId::LondonStrategicEdge);
  EXPECT_TRUE(chain->warnings.empty());

  // With nothing later on offer, today's expiry is chosen after all, and 10 minus 10 January gives
  // 0 days.
  auto today = read(R"([{"expiration":"2025-01-10","type":"call","strike":100}])");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->dte, 0);
  // Asking for a past expiry by name does not bring it back. In the next check a zero strike drops
  // the only row, which also leaves no chain.
  EXPECT_FALSE(read(R"([{"expiration":"2024-12-20","type":"call","strike":100}])", "2024-12-20"));
  EXPECT_FALSE(read(R"([{"expiration":"2025-01-17","type":"call","strike":0}])"));
}

TEST(LseOptionChain, TotalsBeyondTheDecimalRangeMakeAMalformedAnswer) {
  // One such value is readable on its own. Here the two large numbers belong to different fields
  // and sides, so no total has to hold both.
  EXPECT_TRUE(read(R"([
    {"expiry":"2025-01-17","type":"call","strike":100,"volume":50000000000000000000000000000},
    {"expiry":"2025-01-17","type":"put","strike":100,"open_interest":50000000000000000000000000000}])"));
  for (const char* rows : {R"([
    {"expiry":"2025-01-17","type":"call","strike":100,"volume":50000000000000000000000000000},
    {"expiry":"2025-01-17","type":"call","strike":105,"volume":50000000000000000000000000000}])",
                           R"([
    {"expiry":"2025-01-17","type":"put","strike":100,"open_interest":50000000000000000000000000000},
    {"expiry":"2025-01-17","type":"put","strike":95,"open_interest":50000000000000000000000000000}])"}) {
    std::optional<Decimal> underlying;
    // Called directly and not through read(), which would itself fail the test on an error result.
    auto chain = chain_from_lse_rows("AAPL", std::nullopt, json::parse(rows).value().as_array(), underlying, kToday, {});
    ASSERT_FALSE(chain.has_value()) << rows;
    EXPECT_EQ(chain.error(), ProviderErrorKind::MalformedResponse);
  }
}

// The first row's padded "Calls" is still a call. "cal" is no known side, so the P in that row's
// symbol makes it a put, whereas a readable "put" wins over the C in its symbol. The row with
// neither type nor symbol and the bare string are dropped, leaving one call and three puts.
TEST(LseOptionChain, SidesStrikesAndFirstReadableKeys) {
  auto chain = read(R"([
    {"expiry":"2025-01-17","type":" Calls ","strike":"100","iv":25,"price":0,"close":1.20,"volume_today":"abc","volume":10},
    {"expiry":"2025-01-17","type":"cal","symbol":"AAPL250117P00090000","strike":90,"iv":5,"volume":-3,"bid":"1.10","bid_size":0},
    {"expiry":"2025-01-17","type":"put","symbol":"AAPL250117C00080000","strike":80,"iv":5.5,
     "delta":"-0.25","gamma":"0.010","theta":"-0.05","vega":"0.12","rho":"-0.03"},
    {"expiry":"2025-01-17","type":"put","strike":80,"iv":0,"delta":1,"gamma":1,"theta":1,"vega":1},
    {"expiry":"2025-01-17","strike":70}, "not a row"])",
                    std::nullopt, Decimal::parse("101.5").value());
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->calls.size(), 1U);
  const auto& call = chain->calls[0];
  // An iv above 5 is taken as a percentage: 25 becomes 0.25 and 5.5 becomes 0.055. Exactly 5 stays
  // 5, as the last put shows.
  EXPECT_EQ(call.implied_volatility->to_string(), "0.25");
  // The zero under "price" is readable, so it settles the field as having no price and "close" is
  // not tried. "volume_today" is unreadable, so there the reader does go on to "volume".
  EXPECT_FALSE(call.last_price);
  EXPECT_EQ(call.volume.to_string(), "10");
  EXPECT_EQ(chain->underlying_price->to_string(), "101.5");
  ASSERT_EQ(chain->puts.size(), 3U);
  // Puts are ordered by strike, and the two at 80 keep the order of their rows.
  EXPECT_EQ(chain->puts[0].strike.to_string(), "80");
  EXPECT_EQ(chain->puts[0].implied_volatility->to_string(), "0.055");
  ASSERT_TRUE(chain->puts[0].greeks);
  EXPECT_EQ(chain->puts[0].greeks->gamma.to_string(), "0.010");
  EXPECT_EQ(chain->puts[0].greeks->price.to_string(), "0");
  EXPECT_FALSE(chain->puts[1].greeks);  // no rho
  EXPECT_FALSE(chain->puts[1].implied_volatility_source);
  EXPECT_EQ(chain->puts[2].strike.to_string(), "90");
  EXPECT_EQ(chain->puts[2].implied_volatility->to_string(), "5");
  // A negative volume counts as 0. A bid size of 0, by contrast, is kept as a real value.
  EXPECT_EQ(chain->puts[2].volume.to_string(), "0");
  EXPECT_EQ(chain->puts[2].bid->to_string(), "1.10");
  EXPECT_EQ(chain->puts[2].bid_size->to_string(), "0");
  EXPECT_EQ(chain->puts[2].occ_symbol, "AAPL250117P00090000");
}

}  // namespace
}  // namespace kova::provider::lse
