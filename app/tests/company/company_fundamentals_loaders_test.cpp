// The SEC-based company loaders on a scripted SEC transport and a manual clock: the chart
// fundamentals cache and error mapping against the financials', and the revenue segments'
// presentation search, fact collection, skipped filings and cut collections.
#include <gtest/gtest.h>

#include <functional>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "company/chart_fundamentals_loader.hpp"
#include "company/company_financials_loader.hpp"
#include "company/revenue_segments_loader.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/edgar/client.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app {
namespace {

using provider::ProviderErrorKind;
namespace edgar = provider::edgar;

// These prefixes are used both for the scripted URLs and for the client's endpoints. They must
// agree, since a URL that differs in one character is answered as not found.
constexpr std::string_view kWww = "https://www.sec.gov";
constexpr std::string_view kData = "https://data.sec.gov";

// Answers by full URL: a body, an error kind, or (unscripted) not found. Every URL asked is
// logged in order; `on_request` runs before the answer.
class ScriptedSec final : public edgar::EdgarFetcher {
 public:
  // A second answer for the same URL replaces the first, which lets a test change a listing
  // between loads. It does not lift a failure set with fail(), because lookup() checks the errors
  // first.
  void answer(std::string url, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[std::move(url)] = std::move(body);
  }
  // The failure stays for the rest of the test and hides any body scripted for the URL; calling it
  // again changes the kind.
  void fail(std::string url, ProviderErrorKind kind) {
    std::lock_guard lock(mutex_);
    errors_[std::move(url)] = kind;
  }
  // Returns a copy taken under the lock, so a test can walk it without holding up the worker
  // threads.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Clears only the log. Scripted answers and failures stay in force, so the next load meets the
  // same SEC.
  void forget() {
    std::lock_guard lock(mutex_);
    asked_.clear();
  }
  // Set it only between loads: it is read without the lock, on the thread that makes the request.
  std::function<void(const std::string&)> on_request;

  // Keeps three results apart: an error, an empty optional for not found, and a value. A body that
  // is not JSON becomes MalformedResponse. The cancellation token is ignored, so a request under
  // way still completes after a cancel.
  async::Task<edgar::Fetched<json::Value>> get_json(std::string url, async::CancellationToken) override {
    auto body = lookup(url);
    if (!body) co_return std::unexpected(body.error());
    if (!*body) co_return std::optional<json::Value>();
    auto parsed = json::parse(**body);
    if (!parsed) co_return std::unexpected(edgar::edgar_error(ProviderErrorKind::MalformedResponse));
    co_return std::optional<json::Value>(std::move(*parsed));
  }
  // Follows the same three results as get_json(). The size limit is ignored and the content type
  // is fixed, so neither can affect a test here.
  async::Task<edgar::Fetched<edgar::FetchedBody>> get_bytes(std::string url, async::CancellationToken,
                                                            std::optional<std::size_t>) override {
    auto body = lookup(url);
    if (!body) co_return std::unexpected(body.error());
    if (!*body) co_return std::optional<edgar::FetchedBody>();
    // Moves out of the copy that lookup() returned; the scripted body stays available for later
    // requests.
    co_return std::optional<edgar::FetchedBody>(edgar::FetchedBody{"text/xml", std::move(**body)});
  }

 private:
  // The order matters. The callback runs before the lock is taken, so it may call asked() or
  // answer() without blocking on the same mutex. The URL is logged before the answer is chosen, so
  // failed and missing URLs are counted as well.
  std::expected<std::optional<std::string>, provider::ProviderError> lookup(const std::string& url) {
    if (on_request) on_request(url);
    std::lock_guard lock(mutex_);
    asked_.push_back(url);
    if (auto e = errors_.find(url); e != errors_.end()) return std::unexpected(edgar::edgar_error(e->second));
    if (auto b = bodies_.find(url); b != bodies_.end()) return std::optional<std::string>(b->second);
    return std::optional<std::string>();
  }

