// The movers order and shaping, and the forex and sector instrument cache.
#include <gtest/gtest.h>

#include "market/market_views.hpp"
#include "market/movers.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/connection.hpp"
#include "kova/storage/store.hpp"
#include "kova/timetext/timetext.hpp"
#include "test_support.hpp"

namespace kova::app::commands {
namespace {

using domain::MarketMover;
using domain::MarketMoversCategory;

// Checks how mover lists are ordered and shaped, how the instrument cache is refreshed and read
// back, and what the sector load writes to the log. Small builders make rows with just the fields
// a case needs, leaving the rest unset, because missing values are a large part of what is tested.
// The cache tests each open their own store in a temporary directory, write through refresh_cache
// and read through cached_instruments, so each read shows the effect of the refreshes before it.
MarketMover mover(const char* symbol, std::optional<const char*> change, std::optional<const char*> volume = {},
                  std::optional<const char*> cap = {}) {
  MarketMover m;
  m.instrument.symbol = symbol;
  m.provider_symbol = symbol;
  m.last_price = Decimal(1);
  if (change) m.change_percent = *Decimal::parse(*change);
  if (volume) m.volume = *Decimal::parse(*volume);
  if (cap) m.market_cap = *Decimal::parse(*cap);
  return m;
}

std::vector<std::string> symbols(const std::vector<MarketMover>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.instrument.symbol);
  return out;
}

TEST(MoversOrder, LosersAscendingMissingLastTiesBySymbol) {
  // B and Z tie at -5 and go by symbol, C follows with -1, and N has no change and comes last
  // despite the ascending order.
  std::vector<MarketMover> rows = {mover("C", "-1"), mover("Z", "-5"), mover("N", {}), mover("B", "-5")};
  sort_movers(rows, MarketMoversCategory::Losers);
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"B", "Z", "C", "N"}));
  // Active goes by volume, largest first. A and AB have none, so they follow in symbol order, the
  // shorter one first.
  rows = {mover("AB", {}, {}), mover("A", {}, {}), mover("X", {}, "10"), mover("Y", {}, "20")};
  sort_movers(rows, MarketMoversCategory::Active);
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"Y", "X", "A", "AB"}));
  rows = {mover("A", "1"), mover("B", "3"), mover("C", {})};
  sort_movers(rows, MarketMoversCategory::Gainers);
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"B", "A", "C"}));
}

TEST(MoversShape, CategoryListsCountsBoundsAndLimit) {
  domain::MarketMoversSnapshot snapshot;
  // The last two arguments are volume and market cap. Every mover has a price of 1, so its dollar
  // volume equals its volume.
  snapshot.gainers = {mover("G1", "5", "100", "10"), mover("G2", "3", "50", "1000")};
  snapshot.losers = {mover("L1", "-4", "70", "500")};
  snapshot.most_active = {mover("G1", "5", "100", "10"), mover("A1", "0", "900")};
  domain::MarketMoversRequest request;
  request.category = MarketMoversCategory::Active;
  // Longer than any list here, so the limit never cuts a row.
  request.limit = 15;
  auto active = shape_movers(snapshot, request, false);
  // Active draws on its own list alone and sorts it again: A1 with 900 goes ahead of G1 with 100.
  EXPECT_EQ(symbols(active.rows), (std::vector<std::string>{"A1", "G1"}));
  EXPECT_EQ(active.category_count, 2);
  EXPECT_EQ(active.filtered_count, 2);

  // The volume categories draw on all three lists, each symbol once.
  request.category = MarketMoversCategory::RelativeVolume;
  auto relative = shape_movers(snapshot, request, true);
  // The three lists hold five rows, but G1 is in two of them, which leaves four symbols.
  EXPECT_EQ(relative.category_count, 4);
  EXPECT_TRUE(relative.stale);

  // Inclusive bounds; a row without a market cap is left out once a bound is given.
  request.category = MarketMoversCategory::DollarVolume;
  request.minimum_market_cap = Decimal(10);
  request.maximum_market_cap = Decimal(500);
  auto bounded = shape_movers(snapshot, request, false);
  // The category count is taken before the bounds and the filtered count after them. Caps of 10
  // and 500 sit on the bounds and stay, 1000 is over, and A1 has no cap, so 4 becomes 2.
  EXPECT_EQ(bounded.category_count, 4);
  EXPECT_EQ(bounded.filtered_count, 2);
  EXPECT_EQ(symbols(bounded.rows), (std::vector<std::string>{"G1", "L1"}));

  // Uses the first result, which the later changes to the request do not touch. Unset values must
  // be written as null rather than left out.
  const std::string text = json::to_json(active);
  EXPECT_NE(text.find(R"("previousClose":null,"changeAmount":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("categoryCount":2,"filteredCount":2)"), std::string::npos) << text;
}

domain::RealtimeInstrument fx(const char* symbol) {
  domain::RealtimeInstrument r;
  r.instrument.id = std::string("currency:") + symbol;
  r.instrument.symbol = symbol;
  r.instrument.display_name = symbol;
  r.instrument.asset_class = domain::AssetClass::Currency;
  r.instrument.currency = "USD";
  r.provider_symbol = symbol;
  return r;
}

domain::Quote quote(domain::ProviderId provider) {
  domain::Quote q;
  q.provider = provider;
  q.last = domain::Price{Decimal(1), "USD", domain::PriceKind::Last};
  return q;
}

