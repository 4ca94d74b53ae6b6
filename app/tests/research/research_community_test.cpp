// The research commands that reach the community library, through the dispatcher on a real
// database, folder and chat session, against a loopback community backend: opening and fetching
// a hosted PDF, report text, searching inside, the catalogue sync across two calls, publishing,
// describing again and withdrawing, signed in and out.
#include "research/research_community.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "chat/chat_session.hpp"
#include "command_harness.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/json/json.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/provider/research/rest.hpp"
#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "research/research_files.hpp"
#include "research/research_json.hpp"
#include "research/research_publisher.hpp"
#include "research/research_sweep.hpp"
#include "test_support.hpp"

namespace kova::app::research_community_test {
namespace {

using namespace std::chrono_literals;
using test_support::command_error_text;
using testkit::Reply;
namespace fs = std::filesystem;
namespace rs = storage::research;

// Runs each command against a complete small application: App joins a temporary folder, a real
// store, a chat session and a loopback server that records what it is sent. A test sets the
// server's replies, calls a command, compares the whole JSON answer, and then looks at the
// recorded requests, the store and the folder to see what the command did or left undone. Setting
// a route again replaces its reply, which is how one test walks through several failures. Replies
// that sign_in reads must be in place before it is called. Tests share no state beyond the
// constants below.
std::string refused(std::string_view message) { return command_error_text("research_refused", message, false); }
// Expected for 429, 500 and 503 and for a download that outlasts its time limit.
const std::string unreachable = refused("The community could not be reached.");
// Expected for 401 and 403 alike, even when a session exists.
const std::string signed_out = refused("Sign in to the community to do that.");
// Expected for 404 and 413, a PDF over the size cap, an object path that is refused before
// sending, and a report text query that finds no row.
const std::string community_refused = refused("The community refused that.");
// Expected when the status is fine but the JSON has the wrong shape, such as an object in place of
// a list of rows.
const std::string unexpected = refused("The community answered with something unexpected.");

// The two texts differ so that their digests, and with them their file names, differ too.
const std::string kPdf = "%PDF-1.7 hosted report bytes";
const std::string kOtherPdf = "%PDF-1.7 another hosted report";

std::string hosted_row(std::string_view id, std::string_view status, std::string_view updated_at,
                       std::string_view sha256, std::string_view object_path) {
  // Doubled braces come out single after formatting. The size is always that of kPdf, whatever
  // digest the caller passes.
  return fmt::format(
      R"({{"id":"{}","status":"{}","title":"Hosted {}","author_name":"Hal","author_org":null,"author_profile":"p",)"
      R"("kind":"thesis","sectors":["Banks"],"published_at":"2024-05-05","uploaded_at":"2024-05-06T10:00:00+00:00",)"
      R"("updated_at":"{}","summary":"s","pages":3,"bytes":{},"sha256":"{}","version":2,"object_path":"{}"}})",
      id, status, id, updated_at, kPdf.size(), sha256, object_path);
}

// Member order matters. The vault is opened with the keystore, so the keystore comes first; the
// harness holds a pointer to the state, so it is declared after it and destroyed before it; the
// temporary folder is declared first and thus outlives everything that uses it.
struct App {
  test_support::TempDir dir{"kova-research-community"};
  std::unique_ptr<os_keystore::Keystore> keystore = os_keystore::key_file_keystore(dir.path() / "key");
  std::shared_ptr<CredentialVault> vault = *credential_vault::open(dir.path(), *keystore);
  testkit::FakeServer server;
  std::shared_ptr<storage::Store> store;
  AppState state{AppConfig{}};
  std::shared_ptr<chat::ChatSession> session;
  test_support::CommandHarness harness{&state};

  // Passing false leaves the publisher slot empty, which the commands treat as having no community
  // at all. It also lets a test install a publisher with options of its own.
  explicit App(bool with_publisher = true) {
    server.route("POST", "/auth/v1/otp", Reply::json("{}"));
    // An hour of validity keeps the token fresh for the whole test, so no refresh is sent unless a
    // test replaces this reply.
    server.route("POST", "/auth/v1/verify",
                 Reply::json(R"({"access_token":"ACCESS-r","refresh_token":"REFRESH-r","expires_in":3600,)"
                             R"("user":{"id":"me","email":"me@x.io"}})"));
    store = test_support::open_test_store(dir.path());
    if (!state.install_store(store)) throw std::runtime_error("install failed");
    fs::create_directories(folder());
    state.install_research_dir(folder());
    state.store_phase(ShutdownPhase::Running);
    session = std::make_shared<chat::ChatSession>(provider::chat::ChatEndpoint{server.base_url(), "anon"},
                                                  *http::Client::create({}), vault, async::CancellationToken{});
    state.chat_session_slot().set(session);
    if (with_publisher) {
      provider::research::PublisherOptions options{server.base_url(), "anon", folder()};
      state.research_publisher_slot().set(
          std::make_shared<provider::research::ResearchPublisher>(*http::Client::create({}), options));
    }
  }
  fs::path folder() const { return dir.path() / "research"; }
  // Asks for a code and then submits it, in that order, waiting for each. The check at the end
  // stops a test whose sign-in failed right here, rather than letting it go on to a misleading
  // refusal.
  void sign_in() {
    harness.runtime().block_on(session->request_code("me@x.io"));
    harness.runtime().block_on(session->submit_code("123456", std::nullopt));
    if (!session->user_id()) throw std::runtime_error("not signed in");
  }
  test_support::Answer call(std::string command, std::string args) { return harness.call(command, args); }
  // The id is pasted in without escaping, so it must not contain quotes or backslashes.
  static std::string ref(std::string_view id) { return fmt::format(R"({{"input":{{"reportId":"{}"}}}})", id); }

