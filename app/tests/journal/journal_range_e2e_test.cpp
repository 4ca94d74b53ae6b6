// The journal through the real executable with figures within the decimal range whose working
// steps are not: two trades of a billion shares whose results (1e15 and 3e15) square past the
// range, and a planned risk of the smallest step, whose R multiple (5e29 and more) cannot be formed.
// The view answers every time.
#include <gtest/gtest.h>

#include "kova/storage/paper.hpp"
#include "kova/storage/store.hpp"
#include "kova/timetext/timetext.hpp"
#include "test_support.hpp"

namespace kova::app::journal_range_e2e {
namespace {

using test_support::HeadlessApp;

// No fee is set, so the results of the trades are the bare price differences times the quantity.
storage::paper::PaperFillDraft draft(const char* symbol, const char* quantity, const char* price, const std::string& at) {
  storage::paper::PaperFillDraft f;
  f.instrument.id = std::string("equity:XNAS:") + symbol;
  f.instrument.symbol = symbol;
  f.instrument.display_name = symbol;
  f.instrument.currency = "USD";
  f.provider_symbol = symbol;
  f.quantity = Decimal::parse(quantity).value();
  f.price = Decimal::parse(price).value();
  f.filled_at = at;
  return f;
}

// Midnight UTC today, less days_ago days, plus the hour, so 14 comes before 15 on the same past
// day.
std::string stamp(int days_ago, int hour) {
  const auto t = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(days_ago) +
                 std::chrono::hours(hour);
  return timetext::format_rfc3339(t, timetext::Offset::PlusZero);
}

TEST(JournalRangeEndToEnd, LargeResultsAndATinyPlannedRiskLeaveTheViewAnswering) {
  test_support::TempDir folder("kova-journal-range");
  const auto root = folder.path() / "data root";
  std::filesystem::create_directories(root);
  {
    auto store = test_support::open_test_store(root);
    // 1e9 shares gain 1e6 each, then 3e6 each: 1e15 and 3e15. The two trades close on different
    // days, so each day holds one of them and the deviation by day equals the deviation by trade.
    for (const auto& fill : {draft("AAPL", "1000000000", "1000000", stamp(3, 14)),
                             draft("AAPL", "-1000000000", "2000000", stamp(3, 15)),
                             draft("MSFT", "1000000000", "1000000", stamp(2, 14)),
                             draft("MSFT", "-1000000000", "4000000", stamp(2, 15))}) {
      ASSERT_TRUE(storage::paper::record_fill(*store, fill));
    }
  }
  HeadlessApp kova({.folder = folder.path()});
  ASSERT_TRUE(kova.wait_ready());
  const std::string request = R"({"request":{"window":"oneMonth","scope":{"kind":"local"}}})";
  auto journal = kova.call("get_journal", request);
  ASSERT_TRUE(journal.ok) << journal.line;
  const auto& statistics = *journal.result.find("statistics");
  // The mean is 2e15 and both results lie 1e15 from it, so a deviation that divides by the count
  // of 2 is exactly 1e15. Dividing by one less would give about 1.41e15.
  EXPECT_EQ(statistics.find("tradeDeviation")->find("value")->as_string(), "1000000000000000") << journal.line;
  EXPECT_EQ(statistics.find("dayDeviation")->find("value")->as_string(), "1000000000000000");
  const auto& trades = journal.result.find("trades")->as_array();
  ASSERT_EQ(trades.size(), 2u);

  // Copied out now, because the loop assigns journal again and trades refers into its old value.
  const std::string key = trades[0].find("openingFillId")->number_text();
  auto saved = kova.call("save_trade_meta", R"({"input":{"tradeKey":)" + key +
                                                R"(,"plannedRisk":"0.0000000000000000000000000001"}})");
  ASSERT_TRUE(saved.ok) << saved.line;
  // Asked twice, so that a first answer with a multiple that could not be formed is seen to leave
  // the next one working. The plan keeps its risk exactly as entered; the multiple alone is null.
  for (int round = 0; round < 2; ++round) {
    journal = kova.call("get_journal", request);
    ASSERT_TRUE(journal.ok) << journal.line;
    const auto& trade = journal.result.find("trades")->as_array()[0];
    EXPECT_TRUE(trade.find("rMultiple")->is_null()) << journal.line;
    EXPECT_EQ(trade.find("plan")->find("risk")->as_string(), "0.0000000000000000000000000001");
  }
  EXPECT_TRUE(kova.call("get_health").ok);
}

}  // namespace
}  // namespace kova::app::journal_range_e2e
