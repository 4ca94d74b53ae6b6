// The community library client against a loopback fake: headers, query pairs in order and
// encoded, the status-to-kind table, slow and cut answers, the cursor with its id, tickers and
// the download's limits.
#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/research/rest.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::research {
namespace {

using namespace std::chrono_literals;
using K = CommunityErrorKind;
using testkit::Reply;

// One hosted report as a bare object; tests wrap it in brackets to make an answer. It leaves out
// author_org, author_profile, sectors and summary, so each test that reads it successfully also
// shows that those four may be absent.
const std::string report_row =
    R"({"id":"r1","status":"published","title":"T","author_name":"A","kind":"note","published_at":"2024-01-02",)"
    R"("uploaded_at":"u","updated_at":"2024-05-07T10:00:00+00:00","pages":3,"bytes":4096,"sha256":"abc","version":2,"object_path":"p/a.pdf"})";

// Member order matters: the publisher's options read server.base_url(), so the server must be
// constructed first. Destruction runs in reverse, so the publisher goes before the server and the
// runtime it works with.
struct Fixture {
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  testkit::FakeServer server;
  ResearchPublisher publisher;

  // The one limit fills both time options, so a short value bounds each of them. The default
  // document cap is 50 * 1024 * 1024 bytes; tests of the cap pass a small one instead.
  explicit Fixture(std::chrono::milliseconds limit = 10s, std::uint64_t max_document = 52'428'800)
      : publisher(*http::Client::builder().build(),
                  PublisherOptions{server.base_url(), "anon-key", "/tmp", limit, limit, max_document}) {}