  // Requests to the community library (sign-in traffic left out).
  std::vector<testkit::RecordedRequest> library_requests() const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (!r.path.starts_with("/auth/")) out.push_back(r);
    }
    return out;
  }
  std::vector<testkit::RecordedRequest> requests(std::string_view method, std::string_view path) const {
    std::vector<testkit::RecordedRequest> out;
    // The path is compared without its query, which is recorded separately, so all requests to one
    // endpoint match whatever they select.
    for (auto& r : server.requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  // A report added here, its PDF in the folder.
  std::string add_local(std::string title, const std::string& bytes,
                        std::vector<domain::ResearchTicker> tickers = {{"JPM", true}}) {
    // Writes the PDF under the name derived from its digest and then adds the row with the same
    // digest; commands find the file through that link. The text "page one" with the single offset
    // 0 stands for one page that starts at the beginning.
    domain::AddResearchInput input;
    input.title = std::move(title);
    input.author_name = "Ann Analyst";
    input.sectors = {"Banks"};
    input.published_at = "2024-03-01";
    input.summary = "Q3 review";
    input.tickers = std::move(tickers);
    input.body = "page one";
    input.page_offsets = {0};
    const std::string digest = research::sha256_hex(bytes);
    std::ofstream(folder() / research::report_file_name(digest), std::ios::binary) << bytes;
    return rs::add_report(*store, input, digest, bytes.size(), 1, "2024-03-02T00:00:00+00:00").value();
  }
  // A report of the community catalogue, its PDF not fetched.
  std::string add_hosted(std::string remote_id, const std::string& bytes, std::string object_path = "") {
    // Enters the row straight into the store, with no request and no file. The answer is the local
    // id, which the commands take; the remote id appears in requests to the community.
    rs::ResearchCatalogEntry e;
    e.remote_id = remote_id;
    e.status = "published";
    e.title = "Hosted " + remote_id;
    e.author_name = "Hal";
    e.kind = "thesis";
    e.published_at = "2024-05-05";
    e.uploaded_at = "2024-05-06T10:00:00+00:00";
    e.updated_at = "2024-05-07T10:00:00+00:00";
    e.pages = 3;
    e.bytes = bytes.size();
    e.sha256 = research::sha256_hex(bytes);
    // By default the object is named after the digest; a test can pass another path to try one the
    // client has to reject.
    e.object_path = object_path.empty() ? "2024/" + e.sha256 + ".pdf" : object_path;
    // Exactly one row must have been taken; a skipped row would otherwise surface later as a
    // missing report.
    if (rs::apply_catalog(*store, {e}, {}, std::nullopt, std::nullopt).value() != 1) throw std::runtime_error("skipped");
    return rs::local_id_for_remote(*store, remote_id).value().value();
  }
  fs::path pdf_path(const std::string& bytes) const {
    // Gives the place where the PDF belongs, whether or not it is there.
    return folder() / research::report_file_name(research::sha256_hex(bytes));
  }
  rs::StoredResearchReport report(const std::string& id) { return rs::load_report(*store, id).value().value(); }
};

// Returns the value itself, so a caller that reads references into it must first keep it in a
// variable.
json::Value parsed(const test_support::Answer& a) { return *json::parse(a.json); }

// ---- the access token ----------------------------------------------------------------------------

TEST(ResearchToken, NoneWithoutASessionSignedOutOrAfterARefusedRefresh) {
  {
    // A state with no session in its slot must give no token, just as a signed-out session does.
    AppState bare{AppConfig{}};
    test_support::CommandHarness harness{&bare};
    EXPECT_FALSE(harness.runtime().block_on(research::community_token(bare)).value());
  }
  App app;
  auto token = [&app] { return app.harness.runtime().block_on(research::community_token(app.state)).value(); };
  EXPECT_FALSE(token());
  app.sign_in();
  EXPECT_EQ(token().value().text(), "ACCESS-r");

  // A token that has run out, and a refresh the backend refuses: none, and nothing is sent.
  App expired;
  // With a lifetime of zero the token has run out as soon as it arrives, so the next use needs a
  // refresh. The route is replaced before sign_in, because that is when the reply is read.
  expired.server.route("POST", "/auth/v1/verify",
                       Reply::json(R"({"access_token":"ACCESS-old","refresh_token":"REFRESH-old","expires_in":0,)"
                                   R"("user":{"id":"me","email":"me@x.io"}})"));
  // A 400 is a verdict on the refresh token and ends the session; the 503 further down says
  // nothing about the token and leaves the user signed in.
  expired.server.route("POST", "/auth/v1/token", Reply::status_only(400));
  expired.sign_in();
  EXPECT_FALSE(expired.harness.runtime().block_on(research::community_token(expired.state)).value());
  // Shows that a refresh was really tried and that the missing token is not just a skipped step.
  EXPECT_FALSE(expired.requests("POST", "/auth/v1/token").empty());
  EXPECT_EQ(expired.call("research_search_inside", R"({"query":"rates"})").json,
            refused("Sign in to the community to search inside the documents."));
  EXPECT_TRUE(expired.library_requests().empty());

  // A token that has run out and a refresh that cannot be made: still signed in, so the command
  // says why rather than asking for a sign-in.
  App stranded;
  stranded.server.route("POST", "/auth/v1/verify",
                        Reply::json(R"({"access_token":"ACCESS-old","refresh_token":"REFRESH-old","expires_in":0,)"
                                    R"("user":{"id":"me","email":"me@x.io"}})"));
  stranded.server.route("POST", "/auth/v1/token", Reply::status_only(503));
  stranded.sign_in();
  const auto none = stranded.harness.runtime().block_on(research::community_token(stranded.state)).value();
  ASSERT_FALSE(none);
  // The reason has two parts, what failed and why, and the command passes both on unchanged.
  EXPECT_EQ(none.error(), "The session could not be renewed. The community could not be reached.");
  EXPECT_EQ(stranded.call("research_search_inside", R"({"query":"rates"})").json,
            refused("The session could not be renewed. The community could not be reached."));
  EXPECT_TRUE(stranded.library_requests().empty());
}

// ---- opening a report --------------------------------------------------------------------------

TEST(ResearchOpen, APdfInTheFolderIsAnsweredWithoutARequestAndCountsAsUsed) {
  App app;
  const std::string id = app.add_local("Net interest", kPdf);
  const fs::path pdf = app.pdf_path(kPdf);
  // Ten days back, far enough for the new write time to stand out however coarse the file system's
  // clock is.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(240);
  fs::last_write_time(pdf, old);
  auto opened = app.call("open_research_report", App::ref(id));
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.json, research::research_document_to_json({pdf.string(), 1, {1, 0.0, false}}));
  // Opening moves the write time forward even though nothing was downloaded.
  EXPECT_GT(fs::last_write_time(pdf), old);
  EXPECT_TRUE(app.library_requests().empty());

  EXPECT_EQ(app.call("open_research_report", App::ref("res-unknown")).json,
            refused("That report is no longer in the library."));
  // A local report has no hosted copy to fall back on, so a missing file is an error and not a
  // reason to fetch.
  fs::remove(pdf);
  EXPECT_EQ(app.call("open_research_report", App::ref(id)).json,
            refused("That report's document is missing from the library folder."));
}

TEST(ResearchOpen, AHostedPdfIsFetchedOnceAndKeptOnlyWhenItsDigestMatches) {
  App app;
  const std::string id = app.add_hosted("r1", kPdf);
  const std::string path = "/storage/v1/object/authenticated/research/2024/" + research::sha256_hex(kPdf) + ".pdf";
  app.server.route("GET", path, Reply::text(kPdf, "application/pdf"));
  // The route already answers, so this refusal comes from the missing sign-in, and the next check
  // confirms that nothing was sent.
  EXPECT_EQ(app.call("open_research_report", App::ref(id)).json,
            refused("Sign in to the community to read this report."));
  EXPECT_TRUE(app.library_requests().empty());

  app.sign_in();
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;
  };
  std::vector<Case> failures;
  // A 200 with the wrong bytes is the one failure here that the status cannot reveal; the digest
  // in the catalogue has to catch it.
  failures.push_back({"other bytes", Reply::text(kOtherPdf), refused("That document did not match what the library expected.")});
  failures.push_back({"401", Reply::status_only(401), signed_out});
  failures.push_back({"404", Reply::status_only(404), community_refused});
  failures.push_back({"429", Reply::status_only(429), unreachable});
  failures.push_back({"500", Reply::status_only(500), unreachable});
  for (auto& c : failures) {
    SCOPED_TRACE(c.name);
    app.server.route("GET", path, c.reply);
    EXPECT_EQ(app.call("open_research_report", App::ref(id)).json, c.expected);
    // No failed attempt may leave a file under the final name, since the next open would answer
    // from it without a request. The same report is reused throughout, so a failure must not block
    // a later attempt either.
    EXPECT_FALSE(fs::exists(app.pdf_path(kPdf)));
  }

