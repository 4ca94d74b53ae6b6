// The journal through the real executable: fills seeded in the data root's database, the record
// commands, a picture attached and listed, the journal view in its three scopes, an export
// through the save dialog, the portfolio, and what a widget window is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "kova/json/writer.hpp"
#include "kova/storage/connection.hpp"
#include "kova/storage/journal_trades.hpp"
#include "kova/storage/paper.hpp"
#include "kova/storage/store.hpp"
#include "kova/timetext/timetext.hpp"
#include "test_support.hpp"

namespace kova::app::journal_e2e_tests {
namespace {

namespace fs = std::filesystem;
using test_support::HeadlessApp;

// Builds one fill with a fee of 1 in USD; a negative quantity is a sale. Without a broker the
// broker fields stay unset and the fill counts as a local record. With one, broker, mode and
// account are set together, so the fill belongs to that broker's paper book.
storage::paper::PaperFillDraft draft(const char* symbol, const char* quantity, const char* price, const char* at,
                                     std::optional<domain::BrokerId> broker = std::nullopt) {
  storage::paper::PaperFillDraft f;
  f.instrument.id = std::string("equity:XNAS:") + symbol;
  f.instrument.symbol = symbol;
  f.instrument.display_name = symbol;
  f.instrument.currency = "USD";
  f.provider_symbol = symbol;
  f.quantity = Decimal::parse(quantity).value();
  f.price = Decimal::parse(price).value();
  f.fees = Decimal::parse("1").value();
  f.filled_at = at;
  if (broker) {
    f.broker = broker;
    f.broker_mode = domain::BrokerMode::Paper;
    f.broker_account = "DU42";
  }
  return f;
}

// A missing field or one of another type comes back as a marker text, so a comparison fails with a
// readable difference instead of the test dereferencing a null pointer.
std::string text_of(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

// Seeds the database before the executable starts. SetUp's own store handle goes out of scope when
// it returns, so the app opens a data root that the test no longer holds.
class JournalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = dir_.path() / "data root";
    fs::create_directories(root);
    auto store = test_support::open_test_store(root);
    // Recent enough for every window: a day before the run, and two days.
    const auto stamp = [](int days_ago, int hour) {
      // Today's midnight in UTC, less whole days, plus an hour: stamp(2, 14) is 14:00 UTC two days
      // ago. Counting from midnight keeps the opening before the closing whatever the time of the
      // run.
      const auto t = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                     std::chrono::days(days_ago) + std::chrono::hours(hour);
      return timetext::format_rfc3339(t, timetext::Offset::PlusZero);
    };
    at_[0] = stamp(2, 14);
    at_[1] = stamp(1, 15);
    // AAPL gains 10 x (110 - 100) = 100 and MSFT loses 5 x (200 - 190) = 50, each before two fees
    // of 1. One pair is local and the other belongs to a broker, so a scope that mixed them up
    // would show the wrong count or result.
    for (const auto& fill : {draft("AAPL", "10", "100", at_[0].c_str()), draft("AAPL", "-10", "110", at_[1].c_str()),
                             draft("MSFT", "5", "200", at_[0].c_str(), domain::BrokerId::Ibkr),
                             draft("MSFT", "-5", "190", at_[1].c_str(), domain::BrokerId::Ibkr)}) {
      ASSERT_TRUE(storage::paper::record_fill(*store, fill));
    }
  }
  test_support::TempDir dir_;
  std::string at_[2];
};

TEST_F(JournalEndToEnd, RecordsPicturesViewExportAndPortfolio) {
  HeadlessApp kova({.folder = dir_.path()});
  ASSERT_TRUE(kova.wait_ready());

  // Records: each main path and one refusal.
  auto folder = kova.call("save_journal_folder", R"({"input":{"name":"Reviews","position":1}})");
  ASSERT_TRUE(folder.ok) << folder.line;
  EXPECT_EQ(text_of(folder.result.as_array()[0], "name"), "Reviews");
  auto blank = kova.call("save_journal_folder", R"({"input":{"name":"  ","position":1}})");
  EXPECT_EQ(text_of(blank.result, "message"), "A folder needs a name.");
  EXPECT_EQ(text_of(blank.result, "code"), "journal_entry_refused");
  ASSERT_TRUE(kova.call("save_journal_tag", R"({"input":{"id":"t1","name":"Breakout","kind":"setup","colour":"green"}})").ok);
  ASSERT_TRUE(kova.call("save_journal_playbook", R"({"input":{"id":"p1","name":"ORB","description":"","criteria":[{"phase":"entry","text":"range"}]}})").ok);
  ASSERT_TRUE(kova.call("save_journal_rule", R"({"input":{"kind":"maxTradesPerDay","label":"Few","condition":"3","active":true}})").ok);
  EXPECT_EQ(text_of(kova.call("save_journal_rule", R"({"input":{"kind":"maxTradesPerDay","label":"Few","active":true}})").result,
                    "message"),
            "That rule needs a number to measure against.");
  auto journal = kova.call("get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"local"}}})");
  ASSERT_TRUE(journal.ok) << journal.line;
  const auto& trades = journal.result.find("trades")->as_array();
  ASSERT_EQ(trades.size(), 1u);
  // A trade is keyed by the id of the fill that opened it. The key is copied out as text because
  // it goes into later requests bare as a number and quoted as a note's subject, and because
  // journal is assigned again below, which ends the life of what trades refers to.
  const std::string key = trades[0].find("openingFillId")->number_text();
  ASSERT_TRUE(kova.call("save_trade_meta", R"({"input":{"tradeKey":)" + key + R"(,"plannedRisk":"50","playbookId":"p1","conviction":4}})").ok);
  // The answer lists the tags that were linked. The id nope matches no tag, so it is left out and
  // the call still succeeds.
  EXPECT_EQ(kova.call("set_trade_tags", R"({"input":{"tradeKey":)" + key + R"(,"tagIds":["t1","nope"]}})").line.find(R"("ok":["t1"])") !=
                std::string::npos,
            true);
  EXPECT_EQ(text_of(kova.call("save_trade_meta", R"({"input":{"tradeKey":1,"conviction":9}})").result, "message"),
            "Conviction runs from 1 to 5.");
  auto note = kova.call("save_journal_note", R"({"input":{"kind":"trade","subjectKey":")" + key +
                                                 R"(","title":"Went well","body":"","tagIds":["t1"]}})");
  ASSERT_TRUE(note.ok) << note.line;

  // A picture attached to the trade, listed with its copy under the data root.
  const fs::path picture = dir_.path() / "chart.png";
  // The stream is a temporary, so the file is closed and complete at the end of this statement,
  // before the app is asked to read it. The content starts with the PNG signature and has no image
  // data after it.
  std::ofstream(picture, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
  const std::string attach = R"({"input":{"subject":{"kind":"trade","key":")" + key + R"("},"filePath":")" + picture.string() + R"("}})";
  auto attached = kova.call("attach_journal_file", attach);
  ASSERT_TRUE(attached.ok) << attached.line;
  const fs::path copy = text_of(attached.result.as_array()[0], "path");
  EXPECT_EQ(copy.parent_path(), kova.data_root() / "journal-attachments");
  EXPECT_EQ(test_support::read_file(copy), test_support::read_file(picture));
  // The same arguments succeeded a moment ago from the default window; the calling window is what
  // differs. This refusal is a bare string, not an object with a code and a message, hence
  // as_string.
  EXPECT_EQ(kova.call("attach_journal_file", attach, "widget-1").result.as_string(),
            "Command attach_journal_file not allowed by ACL");
  EXPECT_EQ(text_of(kova.call("attach_journal_file", R"({"input":{"subject":{"kind":"day","key":"d"},"filePath":"/nowhere.png"}})").result,
                    "message"),
            "That file could not be read. It may have been moved or renamed.");

  // The view in its scopes, annotated.
  journal = kova.call("get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"local"}}})");
  ASSERT_TRUE(journal.ok);
  const auto& trade = journal.result.find("trades")->as_array()[0];
  // 10 x (110 - 100) less two fees of 1 is 98. The next line divides that by the planned risk of
  // 50 saved above: 98 / 50 = 1.96.
  EXPECT_EQ(text_of(trade, "profitLoss"), "98");
  EXPECT_EQ(text_of(trade, "rMultiple"), "1.96");
  EXPECT_TRUE(trade.find("hasNote")->as_bool());
  EXPECT_EQ(trade.find("attachments")->number_text(), "1");
  EXPECT_EQ(text_of(*trade.find("plan"), "playbookName"), "ORB");
  EXPECT_EQ(text_of(*journal.result.find("scope"), "label"), "Local records");
  // Both books are listed although the scope is local: the scope narrows the trades, not the
  // choice of books.
  EXPECT_EQ(journal.result.find("books")->as_array().size(), 2u);
  EXPECT_EQ(journal.result.find("rules")->find("reports")->as_array().size(), 1u);
  auto book = kova.call("get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"book","broker":"ibkr","mode":"paper"}}})");
  ASSERT_TRUE(book.ok) << book.line;
  ASSERT_EQ(book.result.find("trades")->as_array().size(), 1u);
  EXPECT_EQ(text_of(book.result.find("trades")->as_array()[0], "profitLoss"), "-52");
  EXPECT_EQ(text_of(*book.result.find("scope"), "label"), "Interactive Brokers \u00B7 Paper");
  auto connected = kova.call("get_journal", R"({"request":{"window":"oneYear"}})");
  ASSERT_TRUE(connected.ok) << connected.line;
  // The request named no scope, and the answer reports connected as the one requested, so that is
  // the default for this command.
  EXPECT_EQ(text_of(*connected.result.find("scope")->find("requested"), "kind"), "connected");
  EXPECT_EQ(connected.result.find("books")->as_array().size(), 2u);

  // An export lands where this window's save dialog pointed, once.
  const fs::path csv = dir_.path() / "trades.csv";
  const std::string export_args = R"({"request":{"window":"oneMonth","scope":{"kind":"local"},"table":"trades","destinationPath":")" +
                                  csv.string() + R"("}})";
  // No save dialog has been answered yet, so the destination is refused and no file appears, even
  // though the folder exists.
  EXPECT_EQ(text_of(kova.call("export_journal_report", export_args).result, "code"), "export_path_invalid");
  EXPECT_FALSE(fs::exists(csv));
  ASSERT_TRUE(kova.choose_save_path(csv.string()).ok);
  auto exported = kova.call("export_journal_report", export_args);
  ASSERT_TRUE(exported.ok) << exported.line;
  EXPECT_EQ(text_of(exported.result, "path"), csv.string());
  EXPECT_EQ(exported.result.find("rows")->number_text(), "1");
  const std::string written = test_support::read_file(csv);
  EXPECT_EQ(exported.result.find("bytes")->number_text(), std::to_string(written.size()));
  EXPECT_TRUE(written.starts_with("id,symbol,side,opened_at,closed_at,")) << written;
  EXPECT_NE(written.find(",Breakout\n"), std::string::npos) << written;
  // The successful export used up the dialog's choice. A second write to the same path needs the
  // user to choose it again.
  EXPECT_EQ(text_of(kova.call("export_journal_report", export_args).result, "code"), "export_path_invalid");
  // A path the dialog did return is still refused when its folder does not exist, with the same
  // code as an unchosen path.
  ASSERT_TRUE(kova.choose_save_path((dir_.path() / "no such folder" / "x.csv").string()).ok);
  EXPECT_EQ(text_of(kova.call("export_journal_report",
                              R"({"request":{"window":"oneMonth","scope":{"kind":"local"},"table":"summary","destinationPath":")" +
                                  (dir_.path() / "no such folder" / "x.csv").string() + R"("}})")
                        .result,
                    "code"),
            "export_path_invalid");
  EXPECT_EQ(kova.call("export_journal_report", export_args, "widget-1").result.as_string(),
            "Command export_journal_report not allowed by ACL");

  auto portfolio = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
  ASSERT_TRUE(portfolio.ok) << portfolio.line;
  EXPECT_EQ(portfolio.result.find("fills")->as_array().size(), 4u);
  EXPECT_NE(portfolio.result.find("totals"), nullptr);
}