  // The runtime's workers make the requests while the test thread scripts answers and reads the
  // log, so the containers below are used under this mutex.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, ProviderErrorKind> errors_;
  std::vector<std::string> asked_;
};

std::string www(std::string_view path) { return std::string(kWww) + std::string(path); }
std::string data(std::string_view path) { return std::string(kData) + std::string(path); }

// The CIK numbers are plain here, but SEC paths pad them to ten digits: 320193 is requested as
// CIK0000320193. BRK.B and NOPE are left out on purpose, since the tests use them as tickers
// without a registrant.
constexpr std::string_view kDirectory =
    R"({"0":{"cik_str":320193,"ticker":"AAPL","title":"Apple Inc."},)"
    R"("1":{"cik_str":789019,"ticker":"MSFT","title":"Microsoft Corp"},)"
    R"("2":{"cik_str":1111,"ticker":"QTRS","title":"Quarters Only Inc"}})";

// The member order is part of the setup: the client takes the fetcher and the runtime takes the
// clock, so each must be declared after what it uses. On destruction the runtime goes first, while
// the client and the fetcher still exist.
class SecLoaders : public ::testing::Test {
 protected:
  SecLoaders() { sec->answer(www("/files/company_tickers.json"), std::string(kDirectory)); }

  // Blocks until the task has finished, so tasks may refer to locals of the test. The default
  // argument is evaluated at the call, so a failure points at the test's own line, and value()
  // turns a missing result into an exception.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    return kova::testkit::block_on(runtime, std::move(task), where).value();
  }
  std::size_t count_asked(std::string_view url) const {
    std::size_t n = 0;
    for (const auto& u : sec->asked()) n += u == url ? 1 : 0;
    return n;
  }

  std::shared_ptr<ScriptedSec> sec = std::make_shared<ScriptedSec>();
  edgar::EdgarClient client{sec, edgar::EdgarEndpoints{std::string(kWww), std::string(kData), "https://efts.sec.gov"}};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // Time moves only through clock->advance(), which makes cache ages exact to the second.
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
};

// ---- chart fundamentals ----

std::string eps_fact(std::string_view start, std::string_view end, std::string_view val, std::string_view frame) {
  return std::string(R"({"form":"10-Q","start":")") + std::string(start) + R"(","end":")" + std::string(end) +
         R"(","frame":")" + std::string(frame) + R"(","val":)" + std::string(val) + "}";
}

// Four quarters in a row, from 2023-04-01 to 2024-03-31. The last of them is the one whose dates
// the next test follows.
const std::string kMsftFacts =
    R"({"entityName":"Microsoft Corp","facts":{"us-gaap":{"EarningsPerShareDiluted":{"units":{"USD/shares":[)" +
    eps_fact("2023-04-01", "2023-06-30", "2.69", "CY2023Q2") + "," +
    eps_fact("2023-07-01", "2023-09-30", "2.99", "CY2023Q3") + "," +
    eps_fact("2023-10-01", "2023-12-31", "2.93", "CY2023Q4") + "," +
    eps_fact("2024-01-01", "2024-03-31", "2.94", "CY2024Q1") + "]}}}}}";
const std::string kMsftFactsUrl = data("/api/xbrl/companyfacts/CIK0000789019.json");