  app.server.route("GET", path, Reply::text(kPdf, "application/pdf"));
  auto opened = app.call("open_research_report", App::ref(id));
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.json, research::research_document_to_json({app.pdf_path(kPdf).string(), 3, {1, 0.0, false}}));
  EXPECT_EQ(test_support::read_file(app.pdf_path(kPdf)), kPdf);
  // Includes the failed attempts above, so the check below compares sizes before and after instead
  // of expecting a fixed number.
  const auto fetched = app.requests("GET", path);
  EXPECT_EQ(fetched.back().header("authorization"), "Bearer ACCESS-r");
  EXPECT_EQ(fetched.back().header("apikey"), "anon");
  ASSERT_TRUE(app.call("open_research_report", App::ref(id)).ok);
  // The second open is answered from the folder, so the count of requests does not move.
  EXPECT_EQ(app.requests("GET", path).size(), fetched.size());
  // Nothing but the final file is left behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(app.folder())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The names of whatever lies in the folder.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the list comparable as a whole, and an
  // unexpected leftover then shows up by name.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ResearchOpen, ADownloadIsKeptWholeOrLeavesNothingNotEvenItsTemporary) {
  App app;
  app.sign_in();
  // A generated reply is that many bytes of 'x'.
  const std::string at_cap(research::kMaxPdfBytes, 'x');
  const std::string id = app.add_hosted("r1", at_cap);
  const fs::path kept = app.pdf_path(at_cap);
  const std::string path = "/storage/v1/object/authenticated/research/2024/" + kept.filename().string();
  // Announced replies state their length up front; the others do not, so their size is known only
  // once the bytes have been counted.
  const auto generated = [](std::size_t bytes, bool announced) {
    Reply r;
    r.stream_bytes = bytes;
    r.declare_length = announced;
    return r;
  };

  struct Case {
    std::string name;
    Reply reply;
    std::string expected;
  };
  std::vector<Case> failures;
  // One byte below the cap passes the size limit and fails on the digest, which keeps the two
  // checks apart.
  failures.push_back({"other bytes", generated(research::kMaxPdfBytes - 1, true),
                      refused("That document did not match what the library expected.")});
  failures.push_back({"announced 52,428,801", generated(research::kMaxPdfBytes + 1, true), community_refused});
  // One byte too many without an announced length can be noticed only while reading, when a
  // temporary file may already have been written.
  failures.push_back({"chunked past the cap", generated(research::kMaxPdfBytes + 1, false), community_refused});
  for (auto& c : failures) {
    SCOPED_TRACE(c.name);
    app.server.route("GET", path, c.reply);
    EXPECT_EQ(app.call("open_research_report", App::ref(id)).json, c.expected);
    // Compares the whole folder, so a leftover temporary fails the test as surely as a kept PDF.
    EXPECT_EQ(folder_names(app.folder()), std::vector<std::string>{});
  }

  // The cap is inclusive: 52,428,800 bytes are accepted with or without an announced length.
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "exactly 52,428,800, announced" : "exactly 52,428,800, chunked");
    app.server.route("GET", path, generated(research::kMaxPdfBytes, announced));
    auto opened = app.call("open_research_report", App::ref(id));
    ASSERT_TRUE(opened.ok) << opened.json;
    EXPECT_EQ(opened.json, research::research_document_to_json({kept.string(), 3, {1, 0.0, false}}));
    EXPECT_EQ(folder_names(app.folder()), std::vector<std::string>{kept.filename().string()});
    EXPECT_EQ(fs::file_size(kept), research::kMaxPdfBytes);
    EXPECT_EQ(test_support::read_file(kept), at_cap);
    // Without this the second round would be answered from the folder and never try the chunked
    // reply.
    fs::remove(kept);
  }
}

