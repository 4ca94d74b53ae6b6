// End to end: the SEC filings commands through the real executable against one HTTPS fake that
// stands for the three SEC hosts: 13F search and holdings (with the cache), the current-filings
// feed on a channel, and their refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/foreign_addresses.hpp"
#include "kova/testkit/process_state.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Compared as a whole string, so the code, the message, the retry flag and their order all count.
constexpr const char* kInvalid = R"({"code":"market_request_invalid","message":"The market-data request is invalid.","retryable":false})";

// The answer's JSON exactly as the application wrote it (keys in its order).
std::string raw_ok(const test_support::CallAnswer& answer) {
  // Relies on "ok" being the last member of the answer line. An answer without it gives an empty
  // string, which then fails the caller's comparison.
  const auto at = answer.line.find("\"ok\":");
  // Five characters skip the key and colon, and the sixth drops the closing brace of the envelope.
  // For {"id":1,"ok":true} the key is at 8 in a line of 18, so 18 - 8 - 6 = 4 characters from 13
  // give "true".
  return at == std::string::npos ? std::string() : answer.line.substr(at + 5, answer.line.size() - at - 6);
}
// Channel payloads arrive parsed: compare with the expected text read the same way.
std::string normalized(const std::string& text) { return json::to_string(*json::parse(text)); }

// One fake server and one application pointed at it. The order of the members matters: the
// application's options read the server's address and certificate, so the server must be
// constructed first, and it is destroyed last, after the application has gone.
struct SecFake {
  testkit::FakeServer server{{.tls = true}};
  test_support::HeadlessApp kova{{.endpoints = {{"sec", server.base_url()}}, .extra_ca_pem = server.ca_pem()}};