// Loads the same ticker in three spellings and moves the clock around the cache lifetime of six
// hours, 21,600 seconds.
TEST_F(SecLoaders, ChartFundamentalsKeyCacheLifetimeAndLag) {
  TtlCache<domain::ChartFundamentals> cache;
  sec->answer(kMsftFactsUrl, kMsftFacts);
  // The empty braces pass a fresh token that nobody cancels.
  const auto load = [&](std::string ticker) {
    return run(chart_fundamentals::load_chart_fundamentals(ticker, cache, client, {}));
  };
  auto first = load(" msft ");
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ(first->ticker, "MSFT");
  EXPECT_EQ(first->publication_lag_days, 45);
  ASSERT_FALSE(first->series.empty());
  const auto& quarterly_eps = first->series.back();
  EXPECT_EQ(quarterly_eps.id, "quarterlyEps");
  const auto& last = quarterly_eps.points.back();
  EXPECT_EQ(last.period_end, (domain::Date{std::chrono::year(2024), std::chrono::month(3), std::chrono::day(31)}));
  // 45 days after 2024-03-31: 30 days reach 2024-04-30 and 15 more reach 2024-05-15.
  EXPECT_EQ(last.date, (domain::Date{std::chrono::year(2024), std::chrono::month(5), std::chrono::day(15)}));
  // Each of the eight series is either drawn or listed as unavailable, so the two lists add up to
  // eight.
  EXPECT_EQ(first->series.size() + first->unavailable.size(), 8u);

  // At 21,599 seconds the entry is one second short of its lifetime, so the kept answer is
  // returned without a request.
  clock->advance(std::chrono::seconds(21599));
  EXPECT_EQ(load("MSFT"), first);
  EXPECT_EQ(count_asked(kMsftFactsUrl), 1u);
  clock->advance(std::chrono::seconds(1));  // exactly six hours old: stale
  EXPECT_TRUE(load("msft"));
  EXPECT_EQ(count_asked(kMsftFactsUrl), 2u);
}

// An unknown ticker is an answer, not an error: all eight series are named with the same reason,
// in a fixed order.
TEST_F(SecLoaders, ChartFundamentalsWithNothingOnFile) {
  TtlCache<domain::ChartFundamentals> cache;
  for (const std::string ticker : {"BRK.B", "NOPE"}) {
    SCOPED_TRACE(ticker);
    auto overlay = run(chart_fundamentals::load_chart_fundamentals(ticker, cache, client, {}));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->ticker, ticker);
    EXPECT_EQ(overlay->publication_lag_days, 45);
    EXPECT_TRUE(overlay->series.empty());
    std::vector<std::string> ids;
    for (const auto& gap : overlay->unavailable) {
      ids.push_back(gap.id);
      EXPECT_EQ(gap.reason, "no SEC filings on file for this security");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"ttmEps", "ttmRevenuePerShare", "bookValuePerShare", "ttmRevenue",
                                             "ttmNetIncome", "quarterlyRevenue", "quarterlyNetIncome", "quarterlyEps"}));
  }
  EXPECT_EQ(run(cache.size()), 2u);  // such answers are kept like any other
  // Blanks alone give no key to load or store under, so this is refused as an invalid request.
  auto empty = run(chart_fundamentals::load_chart_fundamentals("  ", cache, client, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), AppErrorKind::InvalidMarketRequest);
}

// The same SEC failure maps by its kind for the chart overlay, and to one error for the
// statements; neither is kept.
TEST_F(SecLoaders, CompanyFactsFailuresOverlayAgainstStatements) {
  struct Case {
    ProviderErrorKind kind;
    AppErrorKind overlay;
  };
  // Three kinds keep a meaning of their own in the overlay; the other three fall together as
  // ProviderOperationFailed.
  const Case cases[] = {
      {ProviderErrorKind::RateLimited, AppErrorKind::ProviderRateLimited},
      {ProviderErrorKind::Unauthorized, AppErrorKind::InvalidProviderCredential},
      {ProviderErrorKind::InvalidRequest, AppErrorKind::InvalidMarketRequest},
      {ProviderErrorKind::Unavailable, AppErrorKind::ProviderOperationFailed},
      {ProviderErrorKind::Cancelled, AppErrorKind::ProviderOperationFailed},
      {ProviderErrorKind::MalformedResponse, AppErrorKind::ProviderOperationFailed},
  };
  TtlCache<domain::ChartFundamentals> overlays;
  TtlCache<domain::CompanyFinancials> statements;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Replaces the failure of the round before. The rounds stay independent only because failures
    // are not cached; a kept one would answer the next round with the wrong kind.
    sec->fail(kMsftFactsUrl, c.kind);
    auto overlay = run(chart_fundamentals::load_chart_fundamentals("MSFT", overlays, client, {}));
    ASSERT_FALSE(overlay);
    EXPECT_EQ(overlay.error().kind(), c.overlay);
    auto statement = run(company_financials::load_financials("MSFT", statements, client, {}));
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().kind(), AppErrorKind::ProviderOperationFailed);
  }
  EXPECT_EQ(run(overlays.size()), 0u);
  EXPECT_EQ(run(statements.size()), 0u);
}