// The hosted PDF four bytes at a time, `pause` between them.
Reply trickle(std::chrono::milliseconds pause) {
  // The text has 28 bytes, so it goes out in seven pieces. A pause of 2 s stretches it well past a
  // limit of half a second, and one of 60 s keeps it open for minutes.
  Reply r = Reply::text(kPdf);
  r.chunked = true;
  r.chunk_bytes = 4;
  r.chunk_delay = pause;
  return r;
}

TEST(ResearchOpen, ABodyStillArrivingAtTheTimeLimitLeavesNoTemporary) {
  // Starts without a publisher so that the one below, with its short limit, takes the slot.
  App app(false);
  provider::research::PublisherOptions options{app.server.base_url(), "anon", app.folder()};
  options.file_limit = 500ms;
  app.state.research_publisher_slot().set(
      std::make_shared<provider::research::ResearchPublisher>(*http::Client::create({}), options));
  app.sign_in();
  const std::string id = app.add_hosted("r1", kPdf);
  app.server.route("GET", "/storage/v1/object/authenticated/research/*", trickle(2s));
  EXPECT_EQ(app.call("open_research_report", App::ref(id)).json, unreachable);
  EXPECT_EQ(folder_names(app.folder()), std::vector<std::string>{});
}

TEST(ResearchOpen, ACommandEndedMidDownloadLeavesNoTemporary) {
  App app;
  app.sign_in();
  const std::string id = app.add_hosted("r1", kPdf);
  app.server.route("GET", "/storage/v1/object/authenticated/research/*", trickle(60s));
  // Sends without waiting for the answer, which leaves the test free to look at the folder while
  // the download runs.
  ASSERT_TRUE(app.harness.send("open_research_report", App::ref(id)));
  // The temporary is there once the answer's head is in.
  for (int i = 0; i < 3000 && folder_names(app.folder()).empty(); ++i) std::this_thread::sleep_for(10ms);
  // The wait above lasts at most about 30 s (3000 rounds of 10 ms), less than one 60 s pause, so
  // the download is still unfinished when the folder is read.
  const auto during = folder_names(app.folder());
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].ends_with(".partial")) << during[0];
  // Ends the command from outside while it waits for more bytes. It never reaches an error branch
  // of its own, so the temporary has to be removed when the command is torn down.
  app.harness.runtime().shutdown();
  EXPECT_EQ(folder_names(app.folder()), std::vector<std::string>{});
}

TEST(ResearchOpen, ObjectPathsThatLeaveTheBucketAreRefusedUnsent) {
  App app;
  app.sign_in();
  // One path climbs out through parent segments, the other starts at the root.
  for (std::string bad : {"2024/../../x.pdf", "/etc/x.pdf"}) {
    SCOPED_TRACE(bad);
    // The id and the contents both depend on the path, giving reports r-16 and r-10 with separate
    // digests. Neither PDF is in the folder, so each open would need a request.
    const std::string id = app.add_hosted("r-" + std::to_string(bad.size()), kPdf + bad, bad);
    EXPECT_EQ(app.call("open_research_report", App::ref(id)).json, community_refused);
  }
  EXPECT_TRUE(app.library_requests().empty());
}

TEST(ResearchOpen, TheSweepAfterADownloadSparesTheFileItAnswers) {
  App app;
  app.sign_in();
  // Files no report names fill the folder past its budget on their own.
  {
    const fs::path filler = app.folder() / "filler.bin";
    std::ofstream(filler, std::ios::binary).put('x');
    // Stretches a one-byte file to the full budget, so the folder is over it as soon as any PDF is
    // added.
    fs::resize_file(filler, research::kResearchFolderBudget);
  }
  // An older catalogue copy may go; the one just fetched may not.
  const std::string older = app.add_hosted("r0", kOtherPdf);
  std::ofstream(app.pdf_path(kOtherPdf), std::ios::binary) << kOtherPdf;
  // Two days back, so this copy is clearly the older one when the sweep chooses what to drop.
  fs::last_write_time(app.pdf_path(kOtherPdf), fs::file_time_type::clock::now() - std::chrono::hours(48));
  const std::string id = app.add_hosted("r1", kPdf);
  app.server.route("GET", "/storage/v1/object/authenticated/research/*", Reply::text(kPdf));
  auto opened = app.call("open_research_report", App::ref(id));
  ASSERT_TRUE(opened.ok) << opened.json;
  // The filler alone uses up the budget, so dropping the older copy does not bring the folder
  // under it while the filler remains. The fetched file must therefore be exempt by name; being
  // the newest is not enough.
  EXPECT_TRUE(fs::exists(app.pdf_path(kPdf)));
  EXPECT_FALSE(fs::exists(app.pdf_path(kOtherPdf)));
  (void)older;
}

TEST(ResearchOpen, WithoutACommunityBothReadersFailEvenForLocalReports) {
  App app(false);
  // The PDF is in the folder and the text in the store, yet both commands fail, because they need
  // the publisher before they look at either.
  const std::string id = app.add_local("Net interest", kPdf);
  // This answer has its own code and a final true, where refused() passes false, so the helper
  // cannot build it.
  const std::string vault_error =
      command_error_text("credential_vault_unavailable", "The secure credential vault is unavailable on this device.", true);
  EXPECT_EQ(app.call("open_research_report", App::ref(id)).json, vault_error);
  EXPECT_EQ(app.call("research_body", App::ref(id)).json, vault_error);
}

// ---- report text ---------------------------------------------------------------------------------

