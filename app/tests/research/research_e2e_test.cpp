// The research library through the real executable against a loopback community backend:
// signed out, then signed in with a code, every command's main path and a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "research/research_files.hpp"

namespace kova::app::research_e2e_test {
namespace {

using testkit::Reply;
namespace fs = std::filesystem;

// Both bodies open with the %PDF signature because adding a file without it is refused, as the
// failure test shows. Their texts differ, so reading a stored file back tells which report it
// holds.
const std::string kMine = "%PDF-1.7 my own report";
const std::string kTheirs = "%PDF-1.7 a report of the community";

// Builds one catalogue row as JSON. The hash goes into both sha256 and object_path, so a row made
// with theirs_sha points at the storage route that serves kTheirs. The bytes field is the size of
// kTheirs, 34, whichever hash is passed. id and sha are pasted in without escaping, so pass plain
// text without quotes.
std::string hosted_row(std::string_view id, std::string_view sha) {
  return R"({"id":")" + std::string(id) +
         R"(","status":"published","title":"Rates outlook","author_name":"Hal","author_org":null,"author_profile":null,)"
         R"("kind":"macro","sectors":["Rates"],"published_at":"2024-05-05","uploaded_at":"2024-05-06T10:00:00+00:00",)"
         R"("updated_at":"2024-05-07T10:00:00+00:00","summary":"s","pages":2,"bytes":)" +
         std::to_string(kTheirs.size()) + R"(,"sha256":")" + std::string(sha) + R"(","version":1,"object_path":"2024/)" +
         std::string(sha) + R"(.pdf"})";
}

// A loopback backend whose routes are all in place once it is constructed. One handler captures
// this, so an instance must stay where it was built. Tests declare it before the app, and reverse
// destruction then keeps the server alive until the app is gone. A test may register a route again
// to change an answer midway.
struct Community {
  testkit::FakeServer server;
  const std::string theirs_sha = research::sha256_hex(kTheirs);
  Community() {
    // Verifying a code and renewing a token get the same session, valid for 3600 seconds. The
    // access token is a distinctive text so that a test can search the app's error output for it.
    const std::string answer = R"({"access_token":"ACCESS-research-e2e","refresh_token":"REFRESH-research-e2e",)"
                               R"("expires_in":3600,"user":{"id":"me","email":"me@x.io"}})";
    server.route("POST", "/auth/v1/otp", Reply::json("{}"));
    server.route("POST", "/auth/v1/verify", Reply::json(answer));
    server.route("POST", "/auth/v1/token", Reply::json(answer));
    // REST reads without a route of their own get an empty list, which is valid JSON with no rows.
    server.route("GET", "/rest/v1/*", Reply::json("[]"));
    // Two reads share this path and differ in their query: one asking for body_text gets the
    // extracted text, any other gets the listing. The offsets fit the text and the row's two
    // pages: in "rates page", page one starts at 0 and page two at 6, the "p" of "page".
    server.route("GET", "/rest/v1/research_reports", [this](const testkit::RecordedRequest& r) {
      if (r.query.find("body_text") != std::string::npos) {
        return Reply::json(R"([{"body_text":"rates page","page_offsets":[0,6]}])");
      }
      return Reply::json("[" + hosted_row("h9", theirs_sha) + "]");
    });
    server.route("GET", "/rest/v1/research_report_tickers",
                 Reply::json(R"([{"report_id":"h9","symbol":"TLT","is_primary":true}])"));
    server.route("GET", "/storage/v1/object/authenticated/research/2024/" + theirs_sha + ".pdf",
                 Reply::text(kTheirs, "application/pdf"));
    // The second hit names a report that the catalogue does not list, so that the search has
    // something to drop.
    server.route("POST", "/rest/v1/rpc/research_search_inside",
                 Reply::json(R"([{"report_id":"h9","page":2,"excerpt":"rates"},{"report_id":"nope","page":1}])"));
    server.route("POST", "/storage/v1/object/research/*", Reply::json("{}"));
    // The insert answers with an id other than h9, so the published report and the community's own
    // stay distinct. The 64 letters have the length of a SHA-256 in hex but are not the hash of
    // kMine.
    Reply inserted = Reply::json("[" + hosted_row("h1", std::string(64, 'a')) + "]");
    inserted.status = 201;
    server.route("POST", "/rest/v1/research_reports", inserted);
    server.route("POST", "/rest/v1/research_report_tickers", Reply::status_only(201));
    server.route("PATCH", "/rest/v1/research_reports", Reply::status_only(204));
    server.route("DELETE", "/rest/v1/research_report_tickers", Reply::status_only(204));
    // The socket is accepted and answers each frame with no frames, so the realtime channel stays
    // silent.
    server.websocket("/realtime/v1/websocket", testkit::WsRoute{{}, [](const testkit::Frame&) {
                                                                  return std::vector<testkit::Frame>{};
                                                                }});
  }
  // Counts the requests since the server started, so later expectations include earlier steps. The
  // path is matched as a prefix: "/rest/v1/research" covers both reports and tickers, while
  // "/rest/v1/research_reports" leaves out "/rest/v1/research_report_tickers".
  std::size_t count(std::string_view method, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path.starts_with(prefix);
    return n;
  }
};

