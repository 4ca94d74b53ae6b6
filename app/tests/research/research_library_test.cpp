// The local research library's commands through the dispatcher on a real database and folder.
#include "research/research_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "command_harness.hpp"
#include "core/state.hpp"
#include "kova/json/json.hpp"
#include "kova/provider/research/rest.hpp"
#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "research/research_files.hpp"
#include "research/research_json.hpp"
#include "test_support.hpp"

namespace kova::app::research_library_test {
namespace {

namespace fs = std::filesystem;
namespace rs = storage::research;
using test_support::command_error_text;
using test_support::storage_unavailable_error;

// Builds the whole expected answer, so a test that compares with it pins the error code, the
// wording and the flag together, not just the message.
std::string refused(std::string_view message) { return command_error_text("research_refused", message, false); }
// One message covers several kinds of bad input: a symbol with a slash, a page offset count that
// differs from the page count, a malformed search date, and a reading position that is out of
// range or names an unknown report.
const std::string described = refused("That report could not be saved as it was described.");

// Returns the text escaped and with its surrounding quotes, so callers splice it into a raw
// literal without adding quotes of their own.
std::string json_text(std::string_view text) { return json::to_string(json::Value(std::string(text))); }

// A PDF-looking file of `size` bytes whose signature starts at `signature_at`.
void write_pdf(const fs::path& path, std::size_t size, std::size_t signature_at = 0, char fill = 'x') {
  // The fill byte decides the digest: two files of equal size with different fills count as
  // different documents, the same fill and size as the same one.
  std::string bytes(size, fill);
  // The signature is written only if all five bytes fit. With size 4, replace would otherwise grow
  // the string to five bytes, and with a start beyond the end it would throw.
  if (signature_at + 5 <= size) bytes.replace(signature_at, 5, "%PDF-");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and
  // callers can resize or read the file straight away.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Defaults that make a valid one-page report once a file is given, so a test changes just what it
// is about. The fields differ in form: authorOrg, sectors, tickers and offsets hold raw JSON,
// while file, title, summary and body hold plain text that add_args escapes. Kind and date are put
// between quotes unescaped.
struct ReportArgs {
  std::string file;
  std::string title = "Net interest margins";
  std::string author_org = "null";
  std::string sectors = R"(["Banks"])";
  std::string published_at = "2024-03-01";
  std::string summary = "Q3 review";
  std::string tickers = R"([{"symbol":"JPM","isPrimary":true}])";
  std::string body = "page one";
  // Needs one entry per page: raising pages to 2 while leaving this at [0] gets the report
  // refused.
  std::string offsets = "[0]";
  std::string kind = "note";
  std::uint32_t pages = 1;
};

// Splices the fields into the command's argument text. The page count sits beside the input
// object, not inside it.
std::string add_args(const ReportArgs& a) {
  return R"({"input":{"filePath":)" + json_text(a.file) + R"(,"title":)" + json_text(a.title) +
         R"(,"authorName":"Ann Analyst","authorOrg":)" + a.author_org + R"(,"kind":")" + a.kind +
         R"(","sectors":)" + a.sectors + R"(,"publishedAt":")" + a.published_at + R"(","summary":)" +
         json_text(a.summary) + R"(,"tickers":)" + a.tickers + R"(,"body":)" + json_text(a.body) +
         R"(,"pageOffsets":)" + a.offsets + R"(},"pages":)" + std::to_string(a.pages) + "}";
}

// A running application state over a temporary directory. The constructor body runs after the
// members exist, so the harness already points at the state while the store and folder are being
// installed into it.
struct App {
  App() {
    store = test_support::open_test_store(dir.path());
    if (!state.install_store(store)) throw std::runtime_error("install failed");
    fs::create_directories(folder());
    state.install_research_dir(folder());
    // The phase decides whether a command goes ahead: the same add under Finishing gets the
    // shutting-down error.
    state.store_phase(ShutdownPhase::Running);
    // The community client's folder marks the listed PDFs; nothing here reaches the community.
    state.research_publisher_slot().set(std::make_shared<provider::research::ResearchPublisher>(
        *http::Client::create({}), provider::research::PublisherOptions{"http://127.0.0.1:9", "anon", folder()}));
  }
  fs::path folder() const { return dir.path() / "research"; }
  // Source files lie beside the library folder, not in it, so tests can count the folder's entries
  // and see just what the library put there.
  fs::path source(std::string_view name) const { return dir.path() / name; }