// The limit is 64 entries. The tickers T0 to T64 are not in the directory, so each load stores an
// empty overlay without needing any facts.
TEST_F(SecLoaders, ChartFundamentalsCacheEvictsTheOldestStored) {
  TtlCache<domain::ChartFundamentals> cache;
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(run(chart_fundamentals::load_chart_fundamentals("T" + std::to_string(i), cache, client, {})));
    // Gives each entry its own storage time, so there is exactly one oldest.
    clock->advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(run(cache.size()), 64u);
  // T0 would be 65 seconds old and T1 is 64. Both are far below the hour allowed, so T0 can be
  // missing only because it was evicted.
  EXPECT_FALSE(run(cache.get("T0", std::chrono::hours(1))));
  EXPECT_TRUE(run(cache.get("T1", std::chrono::hours(1))));
}

// ---- revenue segments ----

std::string submissions(const std::vector<std::array<std::string, 3>>& rows) {  // form, date, accession
  std::string forms, dates, accessions, docs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string sep = i ? "," : "";
    forms += sep + "\"" + rows[i][0] + "\"";
    dates += sep + "\"" + rows[i][1] + "\"";
    accessions += sep + "\"" + rows[i][2] + "\"";
    docs += sep + "\"doc.htm\"";
  }
  return R"({"name":"Apple Inc.","filings":{"recent":{"form":[)" + forms + R"(],"filingDate":[)" + dates +
         R"(],"accessionNumber":[)" + accessions + R"(],"primaryDocument":[)" + docs + "]}}}";
}

// Builds a filing's index.json. The order of the names is kept, so a test can show that files are
// read by kind and not by position.
std::string listing(const std::vector<std::string>& names) {
  std::string items;
  for (std::size_t i = 0; i < names.size(); ++i) items += (i ? "," : "") + (R"({"name":")" + names[i] + "\"}");
  return R"({"directory":{"item":[)" + items + "]}}";
}

const std::string kAaplSubmissions = data("/submissions/CIK0000320193.json");
// Takes the accession number without dashes, as the folder names have it: 0000320193-24-000123
// becomes 000032019324000123. The result ends in a slash, so file names can be appended directly.
std::string folder(std::string_view accession) {
  return www("/Archives/edgar/data/320193/" + std::string(accession) + "/");
}

// A breakdown with one domain and two members. The arcs refer to the xlink labels, and the
// locators tie these to element names. Names are written with an underscore here and with a colon
// in the instance, so aapl_IPhoneMember and aapl:IPhoneMember must be matched as one member.
const std::string kPresentation = R"x(<link:linkbase>
<link:presentationLink xlink:role="http://x.com/role/DisaggregationOfRevenueDetails">
  <link:loc xlink:label="axis" xlink:href="x.xsd#srt_ProductsAndServicesDomain"/>
  <link:loc xlink:label="phone" xlink:href="x.xsd#aapl_IPhoneMember"/>
  <link:loc xlink:label="svc" xlink:href="x.xsd#us-gaap_ServiceMember"/>
  <link:presentationArc xlink:from="axis" xlink:to="phone" order="1"/>
  <link:presentationArc xlink:from="axis" xlink:to="svc" order="2"/>