test_support::HeadlessOptions options_for(const Community& c, const fs::path& folder) {
  test_support::HeadlessOptions o;
  o.endpoints = {{"community", c.server.base_url()}};
  o.env = {{"KOVA_CHAT_ANON_KEY", "anon-e2e"}};
  o.folder = folder;
  return o;
}

// Gives the sentence of a refusal, or the whole raw line when the answer has no message, so that a
// failed comparison prints what actually came back.
std::string message(const test_support::CallAnswer& a) {
  const auto* m = a.result.find("message");
  return m ? m->as_string() : a.line;
}

// The path is turned into a JSON string by the library, which escapes backslashes and quotes;
// pasting it raw would break the arguments for such paths. One page goes with one page offset, 0.
std::string add_args(const fs::path& file) {
  return R"({"input":{"filePath":)" + json::to_string(json::Value(file.string())) +
         R"(,"title":"Net interest margins","authorName":"Ann","kind":"note","sectors":["Banks"],)"
         R"("publishedAt":"2024-03-01","summary":"Q3","tickers":[{"symbol":"jpm","isPrimary":true}],)"
         R"("body":"page one","pageOffsets":[0]},"pages":1})";
}

std::string report_ref(std::string_view id) { return R"({"input":{"reportId":")" + std::string(id) + R"("}})"; }