TEST(ResearchBody, StoredTextFirstThenTheHostedRowOnce) {
  App app;
  const std::string local = app.add_local("Net interest", kPdf);
  auto stored = app.call("research_body", App::ref(local));
  ASSERT_TRUE(stored.ok) << stored.json;
  EXPECT_EQ(stored.json, R"({"reportId":")" + local + R"(","body":"page one","pageOffsets":[0]})");
  // The text command does not tell an unknown report from one without text, unlike opening, which
  // says that the report is gone.
  EXPECT_EQ(app.call("research_body", App::ref("res-unknown")).json, refused("That report has no extracted text."));

  // The blank in the remote id is there to show escaping in the query: it is sent as %20, and the
  // comma of the column list as %2C.
  const std::string hosted = app.add_hosted("r 1", kOtherPdf);
  EXPECT_EQ(app.call("research_body", App::ref(hosted)).json,
            refused("Sign in to the community to search inside this report."));
  EXPECT_TRUE(app.library_requests().empty());
  app.sign_in();
  // An empty list is a refusal, as no such row can be seen; an object where a list belongs is an
  // unexpected answer.
  app.server.route("GET", "/rest/v1/research_reports", Reply::json("[]"));
  EXPECT_EQ(app.call("research_body", App::ref(hosted)).json, community_refused);
  app.server.route("GET", "/rest/v1/research_reports", Reply::json(R"({"body_text":"x"})"));
  EXPECT_EQ(app.call("research_body", App::ref(hosted)).json, unexpected);
  app.server.route("GET", "/rest/v1/research_reports", Reply::json(R"([{"body_text":"ab cd","page_offsets":[0,3]}])"));
  auto fetched = app.call("research_body", App::ref(hosted));
  ASSERT_TRUE(fetched.ok) << fetched.json;
  EXPECT_EQ(fetched.json, R"({"reportId":")" + hosted + R"(","body":"ab cd","pageOffsets":[0,3]})");
  EXPECT_EQ(app.library_requests().back().query, "select=body_text%2Cpage_offsets&id=eq.r%201&limit=1");
  const auto sent = app.library_requests().size();
  // The fetched text has been stored, so the second call gives the same answer and sends nothing.
  EXPECT_EQ(app.call("research_body", App::ref(hosted)).json, fetched.json);
  EXPECT_EQ(app.library_requests().size(), sent);

  // A row without its keys: an empty text, stored as such.
  const std::string bare = app.add_hosted("r2", kPdf);
  app.server.route("GET", "/rest/v1/research_reports", Reply::json("[{}]"));
  EXPECT_EQ(app.call("research_body", App::ref(bare)).json, R"({"reportId":")" + bare + R"(","body":"","pageOffsets":[]})");
  // A stored empty text is different from no stored text: the first is an answer, the second would
  // call for a fetch.
  EXPECT_TRUE(rs::load_body(*app.store, bare).value().has_value());
}

// ---- searching inside -------------------------------------------------------------------------------

TEST(ResearchSearchInside, HitsAreNamedByTheirLocalReports) {
  App app;
  // Sign-in is checked before the query, so even an empty query is refused here; once signed in, a
  // query that trims to one character gets an empty list without a request.
  EXPECT_EQ(app.call("research_search_inside", R"({"query":""})").json,
            refused("Sign in to the community to search inside the documents."));
  app.sign_in();
  EXPECT_EQ(app.call("research_search_inside", R"({"query":" a "})").json, "[]");
  EXPECT_TRUE(app.library_requests().empty());

  const std::string id = app.add_hosted("r1", kPdf);
  // The three rows cover the repairs made to hits: page 0 becomes 1 and a missing excerpt becomes
  // empty, the row for "zz" is dropped since no local report has that remote id, and the last
  // passes unchanged.
  app.server.route("POST", "/rest/v1/rpc/research_search_inside",
                   Reply::json(R"([{"report_id":"r1","page":0},{"report_id":"zz","page":2,"excerpt":"gone"},)"
                               R"({"report_id":"r1","page":3,"excerpt":"net interest"}])"));
  // The newline is a JSON escape inside the raw string, so the command receives a real one and
  // trims it with the blanks.
  auto hits = app.call("research_search_inside", R"({"query":"  net interest \n"})");
  ASSERT_TRUE(hits.ok) << hits.json;
  EXPECT_EQ(hits.json, R"([{"reportId":")" + id + R"(","page":1,"excerpt":""},{"reportId":")" + id +
                           R"(","page":3,"excerpt":"net interest"}])");
  EXPECT_EQ(app.library_requests().back().body, R"({"p_query":"net interest","p_limit":40})");
  app.server.route("POST", "/rest/v1/rpc/research_search_inside", Reply::status_only(503));
  EXPECT_EQ(app.call("research_search_inside", R"({"query":"net"})").json, unreachable);

  // No hits: an empty list, and the store is not touched (a closed one does not fail the search).
  app.server.route("POST", "/rest/v1/rpc/research_search_inside", Reply::json("[]"));
  ASSERT_TRUE(storage::close(*app.store));
  auto none = app.call("research_search_inside", R"({"query":"net"})");
  EXPECT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "[]");
}

// ---- the catalogue sync ------------------------------------------------------------------------------

std::string query_of(const App& app, std::string_view path) {
  // Looks at the latest request to the path, so a test can read the query of its most recent sync;
  // with no request the answer is empty.
  auto r = app.requests("GET", path);
  if (r.empty()) return "";
  std::string q = r.back().query, out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '%' && i + 2 < q.size()) {
      // Turns one escape into its byte, for example %2B into a plus sign. Decoding in a single
      // pass matters for the time offset "+00:00": its escaped plus stays a plus, while a bare
      // plus in the query becomes a blank.
      out += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += q[i] == '+' ? ' ' : q[i];
    }
  }
  return out;
}

