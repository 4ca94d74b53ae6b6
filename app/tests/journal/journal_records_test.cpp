// The journal record commands through the dispatcher on a real database: folders, notes, tags,
// rules, playbooks, trade plans and trade tags, each with the checks the user sees.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_harness.hpp"
#include "core/state.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/json/value.hpp"
#include "kova/storage/store.hpp"
#include "test_support.hpp"

namespace kova::app::journal_records_tests {
namespace {

using test_support::command_error_text;
using test_support::TempDir;

std::string refused(std::string_view message) { return command_error_text("journal_entry_refused", message, false); }
// One wording shared by several checks (length, control characters, colour, subject), so a case
// that expects it does not show by itself which check refused.
const std::string as_written = refused("That entry could not be saved as it was written.");

// One running app state without a process, with its own folder and database. Members are built in
// this order and destroyed in reverse: the harness, which was given the address of state, goes
// first, and the folder goes last, after this struct has let go of the store in it.
struct App {
  // Without a store, a command that gets as far as storage answers that storage is unavailable.
  // The tests use this to see which checks run before storage is needed.
  explicit App(bool with_store = true) {
    if (with_store) {
      store = test_support::open_test_store(dir.path());
      // Thrown, because an ASSERT macro returns from its function and cannot be used in a
      // constructor.
      if (!state.install_store(store)) throw std::runtime_error("install failed");
    }
    state.store_phase(ShutdownPhase::Running);
  }
  // An empty input sends no input member at all, which is how the folder, tag, rule and playbook
  // lists are called. Other text is wrapped as it stands, so oddly typed input reaches the command
  // unchanged.
  test_support::Answer call(const std::string& command, const std::string& input_json) {
    auto answer = harness.call(command, input_json.empty() ? "{}" : R"({"input":)" + input_json + "}");
    EXPECT_TRUE(answer.received) << command;
    return answer;
  }
  json::Value ok(const std::string& command, const std::string& input_json) {
    auto answer = call(command, input_json);
    EXPECT_TRUE(answer.ok) << command << " " << input_json << " -> " << answer.json;
    auto v = json::parse(answer.json);
    return v ? *v : json::Value();
  }
  TempDir dir;
  AppState state{AppConfig{}};
  std::shared_ptr<storage::Store> store;
  test_support::CommandHarness harness{&state};
};

// Gives the text quoted and escaped, so tabs, quotes and a NUL in a test name or body arrive as
// characters and do not break the request.
std::string jtext(std::string_view text) { return json::to_string(json::Value(text)); }

std::vector<std::string> names_of(const json::Value& list, std::string_view key = "name") {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.push_back(item.find(key)->as_string());
  return out;
}

struct Case {
  std::string name;
  std::string command;
  std::string input;
  std::string answer;  // the exact error text; empty: accepted
};

// Cases run in order on one app and accepted ones stay stored. A case may therefore depend on
// those above it, and moving one can change which answer is right.
void run_cases(App& app, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = app.call(c.command, c.input);
    if (c.answer.empty()) {
      EXPECT_TRUE(got.ok) << got.json;
    } else {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.json, c.answer);
    }
  }
}

// An empty id is left out of the request, which makes it a new folder; with an id, a folder that
// already has it is saved over.
std::string folder(std::string_view name, std::int64_t position = 0, std::string_view id = {}) {
  std::string out = "{";
  if (!id.empty()) out += R"("id":)" + jtext(id) + ",";
  return out + R"("name":)" + jtext(name) + R"(,"position":)" + std::to_string(position) + "}";
}