</link:presentationLink>
</link:linkbase>)x";

// Labels only the iPhone member. The " [Member]" ending is present so that the test can check it
// is dropped from the line's label.
const std::string kLabels = R"x(<link:labelLink>
<link:loc xlink:label="loc_phone" xlink:href="x.xsd#aapl_IPhoneMember"/>
<link:label xlink:label="lab_phone" xlink:role="http://www.xbrl.org/2003/role/label">iPhone [Member]</link:label>
<link:labelArc xlink:from="loc_phone" xlink:to="lab_phone"/>
</link:labelLink>)x";

// Quarter figures of two members, with the fiscal year that the quarters fall in.
std::string instance(std::string_view start, std::string_view end, std::string_view phone, std::string_view service) {
  // One context binds a member and a date range to an id; a fact has only that id to say what it
  // measures.
  const auto context = [](std::string_view id, std::string_view member, std::string_view from, std::string_view to) {
    return std::string(R"(<xbrli:context id=")") + std::string(id) +
           R"("><xbrli:entity><xbrli:segment><xbrldi:explicitMember dimension="srt:ProductOrServiceAxis">)" +
           std::string(member) + "</xbrldi:explicitMember></xbrli:segment></xbrli:entity><xbrli:period><xbrli:startDate>" +
           std::string(from) + "</xbrli:startDate><xbrli:endDate>" + std::string(to) +
           "</xbrli:endDate></xbrli:period></xbrli:context>";
  };
  // The contextRef must match a context id, and the unit refers to the "usd" unit declared below.
  const auto fact = [](std::string_view context_id, std::string_view value) {
    return std::string(R"(<us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax contextRef=")") +
           std::string(context_id) + R"(" unitRef="usd">)" + std::string(value) +
           "</us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax>";
  };
  // P and S cover the quarter passed in. PY covers the fiscal year from 2023-10-01 to 2024-09-28
  // and exists for the iPhone member only.
  return "<xbrli:xbrl>" + context("P", "aapl:IPhoneMember", start, end) + context("S", "us-gaap:ServiceMember", start, end) +
         context("PY", "aapl:IPhoneMember", "2023-10-01", "2024-09-28") +
         R"(<xbrli:unit id="usd"><xbrli:measure>iso4217:USD</xbrli:measure></xbrli:unit>)" + fact("P", phone) +
         fact("S", service) + fact("PY", "201183000000") + "</xbrli:xbrl>";
}