TEST(ResearchSync, NoCommunityOrNoSignInStillAnswersTheLibrary) {
  {
    App app(false);
    app.add_local("Net interest", kPdf);
    // A sync that cannot reach a community is still a success; the reason travels in a field
    // beside the library, so the list stays usable.
    auto answer = parsed(app.call("research_sync", "{}"));
    EXPECT_EQ(answer.find("unreachable")->as_string(), "No community is configured in this build.");
    EXPECT_FALSE(answer.find("curator")->as_bool());
    EXPECT_TRUE(answer.find("curatorUnknown")->is_null());
    EXPECT_TRUE(answer.find("syncedAt")->is_null());
    const auto& reports = answer.find("catalog")->find("reports")->as_array();
    ASSERT_EQ(reports.size(), 1u);
    // The PDF does lie in the folder, but without a publisher it is not reported as cached. The
    // second half adds the same report with a publisher and expects true.
    EXPECT_FALSE(reports[0].find("cached")->as_bool());
    EXPECT_FALSE(parsed(app.call("research_catalog", "{}")).find("reports")->as_array()[0].find("cached")->as_bool());
  }
  App app;
  app.add_local("Net interest", kPdf);
  auto answer = parsed(app.call("research_sync", "{}"));
  EXPECT_EQ(answer.find("unreachable")->as_string(), "Sign in to the community to see published reports.");
  EXPECT_TRUE(answer.find("catalog")->find("reports")->as_array()[0].find("cached")->as_bool());
  EXPECT_TRUE(app.library_requests().empty());
}

TEST(ResearchSync, TwoSyncsMissNoRowThatSharesThePagesLastTime) {
  App app;
  app.sign_in();
  // Both rows of the first page carry this time to the microsecond, so the time alone cannot say
  // where the page ended.
  const std::string t = "2024-05-07T10:00:00.123456+00:00";
  const std::string sha = research::sha256_hex(kPdf);
  app.server.route("GET", "/rest/v1/research_withdrawals", Reply::json("[]"));
  // B is a draft and stays out of the catalogue, yet as the last row of the page it sets where the
  // next one begins.
  app.server.route("GET", "/rest/v1/research_reports",
                   Reply::json("[" + hosted_row("A", "published", t, sha, "2024/a.pdf") + "," +
                               hosted_row("B", "draft", t, sha, "2024/b.pdf") + "]"));
  app.server.route("GET", "/rest/v1/research_report_tickers",
                   Reply::json(R"([{"report_id":"A","symbol":"AAPL","is_primary":true},{"report_id":"Z","symbol":"X","is_primary":false}])"));
  app.server.route("GET", "/rest/v1/research_curators", Reply::json("[]"));
  auto first = parsed(app.call("research_sync", "{}"));
  EXPECT_TRUE(first.find("unreachable")->is_null());
  EXPECT_TRUE(first.find("syncedAt")->is_string());
  EXPECT_FALSE(first.find("curator")->as_bool());
  const auto& reports = first.find("catalog")->find("reports")->as_array();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].find("remoteId")->as_string(), "A");
  const auto& tickers = reports[0].find("tickers")->as_array();
  // The ticker row for Z belongs to no report on this page and must not be attached to A.
  ASSERT_EQ(tickers.size(), 1u);
  EXPECT_EQ(tickers[0].find("symbol")->as_string(), "AAPL");
  EXPECT_TRUE(tickers[0].find("isPrimary")->as_bool());
  EXPECT_EQ(query_of(app, "/rest/v1/research_report_tickers"), "select=report_id,symbol,is_primary&report_id=in.(A,B)&limit=5000");

  // The next page starts after B at the same time; the withdrawal of A arrives with it.
  app.server.route("GET", "/rest/v1/research_reports", Reply::json("[" + hosted_row("C", "published", t, sha, "2024/c.pdf") + "]"));
  app.server.route("GET", "/rest/v1/research_withdrawals", Reply::json(R"([{"report_id":"A","withdrawn_at":"W1"}])"));
  app.server.route("GET", "/rest/v1/research_curators", Reply::json(R"([{"user_id":"me"}])"));
  auto second = parsed(app.call("research_sync", "{}"));
  // The query asks for rows that are later, or equally late with an id after "B". Asking for later
  // rows alone would miss C, which shares the time.
  EXPECT_TRUE(query_of(app, "/rest/v1/research_reports")
                  .ends_with(R"(&or=(updated_at.gt.")" + t + R"(",and(updated_at.eq.")" + t + R"(",id.gt."B")))"))
      << query_of(app, "/rest/v1/research_reports");
  EXPECT_TRUE(second.find("curator")->as_bool());
  const auto& now = second.find("catalog")->find("reports")->as_array();
  // The second page adds C while the withdrawal removes A, so one report is left.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].find("remoteId")->as_string(), "C");

  // A third sync continues after both cursors.
  app.call("research_sync", "{}");
  // "W1" is not a time at all and still comes back unchanged: the cursor repeats the server's text
  // instead of parsing and formatting it, which could lose digits.
  EXPECT_TRUE(query_of(app, "/rest/v1/research_withdrawals")
                  .ends_with(R"(&or=(withdrawn_at.gt."W1",and(withdrawn_at.eq."W1",report_id.gt."A")))"))
      << query_of(app, "/rest/v1/research_withdrawals");
}

TEST(ResearchSync, AFailedRequestIsTextAndTheCuratorCheckStillRuns) {
  App app;
  app.sign_in();
  app.server.route("GET", "/rest/v1/research_withdrawals", Reply::json("[]"));
  // The withdrawals answer and the reports do not, so the sync breaks off between two requests.
  app.server.route("GET", "/rest/v1/research_reports", Reply::status_only(401));
  app.server.route("GET", "/rest/v1/research_curators", Reply::status_only(500));
  auto answer = parsed(app.call("research_sync", "{}"));
  EXPECT_EQ(answer.find("unreachable")->as_string(), "Sign in to the community to do that.");
  EXPECT_TRUE(answer.find("syncedAt")->is_null());
  // The text differs from the one for the reports, which proves that the curator check made its
  // own request after the first failure.
  EXPECT_EQ(answer.find("curatorUnknown")->as_string(), "The community could not be reached.");
  // No row arrived from either list, so neither cursor may be set; a cursor set here would make
  // the next sync skip rows it never saw.
  EXPECT_FALSE(rs::sync_cursors(*app.store).value().catalog.has_value());
  EXPECT_FALSE(rs::sync_cursors(*app.store).value().withdrawals.has_value());
}