TEST(JournalFolders, NamesAreCheckedTrimmedAndUniqueIgnoringAsciiCase) {
  App app;
  app.ok("save_journal_folder", folder("IDEAS", 1, "f-ideas"));
  const std::string duplicate =
      refused("A folder with that name already exists. Two folders with one name cannot be told apart in the tree.");
  // The ideographic space U+3000 counts as blank along with space and tab. Length is counted in
  // bytes: 120 pass, 121 do not. U+00DC and U+00FC differ in case outside ASCII, so both names are
  // accepted.
  run_cases(app, {
      {"blank", "save_journal_folder", folder(" \t\u3000"), refused("A folder needs a name.")},
      {"same name in another case", "save_journal_folder", folder("Ideas"), duplicate},
      {"another id", "save_journal_folder", folder("ideas", 0, "f-other"), duplicate},
      {"120 bytes", "save_journal_folder", folder(std::string(120, 'x')), ""},
      {"121 bytes", "save_journal_folder", folder(std::string(121, 'y')), as_written},
      {"control character", "save_journal_folder", folder("a\u0085b"), as_written},
      {"non-ASCII case differs", "save_journal_folder", folder("\u00DCber"), ""},
      {"non-ASCII case differs too", "save_journal_folder", folder("\u00FCber"), ""},
      {"negative position", "save_journal_folder", folder("Neg", -9'223'372'036'854'775'807LL - 1), ""},
  });
  // Renamed by its own id; blanks around a name are not kept.
  auto list = app.ok("save_journal_folder", folder("  Ideas  ", 1, "f-ideas"));
  auto names = names_of(list);
  EXPECT_EQ(names.front(), "Neg");
  // The same id renamed the folder in place. Ideas would clash with the stored IDEAS if a folder
  // were compared with itself, so its own row is left out of the duplicate check.
  EXPECT_NE(std::find(names.begin(), names.end(), "Ideas"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "IDEAS"), names.end());
  // Equal positions are ordered by name, ASCII case ignored.
  App two;
  two.ok("save_journal_folder", folder("beta"));
  EXPECT_EQ(names_of(two.ok("save_journal_folder", folder("Alpha"))), (std::vector<std::string>{"Alpha", "beta"}));
}

TEST(JournalFolders, DeletingAFolderUnfilesItsNotesAndAnUnknownIdChangesNothing) {
  App app;
  app.ok("save_journal_folder", folder("Trades", 0, "f1"));
  app.ok("save_journal_note", R"({"kind":"day","subjectKey":"2025-01-02","folderId":"f1","title":"D","body":"","tagIds":[]})");
  app.ok("save_journal_note", R"({"kind":"free","folderId":"f1","title":"F","body":"","tagIds":[]})");
  auto listed = app.ok("list_journal_folders", "");
  ASSERT_EQ(listed.as_array().size(), 1u);
  // Both notes are counted, whatever their kind. The text comes from parsing and printing again,
  // which gives the keys in alphabetical order and not in the order of the answer.
  EXPECT_EQ(json::to_string(listed.as_array()[0]), R"({"id":"f1","name":"Trades","notes":2,"position":0})");
  EXPECT_EQ(app.call("delete_journal_folder", R"({"id":"nope"})").json, app.call("list_journal_folders", "").json);
  EXPECT_EQ(app.call("delete_journal_folder", R"({"id":"f1"})").json, "[]");
  auto notes = app.ok("list_journal_notes", "{}");
  ASSERT_EQ(notes.as_array().size(), 2u);
  for (const auto& note : notes.as_array()) EXPECT_TRUE(note.find("folderId")->is_null());
}

TEST(JournalFolders, AnswerKeysInTheirOrder) {
  App app;
  auto answer = app.call("save_journal_folder", folder("A", 3, "f-a"));
  // Compared as raw text, since parsing and printing would lose the order of the keys.
  EXPECT_EQ(answer.json, R"([{"id":"f-a","name":"A","position":3,"notes":0}])");
}

// The extra text is pasted after the fixed members and begins with its own comma. When it carries
// a tagIds of its own, the request holds that key twice, and the tests that do so expect the later
// list to be read.
std::string note(std::string_view kind, std::string_view title, std::string_view body,
                 std::string_view extra = {}) {
  return fmt::format(R"({{"kind":"{}","title":{},"body":{},"tagIds":[]{}}})", kind, jtext(title), jtext(body), extra);
}