  // Adds a report from a fresh file of `size` bytes filled with `fill`; answers the call.
  test_support::Answer add(ReportArgs args, char fill = 'x', std::size_t size = 64) {
    // The file is named after the fill, so fill 'a' gives in-a.pdf. A test that adds several
    // reports must use a different fill for each, since equal bytes are refused as a duplicate.
    if (args.file.empty()) {
      args.file = source(std::string("in-") + fill + ".pdf").string();
      write_pdf(args.file, size, 0, fill);
    }
    return harness.call("add_research_report", add_args(args));
  }
  // Reads the store directly instead of going through a command, which gives the tests something
  // independent to compare the answers with.
  std::vector<rs::ResearchReportRow> reports() { return rs::list_reports(*store).value(); }
  std::string only_id() {
    auto rows = reports();
    // Throws because the fatal ASSERT macros return without a value and so cannot be used in a
    // function that returns a string.
    if (rows.size() != 1) throw std::runtime_error("expected one report");
    return rows.front().id;
  }

  // Order matters here: members are destroyed in reverse, so the harness goes before the state it
  // points to, and the directory goes last, after the store that was opened in it.
  test_support::TempDir dir;
  std::shared_ptr<storage::Store> store;
  AppState state{AppConfig{}};
  test_support::CommandHarness harness{&state};
};

// Several cases carry two faults at once, and the answer shows which check runs first. Zero pages
// and an oversized body are both paired with a missing file, so those two checks must come before
// the file is read.
TEST(ResearchAdd, RefusalsComeInTheirOrder) {
  App app;
  const auto missing = app.source("missing.pdf").string();
  write_pdf(app.source("empty.pdf"), 0);
  write_pdf(app.source("four.pdf"), 4, 0);
  // Replaces the four fill bytes with the first four bytes of the signature, so the file begins
  // correctly but is one byte short of a match.
  std::ofstream(app.source("four.pdf"), std::ios::binary) << "%PDF";
  // The signature must end within the first 1,024 bytes. Starting at 1,019 it ends exactly there
  // (1,019 + 5 = 1,024); starting at 1,020 it ends one byte too late.
  write_pdf(app.source("at1019.pdf"), 2000, 1019);
  write_pdf(app.source("at1020.pdf"), 2000, 1020);
  write_pdf(app.source("big.pdf"), 0);
  // Grows the file without writing its contents out. It holds zero bytes and no signature, so
  // being refused for its size also shows that size is checked before type.
  fs::resize_file(app.source("big.pdf"), research::kMaxPdfBytes + 1);
  fs::create_directory(app.source("folder.pdf"));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a command that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(app.source("pipe.pdf").c_str(), 0600), 0);