// ---- publishing, describing again, withdrawing ---------------------------------------------------------

struct Hosted {
  // Installs replies under which publishing, editing and withdrawing all succeed. It keeps no
  // state of its own, so building another one simply puts those replies back.
  explicit Hosted(App& app) {
    app.server.route("POST", "/storage/v1/object/research/*", Reply::json(R"({"Key":"k"})"));
    // The backend's row brings the remote id h1 and version 2, which the published report is
    // expected to show afterwards.
    Reply inserted = Reply::json("[" + hosted_row("h1", "published", "U1", std::string(64, 'a'), "x") + "]");
    inserted.status = 201;
    app.server.route("POST", "/rest/v1/research_reports", inserted);
    app.server.route("POST", "/rest/v1/research_report_tickers", Reply::status_only(201));
    app.server.route("PATCH", "/rest/v1/research_reports", Reply::status_only(204));
    app.server.route("DELETE", "/rest/v1/research_report_tickers", Reply::status_only(204));
  }
};

TEST(ResearchPublish, UploadRowTicksThenTheLocalMark) {
  App app;
  Hosted hosted(app);
  // The second symbol is lower case on purpose; it must go out as AAPL.
  const std::string id = app.add_local("Net interest", kPdf, {{"JPM", true}, {"aapl", false}});
  EXPECT_EQ(app.call("publish_research_report", App::ref(id)).json, refused("Sign in to the community to publish."));
  app.sign_in();
  auto published = app.call("publish_research_report", App::ref(id));
  ASSERT_TRUE(published.ok) << published.json;
  const auto sent = app.library_requests();
  // Three requests in a fixed order: the PDF, then the row that points to it, then the tickers,
  // which need the id the row was given. The refused call before sign-in added none.
  ASSERT_EQ(sent.size(), 3u);
  const std::string sha = research::sha256_hex(kPdf);
  EXPECT_EQ(sent[0].path, "/storage/v1/object/research/2024/" + sha + ".pdf");
  EXPECT_EQ(sent[0].body, kPdf);
  // Asks the storage to replace an object that is already there, so a new attempt after a failed
  // insert can upload the same PDF again.
  EXPECT_EQ(sent[0].header("x-upsert"), "true");
  EXPECT_EQ(sent[1].path, "/rest/v1/research_reports");
  // The whole body is compared, so a new, missing or reordered key fails here. The kind "note" was
  // not set by add_local and is the default.
  EXPECT_EQ(sent[1].body,
            R"({"status":"published","title":"Net interest","author_name":"Ann Analyst","author_org":null,"kind":"note",)"
            R"("sectors":["Banks"],"published_at":"2024-03-01","summary":"Q3 review","pages":1,"bytes":)" +
                std::to_string(kPdf.size()) + R"(,"sha256":")" + sha + R"(","object_path":"2024/)" + sha +
                R"(.pdf","body_text":"page one","page_offsets":[0]})");
  EXPECT_EQ(sent[2].body, R"([{"report_id":"h1","symbol":"JPM","is_primary":true},{"report_id":"h1","symbol":"AAPL","is_primary":false}])");
  // Copies the array, because the parsed value is a temporary that ends with this statement.
  auto reports = parsed(published).find("reports")->as_array();
  EXPECT_EQ(reports[0].find("status")->as_string(), "published");
  EXPECT_EQ(reports[0].find("remoteId")->as_string(), "h1");
  EXPECT_EQ(*reports[0].find("version"), json::Value(2));
  EXPECT_TRUE(reports[0].find("cached")->as_bool());
  EXPECT_EQ(app.call("publish_research_report", App::ref(id)).json, refused("That report is already published."));
  EXPECT_EQ(app.library_requests().size(), 3u);
}

TEST(ResearchPublish, AFailedTickerInsertNeverLeadsToASecondRow) {
  App app;
  Hosted hosted(app);
  app.sign_in();
  const std::string id = app.add_local("Net interest", kPdf);
  // Replaces one of the replies Hosted has just set, so the row is created and the step after it
  // fails.
  app.server.route("POST", "/rest/v1/research_report_tickers", Reply::status_only(500));
  EXPECT_EQ(app.call("publish_research_report", App::ref(id)).json, unreachable);
  // The command reports a failure, yet the remote id and the status are already kept. They are
  // what stops the next attempt from inserting the report a second time.
  EXPECT_EQ(app.report(id).remote_id, "h1");
  EXPECT_EQ(app.report(id).status, "published");
  EXPECT_EQ(app.call("publish_research_report", App::ref(id)).json, refused("That report is already published."));
  EXPECT_EQ(app.requests("POST", "/rest/v1/research_reports").size(), 1u);
}

TEST(ResearchPublish, FailuresBeforeTheRowLeaveTheReportLocal) {
  App app;
  Hosted hosted(app);
  app.sign_in();
  const std::string id = app.add_local("Net interest", kPdf);
  struct Case {
    std::string name;
    std::string route;
    Reply reply;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"upload 413", "/storage/v1/object/research/*", Reply::status_only(413), community_refused});
  cases.push_back({"insert 403", "/rest/v1/research_reports", Reply::status_only(403), signed_out});
  cases.push_back({"insert answers no row", "/rest/v1/research_reports", Reply::json("[]"), unexpected});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the good replies first; otherwise the failed upload of the first case would still
    // be in force and the insert cases would never reach their own failure.
    Hosted reset(app);
    app.server.route("POST", c.route, c.reply);
    EXPECT_EQ(app.call("publish_research_report", App::ref(id)).json, c.expected);
    // With no remote id recorded, the report still counts as local and can be published later,
    // which the following cases rely on.
    EXPECT_FALSE(app.report(id).remote_id.has_value());
  }
  EXPECT_EQ(app.call("publish_research_report", App::ref("res-unknown")).json,
            refused("That report is no longer in the library."));
  fs::remove(app.pdf_path(kPdf));
  Hosted reset(app);
  EXPECT_EQ(app.call("publish_research_report", App::ref(id)).json,
            refused("That report's document is missing from the library folder."));
}