// A newer amendment, two quarterly reports and the annual report itself; the quarterly report
// of November cannot be listed.
class SegmentLoads : public SecLoaders {
 protected:
  // Scripts five filings from newest to oldest. The 8-K has no listing because the loader is not
  // expected to open it.
  SegmentLoads() {
    sec->answer(kAaplSubmissions, submissions({{"10-K/A", "2024-12-01", "0000320193-24-000200"},
                                               {"8-K", "2024-11-20", "0000320193-24-000170"},
                                               {"10-Q", "2024-11-01", "0000320193-24-000150"},
                                               {"10-K", "2024-10-30", "0000320193-24-000123"},
                                               {"10-Q", "2024-08-01", "0000320193-24-000081"}}));
    // aapl_PRE.XML differs from aapl_pre.xml only in case and has no scripted body; the tests
    // check that it is not requested.
    annual("000032019324000123", {"aapl_lab.xml", "aapl.xsd", "aapl_pre.xml", "aapl_PRE.XML", "aapl_htm.xml"});
    sec->answer(folder("000032019324000123") + "aapl_lab.xml", kLabels);
    sec->answer(folder("000032019324000123") + "aapl_pre.xml", kPresentation);
    sec->answer(folder("000032019324000123") + "aapl.xsd", "<schema/>");
    sec->answer(folder("000032019324000123") + "aapl_htm.xml",
                instance("2024-06-30", "2024-09-28", "46222000000", "24972000000"));
    // The amendment lists a presentation file that is not scripted and would be answered as not
    // found. It also lists two instances, of which only the first is read, and that one holds no
    // facts.
    annual("000032019324000200", {"amend_pre.xml", "amend_htm.xml", "other_htm.xml"});
    sec->answer(folder("000032019324000200") + "amend_htm.xml", "<xbrli:xbrl/>");
    // Only the listing fails, which is enough for the filing to be skipped and counted in the
    // warning.
    sec->fail(folder("000032019324000150") + "index.json", ProviderErrorKind::Unavailable);
    annual("000032019324000081", {"q3_htm.xml"});
    sec->answer(folder("000032019324000081") + "q3_htm.xml",
                instance("2024-03-31", "2024-06-29", "39296000000", "24213000000"));
  }
  // Scripts the listing of any filing, quarterly ones included, and replaces one set earlier for
  // the same accession number.
  void annual(std::string_view accession, const std::vector<std::string>& names) {
    sec->answer(folder(accession) + "index.json", listing(names));
  }
  // Keeps only the last part of each URL, so the file names must differ between filings for a test
  // to tell them apart.
  std::vector<std::string> asked_files() const {  // everything but the directory, submissions and indexes
    std::vector<std::string> out;
    for (const auto& url : sec->asked()) {
      if (url.ends_with("index.json") || url.ends_with("company_tickers.json") || url == kAaplSubmissions) continue;
      out.push_back(url.substr(url.rfind('/') + 1));
    }
    return out;
  }
  std::vector<std::string> asked_indexes() const {
    std::vector<std::string> out;
    for (const auto& url : sec->asked()) {
      // "/index.json" has 11 characters, so the search backwards starts at the last digit of the
      // accession number and stops at the slash before it. The 18 characters after that slash are
      // the number.
      if (url.ends_with("/index.json")) out.push_back(url.substr(url.rfind('/', url.size() - 12) + 1, 18));
    }
    return out;
  }

  // Shared by the loads of one test and new for the next, since each test gets its own fixture.
  TtlCache<domain::StatementTable> cache;
};