  // Blocks the test thread until the task is done and unwraps the outer result of block_on,
  // leaving the task's own value or error. The default argument is evaluated at the call site, so
  // where names the test's line, not this helper's.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    return *kova::testkit::block_on(runtime, std::move(task), where);
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. The copy
  // stays usable after further requests are made.
  testkit::RecordedRequest last() const { return server.requests().back(); }
};

// Undoes percent encoding so expected queries can be written readably. A plus sign is left as it
// is, so a space has to arrive as %20 to compare equal.
std::string decoded(std::string_view query) {
  std::string out;
  for (std::size_t i = 0; i < query.size(); ++i) {
    // Two characters must follow the percent sign: in "%2C" the test is 0 + 2 < 3 and the result
    // is a comma (hex 2C, 44), while a trailing "%2" is copied unchanged. Digits that are not hex
    // make std::stoi throw.
    if (query[i] == '%' && i + 2 < query.size()) {
      out += static_cast<char>(std::stoi(std::string(query.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += query[i];
    }
  }
  return out;
}

TEST(ResearchRest, StatusesMapToKinds) {
  struct Case {
    int status;
    K kind;
  };
  // Client errors do not share one kind: 402, 405, 408, 410 and 429 count as Unreachable, like the
  // 5xx answers. The 302 here is built from a status alone and is Unreachable too, whereas a
  // redirect that names another host gives Redirected in a later test.
  const Case cases[] = {{400, K::Refused}, {404, K::Refused}, {409, K::Refused}, {413, K::Refused},
                        {422, K::Refused}, {401, K::SignedOut}, {403, K::SignedOut}, {402, K::Unreachable},
                        {405, K::Unreachable}, {408, K::Unreachable}, {410, K::Unreachable}, {429, K::Unreachable},
                        {500, K::Unreachable}, {503, K::Unreachable}, {302, K::Unreachable}};
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Registering the same method and path again replaces the earlier reply, which lets one server
    // serve the whole table.
    f.server.route("GET", "/rest/v1/research_withdrawals", Reply::status_only(c.status));
    EXPECT_EQ(f.run(f.publisher.withdrawals_since("tok", std::nullopt)).error(), c.kind);
  }
  EXPECT_EQ(community_error_message(K::Unreachable), "The community could not be reached.");
  EXPECT_EQ(community_error_message(K::SignedOut), "Sign in to the community to do that.");
  EXPECT_EQ(community_error_message(K::Refused), "The community refused that.");
  EXPECT_EQ(community_error_message(K::Unexpected), "The community answered with something unexpected.");
  EXPECT_EQ(community_error_message(K::Redirected), "The community answered with a redirect to another address.");
}

TEST(ResearchRest, ReadsSendTheirPairsInOrderWithTheKeyAndToken) {
  Fixture f;
  f.server.route("GET", "/rest/v1/research_reports", Reply::json("[" + report_row + "]"));
  f.server.route("GET", "/rest/v1/research_withdrawals", Reply::json("[]"));
  f.server.route("GET", "/rest/v1/research_report_tickers", Reply::json(R"([{"report_id":"r1","symbol":"A","is_primary":true}])"));
  f.server.route("GET", "/rest/v1/research_curators", Reply::json("[]"));

  auto reports = f.run(f.publisher.reports_since("tok", std::nullopt, 500));
  ASSERT_TRUE(reports);
  EXPECT_EQ(reports->front().updated_at, "2024-05-07T10:00:00+00:00");
  auto r = f.last();
  EXPECT_EQ(r.header("apikey"), "anon-key");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  // Compared after decoding, so this checks the pairs and their order; the next check looks at the
  // raw query to show that encoding took place.
  EXPECT_EQ(decoded(r.query),
            "select=id,status,title,author_name,author_org,author_profile,kind,sectors,published_at,uploaded_at,"
            "updated_at,summary,pages,bytes,sha256,version,object_path&order=updated_at.asc,id.asc&limit=500");
  EXPECT_NE(r.query.find("%2C"), std::string::npos);  // commas travel encoded

  // A cursor with its id: rows sharing the last time but with a later id still come.
  ASSERT_TRUE(f.run(f.publisher.reports_since("tok", SyncCursor{"2024-05-07T10:00:00+00:00", "r1"}, 500)));
  // Rows are sorted by time, then id, so the filter has two branches. After r1, a row r2 with the
  // same updated_at passes the second branch, r1 itself passes neither, and a later time passes
  // the first. With the time alone, r2 would be lost if a page ended between the two.
  EXPECT_TRUE(decoded(f.last().query)
                  .ends_with(R"(&or=(updated_at.gt."2024-05-07T10:00:00+00:00",and(updated_at.eq."2024-05-07T10:00:00+00:00",id.gt."r1")))"))
      << decoded(f.last().query);
  // A cursor written before ids were kept works as before.
  ASSERT_TRUE(f.run(f.publisher.withdrawals_since("tok", decode_cursor("2024-01-01T00:00:00Z"))));
  // A bare time decodes to a cursor without an id, so the filter is a plain gt on the time and the
  // or group is absent.
  EXPECT_EQ(decoded(f.last().query),
            "select=report_id,withdrawn_at&order=withdrawn_at.asc,report_id.asc&limit=1000&withdrawn_at=gt.2024-01-01T00:00:00Z");
  EXPECT_EQ(decode_cursor(encode_cursor({"t", "i"})), (SyncCursor{"t", "i"}));

  auto tickers = f.run(f.publisher.tickers_for("tok", {"r1", "r2"}));
  ASSERT_TRUE(tickers);
  EXPECT_EQ(decoded(f.last().query), "select=report_id,symbol,is_primary&report_id=in.(r1,r2)&limit=5000");
  // The query carries no user id; the answer alone decides. An empty array means false and one row
  // means true.
  EXPECT_EQ(f.run(f.publisher.is_curator("tok")), false);
  EXPECT_EQ(decoded(f.last().query), "select=user_id");
  f.server.route("GET", "/rest/v1/research_curators", Reply::json(R"([{"user_id":"u"}])"));
  EXPECT_EQ(f.run(f.publisher.is_curator("tok")), true);
}

TEST(ResearchRest, UnexpectedBodiesAndSlowAnswers) {
  // Both time options are 300 ms here, so the delayed replies below run past them without making
  // the test slow.
  Fixture f(300ms);
  struct Case {
    std::string name;
    Reply reply;
    K kind;
  };
  // Two rows come to more than 400 bytes. At 20 bytes per chunk and 100 ms between chunks, the
  // body needs about two seconds, far beyond the 300 ms limit, though the answer starts at once.
  Reply cut = Reply::json("[" + report_row + "," + report_row + "]");
  cut.chunked = true;
  cut.chunk_bytes = 20;
  cut.chunk_delay = 100ms;
  std::vector<Case> cases;
  cases.push_back({"object", Reply::json(R"({"id":"r1"})"), K::Unexpected});
  cases.push_back({"html", Reply::text("<html></html>", "text/html"), K::Unexpected});
  // Both values are the same, yet the row is still rejected: a repeated key is an error in itself,
  // not settled by taking the first or last.
  cases.push_back({"duplicate key", Reply::json(R"([{"report_id":"a","report_id":"a","withdrawn_at":"t"}])"), K::Unexpected});
  // Nothing arrives within the limit, so this is Unreachable. The next case has begun to answer
  // before time runs out, which makes it Unexpected instead.
  cases.push_back({"no answer in time", Reply::json("[]").after(2s), K::Unreachable});
  cases.push_back({"body still arriving", cut, K::Unexpected});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.server.route("GET", "/rest/v1/research_withdrawals", c.reply);
    EXPECT_EQ(f.run(f.publisher.withdrawals_since("tok", std::nullopt)).error(), c.kind);
  }
}

TEST(ResearchRest, SetTickersSendsTheListOrNothing) {
  Fixture f;
  f.server.route("POST", "/rest/v1/research_report_tickers", Reply::json("not json at all").with_header("x", "y"));
  // An empty list succeeds without a request. The route above would have answered one, so the
  // request count is what proves that nothing was sent.
  EXPECT_TRUE(f.run(f.publisher.set_tickers("tok", "r1", {})));
  EXPECT_EQ(f.server.request_count(), 0u);
  // A handler is used so that the reply can pair status 201 with a body that is not JSON. The call
  // must still succeed, which shows that only the status decides.
  f.server.route("POST", "/rest/v1/research_report_tickers", [](const testkit::RecordedRequest&) {
    Reply r = Reply::json("garbage");
    r.status = 201;
    return r;
  });
  EXPECT_TRUE(f.run(f.publisher.set_tickers("tok", "r1", {{"MSFT", false}, {"AAPL", true}})));
  auto r = f.last();
  // The array keeps the caller's order, with the primary ticker second, and repeats the report id
  // in each element.
  EXPECT_EQ(r.body, R"([{"report_id":"r1","symbol":"MSFT","is_primary":false},{"report_id":"r1","symbol":"AAPL","is_primary":true}])");
  // With no Prefer header the call does not ask for the stored rows back, in keeping with a body
  // it ignores.
  EXPECT_EQ(r.header("prefer"), std::nullopt);
  EXPECT_EQ(r.header("content-type"), "application/json");
  f.server.route("POST", "/rest/v1/research_report_tickers", Reply::status_only(409));
  EXPECT_EQ(f.run(f.publisher.set_tickers("tok", "r1", {{"A", true}})).error(), K::Refused);
}

TEST(ResearchRest, DownloadChecksItsPathAndLimit) {
  // A cap of 1000 bytes lets the cases sit exactly on the boundary and one byte past it.
  Fixture f(10s, 1000);
  // An empty path, a parent segment and a leading slash are turned down locally; the count after
  // the loop stays at zero because none of them reaches the server.
  for (std::string bad : {"", "a/../b", "..", "/abs/a.pdf"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(f.run(f.publisher.download("tok", bad)).error(), K::Refused);
  }
  EXPECT_EQ(f.server.request_count(), 0u);

  // Each segment is encoded while the slash between them is kept. An unencoded # would start a
  // fragment and cut the path short. The body is exactly 1000 bytes, so the cap is inclusive.
  f.server.route("GET", "/storage/v1/object/authenticated/research/u%201/a%23b.pdf", Reply::text(std::string(1000, 'x')));
  auto whole = f.run(f.publisher.download("tok", "u 1/a#b.pdf"));
  ASSERT_TRUE(whole) << static_cast<int>(whole.error());
  EXPECT_EQ(whole->size(), 1000u);
  EXPECT_EQ(f.last().header("authorization"), "Bearer tok");

  struct Case {
    std::string name;
    Reply reply;
    K kind;
  };
  Reply over = Reply::text(std::string(1001, 'x'));
  Reply chunked_over;
  // Streams 5000 bytes against the cap of 1000, so the limit must also hold while a body is being
  // received.
  chunked_over.stream_bytes = 5000;
  std::vector<Case> cases;
  cases.push_back({"one byte over", over, K::Refused});
  cases.push_back({"chunked past the cap", chunked_over, K::Refused});
  cases.push_back({"401", Reply::status_only(401), K::SignedOut});
  cases.push_back({"404", Reply::status_only(404), K::Refused});
  cases.push_back({"500", Reply::status_only(500), K::Unreachable});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.server.route("GET", "/storage/v1/object/authenticated/research/p/a.pdf", c.reply);
    EXPECT_EQ(f.run(f.publisher.download("tok", "p/a.pdf")).error(), c.kind);
  }
}

TEST(ResearchRest, SearchInsideAndBodyRows) {
  Fixture f;
  f.server.route("POST", "/rest/v1/rpc/research_search_inside",
                 Reply::json(R"([{"report_id":"r1","page":0},{"report_id":"r2","page":3,"excerpt":"x"}])"));
  auto hits = f.run(f.publisher.search_inside("tok", "net \"interest\"", 40));
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 2u);
  // The quotes in the search text are escaped as JSON, so the text cannot end the string early.
  EXPECT_EQ(f.last().body, R"({"p_query":"net \"interest\"","p_limit":40})");
  f.server.route("POST", "/rest/v1/rpc/research_search_inside", Reply::json(R"({"hits":[]})"));
  EXPECT_EQ(f.run(f.publisher.search_inside("tok", "ab", 40)).error(), K::Unexpected);