TEST(InstrumentCache, RefreshWritesPricedRowsAndDropsCachedUnpricedOnes) {
  test_support::TempDir dir;
  auto store = test_support::open_test_store(dir.path());
  const auto lse = domain::ProviderId::LondonStrategicEdge;
  // Taken before the rows are stored, so their stamps can be slightly later than this. The last
  // check of this test therefore goes two seconds past the seven days.
  const auto now = timetext::Instant(std::chrono::system_clock::now());
  // Each row holds the symbol, the instrument it resolved to and its quote; the last two may be
  // absent. GBPUSD resolves here but has no price.
  std::vector<LoadRow> rows = {{"EURUSD", fx("EURUSD"), quote(lse)},
                               {"USDJPY", fx("USDJPY"), quote(domain::ProviderId::YFinance)},
                               {"GBPUSD", fx("GBPUSD"), std::nullopt}};
  refresh_cache(*store, lse, {}, rows, 12);
  auto cached = cached_instruments(*store, lse, now);
  ASSERT_EQ(cached.size(), 2u);
  // The entry belongs to the LSE cache yet records the provider that actually priced it.
  EXPECT_EQ(cached.at("USDJPY").priced_by, domain::ProviderId::YFinance);
  // Another provider's loads start from an empty cache.
  EXPECT_TRUE(cached_instruments(*store, domain::ProviderId::YFinance, now).empty());

  // USDJPY still resolves but no longer prices: it leaves the cache. GBPUSD was never cached.
  rows = {{"EURUSD", fx("EURUSD"), quote(lse)}, {"USDJPY", fx("USDJPY"), std::nullopt}, {"GBPUSD", std::nullopt, std::nullopt}};
  // The entries read above are passed back in, so the refresh can tell which unpriced rows have
  // something to remove.
  refresh_cache(*store, lse, cached, rows, 12);
  cached = cached_instruments(*store, lse, now);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(cached.contains("EURUSD"));

  // Only the first `max_rows` rows are looked at.
  rows = {{"EURUSD", fx("EURUSD"), quote(lse)}, {"NZDUSD", fx("NZDUSD"), quote(lse)}};
  refresh_cache(*store, lse, cached, rows, 1);
  // With a limit of 1 only EURUSD is considered, so NZDUSD is not added although it is priced.
  EXPECT_EQ(cached_instruments(*store, lse, now).size(), 1u);

  // Entries older than seven days before the load are not read.
  EXPECT_TRUE(cached_instruments(*store, lse, now + std::chrono::hours(24 * 7) + std::chrono::seconds(2)).empty());
}

// The seven days are counted to the second, in the stamps' own text form.
TEST(InstrumentCache, AnEntryStoredExactlySevenDaysAgoIsRead) {
  test_support::TempDir dir;
  auto store = test_support::open_test_store(dir.path());
  const auto lse = domain::ProviderId::LondonStrategicEdge;
  std::vector<LoadRow> rows = {{"EURUSD", fx("EURUSD"), quote(lse)}, {"GBPUSD", fx("GBPUSD"), quote(lse)}};
  // Both entries get current stamps first; the loop below then moves them to fixed times, so the
  // outcome does not depend on the real clock.
  refresh_cache(*store, lse, {}, rows, 12);
  const auto load_start = timetext::parse_rfc3339("2026-03-12T10:00:00Z").value();
  // EURUSD is stamped exactly seven days before the load and GBPUSD one second earlier, so only
  // the first is still within the limit.
  for (const auto& [symbol, stored_at] : {std::pair{"EURUSD", "2026-03-05T10:00:00+00:00"},
                                          std::pair{"GBPUSD", "2026-03-05T09:59:59+00:00"}}) {
    auto moved = store->with_connection([&](storage::Connection& db) {
      return db.execute("UPDATE instrument_resolution_cache SET stored_at = ?1 WHERE symbol = ?2",
                        {std::string(stored_at), std::string(symbol)});
    });
    // One changed row proves that the entry existed; otherwise a missing GBPUSD could pass for an
    // expired one.
    ASSERT_EQ(moved.value(), 1);
  }
  auto cached = cached_instruments(*store, lse, load_start);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(cached.contains("EURUSD"));
}

TEST(SectorLoadLog, CountsByPricingProvider) {
  const auto lse = domain::ProviderId::LondonStrategicEdge;
  std::vector<LoadRow> rows;
  // The rows have no instrument, as the counts depend on the quote alone: three priced by the main
  // provider, two by another and one by none.
  for (int i = 0; i < 3; ++i) rows.push_back({"P" + std::to_string(i), std::nullopt, quote(lse)});
  for (int i = 0; i < 2; ++i) rows.push_back({"F" + std::to_string(i), std::nullopt, quote(domain::ProviderId::YFinance)});
  rows.push_back({"U", std::nullopt, std::nullopt});
  log::Capture capture;
  // The event is looked for among the captured records, so the level has to let Info through
  // before the call.
  log::set_level(log::Level::Info);
  log_sector_load(lse, rows, 0, std::chrono::milliseconds(1234) + std::chrono::microseconds(999));
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  // 1234 milliseconds and 999 microseconds are logged as 1234: the fraction is dropped, not
  // rounded. The cached count is the 0 passed in, not derived from the rows.
  EXPECT_EQ(records.back().line, "event=sector_rotation_loaded elapsed_ms=1234 primary=3 fallback=2 unpriced=1 cached=0");
  EXPECT_EQ(records.back().target, "kova.market");
}

}  // namespace
}  // namespace kova::app::commands