// Follows a whole load: the search for a breakdown in the annual reports, then the collection of
// facts from the filings in the order of the submissions. The report's index is therefore asked
// for twice, once in each phase.
TEST_F(SegmentLoads, AnnualReportBreakdownAndEveryFilingsFacts) {
  auto table = run(revenue_segments::load_segments(" aapl ", cache, client, {}));
  ASSERT_TRUE(table) << table.error().diagnostic();
  EXPECT_EQ(table->ticker, "AAPL");
  EXPECT_EQ(table->name, "Apple Inc.");
  EXPECT_EQ(table->currency, "USD");
  // The link names the report that supplied the breakdown, although the facts come from other
  // filings too.
  EXPECT_EQ(table->source_url, folder("000032019324000123"));
  EXPECT_FALSE(table->periods.empty());
  ASSERT_FALSE(table->lines.empty());
  EXPECT_EQ(table->lines.front().label, "iPhone");
  // The report itself before its newer amendment; labels and tree from the first two
  // candidates, so neither the schema nor the upper-case name is read; then one instance per
  // row, the amendment's first only, the unlisted quarter skipped and counted.
  EXPECT_EQ(asked_indexes(), (std::vector<std::string>{"000032019324000123", "000032019324000200", "000032019324000150",
                                                       "000032019324000123", "000032019324000081"}));
  EXPECT_EQ(asked_files(),
            (std::vector<std::string>{"aapl_lab.xml", "aapl_pre.xml", "amend_htm.xml", "aapl_htm.xml", "q3_htm.xml"}));
  EXPECT_EQ(table->warnings, (std::vector<std::string>{"1 filing could not be read, so this table may be incomplete."}));

  sec->forget();
  // One second inside the six hours the answer comes from the cache, and not even the ticker
  // directory is asked.
  clock->advance(std::chrono::seconds(21599));
  auto again = run(revenue_segments::load_segments("AAPL", cache, client, {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->warnings, table->warnings);
  EXPECT_TRUE(sec->asked().empty());
}

// Shows which files the search opens for each listing, and when it gives up on one report and
// tries the next.
TEST_F(SegmentLoads, CandidateFilesAreReadUntilTreeAndLabelsAreHeld) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> read;
  };
  const std::string base = folder("000032019324000123");
  // In the first case x_lab.xml is read but yields no labels, so the schema, which can carry them,
  // is tried as well. In the second the schema is listed first and still not opened, because the
  // other two files were enough. In the third the upper-case endings make neither file a
  // candidate.
  const Case cases[] = {
      // The schema only while something is missing; the labels file holds none here.
      {{"x_pre.xml", "x_lab.xml", "x.xsd"}, {"x_pre.xml", "x_lab.xml", "x.xsd"}},
      {{"y.xsd", "y_pre.xml", "y_lab.xml"}, {"y_pre.xml", "y_lab.xml"}},
      {{"z_PRE.XML", "z_LAB.XML"}, {}},
  };
  sec->answer(base + "x_pre.xml", kPresentation);
  sec->answer(base + "x_lab.xml", "<nothing/>");
  sec->answer(base + "x.xsd", kLabels);
  sec->answer(base + "y_pre.xml", kPresentation);
  sec->answer(base + "y_lab.xml", kLabels);
  for (const auto& c : cases) {
    // A new cache for each case; otherwise the first table would answer the later ones and no file
    // would be read.
    TtlCache<domain::StatementTable> fresh;
    sec->forget();
    annual("000032019324000123", c.listed);
    ASSERT_TRUE(run(revenue_segments::load_segments("AAPL", fresh, client, {})));
    std::vector<std::string> read;
    for (const auto& f : asked_files()) {
      // Instances belong to the collection phase and are left out, so that only the files of the
      // search are compared.
      if (!f.ends_with("_htm.xml")) read.push_back(f);
    }
    // The amendment is opened only when the report itself yields no tree.
    const bool tree_found = !c.read.empty();
    auto expected = c.read;
    // This file is not scripted, so no breakdown is found at all, and the load above must still
    // succeed.
    if (!tree_found) expected.push_back("amend_pre.xml");
    EXPECT_EQ(read, expected);
  }
}

// A listing that fails during the search fails the whole load, whereas in the collection phase it
// is only counted. The difference is that without the search there is no breakdown to fill.
TEST_F(SegmentLoads, FailuresOfTheSearchFailAndAreNotKept) {
  sec->fail(folder("000032019324000123") + "index.json", ProviderErrorKind::Unavailable);
  auto failed = run(revenue_segments::load_segments("AAPL", cache, client, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppErrorKind::ProviderOperationFailed);
  // The submissions are needed before any listing, so this failure comes first. A rate limit is
  // reported here as ProviderOperationFailed and does not keep its kind as it does in the chart
  // overlay.
  sec->fail(kAaplSubmissions, ProviderErrorKind::RateLimited);
  auto no_list = run(revenue_segments::load_segments("AAPL", cache, client, {}));
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error().kind(), AppErrorKind::ProviderOperationFailed);
  EXPECT_EQ(run(cache.size()), 0u);
}