TEST(JournalNotes, TitleBodyAndSubjectChecksInTheirOrder) {
  App app;
  const std::string too_long = refused(
      "That note is longer than this journal will store. Split it, or keep it somewhere built for a document.");
  std::string three_bytes;
  // The euro sign takes three bytes in UTF-8, so 20,000 of them are 60,000 bytes: exactly the
  // limit. One more is refused, which shows that bytes are counted and not characters.
  for (int i = 0; i < 20'000; ++i) three_bytes += "\u20AC";
  // Where an input breaks two rules, the answer shows the order: a blank title is reported before
  // a long body. Titles are trimmed before they are measured, so 120 letters between blanks pass.
  // A free note may have no subject and a trade note must have one.
  run_cases(app, {
      {"blank title before a long body", "save_journal_note", note("free", "  ", std::string(60'001, 'b')),
       refused("A note needs a title.")},
      {"60,000 bytes", "save_journal_note", note("free", "T", std::string(60'000, 'b')), ""},
      {"60,001 bytes", "save_journal_note", note("free", "T", std::string(60'001, 'b')), too_long},
      {"20,000 three-byte characters", "save_journal_note", note("free", "T", three_bytes), ""},
      {"one more", "save_journal_note", note("free", "T", three_bytes + "\u20AC"), too_long},
      {"121-byte title", "save_journal_note", note("free", std::string(121, 't'), ""), as_written},
      {"blanks do not count", "save_journal_note", note("free", "  " + std::string(120, 't') + "  ", ""), ""},
      {"free note with a subject", "save_journal_note", note("free", "T", "", R"(,"subjectKey":"1")"), as_written},
      {"trade note without one", "save_journal_note", note("trade", "T", ""), as_written},
      {"NUL in the body", "save_journal_note", note("free", "T", std::string("a\0b", 3)), as_written},
      {"no tagIds", "save_journal_note", R"({"kind":"free","title":"T","body":""})",
       "\"invalid args `input` for command `save_journal_note`: missing field `tagIds`\""},
  });
  // A valid note fails at the store, an invalid one before it, so the title check needs no
  // database.
  App closed(false);
  EXPECT_EQ(closed.call("save_journal_note", note("free", "T", "")).json, test_support::storage_unavailable_error);
  EXPECT_EQ(closed.call("save_journal_note", note("free", " ", "")).json, refused("A note needs a title."));
}

TEST(JournalNotes, SavesKeepTheirCreationTimeAndLinkOnlyKnownTags) {
  App app;
  auto tags = app.ok("save_journal_tag", R"({"id":"t-a","name":"A","kind":"setup","colour":"red"})");
  auto first = app.ok("save_journal_note", note("trade", " Entry ", "body", R"(,"id":"n1","subjectKey":"42","tagIds":["t-a","t-x"])"));
  EXPECT_EQ(first.find("title")->as_string(), "Entry");
  EXPECT_EQ(json::to_string(*first.find("tagIds")), R"(["t-a"])");
  EXPECT_EQ(first.find("createdAt")->as_string(), first.find("updatedAt")->as_string());
  app.ok("save_journal_note", note("free", "Other", "x", R"(,"id":"n2")"));
  // Saving over n1 replaces its tags with the list sent, here empty, and keeps the first creation
  // time.
  auto again = app.ok("save_journal_note", note("trade", "Entry", "changed", R"(,"id":"n1","subjectKey":"42")"));
  EXPECT_EQ(again.find("createdAt")->as_string(), first.find("createdAt")->as_string());
  EXPECT_EQ(json::to_string(*again.find("tagIds")), "[]");
  // The note saved last comes first.
  EXPECT_EQ(names_of(app.ok("list_journal_notes", "{}"), "id"), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(app.call("delete_journal_note", R"({"id":"n1"})").json, "true");
  EXPECT_EQ(app.call("delete_journal_note", R"({"id":"n1"})").json, "false");
}

TEST(JournalNotes, QueryCharactersAreNeverWildcards) {
  App app;
  // The notes are chosen to catch a pattern search: as a pattern, 50% would also match the plain
  // note and a_b would also match axb. The search for abc shows that ASCII case is ignored.
  app.ok("save_journal_note", note("free", "p1", "up 50% today", R"(,"id":"pct")"));
  app.ok("save_journal_note", note("free", "p2", "up 50 today", R"(,"id":"plain")"));
  app.ok("save_journal_note", note("free", "u1", "a_b", R"(,"id":"under")"));
  app.ok("save_journal_note", note("free", "u2", "axb ABC", R"(,"id":"x")"));
  app.ok("save_journal_note", note("free", "b1", "c:\\dir", R"(,"id":"slash")"));
  struct Q {
    std::string query;
    std::vector<std::string> ids;
  };
  for (const auto& q : std::vector<Q>{{"50%", {"pct"}},
                                      {"a_b", {"under"}},
                                      {"\\d", {"slash"}},
                                      {"abc", {"x"}},
                                      {"  ", {"pct", "plain", "slash", "under", "x"}}}) {
    SCOPED_TRACE(q.query);
    auto ids = names_of(app.ok("list_journal_notes", R"({"query":)" + jtext(q.query) + "}"), "id");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, q.ids);
  }
}

std::string tag(std::string_view name, std::string_view kind, std::string_view colour, std::string_view id = {}) {
  std::string out = "{";
  if (!id.empty()) out += R"("id":)" + jtext(id) + ",";
  return out + fmt::format(R"("name":{},"kind":"{}","colour":"{}"}})", jtext(name), kind, colour);
}

TEST(JournalTags, NamesAreUniqueWithinAKindAndColoursAreTheEight) {
  App app;
  const std::string duplicate =
      refused("A tag with that name already exists. Two tags with one name cannot be told apart on a trade.");
  // Uniqueness is per kind: FOMO may be a setup and a mistake, but a second setup in another case
  // is refused. Colours must match in case, so Red fails. A blank name is reported before a bad
  // colour, and an unknown kind fails while the arguments are read.
  run_cases(app, {
      {"setup FOMO", "save_journal_tag", tag("FOMO", "setup", "red", "t1"), ""},
      {"mistake FOMO", "save_journal_tag", tag("FOMO", "mistake", "blue"), ""},
      {"setup fomo", "save_journal_tag", tag("fomo", "setup", "green"), duplicate},
      {"own id, other case", "save_journal_tag", tag("Fomo", "setup", "red", "t1"), ""},
      {"Red", "save_journal_tag", tag("Calm", "emotion", "Red"), as_written},
      {"orange", "save_journal_tag", tag("Calm", "emotion", "orange"), as_written},
      {"blank name, bad colour", "save_journal_tag", tag(" ", "emotion", "orange"), refused("A tag needs a name.")},
      {"unknown kind", "save_journal_tag", tag("X", "mood", "red"),
       "\"invalid args `input` for command `save_journal_tag`: unknown variant `mood`, expected one of `setup`, "
       "`mistake`, `emotion`, `custom`\""},
  });
  App closed(false);
  // Here the missing store is reported before the blank name, the reverse of notes, rules and
  // trade plans.
  EXPECT_EQ(closed.call("save_journal_tag", tag(" ", "setup", "red")).json, test_support::storage_unavailable_error);
}

TEST(JournalTags, CountsTradesOrdersByUseAndDeletesLinksEverywhere) {
  App app;
  app.ok("save_journal_tag", tag("zeta", "setup", "red", "t-z"));
  app.ok("save_journal_tag", tag("Alpha", "setup", "red", "t-a"));
  app.ok("save_journal_tag", tag("beta", "custom", "red", "t-b"));
  for (int key : {1, 2, 3}) app.ok("set_trade_tags", fmt::format(R"({{"tradeKey":{},"tagIds":["t-z"]}})", key));
  app.ok("save_journal_note", note("free", "N", "", R"(,"id":"n","tagIds":["t-b","t-a"])"));
  auto listed = app.ok("list_journal_tags", "");
  // Most used first, then by name with case ignored: zeta has 3 trades, Alpha and beta none. Those
  // two are linked to a note, which does not count as a trade.
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"zeta", "Alpha", "beta"}));
  EXPECT_EQ(json::to_string(listed.as_array()[0]), R"({"colour":"red","id":"t-z","kind":"setup","name":"zeta","trades":3})");
  EXPECT_EQ(listed.as_array()[2].find("trades")->number_text(), "0");
  EXPECT_EQ(names_of(app.ok("delete_journal_tag", R"({"id":"t-a"})")), (std::vector<std::string>{"zeta", "beta"}));
  EXPECT_EQ(json::to_string(*app.ok("list_journal_notes", "{}").as_array()[0].find("tagIds")), R"(["t-b"])");
}

// The condition is raw JSON and not text to be quoted, so a case can send the string "3" or the
// number 3. Empty leaves the member out.
std::string rule(std::string_view kind, std::string_view label, std::string_view condition = {},
                 std::string_view id = {}, bool active = true) {
  std::string out = "{";
  if (!id.empty()) out += R"("id":)" + jtext(id) + ",";
  out += fmt::format(R"("kind":"{}","label":{},"active":{})", kind, jtext(label), active ? "true" : "false");
  if (!condition.empty()) out += R"(,"condition":)" + std::string(condition);
  return out + "}";
}

TEST(JournalRules, NumbersAreCheckedAndWrittenPlain) {
  App app;
  const std::string zero =
      refused("A limit of zero or less is a rule nothing can satisfy. Give it a number above zero.");
  // -0 and 0.00 count as zero, and a negative limit gets the same words. A blank label is reported
  // before the missing number. A kind that needs no number stores the -5 it is sent.
  run_cases(app, {
      {"0", "save_journal_rule", rule("maxLossPerDay", "L", R"("0")"), zero},
      {"0.00", "save_journal_rule", rule("maxLossPerDay", "L", R"("0.00")"), zero},
      {"-0", "save_journal_rule", rule("maxLossPerDay", "L", R"("-0")"), zero},
      {"-5 on a loss limit", "save_journal_rule", rule("maxLossPerTrade", "L", R"("-5")"), zero},
      {"no number", "save_journal_rule", rule("startByTime", "S"), refused("That rule needs a number to measure against.")},
      {"blank label first", "save_journal_rule", rule("startByTime", "  "), refused("A rule needs a name.")},
      {"JSON number", "save_journal_rule", rule("maxTradesPerDay", "N", "3"),
       "\"invalid args `input` for command `save_journal_rule`: invalid type: number, expected a string\""},
      {"tab in the label", "save_journal_rule", rule("everyTradeTagged", "a\tb"), as_written},
      {"0.01", "save_journal_rule", rule("maxLossPerDay", "a", R"("0.01")", "r1"), ""},
      {"none needed", "save_journal_rule", rule("everyTradeTagged", "b", "", "r2"), ""},
      {"-5 unchecked", "save_journal_rule", rule("everyTradeHasStop", "c", R"("-5")", "r3"), ""},
      {"1e2", "save_journal_rule", rule("maxTradesPerDay", "d", R"("1e2")", "r4"), ""},
      {"2.50", "save_journal_rule", rule("maxLossPerTrade", "  e ", R"("2.50")", "r5", false), ""},
      {"playbook rule", "save_journal_rule", rule("everyTradeInAPlaybook", "e", "", "r6"), ""},
  });
  auto listed = app.ok("list_journal_rules", "");
  std::vector<std::string> conditions;
  for (const auto& r : listed.as_array()) {
    conditions.push_back(r.find("condition")->is_null() ? "null" : r.find("condition")->as_string());
  }
  // Numbers are listed in plain form: 1e2 becomes 100 and 2.50 becomes 2.5. A rule without one
  // lists null.
  EXPECT_EQ(conditions, (std::vector<std::string>{"0.01", "null", "-5", "100", "2.5", "null"}));
  const auto& fifth = listed.as_array()[4];
  // The label is trimmed to e, and r6 has the same label: unlike folders, tags and playbooks,
  // rules may share a name.
  EXPECT_EQ(fifth.find("label")->as_string(), "e");
  EXPECT_FALSE(fifth.find("active")->as_bool());
  EXPECT_EQ(names_of(listed, "id"), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6"}));
  App closed(false);
  EXPECT_EQ(closed.call("save_journal_rule", rule("everyTradeTagged", " ")).json, refused("A rule needs a name."));
  EXPECT_EQ(closed.call("save_journal_rule", rule("everyTradeTagged", "x")).json, test_support::storage_unavailable_error);
}

TEST(JournalRules, TwelveAtMostSwitchedOffOnesIncluded) {
  App app;
  // Even numbers are active and odd ones not, so six of the twelve are switched off and still take
  // up a place.
  for (int i = 0; i < 12; ++i) app.ok("save_journal_rule", rule("everyTradeTagged", "r", "", fmt::format("r{:02}", i), i % 2 == 0));
  const std::string full = refused("That is as many rules as this journal tracks. Remove one before adding another.");
  EXPECT_EQ(app.call("save_journal_rule", rule("everyTradeTagged", "new")).json, full);
  // An id that matches no stored rule counts as an addition, so it meets the limit too. The edit
  // of r05 below passes, because it adds nothing, and it keeps its place in the list.
  EXPECT_EQ(app.call("save_journal_rule", rule("everyTradeTagged", "new", "", "r-unknown")).json, full);
  auto saved = app.ok("save_journal_rule", rule("maxTradesPerDay", "edited", R"("3")", "r05", false));
  EXPECT_EQ(saved.as_array()[5].find("label")->as_string(), "edited");
  EXPECT_EQ(app.ok("delete_journal_rule", R"({"id":"none"})").as_array().size(), 12u);
  EXPECT_EQ(app.ok("delete_journal_rule", R"({"id":"r00"})").as_array().size(), 11u);
}

std::string playbook(std::string_view name, std::string_view id = {}, std::string_view criteria = "[]",
                     std::string_view description = "") {
  std::string out = "{";
  if (!id.empty()) out += R"("id":)" + jtext(id) + ",";
  return out + fmt::format(R"("name":{},"description":{},"criteria":{}}})", jtext(name), jtext(description), criteria);
}

// Makes n criteria with the phases alternating from entry at 0. The leading blank ones hold spaces
// alone; the others have blanks around their text so that trimming shows. criteria(3, 1) gives a
// blank entry, then c1 for exit and c2 for entry.
std::string criteria(int n, int blank = 0) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(R"({}{{"phase":"{}","text":"{}"}})", i ? "," : "", i % 2 ? "exit" : "entry",
                       i < blank ? "  " : fmt::format(" c{} ", i));
  }
  return out + "]";
}

TEST(JournalPlaybooks, ChecksRunInTheirOrder) {
  App app;
  const std::string duplicate = refused(
      "A playbook with that name already exists. Two rows with one name in the comparison table cannot be told apart.");
  const std::string full = refused(
      "That is as many playbooks as this journal holds. A reader with thirty named setups has one habit and thirty labels.");
  const std::string checklist = refused("That checklist is longer than a checklist.");
  app.ok("save_journal_playbook", playbook("Breakout", "p-b"));
  // The 21 criteria are all blank and still refused, so the length is checked before blank ones
  // are dropped. Saving under its own id is not a duplicate, even when just the case changes.
  run_cases(app, {
      {"BREAKOUT", "save_journal_playbook", playbook("BREAKOUT"), duplicate},
      {"own id renames", "save_journal_playbook", playbook("breakout", "p-b"), ""},
      {"non-ASCII case", "save_journal_playbook", playbook("\u00DCber"), ""},
      {"non-ASCII case 2", "save_journal_playbook", playbook("\u00FCber"), ""},
      {"21 blank criteria", "save_journal_playbook", playbook("c21", {}, criteria(21, 21)), checklist},
      {"description 60,000", "save_journal_playbook", playbook("d", {}, "[]", std::string(60'000, 'd')), ""},
      {"description 60,001", "save_journal_playbook", playbook("d2", {}, "[]", std::string(60'001, 'd')), as_written},
      {"bad phase", "save_journal_playbook", playbook("x", {}, R"([{"phase":"middle","text":"t"}])"),
       "\"invalid args `input` for command `save_journal_playbook`: unknown variant `middle`, expected `entry` or `exit`\""},
  });
  // 20 criteria still pass. The first five are blank and dropped, leaving 15, and the first one
  // kept is number 5: odd, so its phase is exit.
  auto saved = app.ok("save_journal_playbook", playbook("Fifteen", "p-15", criteria(20, 5)));
  const json::Value* fifteen = nullptr;
  for (const auto& p : saved.as_array()) {
    if (p.find("id")->as_string() == "p-15") fifteen = &p;
  }
  ASSERT_NE(fifteen, nullptr);
  const auto& kept = fifteen->find("criteria")->as_array();
  ASSERT_EQ(kept.size(), 15u);
  EXPECT_EQ(json::to_string(kept[0]), R"({"phase":"exit","text":"c5"})");
  // The saved list holds 5 playbooks, so this adds n5 to n19 and reaches the limit of 20. The list
  // itself is not updated by the loop, so its size stays a fixed starting point.
  for (std::size_t i = saved.as_array().size(); i < 20; ++i) app.ok("save_journal_playbook", playbook(fmt::format("n{}", i)));
  EXPECT_EQ(app.call("save_journal_playbook", playbook("new")).json, full);
  // This request breaks three rules at once: the journal is full, the name is taken and 25
  // criteria are too many. The name is reported, so that check runs first.
  EXPECT_EQ(app.call("save_journal_playbook", playbook("Breakout", {}, criteria(25))).json, duplicate);
  EXPECT_TRUE(app.call("save_journal_playbook", playbook("renamed", "p-15")).ok);
}

TEST(JournalPlaybooks, OrderedByPlansAndDeletingClearsThePlans) {
  App app;
  app.ok("save_journal_playbook", playbook("beta", "p-beta"));
  app.ok("save_journal_playbook", playbook("Alpha", "p-alpha"));
  app.ok("save_journal_playbook", playbook("gamma", "p-gamma"));
  for (int key : {1, 2, 3}) app.ok("save_trade_meta", fmt::format(R"({{"tradeKey":{},"playbookId":"p-gamma"}})", key));
  app.ok("save_trade_meta", R"({"tradeKey":4,"playbookId":"p-beta","conviction":3})");
  auto listed = app.ok("list_journal_playbooks", "");
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"gamma", "beta", "Alpha"}));
  EXPECT_EQ(listed.as_array()[0].find("trades")->number_text(), "3");
  EXPECT_EQ(names_of(app.ok("delete_journal_playbook", R"({"id":"p-gamma"})")), (std::vector<std::string>{"beta", "Alpha"}));
  EXPECT_EQ(names_of(app.ok("delete_journal_playbook", R"({"id":"unknown"})")), (std::vector<std::string>{"beta", "Alpha"}));
}

TEST(TradePlans, ConvictionAndDecimalsAreChecked) {
  App app;
  const std::string conviction = refused("Conviction runs from 1 to 5.");
  // 0 and 6 fail the range check, but 300 fails earlier, while the arguments are read, and so has
  // another error. Decimals must come as strings. A negative risk and an empty playbook id are
  // accepted.
  run_cases(app, {
      {"conviction 0", "save_trade_meta", R"({"tradeKey":1,"conviction":0})", conviction},
      {"conviction 6", "save_trade_meta", R"({"tradeKey":1,"conviction":6})", conviction},
      {"conviction 300", "save_trade_meta", R"({"tradeKey":1,"conviction":300})",
       "\"invalid args `input` for command `save_trade_meta`: invalid number\""},
      {"stop as a number", "save_trade_meta", R"({"tradeKey":1,"plannedStop":101.5})",
       "\"invalid args `input` for command `save_trade_meta`: invalid type: number, expected a string\""},
      {"only the key removes", "save_trade_meta", R"({"tradeKey":1,"plannedStop":null})", ""},
      {"conviction alone is a plan", "save_trade_meta", R"({"tradeKey":2,"conviction":5})", ""},
      {"decimals", "save_trade_meta", R"({"tradeKey":3,"plannedStop":"101.50","plannedRisk":"-2","playbookId":""})", ""},
  });
  EXPECT_EQ(app.call("save_trade_meta", R"({"tradeKey":1})").json, "true");
  App closed(false);
  EXPECT_EQ(closed.call("save_trade_meta", R"({"tradeKey":1,"conviction":6})").json, conviction);
  EXPECT_EQ(closed.call("save_trade_meta", R"({"tradeKey":1,"conviction":5})").json, test_support::storage_unavailable_error);
}

TEST(TradeTags, UnknownIdsAreSkippedAndRepeatsListedTwice) {
  App app;
  app.ok("save_journal_tag", tag("A", "setup", "red", "A"));
  app.ok("save_journal_tag", tag("B", "setup", "red", "B"));
  EXPECT_EQ(app.call("set_trade_tags", R"({"tradeKey":7,"tagIds":["A","zz","B"]})").json, R"(["A","B"])");
  // Ids are compared with case, so a is unknown, and a repeated id is answered as often as it was
  // sent.
  EXPECT_EQ(app.call("set_trade_tags", R"({"tradeKey":7,"tagIds":["B","B","a"]})").json, R"(["B","B"])");
  // B was sent twice for trade 7 and counts as one trade. It is listed first because A lost its
  // link when the second call replaced the tags.
  EXPECT_EQ(app.ok("list_journal_tags", "").as_array()[0].find("trades")->number_text(), "1");
  EXPECT_EQ(app.call("set_trade_tags", R"({"tradeKey":7,"tagIds":[]})").json, "[]");
  // An empty list clears the tags, but a missing one is an argument error, so a request that
  // forgets it cannot wipe them.
  EXPECT_EQ(app.call("set_trade_tags", R"({"tradeKey":7})").json,
            "\"invalid args `input` for command `set_trade_tags`: missing field `tagIds`\"");
}

TEST(JournalRecords, TheArrayFormReadsLikeTheObjectForm) {
  App app;
  auto saved = app.call("save_journal_folder", R"([null,"Arr",4])");
  ASSERT_TRUE(saved.ok) << saved.json;
  // Array members stand for id, name and position in that order. The null id makes the app choose
  // one, which the test cannot predict, so the text is compared from its end.
  EXPECT_TRUE(saved.json.ends_with(R"(","name":"Arr","position":4,"notes":0}])")) << saved.json;
  EXPECT_EQ(app.call("delete_journal_note", R"(["none"])").json, "false");
}

}  // namespace
}  // namespace kova::app::journal_records_tests