  struct Case {
    std::string name;
    ReportArgs args;
    std::string expected;  // empty: accepted
  };
  // Starts from the valid defaults and applies one change, which keeps the cause of each refusal
  // visible in its table row.
  auto with = [](auto change) {
    ReportArgs a;
    change(a);
    return a;
  };
  const Case cases[] = {
      {"pages 0 before the file", with([&](ReportArgs& a) { a.file = missing; a.pages = 0; a.offsets = "[]"; }),
       refused("That document has no pages.")},
      {"body over 4 MiB", with([&](ReportArgs& a) { a.file = missing; a.body = std::string(4'194'305, 'b'); }),
       refused("That document's text is larger than this library will hold.")},
      {"missing file", with([&](ReportArgs& a) { a.file = missing; }),
       refused("That file could not be read. It may have been moved or renamed.")},
      {"a folder", with([&](ReportArgs& a) { a.file = app.source("folder.pdf").string(); }),
       refused("That file could not be read. It may have been moved or renamed.")},
      {"a FIFO answers at once", with([&](ReportArgs& a) { a.file = app.source("pipe.pdf").string(); }),
       refused("That file could not be read. It may have been moved or renamed.")},
      {"empty file", with([&](ReportArgs& a) { a.file = app.source("empty.pdf").string(); }),
       refused("That file is empty.")},
      {"one byte over 50 MiB", with([&](ReportArgs& a) { a.file = app.source("big.pdf").string(); }),
       refused("That file is larger than 50 MB. A hundred-page report is normally under ten.")},
      {"four bytes", with([&](ReportArgs& a) { a.file = app.source("four.pdf").string(); }),
       refused("The library keeps PDFs. That file is something else.")},
      {"signature at 1,020", with([&](ReportArgs& a) { a.file = app.source("at1020.pdf").string(); }),
       refused("The library keeps PDFs. That file is something else.")},
      {"a slash in a symbol", with([&](ReportArgs& a) {
         // This file passes the file checks, as the end of the test shows, so the refusal comes
         // from the symbol.
         a.file = app.source("at1019.pdf").string();
         a.tickers = R"([{"symbol":"BRK/B","isPrimary":true}])";
       }),
       described},
      {"offsets one short", with([&](ReportArgs& a) {
         a.file = app.source("at1019.pdf").string();
         a.pages = 2;
       }),
       described},
  };
  // All cases share one library, so anything a refusal left behind would still be there for the
  // checks after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.harness.call("add_research_report", add_args(c.args)).json, c.expected);
  }
  // Nothing was kept by the refusals, not even the copy of a refused insert.
  EXPECT_TRUE(app.reports().empty());
  EXPECT_TRUE(fs::is_empty(app.folder()));

  // The signature ending at byte 1,024 passes.
  auto ok = app.harness.call("add_research_report", add_args(with([&](ReportArgs& a) {
                               // The same file was part of two refused calls above. Its acceptance
                               // now shows that a refusal does not make its bytes count as already
                               // kept.
                               a.file = app.source("at1019.pdf").string();
                             })));
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(app.reports().size(), 1u);
}

TEST(ResearchAdd, SizeLimitsAreInclusive) {
  App app;
  // Eight bytes are enough to hold the signature; the resize then extends the file with zeros up
  // to exactly the limit.
  write_pdf(app.source("limit.pdf"), 8);
  fs::resize_file(app.source("limit.pdf"), research::kMaxPdfBytes);
  ReportArgs a;
  a.file = app.source("limit.pdf").string();
  // 4 x 1,024 x 1,024 bytes, the largest body accepted; the refusal table uses one byte more.
  a.body = std::string(4'194'304, 'b');
  auto answer = app.harness.call("add_research_report", add_args(a));
  ASSERT_TRUE(answer.ok) << answer.json.substr(0, 300);
  auto rows = app.reports();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bytes, research::kMaxPdfBytes);
  // The library names its copy after the digest of the contents, not after the source file.
  const fs::path copy = app.folder() / (rows[0].sha256 + ".pdf");
  EXPECT_EQ(fs::file_size(copy), research::kMaxPdfBytes);
  // Read, hashed and copied in pieces: the digest and the copy are those of the whole file.
  const std::string whole = test_support::read_file(app.source("limit.pdf"));
  EXPECT_EQ(rows[0].sha256, research::sha256_hex(whole));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of the full file
  // size.
  EXPECT_TRUE(test_support::read_file(copy) == whole);
  EXPECT_EQ(rs::load_body(*app.store, rows[0].id).value()->body.size(), 4'194'304u);
}