// Two ways to end with an empty table: no registrant for the ticker, and a registrant with
// quarterly reports only. Both are successes that explain themselves in the warnings.
TEST_F(SegmentLoads, NoRegistrantAndNoAnnualReport) {
  // The CIK 1111 is padded to ten digits in the path.
  sec->answer(data("/submissions/CIK0000001111.json"),
              submissions({{"10-Q", "2024-11-01", "0000001111-24-000002"}, {"10-Q", "2024-08-01", "0000001111-24-000001"}}));
  struct Case {
    std::string ticker;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"brk.b", {"no SEC filings on file for this security"}},
      {"QTRS",
       {"no annual report on file carried a product breakdown", "this company does not disclose a revenue split by product"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticker);
    sec->forget();
    auto table = run(revenue_segments::load_segments(c.ticker, cache, client, {}));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->currency, "USD");
    EXPECT_TRUE(table->periods.empty());
    EXPECT_TRUE(table->lines.empty());
    EXPECT_EQ(table->source_url, "");
    EXPECT_EQ(table->warnings, c.warnings);
    EXPECT_TRUE(asked_indexes().empty());  // no filing is opened
    sec->forget();
    // The second call must be served from the cache, which shows that empty tables are stored too.
    auto again = run(revenue_segments::load_segments(c.ticker, cache, client, {}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->warnings, table->warnings);
    EXPECT_TRUE(sec->asked().empty());
  }
  // Finds the entry stored for "brk.b" above, since the key is upper-cased. The ticker also stands
  // in for the missing name.
  auto brk = run(revenue_segments::load_segments("BRK.B", cache, client, {}));
  EXPECT_EQ(brk->ticker, "BRK.B");
  EXPECT_EQ(brk->name, "BRK.B");
}

// Cancels in the middle of the collection. The facts gathered so far are returned, but a partial
// table must not be stored, or it would be served as the full one for hours.
TEST_F(SegmentLoads, ACollectionCutByCancellationIsAnsweredNotKept) {
  async::CancellationToken token;
  // Cancels just before the annual report's instance is answered. The transport ignores the token,
  // so that body still arrives and gives the table its lines; the August filing is the first one
  // not opened.
  sec->on_request = [&](const std::string& url) {
    if (url.ends_with("aapl_htm.xml")) token.cancel();
  };
  auto cut = run(revenue_segments::load_segments("AAPL", cache, client, token));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->lines.empty());  // the facts read before the cut
  EXPECT_EQ(count_asked(folder("000032019324000081") + "index.json"), 0u);
  EXPECT_EQ(run(cache.size()), 0u);
  // The listing that failed before the cut still counts; the filings after it are not read.
  EXPECT_EQ(cut->warnings, (std::vector<std::string>{"1 filing could not be read, so this table may be incomplete."}));

  // Removes the callback, which refers to the local token, before the next load. That load runs to
  // its end and is stored.
  sec->on_request = nullptr;
  ASSERT_TRUE(run(revenue_segments::load_segments("AAPL", cache, client, {})));
  EXPECT_EQ(run(cache.size()), 1u);
}

// Checks two steps of the segments loader directly, without a transport.
TEST(SegmentSteps, AnnualReportsAndWarningCount) {
  // Fills only the form, its base form and the accession number; the last is what the test uses to
  // read off the order.
  const auto row = [](std::string form, std::string accession) {
    edgar::RecentFiling f;
    f.form = form;
    f.base_form = edgar::base_form_of(form);
    f.accession_number = std::move(accession);
    return f;
  };
  // Original reports come before amendments, and each group keeps its input order: k1 and k2, then
  // a1 and a2. The quarterly report is dropped, and the lower-case "10-k/a" still counts as an
  // amendment.
  auto reports = revenue_segments::annual_reports(
      {row("10-K/A", "a1"), row("10-Q", "q"), row("10-K", "k1"), row("10-k/a", "a2"), row("10-K", "k2")});
  std::vector<std::string> order;
  for (const auto& r : reports) order.push_back(r.accession_number);
  EXPECT_EQ(order, (std::vector<std::string>{"k1", "k2", "a1", "a2"}));
  // Three filings take the plural form; the loads above show the singular for one.
  EXPECT_EQ(revenue_segments::unread_filings_warning(3), "3 filings could not be read, so this table may be incomplete.");
}

}  // namespace
}  // namespace kova::app
