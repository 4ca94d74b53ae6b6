// The journal's CSV tables: exact headers, the 43 summary rows, the row cut, quoting, guarded
// text cells and counted records; and the export command's refusals before anything is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_harness.hpp"
#include "core/state.hpp"
#include "journal/journal_report.hpp"
#include "test_support.hpp"

namespace kova::app::journal_export_tests {
namespace {

using domain::JournalExportTable;
using journal::render_journal_csv;
using journal_analytics::JournalView;

// Cuts at every line feed and expects the text to end with one, which then adds no empty last
// entry. It knows nothing of CSV quoting: a quoted cell that holds a line feed spreads its record
// over two entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(JournalCsv, EmptyWindowHeadersAndTheFortyThreeSummaryRows) {
  JournalView view;
  view.scope.label = "Local records";
  view.statistics.currency = "USD";
  view.statistics.win_rate.sample = 0;
  struct Case {
    JournalExportTable table;
    std::string header;
  };
  const std::string group_header =
      "key,label,trades,wins,losses,break_even,net_profit_loss,gross_win,gross_loss,win_rate,profit_factor,expectancy,"
      "average_hold_seconds\n";
  const std::vector<Case> cases = {
      {JournalExportTable::Trades,
       "id,symbol,side,opened_at,closed_at,quantity,entry_price,exit_price,fees,net_profit_loss,currency,net_roi,"
       "r_multiple,hold_seconds,tags\n"},
      {JournalExportTable::Days,
       "date,net_profit_loss,cumulative,gross_profit_loss,fees,trades,wins,losses,break_even,volume,drawdown,"
       "largest_win,largest_loss\n"},
      {JournalExportTable::Symbols, group_header}, {JournalExportTable::Sides, group_header},
      {JournalExportTable::Weekdays, group_header}, {JournalExportTable::Hours, group_header},
      {JournalExportTable::Durations, group_header}, {JournalExportTable::Months, group_header},
      {JournalExportTable::Weeks, group_header}, {JournalExportTable::Tags, group_header},
      {JournalExportTable::Playbooks, group_header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto csv = render_journal_csv(view, c.table);
    EXPECT_EQ(csv.text, c.header);
    EXPECT_EQ(csv.rows, 0u);
  }
  auto summary = render_journal_csv(view, JournalExportTable::Summary);
  EXPECT_EQ(summary.rows, 43u);
  const auto lines = lines_of(summary.text);
  // 43 rows and the header make 44 lines, so lines[n] is the nth metric. The positions checked
  // below are part of the format: a metric added or moved shifts the later ones.
  ASSERT_EQ(lines.size(), 44u);
  EXPECT_EQ(lines[0], "metric,value,sample,sufficient");
  EXPECT_EQ(lines[1], "window,1M,,");
  EXPECT_EQ(lines[2], "scope,Local records,,");
  EXPECT_EQ(lines[3], "currency,USD,,");
  EXPECT_EQ(lines[4], "net_profit_loss,0,,");
  // A value that does not exist leaves its cell blank, while a sum over nothing is written as 0,
  // as in net_profit_loss above. The last two columns are filled for figures that rest on a
  // sample, such as win_rate.
  EXPECT_EQ(lines[20], "best_trade,,,");
  EXPECT_EQ(lines[24], "win_rate,,0,no");
  EXPECT_EQ(lines[43], "average_r_multiple,,0,no");
}

TEST(JournalCsv, SummaryFiguresAsTheyAreWritten) {
  JournalView view;
  view.window = domain::JournalWindow::OneMonth;
  view.statistics.closed_trades = 12;
  view.statistics.total_fees = Decimal::parse("1.50").value();
  view.statistics.win_rate = {Decimal::parse("0.500000").value(), 12, false, std::nullopt};
  // There is no value here although the sample counts as sufficient, so the row must read blank,
  // 30, yes. The reason text is not written to the row.
  view.statistics.profit_factor = {std::nullopt, 30, true, std::string("No losing trade.")};
  view.statistics.current_day_streak = -2;
  const auto lines = lines_of(render_journal_csv(view, JournalExportTable::Summary).text);
  EXPECT_EQ(lines[1], "window,1M,,");
  EXPECT_EQ(lines[6], "total_fees,1.5,,");
  EXPECT_EQ(lines[7], "closed_trades,12,,");
  EXPECT_EQ(lines[19], "current_day_streak,-2,,");
  EXPECT_EQ(lines[24], "win_rate,0.5,12,no");
  EXPECT_EQ(lines[25], "profit_factor,,30,yes");
}

// A closed long trade of one hour. The id starts with the symbol, so a symbol that looks like a
// formula affects two cells of its row.
journal_analytics::JournalTrade trade(std::string symbol, const char* pl = "0.000") {
  journal_analytics::JournalTrade t;
  // Built before the symbol is moved from on the next line; the other order would read a
  // moved-from string.
  t.id = symbol + "-2025-03-03T10:00:00Z-1";
  t.symbol = std::move(symbol);
  t.quantity = Decimal::parse("10").value();
  t.entry_price = Decimal::parse("100.50").value();
  t.exit_price = Decimal::parse("101").value();
  t.fees = Decimal::parse("1.50").value();
  t.profit_loss = Decimal::parse(pl).value();
  t.currency = "USD";
  t.entry_at = "2025-03-03T09:00:00Z";
  t.exit_at = "2025-03-03T10:00:00Z";
  t.hold_seconds = 3600;
  return t;
}

TEST(JournalCsv, TradesQuotingGuardsAndTags) {
  JournalView view;
  view.tags = {{"t1", "Gap, up", domain::JournalTagKind::Setup, "red", 1}, {"t2", "=cmd()", domain::JournalTagKind::Setup, "red", 1}};
  auto plain = trade("AAPL", "-12.50");
  // The id gone matches no tag of the view and is dropped from the cell; the other two names are
  // joined with a semicolon and a space.
  plain.tag_ids = {"t1", "gone", "t2"};
  plain.net_roi = Decimal::parse("-0.012438").value();
  plain.long_side = false;
  view.trades = {plain, trade("=HYPERLINK(\"x\")"), trade("say \"hi\"\nthere"), trade("@SUM"), trade("+1"),
                 trade("-X"), trade("\tT"), trade("\rR")};
  const auto csv = render_journal_csv(view, JournalExportTable::Trades);
  EXPECT_EQ(csv.rows, 8u);  // records, not line feeds: one symbol holds a line feed
  const auto lines = lines_of(csv.text);
  // The tag cell is quoted for the comma in its first name. The equals sign of the second tag
  // needs no apostrophe, because it does not stand at the start of the cell. The blank before 3600
  // is the missing R multiple.
  EXPECT_EQ(lines[1],
            "AAPL-2025-03-03T10:00:00Z-1,AAPL,short,2025-03-03T09:00:00Z,2025-03-03T10:00:00Z,10,100.5,101,1.5,-12.5,USD,"
            "-0.012438,,3600,\"Gap, up; =cmd()\"");
  // The apostrophe goes in front of the text, then the cell is wrapped and its inner quotes
  // doubled, so the apostrophe ends up inside the quotes. The cut at ,USD leaves out the columns
  // after the result.
  EXPECT_EQ(lines[2].substr(0, lines[2].find(",USD")),
            "\"'=HYPERLINK(\"\"x\"\")-2025-03-03T10:00:00Z-1\",\"'=HYPERLINK(\"\"x\"\")\",long,2025-03-03T09:00:00Z,"
            "2025-03-03T10:00:00Z,10,100.5,101,1.5,0");
  EXPECT_NE(csv.text.find(",\"say \"\"hi\"\"\nthere\",long,"), std::string::npos);
  for (const char* guarded : {",'@SUM,", ",'+1,", ",'-X,", ",'\tT,", ",\"'\rR\","}) {
    EXPECT_NE(csv.text.find(guarded), std::string::npos) << guarded;
  }
  // Numbers are never guarded: a loss keeps its minus sign.
  EXPECT_NE(lines[1].find(",-12.5,USD,-0.012438,"), std::string::npos);
}

TEST(JournalCsv, AtMostTwentyThousandRecords) {
  JournalView view;
  view.trades.assign(25'000, trade("AAPL"));
  const auto csv = render_journal_csv(view, JournalExportTable::Trades);
  EXPECT_EQ(csv.rows, 20'000u);
  // 20,000 records and the header. Counting lines works because no cell here holds a line feed.
  EXPECT_EQ(lines_of(csv.text).size(), 20'001u);
  // One over the limit, in another table: the cut is not special to trades.
  view.breakdowns.by_week.assign(20'001, journal_analytics::JournalGroup{});
  EXPECT_EQ(render_journal_csv(view, JournalExportTable::Weeks).rows, 20'000u);
}

TEST(JournalCsv, DaysAndGroups) {
  JournalView view;
  journal_analytics::JournalDay day;
  day.date = "2025-03-03";
  day.profit_loss = Decimal::parse("60.00").value();
  day.cumulative_profit_loss = Decimal::parse("60").value();
  day.trades = 2;
  day.wins = 1;
  day.losses = 1;
  day.largest_win = Decimal::parse("100").value();
  view.days = {day};
  // The unset largest loss leaves the last cell blank, while the unset fees, volume and drawdown
  // are written as 0.
  EXPECT_EQ(lines_of(render_journal_csv(view, JournalExportTable::Days).text)[1], "2025-03-03,60,60,0,0,2,1,1,0,0,0,100,");
  journal_analytics::JournalGroup g;
  // A key is text even when it looks like a number, so -1 gets the apostrophe that a loss of -12.5
  // does not.
  g.key = "-1";
  g.label = "Short";
  g.trades = 1;
  g.win_rate.value = Decimal::parse("1.000000").value();
  view.breakdowns.by_side = {g};
  EXPECT_EQ(lines_of(render_journal_csv(view, JournalExportTable::Sides).text)[1], "'-1,Short,1,0,0,0,0,0,0,1,,,");
}

TEST(JournalExportCommand, OnlyWhereThisWindowsSaveDialogPointed) {
  // The state has no store, so each answer below is reached without a database.
  AppState state{AppConfig{}};
  state.store_phase(ShutdownPhase::Running);
  test_support::CommandHarness harness{&state};
  const std::string invalid = test_support::command_error_text("export_path_invalid", "That location cannot be written to.", false);
  // An absolute path, a blank one, a relative one and one relative to a drive. No dialog has
  // pointed anywhere, and the four get the same answer.
  for (const char* path : {"/tmp/journal.csv", "   ", "journal.csv", "C:journal.csv"}) {
    SCOPED_TRACE(path);
    auto answer = harness.call("export_journal_report",
                               std::string(R"({"request":{"window":"oneMonth","scope":{"kind":"local"},"table":"trades","destinationPath":")") +
                                   path + R"("}})");
    EXPECT_EQ(answer.json, invalid);
  }
  EXPECT_EQ(harness.call("export_journal_report",
                         R"({"request":{"window":"oneMonth","scope":{"kind":"local"},"table":"trades","destinationPath":"/tmp/j.csv"}})",
                         "widget-2")
                .json,
            "\"Command export_journal_report not allowed by ACL\"");
  // The export needs its scope spelled out: leaving it out is an argument error, reported before
  // the unchosen destination is.
  EXPECT_EQ(harness.call("export_journal_report", R"({"request":{"window":"oneMonth","table":"trades","destinationPath":"/tmp/j.csv"}})").json,
            "\"invalid args `request` for command `export_journal_report`: missing field `scope`\"");
  EXPECT_EQ(harness.call("get_journal", R"({"request":{"scope":{"kind":"local"}}})").json,
            "\"invalid args `request` for command `get_journal`: missing field `window`\"");
  EXPECT_EQ(harness.call("get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"all"}}})").json,
            "\"invalid args `request` for command `get_journal`: unknown variant `all`, expected one of `connected`, "
            "`local`, `book`\"");
}

}  // namespace
}  // namespace kova::app::journal_export_tests