TEST(ResearchAdd, StoresTheCheckedReportAndAnswersTheList) {
  App app;
  ReportArgs a;
  a.title = "  Net interest margins ";
  // An organisation made of blanks is stored as absent and answered as null.
  a.author_org = R"("   ")";
  // Symbols are trimmed and upper-cased before duplicates are folded: " aapl " and "AAPL" become
  // one AAPL entry, not primary, as the second one says. A dot and a colon are allowed in a
  // symbol.
  a.tickers = R"([{"symbol":" aapl ","isPrimary":true},{"symbol":"AAPL","isPrimary":false},)"
              R"({"symbol":"BRK.B","isPrimary":false},{"symbol":"ES:CME","isPrimary":false}])";
  a.body = "one two";
  // The second page starts at offset 4 of "one two", at the t, after the four characters of "one
  // ".
  a.offsets = "[0,4]";
  a.pages = 2;
  auto answer = app.add(a, 'a');
  ASSERT_TRUE(answer.ok) << answer.json;
  auto rows = app.reports();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  const std::string file = app.source("in-a.pdf").string();
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(row.sha256, research::sha256_hex(bytes));
  EXPECT_EQ(row.title, "Net interest margins");
  EXPECT_EQ(row.author_org, std::nullopt);
  EXPECT_EQ(row.pages, 2u);
  EXPECT_EQ(row.bytes, 64u);
  EXPECT_EQ(row.tickers, (std::vector<rs::ResearchTicker>{{"AAPL", false}, {"BRK.B", false}, {"ES:CME", false}}));
  EXPECT_EQ(test_support::read_file(app.folder() / (row.sha256 + ".pdf")), bytes);
  // Only the PDF is left in the folder: the temporary name is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(app.folder()), fs::directory_iterator()), 1);
  // A successful add answers with the full report list, not just the new entry.
  EXPECT_EQ(answer.json, research::research_reports_to_json(rows));
  EXPECT_THAT(answer.json, ::testing::HasSubstr(R"("authorOrg":null,"kind":"note")"));
  EXPECT_THAT(answer.json, ::testing::HasSubstr(R"("cached":false)"));
  EXPECT_EQ(rs::load_reading(*app.store, row.id).value(), (rs::ResearchReading{1, 0.0, false}));

  // The same bytes again, under another name and title.
  fs::copy_file(file, app.source("again.pdf"));
  ReportArgs again;
  again.file = app.source("again.pdf").string();
  again.title = "Other";
  // Duplicates are recognised by content. The message gives the title already kept, in its trimmed
  // form, not the "Other" of this call.
  EXPECT_EQ(app.harness.call("add_research_report", add_args(again)).json,
            refused("That document is already in the library, as \u201cNet interest margins\u201d."));
  // The refused copy is not left beside the kept one.
  EXPECT_EQ(std::distance(fs::directory_iterator(app.folder()), fs::directory_iterator()), 1);
}

TEST(ResearchAdd, RefusedWhileShuttingDownOrWithoutStore) {
  App app;
  app.state.store_phase(ShutdownPhase::Finishing);
  EXPECT_EQ(app.add({}).json, test_support::shutting_down_error);

  AppState bare{AppConfig{}};
  // Running rules out the shutting-down error, which leaves the absent store as the cause of the
  // errors below.
  bare.store_phase(ShutdownPhase::Running);
  test_support::CommandHarness harness{&bare};
  ReportArgs a;
  // The path does not exist, yet the store error is expected, so the store is checked before the
  // file.
  a.file = "/nowhere.pdf";
  EXPECT_EQ(harness.call("add_research_report", add_args(a)).json, storage_unavailable_error);
  EXPECT_EQ(harness.call("research_catalog").json, storage_unavailable_error);
  EXPECT_EQ(harness.call("research_search", R"({"query":{"text":"","tickers":[],"primaryOnly":false,"sectors":[],"kinds":[]}})").json,
            storage_unavailable_error);
  EXPECT_EQ(harness.call("delete_research_report", R"({"input":{"reportId":"x"}})").json, storage_unavailable_error);
  EXPECT_EQ(harness.call("set_research_reading",
                         R"({"input":{"reportId":"x","reading":{"page":1,"offset":0,"pinned":false}}})")
                .json,
            storage_unavailable_error);
}