  // The row has neither column, yet the read succeeds because both fields of the body row are
  // defaulted.
  f.server.route("GET", "/rest/v1/research_reports", Reply::json("[{}]"));
  auto body = f.run(f.publisher.body_rows("tok", "r 1"));
  ASSERT_TRUE(body);
  EXPECT_EQ(decoded(f.last().query), "select=body_text,page_offsets&id=eq.r 1&limit=1");
}

TEST(ResearchRest, PublishingWrites) {
  Fixture f;
  // Upload: our own path, checked and encoded as a download's; the answer's body is not read.
  EXPECT_EQ(f.run(f.publisher.upload("tok", "../x.pdf", "%PDF-")).error(), K::Refused);
  EXPECT_EQ(f.server.request_count(), 0u);
  f.server.route("POST", "/storage/v1/object/research/*", Reply::text("<html>"));
  ASSERT_TRUE(f.run(f.publisher.upload("tok", "2024/ab.pdf", "%PDF-1")));
  auto up = f.last();
  EXPECT_EQ(up.path, "/storage/v1/object/research/2024/ab.pdf");
  EXPECT_EQ(up.header("content-type"), "application/pdf");
  // Asks the storage to replace an object already at this path, so a repeated upload need not fail
  // as a duplicate.
  EXPECT_EQ(up.header("x-upsert"), "true");
  EXPECT_EQ(up.header("apikey"), "anon-key");
  EXPECT_EQ(up.body, "%PDF-1");
  f.server.route("POST", "/storage/v1/object/research/*", Reply::status_only(413));
  EXPECT_EQ(f.run(f.publisher.upload("tok", "2024/ab.pdf", "%PDF-1")).error(), K::Refused);

  // Insert: the first answer row; an empty or unreadable answer is Unexpected.
  f.server.route("POST", "/rest/v1/research_reports", Reply::json("[" + report_row + "]"));
  auto row = f.run(f.publisher.insert_report("tok", R"({"status":"published"})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, "r1");
  EXPECT_EQ(row->version, 2u);
  // This header asks for the inserted row in the answer; the id and version checked above are read
  // from it.
  EXPECT_EQ(f.last().header("prefer"), "return=representation");
  EXPECT_EQ(f.last().body, R"({"status":"published"})");
  // The first answer is a valid array with no row to return, the second is an object where an
  // array is due, and the third is not JSON. All three end in the same kind.
  for (std::string answer : {"[]", "{}", "<html>"}) {
    SCOPED_TRACE(answer);
    f.server.route("POST", "/rest/v1/research_reports", Reply::json(answer));
    EXPECT_EQ(f.run(f.publisher.insert_report("tok", "{}")).error(), K::Unexpected);
  }
  f.server.route("POST", "/rest/v1/research_reports", Reply::status_only(401));
  EXPECT_EQ(f.run(f.publisher.insert_report("tok", "{}")).error(), K::SignedOut);

  // Edit, withdraw and the ticker clear name the hosted id in an encoded filter, no Prefer.
  f.server.route("PATCH", "/rest/v1/research_reports", Reply::status_only(204));
  // The id holds an ampersand on purpose: sent raw, it would end the pair and leave the filter as
  // id=eq.r, naming another report. The last argument is the label used in the log line, as the
  // logging test shows.
  ASSERT_TRUE(f.run(f.publisher.patch_report("tok", "r&1", R"({"status":"withdrawn"})", "withdraw")));
  EXPECT_EQ(f.last().method, "PATCH");
  EXPECT_EQ(f.last().query, "id=eq.r%261");
  EXPECT_EQ(f.last().header("prefer"), std::nullopt);
  EXPECT_EQ(f.last().body, R"({"status":"withdrawn"})");
  f.server.route("PATCH", "/rest/v1/research_reports", Reply::status_only(404));
  EXPECT_EQ(f.run(f.publisher.patch_report("tok", "r1", "{}", "update")).error(), K::Refused);
  f.server.route("DELETE", "/rest/v1/research_report_tickers", Reply::status_only(204));
  ASSERT_TRUE(f.run(f.publisher.clear_tickers("tok", "r1")));
  // The filter confines the delete to one report's tickers; without it, the request would not be
  // tied to any report.
  EXPECT_EQ(decoded(f.last().query), "report_id=eq.r1");
  f.server.route("DELETE", "/rest/v1/research_report_tickers", Reply::status_only(503));
  EXPECT_EQ(f.run(f.publisher.clear_tickers("tok", "r1")).error(), K::Unreachable);
}

// Every write carries the key, the user's token and a body: redirected to another port it is not
// followed, the other host receives nothing, and the failure says it was a redirect.
TEST(ResearchRest, WritesFollowNoRedirectToAnotherHost) {
  // Both statuses tell a client to repeat the same method and body at the new address, so
  // following one would hand over the whole write.
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    // A new fixture for each status starts the request count at zero again, which the total of
    // five below relies on.
    Fixture f;
    testkit::FakeServer elsewhere;
    // The other host would answer with a valid report, so a followed insert would look like a
    // success and not hide behind a parse error.
    elsewhere.route("*", "/taken", Reply::json("[" + report_row + "]"));
    const Reply moved = Reply::redirect(status, elsewhere.base_url() + "/taken");
    f.server.route("POST", "/rest/v1/research_report_tickers", moved);
    f.server.route("POST", "/rest/v1/rpc/research_search_inside", moved);
    f.server.route("POST", "/storage/v1/object/research/*", moved);
    f.server.route("POST", "/rest/v1/research_reports", moved);
    f.server.route("PATCH", "/rest/v1/research_reports", moved);
    // Each says it was a redirect, not that the community could not be reached.
    EXPECT_EQ(f.run(f.publisher.set_tickers("tok", "r1", {{"MSFT", true}})).error(), K::Redirected);
    EXPECT_EQ(f.run(f.publisher.search_inside("tok", "net interest", 40)).error(), K::Redirected);
    EXPECT_EQ(f.run(f.publisher.upload("tok", "2024/ab.pdf", "%PDF-1")).error(), K::Redirected);
    EXPECT_EQ(f.run(f.publisher.insert_report("tok", R"({"status":"published"})")).error(), K::Redirected);
    EXPECT_EQ(f.run(f.publisher.patch_report("tok", "r1", R"({"status":"withdrawn"})", "withdraw")).error(),
              K::Redirected);
    // Five calls make five requests, so a redirected write is not tried again either.
    EXPECT_EQ(f.server.request_count(), 5u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
  }
}

TEST(ResearchRest, FailuresAreLoggedWithoutTheKeyOrTheToken) {
  Fixture f;
  // Must exist before the first call, so that the lines of all seven failures are caught.
  log::Capture capture;
  // One wildcard route fails each method and path alike. The document paths used below are well
  // formed, because a malformed one would be refused before any request and its line would carry
  // no status.
  f.server.route("*", "/*", Reply::status_only(500));
  const std::string token = "TOKEN-never-logged";
  EXPECT_FALSE(f.run(f.publisher.withdrawals_since(token, std::nullopt)));
  EXPECT_FALSE(f.run(f.publisher.download(token, "2024/a.pdf")));
  EXPECT_FALSE(f.run(f.publisher.upload(token, "2024/a.pdf", "%PDF-")));
  EXPECT_FALSE(f.run(f.publisher.insert_report(token, "{}")));
  EXPECT_FALSE(f.run(f.publisher.patch_report(token, "r1", "{}", "withdraw")));
  EXPECT_FALSE(f.run(f.publisher.clear_tickers(token, "r1")));
  EXPECT_FALSE(f.run(f.publisher.search_inside(token, "ab", 40)));
  const auto lines = capture.lines("kova_provider_research::rest");
  // The comparison is exact, so it fixes the wording, the order and one line per failure. Insert
  // is logged as publish, and patch under the label it was given.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[research] GET research_withdrawals -> 500", "[research] download 2024/a.pdf -> 500",
                       "[research] upload 2024/a.pdf -> 500", "[research] publish -> 500", "[research] withdraw -> 500",
                       "[research] clear tickers -> 500", "[research] inside search -> 500"}));
  // Goes through all captured records, not just those of the rest target, so a secret logged by
  // another layer would fail the test too.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.line.find(token), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find("anon-key"), std::string::npos) << r.line;
  }
}

}  // namespace
}  // namespace kova::provider::research