std::string update_args(std::string_view id, std::string_view org, std::string_view tickers) {
  // The organisation and the tickers are pasted in as raw JSON, so a caller passes null or a
  // string with its quotes. The blanks around title and summary are there to be trimmed.
  return fmt::format(R"({{"input":{{"reportId":"{}","title":" New title ","authorName":"Ann","authorOrg":{},"kind":"macro",)"
                     R"("sectors":["Banks"],"publishedAt":"2024-03-02","summary":" s ","tickers":{}}}}})",
                     id, org, tickers);
}

TEST(ResearchUpdate, LocalOnlyQuietlyPublishedThroughTheCommunity) {
  App app;
  Hosted hosted(app);
  const std::string id = app.add_local("Net interest", kPdf);
  auto local = app.call("update_research_report", update_args(id, "null", "[]"));
  ASSERT_TRUE(local.ok) << local.json;
  EXPECT_EQ(app.report(id).title, "New title");
  EXPECT_TRUE(app.library_requests().empty());

  // Marks the report as published directly in the store, without a request; from here on, edits
  // have to go through the community.
  ASSERT_TRUE(rs::mark_published(*app.store, id, "h1", "2024/x.pdf", "U1", 1));
  EXPECT_EQ(app.call("update_research_report", update_args(id, "null", "[]")).json,
            refused("Sign in to the community to edit a published report."));
  app.sign_in();
  // An organisation of blanks is sent as null, and " brk.b " as BRK.B.
  auto edited = app.call("update_research_report", update_args(id, R"("   ")", R"([{"symbol":" brk.b ","isPrimary":true}])"));
  ASSERT_TRUE(edited.ok) << edited.json;
  const auto sent = app.library_requests();
  // The row is changed first, then the old tickers are cleared, then the new ones inserted.
  // Clearing after the insert would delete the new ones as well.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].query, "id=eq.h1");
  // Carries the descriptive fields alone: the status, the file's digest and path and the text stay
  // out of an edit.
  EXPECT_EQ(sent[0].body, R"({"title":"New title","author_name":"Ann","author_org":null,"kind":"macro",)"
                          R"("sectors":["Banks"],"published_at":"2024-03-02","summary":"s"})");
  EXPECT_EQ(sent[1].method, "DELETE");
  EXPECT_EQ(sent[1].query, "report_id=eq.h1");
  EXPECT_EQ(sent[2].body, R"([{"report_id":"h1","symbol":"BRK.B","is_primary":true}])");
  EXPECT_EQ(app.report(id).tickers, (std::vector<domain::ResearchTicker>{{"BRK.B", true}}));

  // No tickers: the clear goes, no insert; a refused edit changes nothing here.
  ASSERT_TRUE(app.call("update_research_report", update_args(id, "null", "[]")).ok);
  // Three requests from the edit before plus a change and a clear; with no tickers there is
  // nothing to insert.
  EXPECT_EQ(app.library_requests().size(), 5u);
  app.server.route("PATCH", "/rest/v1/research_reports", Reply::status_only(403));
  auto refused_edit = app.call("update_research_report", update_args(id, R"("Org")", "[]"));
  EXPECT_EQ(refused_edit.json, signed_out);
  // The organisation is the one field that differs from the stored report. Its absence shows that
  // the local copy is not touched until the community has accepted the edit.
  EXPECT_FALSE(app.report(id).author_org.has_value());
}

TEST(ResearchWithdraw, SignInFirstThenOnlyPublishedReports) {
  App app;
  Hosted hosted(app);
  const std::string id = app.add_local("Net interest", kPdf);
  // This report was never published, but the sign-in is asked for first; the other reason appears
  // once the user is signed in.
  EXPECT_EQ(app.call("withdraw_research_report", App::ref(id)).json,
            refused("Sign in to the community to withdraw a report."));
  app.sign_in();
  EXPECT_EQ(app.call("withdraw_research_report", App::ref(id)).json, refused("That report was never published."));
  EXPECT_TRUE(app.library_requests().empty());
  ASSERT_TRUE(rs::mark_published(*app.store, id, "h1", "2024/x.pdf", "U1", 1));
  app.server.route("PATCH", "/rest/v1/research_reports", Reply::status_only(404));
  EXPECT_EQ(app.call("withdraw_research_report", App::ref(id)).json, community_refused);
  // A refused withdrawal leaves the local status alone, so the library does not claim something
  // the community did not do.
  EXPECT_EQ(app.report(id).status, "published");
  app.server.route("PATCH", "/rest/v1/research_reports", Reply::status_only(204));
  // Withdrawing twice is allowed, and the second round sends its request again. That makes three
  // in all, counting the refused one.
  for (int i = 0; i < 2; ++i) {
    auto withdrawn = app.call("withdraw_research_report", App::ref(id));
    ASSERT_TRUE(withdrawn.ok) << withdrawn.json;
    EXPECT_EQ(parsed(withdrawn).find("reports")->as_array()[0].find("status")->as_string(), "withdrawn");
  }
  EXPECT_EQ(app.library_requests().back().body, R"({"status":"withdrawn"})");
  EXPECT_EQ(app.requests("PATCH", "/rest/v1/research_reports").size(), 3u);
}

TEST(ResearchPublish, ObjectPathsTakeTheYearOrZeros) {
  // The first four characters become the folder if they are all digits, else "0000". The third
  // case has four characters but five bytes: its fourth byte is the first half of an accented
  // letter, which must not be cut in two and end up in the path.
  EXPECT_EQ(research::object_path_for("2024-03-15", "ab"), "2024/ab.pdf");
  EXPECT_EQ(research::object_path_for("202", "ab"), "0000/ab.pdf");
  EXPECT_EQ(research::object_path_for("202\xC3\xA9", "ab"), "0000/ab.pdf");
  EXPECT_EQ(research::object_path_for("2024", "ab"), "2024/ab.pdf");
}

}  // namespace
}  // namespace kova::app::research_community_test