TEST(ResearchCatalog, MarksTheReportsWhosePdfIsInTheFolder) {
  App app;
  ASSERT_TRUE(app.add({}, 'a').ok);
  ReportArgs second;
  second.title = "Second";
  second.published_at = "2024-04-01";
  ASSERT_TRUE(app.add(second, 'b').ok);
  // Newest publication comes first, so rows[0] is "Second" from April and rows[1] the default
  // report from March.
  auto rows = app.reports();
  ASSERT_EQ(rows.size(), 2u);
  // The second's PDF goes, and a folder takes its name.
  fs::remove(app.folder() / (rows[0].sha256 + ".pdf"));
  fs::create_directory(app.folder() / (rows[0].sha256 + ".pdf"));
  // Rows read from the store have cached unset; the catalogue command sets it from what it finds
  // in the folder. A directory with the right name does not count as a PDF.
  rows[1].cached = true;
  EXPECT_EQ(app.harness.call("research_catalog").json, research::research_reports_to_json(rows));

  // A folder that cannot be listed marks nothing.
  fs::remove_all(app.folder());
  // A regular file now stands where the folder was, so listing it fails, and the catalogue must
  // still answer with its reports.
  std::ofstream(app.folder()) << "not a folder";
  rows[1].cached = false;
  EXPECT_EQ(app.harness.call("research_catalog").json, research::research_reports_to_json(rows));
}

