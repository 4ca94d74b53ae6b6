// The instrument resolution cache on a real file.
#include "kova/storage/instruments.hpp"

#include "test_support.hpp"

namespace kova::storage {
namespace {

using kova::domain::AssetClass;
using kova::domain::ProviderId;
using kova::domain::RealtimeInstrument;
using instruments::InstrumentCacheEntry;
using testing::RawDb;
using testing::StoreTest;

// Id, symbol, name and provider symbol all derive from the argument, so mixed-up rows show in a
// comparison. The multiplier of one matters: a later test replaces it with zero to make a row
// unusable.
RealtimeInstrument pair(std::string symbol) {
  return RealtimeInstrument{{.id = "currency:" + symbol, .symbol = symbol, .display_name = symbol,
                             .asset_class = AssetClass::Currency, .currency = "USD", .exchange = std::nullopt,
                             .contract_multiplier = kova::Decimal::one()},
                            symbol + "=X",
                            std::nullopt};
}

// A fixed bound, not taken from the clock. Rows the tests have just stored pass it because the
// store stamps them at the time of writing.
constexpr std::string_view week_ago = "2025-03-01T00:00:00+00:00";

class InstrumentCache : public StoreTest {
 protected:
  std::map<std::string, instruments::CachedInstrument> read(ProviderId provider = ProviderId::YFinance) {
    return instruments::cached(s(), provider, week_ago).value();
  }
};

TEST_F(InstrumentCache, StoresAndReadsBackWithTheTwoProviderForms) {
  const std::vector<InstrumentCacheEntry> entries{{"EURUSD", pair("EURUSD"), ProviderId::Finnhub},
                                                  {"GBPUSD", pair("GBPUSD"), std::nullopt}};
  ASSERT_TRUE(instruments::store(s(), ProviderId::YFinance, entries).has_value());
  RawDb raw(dir.db());
  // The two columns spell providers differently: "YFinance" in provider but lower-case "finnhub"
  // in priced_by. Each must be read back in its own form, and a missing priced_by is stored as
  // NULL.
  EXPECT_EQ(raw.rows("SELECT provider, symbol, priced_by FROM instrument_resolution_cache ORDER BY symbol"),
            (std::vector<std::string>{"YFinance|EURUSD|finnhub", "YFinance|GBPUSD|NULL"}));
  const auto map = read();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("EURUSD").instrument, pair("EURUSD"));
  EXPECT_EQ(map.at("EURUSD").priced_by, ProviderId::Finnhub);
  EXPECT_EQ(map.at("GBPUSD").priced_by, std::nullopt);
  // The entries were stored for one provider and must not show up for another.
  EXPECT_TRUE(read(ProviderId::LondonStrategicEdge).empty());
}

TEST_F(InstrumentCache, EmptyListsTouchNothingEvenWhenClosed) {
  // Closing first shows that empty lists return before the database is needed. The read has no
  // list to shortcut on, so it reports Closed.
  ASSERT_TRUE(close(s()).has_value());
  EXPECT_TRUE(instruments::store(s(), ProviderId::YFinance, {}).has_value());
  EXPECT_TRUE(instruments::remove(s(), ProviderId::YFinance, {}).has_value());
  EXPECT_EQ(instruments::cached(s(), ProviderId::YFinance, week_ago).error().kind(), StorageErrorKind::Closed);
}

TEST_F(InstrumentCache, ReadSkipsStaleDamagedAndUnusableRowsButKeepsThem) {
  const std::vector<InstrumentCacheEntry> entries{
      {"A", pair("A"), ProviderId::YFinance}, {"B", pair("B"), ProviderId::YFinance},
      {"C", pair("C"), ProviderId::YFinance}, {"D", pair("D"), ProviderId::YFinance},
      {"E", pair("E"), ProviderId::YFinance}, {"F", pair("F"), ProviderId::YFinance}};
  ASSERT_TRUE(instruments::store(s(), ProviderId::YFinance, entries).has_value());
  RawDb raw(dir.db());
  // A lies exactly on the bound and is still read, while B is one second older and is skipped.
  raw.exec("UPDATE instrument_resolution_cache SET stored_at = '2025-03-01T00:00:00+00:00' WHERE symbol = 'A'");
  raw.exec("UPDATE instrument_resolution_cache SET stored_at = '2025-02-28T23:59:59+00:00' WHERE symbol = 'B'");
  // C is no JSON at all. D, on the next line, is a complete instrument followed by extra text, so
  // the reader must refuse anything left over after the value.
  raw.exec("UPDATE instrument_resolution_cache SET instrument_json = '{not json' WHERE symbol = 'C'");
  raw.exec("UPDATE instrument_resolution_cache SET instrument_json = instrument_json || ' []' WHERE symbol = 'D'");
  // This is the spelling of the other column. Here it is not recognised, so E stays usable and
  // only loses its priced_by.
  raw.exec("UPDATE instrument_resolution_cache SET priced_by = 'YFinance' WHERE symbol = 'E'");
  // F still parses as JSON but has a contract multiplier of zero, which makes the instrument
  // unusable.
  raw.exec("UPDATE instrument_resolution_cache SET instrument_json = "
           "replace(instrument_json, '\"contractMultiplier\":\"1\"', '\"contractMultiplier\":\"0\"') WHERE symbol = 'F'");
  kova::log::Capture capture;
  const auto map = read();
  std::vector<std::string> symbols;
  for (const auto& [symbol, entry] : map) symbols.push_back(symbol);
  EXPECT_EQ(symbols, (std::vector<std::string>{"A", "E"}));
  EXPECT_EQ(map.at("E").priced_by, std::nullopt);
  // Skipped rows write no log records; the caller simply sees them as not cached.
  EXPECT_TRUE(capture.records().empty());
  // Reading deletes nothing: all six rows remain, including the four that were skipped.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM instrument_resolution_cache"), "6");
  // The same bound written with "Z" reads the same rows.
  EXPECT_EQ(instruments::cached(s(), ProviderId::YFinance, "2025-03-01T00:00:00Z").value().size(), 2u);
}

TEST_F(InstrumentCache, StoringAgainRefreshesAndFollowsTheNewPricedBy) {
  std::vector<InstrumentCacheEntry> entries{{"X", pair("X"), ProviderId::Alpaca}};
  ASSERT_TRUE(instruments::store(s(), ProviderId::YFinance, entries).has_value());
  RawDb raw(dir.db());
  // Ages the row far into the past, so that a refreshed time can be told from the first one.
  raw.exec("UPDATE instrument_resolution_cache SET stored_at = '2000-01-01T00:00:00+00:00'");
  auto renamed = pair("X");
  renamed.provider_symbol = "X2";
  // The same symbol appears twice in one batch and the later entry wins. Its empty priced_by must
  // overwrite the stored Alpaca, not leave the old value standing.
  entries = {{"X", pair("X"), ProviderId::Alpaca}, {"X", renamed, std::nullopt}};
  ASSERT_TRUE(instruments::store(s(), ProviderId::YFinance, entries).has_value());
  // Joins three checks into one text: one row, priced_by is NULL, and the time has moved on from
  // 2000.
  EXPECT_EQ(raw.value("SELECT COUNT(*) || ' ' || (priced_by IS NULL) || ' ' || (stored_at > '2001') "
                      "FROM instrument_resolution_cache"),
            "1 1 1");
  EXPECT_EQ(read().at("X").instrument.provider_symbol, "X2");
}

TEST_F(InstrumentCache, RemoveTouchesOnlyTheProvidersRows) {
  const std::vector<InstrumentCacheEntry> entries{{"X", pair("X"), std::nullopt}, {"Y", pair("Y"), std::nullopt}};
  ASSERT_TRUE(instruments::store(s(), ProviderId::YFinance, entries).has_value());
  ASSERT_TRUE(instruments::store(s(), ProviderId::Finnhub, entries).has_value());
  // "nothing" has no row, and removing it is not an error.
  const std::vector<std::string> gone{"X", "nothing"};
  ASSERT_TRUE(instruments::remove(s(), ProviderId::YFinance, gone).has_value());
  EXPECT_EQ(read().size(), 1u);
  // Finnhub holds the same symbol X, so a removal that matched by symbol alone would leave one row
  // here.
  EXPECT_EQ(read(ProviderId::Finnhub).size(), 2u);
}

TEST_F(InstrumentCache, OneFailingRowLeavesNoneOfTheBatch) {
  RawDb raw(dir.db());
  // The trigger refuses just the symbol BAD, which makes a failure in the middle of a batch
  // repeatable.
  raw.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON instrument_resolution_cache WHEN NEW.symbol = 'BAD' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // OK comes first so that it may already be written when BAD fails. RAISE(ABORT) undoes only the
  // failing statement, so with one insert per row the final count of zero depends on the whole
  // batch being rolled back.
  const std::vector<InstrumentCacheEntry> entries{{"OK", pair("OK"), std::nullopt}, {"BAD", pair("BAD"), std::nullopt}};
  kova::log::Capture capture;
  auto stored = instruments::store(s(), ProviderId::YFinance, entries);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(testing::storage_failures(capture).size(), 1u);
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM instrument_resolution_cache"), "0");
}

}  // namespace
}  // namespace kova::storage