TEST(ResearchEndToEnd, SignedOutTheLibraryWorksAndTheCommunityAsksForASignIn) {
  Community c;
  test_support::TempDir folder("kova-research-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  const fs::path pdf = folder.path() / "mine.pdf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // app is asked to read it. Binary mode keeps the bytes equal to kMine for the later comparison.
  std::ofstream(pdf, std::ios::binary) << kMine;
  auto added = kova.call("add_research_report", add_args(pdf));
  ASSERT_TRUE(added.ok) << added.line;
  const std::string id = added.result.find("reports")->as_array().at(0).find("id")->as_string();

  auto synced = kova.call("research_sync");
  // Being signed out does not fail the sync: the call succeeds, gives the reason in "unreachable"
  // and still carries the local catalogue.
  ASSERT_TRUE(synced.ok) << synced.line;
  EXPECT_EQ(synced.result.find("unreachable")->as_string(), "Sign in to the community to see published reports.");
  EXPECT_TRUE(synced.result.find("catalog")->find("reports")->as_array().at(0).find("cached")->as_bool());
  EXPECT_EQ(message(kova.call("publish_research_report", report_ref(id))), "Sign in to the community to publish.");
  EXPECT_EQ(message(kova.call("withdraw_research_report", report_ref(id))), "Sign in to the community to withdraw a report.");
  EXPECT_EQ(message(kova.call("research_search_inside", R"({"query":"rates"})")),
            "Sign in to the community to search inside the documents.");
  // The local report reads without a sign-in.
  auto opened = kova.call("open_research_report", report_ref(id));
  ASSERT_TRUE(opened.ok) << opened.line;
  EXPECT_EQ(test_support::read_file(opened.result.find("path")->as_string()), kMine);
  auto body = kova.call("research_body", report_ref(id));
  ASSERT_TRUE(body.ok) << body.line;
  EXPECT_EQ(body.result.find("body")->as_string(), "page one");
  EXPECT_EQ(message(kova.call("open_research_report", report_ref("res-0000000000000000"))),
            "That report is no longer in the library.");
  // Main window only.
  EXPECT_FALSE(kova.call("research_sync", "{}", "widget-1").ok);
  // The refusals must come before any research traffic: no catalogue or ticker read and no upload
  // may have reached the server.
  EXPECT_EQ(c.count("GET", "/rest/v1/research"), 0u);
  EXPECT_EQ(c.count("POST", "/storage/"), 0u);
}

TEST(ResearchEndToEnd, EachLibraryCommandAnswersAFailure) {
  Community c;
  test_support::TempDir folder("kova-research-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  const fs::path text = folder.path() / "notes.pdf";
  std::ofstream(text, std::ios::binary) << "plain text, not a PDF";
  const fs::path pdf = folder.path() / "mine.pdf";
  std::ofstream(pdf, std::ios::binary) << kMine;
  auto added = kova.call("add_research_report", add_args(pdf));
  ASSERT_TRUE(added.ok) << added.line;
  const std::string id = added.result.find("reports")->as_array().at(0).find("id")->as_string();

  struct Case {
    std::string command;
    std::string args;
    std::string window;
    std::string expected;  // in the answer; empty: any refusal
  };
  // The widget-1 rows carry arguments that are well formed, so the window is what gets them
  // refused. The reading offset lies just above 1, where the signed-in test has 0.5 accepted.
  const Case cases[] = {
      {"add_research_report", add_args(text), "main", "The library keeps PDFs. That file is something else."},
      {"research_catalog", "{}", "widget-1", ""},
      {"research_search", "{}", "main", "invalid args `query` for command `research_search`"},
      {"set_research_reading",
       R"({"input":{"reportId":")" + id + R"(","reading":{"page":1,"offset":1.0000001,"pinned":false}}})", "main",
       "That report could not be saved as it was described."},
      {"delete_research_report", report_ref(id), "widget-1", ""},
      {"research_body", report_ref("res-0000000000000000"), "main", "That report has no extracted text."},
      {"update_research_report",
       R"({"input":{"reportId":"res-0000000000000000","title":"T","authorName":"Ann","kind":"note","sectors":[],)"
       R"("publishedAt":"2024-03-01","summary":"","tickers":[]}})",
       "main", "That report is no longer in the library."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    auto answer = kova.call(k.command, k.args, k.window);
    EXPECT_FALSE(answer.ok) << answer.line;
    // Searching for an empty text finds it at position 0, so the rows without an expected sentence
    // pass here and are judged by the ok flag alone.
    EXPECT_NE(answer.line.find(k.expected), std::string::npos) << answer.line;
  }
  // The refusals changed nothing.
  auto listed = kova.call("research_catalog");
  ASSERT_TRUE(listed.ok) << listed.line;
  // One report with its first title shows that the refused add, update and delete left the library
  // as it was.
  ASSERT_EQ(listed.result.find("reports")->as_array().size(), 1u);
  EXPECT_EQ(listed.result.find("reports")->as_array().at(0).find("title")->as_string(), "Net interest margins");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(ResearchEndToEnd, SignedInEveryCommunityCommand) {
  Community c;
  test_support::TempDir folder("kova-research-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // The code has to be requested before it is submitted. The fake does not look at its digits and
  // answers any code with the session.
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  auto signed_in = kova.call("submit_chat_code", R"({"input":{"code":"123456"}})");
  ASSERT_TRUE(signed_in.ok) << signed_in.line;

  // The catalogue brings a report of the community; its PDF and text come on first use.
  auto synced = kova.call("research_sync");
  ASSERT_TRUE(synced.ok) << synced.line;
  EXPECT_TRUE(synced.result.find("unreachable")->is_null()) << synced.line;
  EXPECT_TRUE(synced.result.find("syncedAt")->is_string());
  // This is a reference into synced, so synced must not be reassigned while catalog is in use.
  const auto& catalog = synced.result.find("catalog")->find("reports")->as_array();
  ASSERT_EQ(catalog.size(), 1u);
  // The sync brings the row but not the PDF, which is downloaded when the report is first opened.
  EXPECT_FALSE(catalog[0].find("cached")->as_bool());
  const std::string theirs = catalog[0].find("id")->as_string();

  auto opened = kova.call("open_research_report", report_ref(theirs));
  ASSERT_TRUE(opened.ok) << opened.line;
  EXPECT_EQ(test_support::read_file(opened.result.find("path")->as_string()), kTheirs);
  EXPECT_EQ(*opened.result.find("pages"), json::Value(2));
  auto body = kova.call("research_body", report_ref(theirs));
  ASSERT_TRUE(body.ok) << body.line;
  EXPECT_EQ(body.result.find("body")->as_string(), "rates page");
  auto hits = kova.call("research_search_inside", R"({"query":"rates"})");
  ASSERT_TRUE(hits.ok) << hits.line;
  // The backend returned two hits; the one for the unlisted report is gone, and the other carries
  // the id that the catalogue gave.
  ASSERT_EQ(hits.result.as_array().size(), 1u);
  EXPECT_EQ(hits.result.as_array()[0].find("reportId")->as_string(), theirs);
  auto found = kova.call("research_search", R"({"query":{"text":"rates","tickers":[],"primaryOnly":false,"sectors":[],"kinds":[]}})");
  ASSERT_TRUE(found.ok) << found.line;
  EXPECT_EQ(found.result.find("ids")->as_array().size(), 1u);
  ASSERT_TRUE(kova.call("set_research_reading",
                        R"({"input":{"reportId":")" + theirs + R"(","reading":{"page":2,"offset":0.5,"pinned":true}}})")
                  .ok);
  auto reopened = kova.call("open_research_report", report_ref(theirs));
  ASSERT_TRUE(reopened.ok) << reopened.line;
  EXPECT_EQ(*reopened.result.find("reading")->find("page"), json::Value(2));
  EXPECT_TRUE(reopened.result.find("reading")->find("pinned")->as_bool());
  // The report was opened twice but downloaded once: the second opening used the copy already in
  // the library.
  EXPECT_EQ(c.count("GET", "/storage/"), 1u);

  // One's own report: added, published, described again, withdrawn.
  const fs::path pdf = folder.path() / "mine.pdf";
  std::ofstream(pdf, std::ios::binary) << kMine;
  auto added = kova.call("add_research_report", add_args(pdf));
  ASSERT_TRUE(added.ok) << added.line;
  // The list now holds two reports. One's own has no remoteId until it is published, which tells
  // it from the community's.
  std::string mine;
  for (const auto& r : added.result.find("reports")->as_array()) {
    if (r.find("remoteId")->is_null()) mine = r.find("id")->as_string();
  }
  auto published = kova.call("publish_research_report", report_ref(mine));
  ASSERT_TRUE(published.ok) << published.line;
  EXPECT_EQ(c.count("POST", "/storage/v1/object/research/2024/"), 1u);
  EXPECT_EQ(c.count("POST", "/rest/v1/research_report_tickers"), 1u);
  EXPECT_EQ(message(kova.call("publish_research_report", report_ref(mine))), "That report is already published.");
  auto updated = kova.call("update_research_report",
                           R"({"input":{"reportId":")" + mine +
                               R"(","title":"Margins","authorName":"Ann","kind":"note","sectors":[],)"
                               R"("publishedAt":"2024-03-01","summary":"","tickers":[]}})");
  ASSERT_TRUE(updated.ok) << updated.line;
  // The new description has no tickers, so the rows stored at publishing have to be deleted at the
  // community.
  EXPECT_EQ(c.count("DELETE", "/rest/v1/research_report_tickers"), 1u);
  auto withdrawn = kova.call("withdraw_research_report", report_ref(mine));
  ASSERT_TRUE(withdrawn.ok) << withdrawn.line;
  // The description and the withdrawal make two PATCH requests together, counted from the start of
  // the test.
  EXPECT_EQ(c.count("PATCH", "/rest/v1/research_reports"), 2u);

  // A failing community answers the kind's sentence.
  c.server.route("POST", "/rest/v1/rpc/research_search_inside", Reply::status_only(500));
  EXPECT_EQ(message(kova.call("research_search_inside", R"({"query":"rates"})")), "The community could not be reached.");

  auto listed = kova.call("research_catalog");
  ASSERT_TRUE(listed.ok) << listed.line;
  // Withdrawing does not remove the local report: both are still listed, and deleting the
  // community's then leaves one.
  EXPECT_EQ(listed.result.find("reports")->as_array().size(), 2u);
  auto deleted = kova.call("delete_research_report", report_ref(theirs));
  ASSERT_TRUE(deleted.ok) << deleted.line;
  EXPECT_EQ(deleted.result.find("reports")->as_array().size(), 1u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  // Checked after the exit, when the error output is complete: the access token must not show up
  // in it.
  EXPECT_EQ(kova.err().find("ACCESS-research-e2e"), std::string::npos);
}

// Staging copies a killed run left mid-import or mid-download are gone after the next start;
// other files of the folder (a user's own ".partial" file among them), and a copy still being
// written, stay.
TEST(ResearchEndToEnd, AStartRemovesStaleStagingCopies) {
  test_support::TempDir folder("kova-research-partial");
  // The app keeps its library in this subfolder of the folder it is given. The files must exist
  // before it starts, since the start does the removing.
  const fs::path research = folder.path() / "data root" / "research";
  fs::create_directories(research);
  // The time is set after the stream has closed; writing afterwards would make the file look new
  // again.
  const auto made = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(research / name) << "half a report";
    fs::last_write_time(research / name, fs::file_time_type::clock::now() - age);
    return research / name;
  };
  // Both staging name forms are here: "adding-" with two numbers, and a full hash with two
  // numbers. The youngest is two hours old and must already go.
  const std::vector<fs::path> stale = {made("adding-811-1.partial", std::chrono::hours(3)),
                                       made(research::sha256_hex(kTheirs) + ".812-4.partial", std::chrono::hours(26)),
                                       made("adding-813-9.partial", std::chrono::hours(2))};
  // The first three are old enough but lack a staging name: the third has the number suffix, but a
  // title where the hash belongs. The last has a staging name but was just written.
  const std::vector<fs::path> kept = {made("notes.txt", std::chrono::hours(30)),
                                      made("my-notes.partial", std::chrono::hours(30)),
                                      made("Rates outlook.812-4.partial", std::chrono::hours(26)),
                                      made("adding-814-1.partial", std::chrono::hours(0))};
  Community c;
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready());
  // Being ready is enough to check: the removal has to be finished by then.
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// The catalogue answered with a redirect to another port, with no body, an endless one or one
// announced at 1 GiB: refused at its head (nothing of the body is read, no token goes there),
// and the sync says it was a redirect rather than that the community could not be reached.
TEST(ResearchEndToEnd, ASyncAnsweredWithARedirectSaysSoAndReadsNoneOfItsBody) {
  constexpr std::string_view kRedirected = "The community answered with a redirect to another address.";
  enum class Body { None, Endless, Announced };
  struct Case {
    int status;
    Body body;
  };
  // 300, 305 and 399 are not followed at all: still redirects, named as such.
  const Case cases[] = {{307, Body::None}, {308, Body::None},     {302, Body::Endless}, {302, Body::Announced},
                        {300, Body::None}, {305, Body::Endless}, {399, Body::None}};
  // Each case gets its own servers, folder and app, so the byte and connection counts belong to
  // that case alone.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " body " + std::to_string(static_cast<int>(k.body)));
    Community c;
    testkit::FakeServer other;
    // The target would answer any request with a valid list, so a followed redirect would show up
    // as a connection and a missing sentence rather than as another error.
    other.route("*", "/*", Reply::json("[]"));
    const std::string base = other.base_url();
    // Base and case are copied into the handler, which therefore does not depend on the loop's
    // variables. The sign-in paths lie outside this wildcard and keep working.
    c.server.route("GET", "/rest/v1/*", [base, k](const testkit::RecordedRequest& r) {
      Reply reply = Reply::redirect(k.status, base + r.target);
      if (k.body == Body::Endless) reply.stream_bytes = std::numeric_limits<std::size_t>::max();
      if (k.body == Body::Announced) {
        // 1 << 30 is 1,073,741,824 bytes, announced by a declared length; the endless body has no
        // declared length.
        reply.stream_bytes = std::size_t{1} << 30;
        reply.declare_length = true;
      }
      return reply;
    });
    test_support::TempDir folder("kova-research-e2e");
    test_support::HeadlessApp kova(options_for(c, folder.path()));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    // Without a session the sync would stop at the request to sign in and would not meet the
    // redirect.
    ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
    ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
    auto synced = kova.call("research_sync");
    ASSERT_TRUE(synced.ok) << synced.line;
    EXPECT_EQ(synced.result.find("unreachable")->as_string(), kRedirected) << synced.line;
    EXPECT_EQ(synced.result.find("curatorUnknown")->as_string(), kRedirected) << synced.line;
    // What the fake could write went into the socket buffers, not into kova.
    EXPECT_LT(c.server.streamed_bytes(), std::size_t{32} << 20);
    EXPECT_EQ(other.accepted_connections(), 0u);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace kova::app::research_e2e_test