// Three reports are laid out so that each filter separates them: two share AAPL but only one has
// it as primary, two share the Banks sector, and their dates sit on and just past the edges of
// January.
TEST(ResearchSearch, TermsAndFiltersThroughTheCommand) {
  App app;
  ReportArgs banks;
  banks.title = "Net interest margins Q3-2024";
  banks.sectors = R"(["Banks","Energy"])";
  banks.tickers = R"([{"symbol":"AAPL","isPrimary":true}])";
  banks.published_at = "2024-01-01";
  ReportArgs draft;
  draft.title = "Draft notes";
  draft.summary = "banks review draft";
  draft.sectors = R"(["Banks"])";
  draft.tickers = R"([{"symbol":"AAPL","isPrimary":false}])";
  draft.published_at = "2024-01-31";
  draft.kind = "thesis";
  ReportArgs macro;
  macro.title = "Rates outlook";
  macro.summary = "";
  macro.sectors = "[]";
  macro.tickers = "[]";
  macro.published_at = "2024-02-01";
  macro.kind = "macro";
  ASSERT_TRUE(app.add(banks, 'a').ok);
  ASSERT_TRUE(app.add(draft, 'b').ok);
  ASSERT_TRUE(app.add(macro, 'c').ok);
  std::map<std::string, std::string> id;
  for (const auto& row : app.reports()) id[row.title] = row.id;
  const std::string b = id["Net interest margins Q3-2024"], d = id["Draft notes"], m = id["Rates outlook"];

  auto query = [](std::string text, std::string rest = "") {
    return R"({"query":{"text":)" + json_text(text) + R"(,"tickers":[],"primaryOnly":false,"sectors":[],"kinds":[])" +
           rest + "}}";
  };
  // Results are compared as JSON text, so the order of the ids is checked too.
  auto ids = [](std::vector<std::string> list) { return research::research_ids_to_json(list); };
  auto call = [&](const std::string& args) { return app.harness.call("research_search", args).json; };
  struct Case {
    std::string text;
    std::string expected;
  };
  // A report must contain all the terms, in any order and case: "q3-2024 (draft)" finds nothing
  // because no report has both. Punctuation alone gives no term, so "*** ( ) :" acts like empty
  // text. Repeats use up the limit of twelve: eleven times "net" leaves room for one more word.
  // "Banks - Q3" finds the first report through its sector, as its title lacks the word.
  const Case cases[] = {
      {"", ids({m, d, b})},  // newest published first
      {"net interest", ids({b})},
      {"interest net", ids({b})},
      {"net inter", ids({b})},  // the last term is a prefix
      {"q3-2024 (draft)", ids({})},
      {"Q3-2024 margins", ids({b})},
      {"net net net net net net net net net net net zzz", ids({})},  // the 12th counts
      {"net net net net net net net net net net net interest zzz", ids({b})},  // the 13th is ignored
      {"*** ( ) :", ids({m, d, b})},
      {"Banks - Q3", ids({b})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(call(query(c.text)), c.expected);
  }

  // The dates are passed as a raw tail of the object, so a test can leave them out, send null or
  // send a value.
  auto filtered = [](std::string tickers, bool primary, std::string sectors, std::string kinds, std::string dates) {
    return R"({"query":{"text":"","tickers":)" + tickers + R"(,"primaryOnly":)" + (primary ? "true" : "false") +
           R"(,"sectors":)" + sectors + R"(,"kinds":)" + kinds + dates + "}}";
  };
  EXPECT_EQ(call(filtered(R"(["aapl"])", false, "[]", "[]", "")), ids({d, b}));
  EXPECT_EQ(call(filtered(R"(["aapl"])", true, "[]", "[]", "")), ids({b}));
  // Without tickers, primaryOnly has no effect: even the report that has no tickers at all is
  // listed.
  EXPECT_EQ(call(filtered("[]", true, "[]", "[]", "")), ids({m, d, b}));
  // Several sectors must all be present on a report, whereas several kinds, tested below, are
  // alternatives.
  EXPECT_EQ(call(filtered("[]", false, R"(["Banks","Energy"])", "[]", "")), ids({b}));
  EXPECT_EQ(call(filtered("[]", false, R"([" banks "])", "[]", "")), ids({d, b}));
  EXPECT_EQ(call(filtered("[]", false, "[]", R"(["macro","thesis"])", "")), ids({m, d}));
  // Both ends of the range are included, since the two reports found are dated exactly on them.
  EXPECT_EQ(call(filtered("[]", false, "[]", "[]", R"(,"from":"2024-01-01","to":"2024-01-31")")), ids({d, b}));
  EXPECT_EQ(call(filtered("[]", false, "[]", "[]", R"(,"from":null,"to":null)")), ids({m, d, b}));
  // Dates need two-digit months and days.
  EXPECT_EQ(call(filtered("[]", false, "[]", "[]", R"(,"from":"2024-1-1")")), described);
  EXPECT_EQ(call(filtered(R"(["BRK/B"])", false, "[]", "[]", "")), described);
  // An absent field fails while the arguments are parsed, so the answer names the field and is not
  // a library refusal.
  EXPECT_THAT(call(R"({"query":{"tickers":[],"primaryOnly":false,"sectors":[],"kinds":[]}})"),
              ::testing::HasSubstr("missing field `text`"));
}

TEST(ResearchReading, OffsetBoundsAndPageZero) {
  App app;
  ASSERT_TRUE(app.add({}).ok);
  const std::string id = app.only_id();
  auto set = [&](std::string reading, std::string report) {
    return app.harness
        .call("set_research_reading", R"({"input":{"reportId":")" + report + R"(","reading":)" + reading + "}}")
        .json;
  };
  struct Case {
    std::string reading;
    std::string expected;
    // What the store must hold after the step. The steps run in sequence on one report, so a
    // refused one repeats the value saved before it, and reordering the rows would break the
    // table.
    rs::ResearchReading stored;
  };
  // Offsets run from 0 to 1 with both ends allowed. Page 0 is stored as page 1, and page 3 is
  // accepted although the report has one page. A reading may also arrive as an array in the order
  // page, offset, pinned.
  const Case cases[] = {
      {R"({"page":3,"offset":1.0,"pinned":true})", "null", {3, 1.0, true}},
      {R"({"page":4,"offset":1.0000001,"pinned":false})", described, {3, 1.0, true}},
      {R"({"page":4,"offset":-0.1,"pinned":false})", described, {3, 1.0, true}},
      {R"({"page":0,"offset":0.35,"pinned":false})", "null", {1, 0.35, false}},
      {R"([5,0.5,true])", "null", {5, 0.5, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reading);
    EXPECT_EQ(set(c.reading, id), c.expected);
    EXPECT_EQ(rs::load_reading(*app.store, id).value(), c.stored);
  }
  EXPECT_EQ(set(R"({"page":1,"offset":0.5,"pinned":false})", "res-unknown"), described);
  // A page written as 2.0 is not taken as an integer, and parsing fails before any report is
  // looked up or changed.
  EXPECT_THAT(set(R"({"page":2.0,"offset":0.5,"pinned":false})", id), ::testing::HasSubstr("invalid number"));
}

TEST(ResearchDelete, KeepsAFileAnotherReportNames) {
  App app;
  ASSERT_TRUE(app.add({}, 'a').ok);
  const auto first = app.reports().front();
  const fs::path pdf = app.folder() / (first.sha256 + ".pdf");
  // A second report naming the same file (the catalogue can bring one in).
  auto input = rs::load_report(*app.store, first.id).value();
  ASSERT_TRUE(input);
  rs::AddResearchInput copy;
  copy.title = "Copy";
  copy.author_name = "B";
  copy.published_at = "2023-01-01";
  copy.page_offsets = {0};
  // Inserted through storage because the add command would refuse the same bytes as a duplicate.
  // This makes a second row with the same digest while the folder still holds one file.
  ASSERT_TRUE(rs::add_report(*app.store, copy, first.sha256, 64, 1, "2024-01-01T00:00:00+00:00"));
  // Saves a position that differs from the default, so finding the default again after the delete
  // proves that the reading was removed.
  ASSERT_TRUE(rs::save_reading(*app.store, first.id, {2, 0.5, true}));

  auto del = [&](const std::string& id) {
    return app.harness.call("delete_research_report", R"({"input":{"reportId":")" + id + R"("}})");
  };
  const auto before = app.reports();
  // Deleting an unknown id is not an error: the answer is the unchanged list.
  EXPECT_EQ(del("res-unknown").json, research::research_reports_to_json(before));
  auto answer = del(first.id);
  ASSERT_TRUE(answer.ok) << answer.json;
  // The copy still names this digest, so the file has to outlive the first report.
  EXPECT_TRUE(fs::exists(pdf));
  const auto after = app.reports();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(answer.json, research::research_reports_to_json(after));
  EXPECT_EQ(rs::load_body(*app.store, first.id).value(), std::nullopt);
  EXPECT_EQ(rs::load_reading(*app.store, first.id).value(), (rs::ResearchReading{1, 0.0, false}));
  // "net" matched the title of the deleted report and does not occur in "Copy", so an empty result
  // shows that the deleted report can no longer be found by search.
  EXPECT_EQ(app.harness.call("research_search", R"({"query":{"text":"net","tickers":[],"primaryOnly":false,"sectors":[],"kinds":[]}})").json,
            research::research_ids_to_json({}));

  // With the last report naming the digest gone, its PDF goes as well.
  EXPECT_EQ(del(after.front().id).json, research::research_reports_to_json({}));
  EXPECT_FALSE(fs::exists(pdf));
}

}  // namespace
}  // namespace kova::app::research_library_test