  // Counts recorded requests for a path whatever their method or query, which is how a test tells
  // a cached answer from a second fetch.
  std::size_t count(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

// Follows a filer from search to holdings: the name search gives a CIK, the submissions file gives
// the accession number, and the folder's index names the table that is finally read.
TEST(FilingsEndToEnd, ThirteenFSearchAndHoldings) {
  SecFake f;
  // The j delimiter is needed because the display name ends in a parenthesis followed by a quote,
  // which would close a plain raw string early.
  f.server.route("GET", "/LATEST/search-index",
                 Reply::json(R"j({"hits":{"hits":[{"_source":{"ciks":["0001067983"],
                   "display_names":["BERKSHIRE HATHAWAY INC  (BRK-B)  (CIK 0001067983)"]}}]}})j"));
  // Forms, accession numbers and dates are parallel arrays, where one index describes one filing.
  f.server.route("GET", "/submissions/CIK0001067983.json",
                 Reply::json(R"({"name":"BERKSHIRE HATHAWAY INC","filings":{"recent":{"form":["13F-HR"],
                   "accessionNumber":["0000950123-26-001234"],"filingDate":["2026-02-14"],"reportDate":["2025-12-31"]}}})"));
  // The folder uses the CIK without leading zeros and the accession number without dashes:
  // 0000950123-26-001234 becomes 000095012326001234. The submissions path above keeps the CIK
  // padded to ten digits.
  const std::string folder = "/Archives/edgar/data/1067983/000095012326001234/";
  f.server.route("GET", folder + "index.json", Reply::json(R"({"directory":{"item":[{"name":"infotable.xml"}]}})"));
  f.server.route("GET", folder + "infotable.xml",
                 Reply::text("<informationTable><infoTable><nameOfIssuer>APPLE INC</nameOfIssuer><titleOfClass>COM"
                             "</titleOfClass><cusip>037833100</cusip><value>300</value><shrsOrPrnAmt><sshPrnamt>30"
                             "</sshPrnamt></shrsOrPrnAmt></infoTable><infoTable><nameOfIssuer>BANK OF AMERICA"
                             "</nameOfIssuer><titleOfClass>COM</titleOfClass><cusip>060505104</cusip><value>100"
                             "</value><shrsOrPrnAmt><sshPrnamt>10</sshPrnamt></shrsOrPrnAmt></infoTable>"
                             "</informationTable>",
                             "text/xml"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  // The query is echoed without its outer spaces, and the filer's name comes back without the
  // trailing CIK part while the ticker part stays.
  auto found = f.kova.call("search_thirteen_f_filers", R"({"request":{"query":"  Berkshire Hathaway "}})");
  ASSERT_TRUE(found.ok) << found.line;
  EXPECT_EQ(raw_ok(found),
            R"j({"query":"Berkshire Hathaway","filers":[{"cik":"0001067983","name":"BERKSHIRE HATHAWAY INC  (BRK-B)"}]})j");
  // Taking the first recorded request assumes that nothing was asked of this host before the
  // search, so a fetch added at startup would break this line.
  const auto search = f.server.requests().at(0);
  EXPECT_EQ(search.query, "q=&forms=13F-HR&entityName=Berkshire%20Hathaway");
  // A missing header becomes an empty string and fails both checks. The SEC asks automated clients
  // to identify themselves with a contact, hence the test for an at sign.
  const auto agent = search.header("User-Agent").value_or("");
  EXPECT_TRUE(agent.starts_with("Kova Zirurur ")) << agent;
  EXPECT_NE(agent.find('@'), std::string::npos) << agent;

  // The total is 300 + 100 = 400, so the shares of the portfolio are 300 / 400 = 0.75 and 100 /
  // 400 = 0.25. Amounts are strings and counts are numbers, and the larger holding comes first.
  const std::string expected =
      R"({"cik":"0001067983","filerName":"BERKSHIRE HATHAWAY INC","form":"13F-HR","filingDate":"2026-02-14",)"
      R"("periodOfReport":"2025-12-31","totalValue":"400","holdingsCount":2,"holdings":[)"
      R"({"issuer":"APPLE INC","cusip":"037833100","class":"COM","value":"300","shares":"30","percentOfPortfolio":"0.75","positions":1},)"
      R"({"issuer":"BANK OF AMERICA","cusip":"060505104","class":"COM","value":"100","shares":"10","percentOfPortfolio":"0.25","positions":1}],)"
      R"("warnings":[]})";
  // The CIK is sent without its leading zeros and answered with them. Both rounds must give the
  // same text, so a cached answer cannot differ from a fresh one.
  for (int i = 0; i < 2; ++i) {
    auto holdings = f.kova.call("get_thirteen_f_holdings", R"({"request":{"cik":"1067983"}})");
    ASSERT_TRUE(holdings.ok) << holdings.line;
    EXPECT_EQ(raw_ok(holdings), expected);
  }
  EXPECT_EQ(f.count("/submissions/CIK0001067983.json"), 1u);  // the second answer came from the cache

  // Not filed: null, and nothing cached.
  auto none = f.kova.call("get_thirteen_f_holdings", R"({"request":{"cik":"42"}})");
  ASSERT_TRUE(none.ok) << none.line;
  // A filer without a filing is a successful answer holding null, not an error; callers have to
  // tell the two apart.
  EXPECT_TRUE(none.result.is_null());

  // The arguments are a std::string because one row is assembled at run time.
  struct Refusal {
    const char* command;
    std::string args;
    const char* error;
  };
  // A blank query, one of 121 characters, a valid CIK followed by a long run of spaces, and a CIK
  // without digits. The third shows that trailing spaces are not always forgiven, although the
  // search above accepts a few around its query.
  const Refusal refusals[] = {
      {"search_thirteen_f_filers", R"({"request":{"query":"   "}})", kInvalid},
      {"search_thirteen_f_filers", R"({"request":{"query":")" + std::string(121, 'a') + R"("}})", kInvalid},
      {"get_thirteen_f_holdings", R"({"request":{"cik":"0001067983               "}})", kInvalid},
      {"get_thirteen_f_holdings", R"({"request":{"cik":"no digits"}})", kInvalid},
  };
  for (const auto& r : refusals) {
    // Names the arguments in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(r.args);
    auto answer = f.kova.call(r.command, r.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(json::to_string(answer.result), r.error);
  }

  // Uses a CIK not asked for before, so no cached answer can hide the 429. The route is added
  // while the application is already running.
  f.server.route("GET", "/submissions/CIK0000000007.json", Reply::status_only(429));
  auto limited = f.kova.call("get_thirteen_f_holdings", R"({"request":{"cik":"7"}})");
  EXPECT_EQ(json::to_string(limited.result),
            R"({"code":"provider_rate_limited","message":"The market-data provider is rate-limiting requests. Try again shortly.","retryable":true})");
}

// Covers the life of one subscription: acknowledgement, an opening event, the first fetched cycle,
// then removal.
TEST(FilingsEndToEnd, CurrentFilingsFeedOnAChannel) {
  SecFake f;
  // The ticker is lower case and the CIK a bare number here, while the feed item below must carry
  // "EXH" and "0000123456". The match between the two files therefore has to ignore padding.
  f.server.route("GET", "/files/company_tickers.json",
                 Reply::json(R"({"0":{"cik_str":123456,"ticker":"exh","title":"Example Holdings Inc."}})"));
  // The entry's link is a path without a host, and its category supplies the form. The update time
  // has an offset of -05:00, which the item must keep instead of converting it to UTC.
  f.server.route("GET", "/cgi-bin/browse-edgar",
                 Reply::text(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<feed xmlns="http://www.w3.org/2005/Atom">
<title>Latest Filings</title>
<entry>
<title>8-K - Example Holdings Inc. (0000123456) (Filer)</title>
<link rel="alternate" type="text/html" href="/Archives/edgar/data/123456/000012345626000001/0000123456-26-000001-index.htm"/>
<summary type="html"> &lt;b&gt;Filed:&lt;/b&gt; 2026-12-17</summary>
<updated>2026-12-17T09:00:00-05:00</updated>
<category scheme="https://www.sec.gov/" label="form type" term="8-K"/>
<id>urn:tag:sec.gov,2008:accession-number=0000123456-26-000001</id>
</entry>
</feed>)",
                             "application/atom+xml"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  // The form is sent as "8-k" and acknowledged as "8-K", the spelling that the request to the SEC
  // must also use.
  auto acked = f.kova.call("subscribe_filings_feed", R"({"input":{"subscriptionId":"feed-1","form":"8-k"},"onEvent":{"$channel":5}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  EXPECT_EQ(raw_ok(acked), R"({"subscriptionId":"feed-1","form":"8-K"})");
  // Waits for two events on the channel number given in the subscription: the opening event and
  // the first cycle.
  auto events = f.kova.wait_channel(5, 2);
  ASSERT_EQ(events.size(), 2u) << f.kova.rest();
  // The opening event tells the listener to clear its list. It carries no fetch time because
  // nothing has been read yet.
  EXPECT_EQ(json::to_string(events[0]), normalized(R"({"reset":true,"items":[],"fetchedAt":null,"error":null})"));
  const auto& cycle = events[1];
  EXPECT_FALSE(cycle.find("reset")->as_bool());
  // The time depends on the clock, so only its type is checked; this is also why the event is
  // compared field by field.
  EXPECT_TRUE(cycle.find("fetchedAt")->is_string());
  EXPECT_TRUE(cycle.find("error")->is_null());
  ASSERT_EQ(cycle.find("items")->as_array().size(), 1u);
  EXPECT_EQ(json::to_string(cycle.find("items")->as_array()[0]),
            normalized(R"({"accessionNumber":"0000123456-26-000001","form":"8-K","baseForm":"8-K","filerName":"Example Holdings Inc.",)"
            R"("cik":"0000123456","ticker":"EXH","filedAt":"2026-12-17T09:00:00-05:00",)"
            R"("url":")" + f.server.base_url() + R"(/Archives/edgar/data/123456/000012345626000001/0000123456-26-000001-index.htm"})"));
  // Looks through every request to the feed, since their number and position among the others are
  // not fixed; one with exactly this query is enough.
  bool asked = false;
  for (const auto& r : f.server.requests())
    if (r.path == "/cgi-bin/browse-edgar")
      asked = asked || r.query == "action=getcurrent&type=8-K&dateb=&owner=include&count=100&start=0&output=atom";
  EXPECT_TRUE(asked);

  auto removed = f.kova.call("unsubscribe_filings_feed", R"({"input":{"subscriptionId":"feed-1"}})");
  ASSERT_TRUE(removed.ok) << removed.line;
  EXPECT_EQ(json::to_string(removed.result), "true");
  // Removing the same subscription twice is not an error: the first call answers true, the second
  // false because nothing is left to remove.
  auto again = f.kova.call("unsubscribe_filings_feed", R"({"input":{"subscriptionId":"feed-1"}})");
  EXPECT_EQ(json::to_string(again.result), "false");

  // Seventeen characters are too many for a form, and the request is refused as a whole.
  auto long_form = f.kova.call("subscribe_filings_feed",
                               R"({"input":{"subscriptionId":"x","form":"12345678901234567"},"onEvent":{"$channel":6}})");
  EXPECT_EQ(json::to_string(long_form.result), kInvalid);
  auto blank_id = f.kova.call("subscribe_filings_feed", R"({"input":{"subscriptionId":"  "},"onEvent":{"$channel":7}})");
  EXPECT_EQ(json::to_string(blank_id.result), kInvalid);
}

// An entry's link that is no web address leaves the filing without an address (an empty text),
// the filing itself kept; a path on the SEC's host is read against it as before.
TEST(FilingsEndToEnd, AFeedEntrysLinkThatIsNoWebAddressIsLeftOut) {
  SecFake f;
  // An empty ticker table is enough here, as only the links are compared.
  f.server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  std::vector<std::pair<std::string_view, std::string>> links;  // as the feed writes it, as kova keeps it
  for (const auto& a : testkit::kForeignAddresses) links.emplace_back(a.written, "");
  for (const auto& a : testkit::kMalformedWebAddresses) links.emplace_back(a.written, "");
  // The control case: without a link that must be kept, an application that blanked every address
  // would pass.
  links.emplace_back("/Archives/edgar/data/123456/a-index.htm", f.server.base_url() + "/Archives/edgar/data/123456/a-index.htm");
  // Read against the host, written as a URL is.
  links.emplace_back("/Archives/edgar/data/123456/b c-index.htm",
                     f.server.base_url() + "/Archives/edgar/data/123456/b%20c-index.htm");
  std::string feed = R"(<?xml version="1.0" encoding="ISO-8859-1" ?><feed xmlns="http://www.w3.org/2005/Atom">)";
  // Gives each entry its own accession number, which later serves as its key. Starting at 10 keeps
  // the last group at six digits, as in 0000123456-26-000010 for the first entry; this holds for
  // up to 90 links.
  auto accession = [](std::size_t i) { return "0000123456-26-0000" + std::to_string(10 + i); };
  // Entries differ only in link and accession number, so a difference in the result can come only
  // from the link.
  for (std::size_t i = 0; i < links.size(); ++i) {
    feed += "<entry><title>8-K - Example Holdings Inc. (0000123456) (Filer)</title><link rel=\"alternate\" "
            "type=\"text/html\" href=\"" + std::string(links[i].first) + "\"/><updated>2026-12-17T09:00:00-05:00</updated>"
            "<category scheme=\"https://www.sec.gov/\" label=\"form type\" term=\"8-K\"/>"
            "<id>urn:tag:sec.gov,2008:accession-number=" + accession(i) + "</id></entry>";
  }
  f.server.route("GET", "/cgi-bin/browse-edgar", Reply::text(feed + "</feed>", "application/atom+xml"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  auto acked = f.kova.call("subscribe_filings_feed", R"({"input":{"subscriptionId":"feed-1","form":"8-k"},"onEvent":{"$channel":5}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  auto events = f.kova.wait_channel(5, 2);
  ASSERT_EQ(events.size(), 2u) << f.kova.rest();
  // Keyed by accession number, so the order in which the application lists the filings does not
  // matter.
  std::map<std::string, std::string> urls;
  for (const auto& item : events[1].find("items")->as_array())
    urls[item.find("accessionNumber")->as_string()] = item.find("url")->as_string();
  // Must come before the loop: operator[] creates an empty string for a missing key, so a dropped
  // filing would look like one whose link was rightly left empty.
  ASSERT_EQ(urls.size(), links.size()) << json::to_string(events[1]);
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i].first);
    EXPECT_EQ(urls[accession(i)], links[i].second);
  }
  f.kova.close_input();
  EXPECT_EQ(f.kova.wait_exit(), 0);
}

// Reads one filing in two ways, as a document by its address and as a row in a company's list, and
// expects both to give the same URL.
TEST(FilingsEndToEnd, FilingDocumentAndCompanyFilings) {
  SecFake f;
  const std::string folder = "/Archives/edgar/data/123456/000012345626000001/";
  // With the folder's index missing, the document has to be served alone and its file name stands
  // in for a part title.
  f.server.route("GET", folder + "0000123456-26-000001-index.htm", Reply::status_only(404));
  f.server.route("GET", folder + "exh8k.htm",
                 Reply::text("<html><body><h2>Item 2.02 Results of Operations</h2><p>Revenue grew.</p>"
                             "<script>alert(1)</script></body></html>",
                             "text/html"));
  f.server.route("GET", "/files/company_tickers.json",
                 Reply::json(R"({"0":{"cik_str":123456,"ticker":"EXH","title":"Example Holdings Inc."}})"));
  // The report date is an empty string, which the company list below must turn into null.
  f.server.route("GET", "/submissions/CIK0000123456.json",
                 Reply::json(R"({"name":"Example Holdings Inc.","filings":{"recent":{"form":["8-K"],
                   "filingDate":["2026-12-17"],"accessionNumber":["0000123456-26-000001"],
                   "primaryDocument":["exh8k.htm"],"reportDate":[""],"primaryDocDescription":["8-K"],"items":["2.02,9.01"]}}})"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  const std::string url = f.server.base_url() + folder + "exh8k.htm";
  auto page = f.kova.call("get_filing_document", R"({"request":{"url":")" + url + R"("}})");
  ASSERT_TRUE(page.ok) << page.line;
  EXPECT_EQ(page.result.find("url")->as_string(), url);
  EXPECT_EQ(page.result.find("resolvedUrl")->as_string(), url);
  // One document: its page as written, less its script.
  EXPECT_EQ(page.result.find("html")->as_string(),
            "<html><body><h2>Item 2.02 Results of Operations</h2><p>Revenue grew.</p></body></html>");
  // The heading "Item 2.02 Results of Operations" is split into number and title. It has no id in
  // the page, so there is no anchor to point to.
  EXPECT_EQ(json::to_string(*page.result.find("sections")),
            normalized(R"([{"itemNumber":"2.02","title":"Results of Operations","anchorId":null}])"));
  EXPECT_EQ(json::to_string(*page.result.find("parts")), R"(["exh8k.htm"])");
  EXPECT_EQ(json::to_string(*page.result.find("notes")), "[]");

  // An exhibit opened through the viewer link, its index listing the main document first: the
  // answer names the exhibit.
  const std::string listed = "/Archives/edgar/data/123456/000012345626000002/";
  // The index has one row for each document, with its description, link and type; these cells
  // become the part titles checked below.
  f.server.route("GET", listed + "0000123456-26-000002-index.htm",
                 Reply::text("<html><h2>Document Format Files</h2><table><tr><th>Seq</th></tr><tr><td>1</td><td>FORM 10-K</td><td><a href=\"" + listed +
                                 "main.htm\">main.htm</a></td><td>10-K</td></tr><tr><td>2</td><td>PRESS RELEASE</td><td><a href=\"" +
                                 listed + "ex99.htm\">ex99.htm</a></td><td>EX-99.1</td></tr></table></html>",
                             "text/html"));
  f.server.route("GET", listed + "main.htm", Reply::text("<html><body><p>Annual report</p></body></html>", "text/html"));
  f.server.route("GET", listed + "ex99.htm", Reply::text("<html><body><p>Press release</p></body></html>", "text/html"));
  // The viewer address carries the real path in its doc parameter. The resolved URL must be the
  // exhibit itself, without the viewer.
  auto exhibit = f.kova.call("get_filing_document",
                             R"({"request":{"url":")" + f.server.base_url() + "/ix?doc=" + listed + R"(ex99.htm"}})");
  ASSERT_TRUE(exhibit.ok) << exhibit.line;
  EXPECT_EQ(exhibit.result.find("resolvedUrl")->as_string(), f.server.base_url() + listed + "ex99.htm");
  // Each part is titled by its type and description.
  EXPECT_EQ(json::to_string(*exhibit.result.find("parts")),
            "[\"10-K \xE2\x80\x94 FORM 10-K\",\"EX-99.1 \xE2\x80\x94 PRESS RELEASE\"]")
      << exhibit.line;

  auto too_long = f.kova.call("get_filing_document", R"({"request":{"url":")" + std::string(2049, 'a') + R"("}})");
  EXPECT_EQ(json::to_string(too_long.result), kInvalid);
  // A document that the server does not have is a successful null, while the overlong address
  // above is an error.
  auto missing = f.kova.call("get_filing_document",
                             R"({"request":{"url":")" + f.server.base_url() + folder + R"(absent.htm"}})");
  ASSERT_TRUE(missing.ok) << missing.line;
  EXPECT_TRUE(missing.result.is_null());

  // The ticker is trimmed and put in upper case before it is acknowledged.
  auto acked = f.kova.call("subscribe_company_filings",
                           R"({"input":{"subscriptionId":"co-1","ticker":" exh "},"onEvent":{"$channel":8}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  EXPECT_EQ(raw_ok(acked), R"({"subscriptionId":"co-1","ticker":"EXH"})");
  auto events = f.kova.wait_channel(8, 2);
  ASSERT_EQ(events.size(), 2u) << f.kova.rest();
  // The first event has null filings, which means not loaded yet and differs from an empty list.
  EXPECT_EQ(json::to_string(events[0]), normalized(R"({"filings":null,"arrived":[],"error":null})"));
  // The filing is already there at the first load, so it belongs to the list and not to the
  // arrivals. Its document address is put together from the CIK, the accession number and the
  // primary document's name.
  EXPECT_EQ(json::to_string(events[1]),
            normalized(R"({"filings":{"ticker":"EXH","cik":"0000123456","name":"Example Holdings Inc.","filings":[)"
            R"({"accessionNumber":"0000123456-26-000001","form":"8-K","baseForm":"8-K","filingDate":"2026-12-17",)"
            R"("periodOfReport":null,"documentUrl":")" + url + R"(","description":"8-K","items":"2.02,9.01"}],)"
            R"("warnings":[]},"arrived":[],"error":null})"));
  // Spaces around a ticker are trimmed, but one inside it makes the request invalid.
  auto bad_ticker = f.kova.call("subscribe_company_filings",
                                R"({"input":{"subscriptionId":"co-2","ticker":"A B"},"onEvent":{"$channel":9}})");
  EXPECT_EQ(json::to_string(bad_ticker.result), kInvalid);
  auto removed = f.kova.call("unsubscribe_company_filings", R"({"input":{"subscriptionId":"co-1"}})");
  EXPECT_EQ(json::to_string(removed.result), "true");
  // The answer true shows that the subscription is gone; the log line shows that the watch on the
  // company behind it has ended too.
  EXPECT_TRUE(f.kova.wait_err("event=issuer_watch_stopped ticker=EXH")) << f.kova.err();
}

// A document answered with a 301 whose body never ends or announces 1 GiB: judged at its head,
// the redirect is followed within the SEC hosts and refused elsewhere, and kova reads none of its
// body (its peak stays where it was).
TEST(FilingsEndToEnd, ARedirectWithALongBodyIsFollowedOrRefusedAtItsHead) {
  constexpr long long kMiB = 1024 * 1024;
  // Each round builds its own fakes and application, so the memory peak of one round cannot cover
  // growth in the next.
  for (const bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "1 GiB announced" : "endless");
    SecFake f;
    testkit::FakeServer elsewhere{{.tls = true}};
    // Answers every method and path with a good page, so a redirect that was wrongly followed
    // would succeed and be noticed.
    elsewhere.route("*", "/*", Reply::text("<html><body><p>Elsewhere</p></body></html>", "text/html"));
    const std::string folder = "/Archives/edgar/data/123456/000012345626000001/";
    // Builds a 301 with an oversized body. The announced form declares a length of 2^30 bytes; the
    // endless one streams up to the largest size_t without declaring any length.
    auto moved = [&](std::string to) {
      Reply reply = Reply::redirect(301, std::move(to));
      reply.stream_bytes = announced ? std::size_t{1} << 30 : std::numeric_limits<std::size_t>::max();
      reply.declare_length = announced;
      return reply;
    };
    f.server.route("GET", folder + "moved.htm", moved(f.server.base_url() + folder + "exh8k.htm"));
    f.server.route("GET", folder + "away.htm", moved(elsewhere.base_url() + folder + "exh8k.htm"));
    f.server.route("GET", folder + "exh8k.htm",
                   Reply::text("<html><body><p>Revenue grew.</p></body></html>", "text/html"));
    ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

    // The first target stays on the SEC fake and must be followed; the second has the same path on
    // another server and must be refused.
    for (const std::string_view name : {"moved.htm", "away.htm"}) {
      SCOPED_TRACE(name);
      // The peak is a high-water mark that never falls, so the difference across the call shows
      // even a brief spike that was freed before the answer.
      const long long before = testkit::peak_resident_bytes(f.kova.pid());
      const auto start = std::chrono::steady_clock::now();
      auto page = f.kova.call("get_filing_document",
                              R"({"request":{"url":")" + f.server.base_url() + folder + std::string(name) + R"("}})");
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const long long after = testkit::peak_resident_bytes(f.kova.pid());
      // The timing is printed for the reader only; no expectation depends on it, so a slow machine
      // does not fail the test.
      std::cout << (announced ? "1 GiB announced, " : "endless, ") << name << ": answered in " << took
                << " s; VmHWM " << before / kMiB << " -> " << after / kMiB << " MiB\n";
      if (name == "moved.htm") {
        ASSERT_TRUE(page.ok) << page.line;
        EXPECT_EQ(page.result.find("html")->as_string(), "<html><body><p>Revenue grew.</p></body></html>");
      } else {
        EXPECT_FALSE(page.ok) << page.line;
      }
      // Guards the next check: if both readings were zero, their difference would pass without
      // having measured anything.
      EXPECT_GT(before, 0);
      // The allowance of 16 MiB covers ordinary work during a call and is far below the 1 GiB that
      // buffering the announced body would take.
      EXPECT_LE(after - before, 16 * kMiB);
    }
    // No connection at all may reach the other server, so the refusal has to come before
    // connecting and not after reading its answer.
    EXPECT_EQ(elsewhere.accepted_connections(), 0u);
    // What the fake could write went into the socket buffers, not into kova.
    EXPECT_LT(f.server.streamed_bytes(), std::size_t{32} << 20);
  }
}

}  // namespace
}  // namespace kova::app