// Checklists as the database holds them, edited there: either form of each criterion lists as
// written, and a criterion with a key given twice leaves its playbook with no criteria.
TEST(JournalCriteriaEndToEnd, StoredChecklistsReadByTheRecordRules) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "data root";
  fs::create_directories(root);
  {
    auto store = test_support::open_test_store(root);
    ASSERT_TRUE(storage::journal::save_playbook(*store, {"p1", "ORB", "", {}}));
    ASSERT_TRUE(storage::journal::save_playbook(*store, {"p2", "Gap", "", {}}));
    // Writes the column directly, past save_playbook, to plant stored text in the exact form the
    // test wants. One changed row proves that the id matched.
    const auto set = [&](const char* id, const char* criteria) {
      auto done = store->with_connection([&](storage::Connection& c) {
        return c.execute("UPDATE journal_playbooks SET criteria_json = ?1 WHERE id = ?2", {criteria, id});
      });
      ASSERT_TRUE(done && *done == 1);
    };
    set("p1", R"([{"phase":{"exit":null},"text":"Trail the stop"},["entry","Range holds"]])");
    set("p2", R"([{"phase":"entry","text":"Gap","text":"Gap up"}])");
  }
  HeadlessApp kova({.folder = dir.path()});
  ASSERT_TRUE(kova.wait_ready());
  auto listed = kova.call("list_journal_playbooks");
  ASSERT_TRUE(listed.ok) << listed.line;
  std::map<std::string, std::string> criteria;
  for (const auto& p : listed.result.as_array()) criteria[text_of(p, "id")] = json::to_string(*p.find("criteria"));
  // A phase may be stored as an object with one null member, and a criterion as an array of phase
  // and text. Both come back in the one object form, in their stored order.
  EXPECT_EQ(criteria["p1"], R"([{"phase":"exit","text":"Trail the stop"},{"phase":"entry","text":"Range holds"}])");
  // The repeated text key costs the playbook its whole checklist but not its place in the list. An
  // unlisted playbook would give an empty string here, not [].
  EXPECT_EQ(criteria["p2"], "[]");
}

}  // namespace
}  // namespace kova::app::journal_e2e_tests
