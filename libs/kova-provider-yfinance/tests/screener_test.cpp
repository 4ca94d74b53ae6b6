// The equity screener's query trees and its page request against the fake.
#include <gtest/gtest.h>

#include "kova/domain/values.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/yfinance/screener.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::screener {
namespace {

using domain::EquityScreenerFilter;
using domain::EquityScreenerFilterField;
using domain::EquityScreenerFilterKind;
using domain::EquityScreenerRequest;
using domain::EquityScreenerUniverse;
using testing::YahooFake;
using testkit::Reply;

// Clauses written short: "EQ region us", joined as the tree is.
std::string eq(std::string field, std::string value) {
  // The trees are compared as text, so operands must come before operator, just as the serializer
  // writes them. Values go in unescaped and must not hold quotes or backslashes.
  return R"({"operands":[")" + field + R"(",")" + value + R"("],"operator":"EQ"})";
}
std::string cmp(std::string op, std::string field, std::string number) {
  return R"({"operands":[")" + field + R"(",)" + number + R"(],"operator":")" + op + R"("})";
}
// Keeps the order of the parts, which the text comparison depends on. No parts gives an empty
// operands list.
std::string grp(std::string op, std::vector<std::string> parts) {
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : ",") + p;
  return R"({"operands":[)" + joined + R"(],"operator":")" + op + R"("})";
}
// These two clauses open every query, whatever the request asks for.
const std::string kBase[] = {eq("region", "us"), cmp("GT", "intradayprice", "0")};
// Contradicts the price clause in kBase: no price is both above and below 0. Joined by AND, it
// makes a query that is valid but matches no row.
const std::string kNothing = cmp("LT", "intradayprice", "0");

EquityScreenerFilter list(EquityScreenerFilterField field, std::vector<std::string> values, bool exclude = false) {
  return EquityScreenerFilter{"f", field, EquityScreenerFilterKind::List, exclude, std::nullopt, std::nullopt, values};
}
// The exclude flag is true here, yet the expected trees hold plain GTE and LTE clauses: exclusion
// has no effect on a range. Bounds are given as text and must parse as decimals, or value() fails.
EquityScreenerFilter range(EquityScreenerFilterField field, std::optional<std::string> min,
                           std::optional<std::string> max = std::nullopt) {
  EquityScreenerFilter f{"f", field, EquityScreenerFilterKind::Range, true, std::nullopt, std::nullopt, {}};
  if (min) f.minimum = domain::parse_decimal(*min).value();
  if (max) f.maximum = domain::parse_decimal(*max).value();
  return f;
}

// A failed build is reported and gives an empty string, so the caller's comparison fails too and
// no missing value is read.
std::string query_of(const EquityScreenerRequest& request) {
  auto query = build_query(request);
  EXPECT_TRUE(query.has_value());
  return query ? kova::json::to_string(*query) : "";
}

EquityScreenerRequest request(std::vector<EquityScreenerFilter> filters = {},
                              EquityScreenerUniverse universe = EquityScreenerUniverse::AllUsEquities) {
  EquityScreenerRequest r;
  r.request_id = "r1";
  r.universe = universe;
  r.filters = std::move(filters);
  r.currency = "USD";
  r.page_size = 25;
  return r;
}

// The base clauses come first and further ones join the same AND, without a nested group.
std::string with_base(std::vector<std::string> more) {
  std::vector<std::string> all{kBase[0], kBase[1]};
  all.insert(all.end(), more.begin(), more.end());
  return grp("AND", all);
}

TEST(YahooScreenerQuery, GoldenTrees) {
  using F = EquityScreenerFilterField;
  EXPECT_EQ(query_of(request()), with_base({}));

  // Turns on three sources of clauses at once to fix their order: primary exchanges, then traded
  // volume, then the universe. The universe itself adds two clauses, its exchanges and a minimum
  // market cap.
  auto flagged = request({}, EquityScreenerUniverse::Nasdaq100);
  flagged.primary_only = true;
  flagged.hide_no_trades = true;
  EXPECT_EQ(query_of(flagged),
            with_base({grp("OR", {eq("exchange", "NMS"), eq("exchange", "NGM"), eq("exchange", "NCM"),
                                  eq("exchange", "NYQ"), eq("exchange", "ASE")}),
                       cmp("GT", "dayvolume", "0"),
                       grp("OR", {eq("exchange", "NMS"), eq("exchange", "NGM"), eq("exchange", "NCM")}),
                       cmp("GTE", "intradaymarketcap", "5000000000")}));

  // Only the clauses after the base are listed; an empty list means that the filter adds nothing
  // to the query.
  struct Case {
    std::string name;
    std::vector<EquityScreenerFilter> filters;
    std::vector<std::string> clauses;
  };
  std::vector<std::string> all_industries_but_gold;
  // Several values become an OR group, a single value stays a bare clause. An exclusion is written
  // as the list of what remains: of 14 known venue codes, leaving out NASDAQ's three gives 11.
  // When nothing remains, or no value is known, kNothing is sent, because leaving the clause out
  // would match everything. Numbers are rewritten in plain form, so 1e9 becomes 1000000000 and
  // 1.50 becomes 1.5. Repeated countries are not merged: a name and its code give the same clause
  // twice.
  const Case cases[] = {
      {"venue names", {list(F::Venue, {"nasdaq", " NYSE "})},
       {grp("OR", {eq("exchange", "NMS"), eq("exchange", "NGM"), eq("exchange", "NCM"), eq("exchange", "NYQ")})}},
      {"unknown venues match nothing", {list(F::Venue, {"LSE"})}, {kNothing}},
      {"venue exclusion", {list(F::Venue, {"NASDAQ"}, true)},
       {grp("OR", {eq("exchange", "ASE"), eq("exchange", "BTS"), eq("exchange", "CXI"), eq("exchange", "NAE"),
                   eq("exchange", "NYQ"), eq("exchange", "OEM"), eq("exchange", "OQB"), eq("exchange", "OQX"),
                   eq("exchange", "PCX"), eq("exchange", "PNK"), eq("exchange", "YHD")})}},
      {"sector sent as given", {list(F::Sector, {"technology"})}, {eq("sector", "technology")}},
      {"all sectors excluded", {list(F::Sector,
                                      {"technology", "Healthcare", "Financial Services", "Consumer Cyclical",
                                       "Consumer Defensive", "Energy", "Industrials", "Utilities",
                                       "Communication Services", "Real Estate", "Basic Materials"},
                                      true)},
       {kNothing}},
      {"empty sector list", {list(F::Sector, {})}, {kNothing}},
      {"range with a minimum", {range(F::TrailingPe, "1.50")}, {cmp("GTE", "peratio.lasttwelvemonths", "1.5")}},
      {"range with both", {range(F::MarketCap, "1e9", "2000000000.00")},
       {cmp("GTE", "intradaymarketcap", "1000000000"), cmp("LTE", "intradaymarketcap", "2000000000")}},
      {"range without bounds", {range(F::Beta, std::nullopt)}, {}},
      {"relative volume stays local", {range(F::RelativeVolume, "2"), list(F::RelativeVolume, {"x"})}, {}},
      {"countries included by their codes", {list(F::HeadquartersCountry, {"United States", "us"})},
       {grp("OR", {eq("region", "us"), eq("region", "us")})}},
      {"excluding another country excludes nothing", {list(F::HeadquartersCountry, {"China"}, true)},
       {eq("region", "us")}},
      {"excluding the US excludes every row", {list(F::HeadquartersCountry, {"US"}, true)}, {kNothing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_of(request(c.filters)), with_base(c.clauses));
  }

  // Excluding no industry lists every known one. That tree is too long to spell out, so a few
  // entries stand for it.
  const auto industries = query_of(request({list(F::Industry, {}, true)}));
  EXPECT_NE(industries.find(eq("industry", "Communication Equipment")), std::string::npos);
  // The closing bracket after the clause shows that Steel is the last entry of its group.
  EXPECT_NE(industries.find(eq("industry", "Steel") + "]"), std::string::npos);
  // The dash in this label is an em dash and has to reach the query as that character, not as a
  // hyphen.
  EXPECT_NE(industries.find(eq("industry", "Software\u2014Application")), std::string::npos);

  // A range on a text field and a list on a numeric field are refused before any request. Relative
  // volume is the exception in the table above: it adds no clause for either kind, so a list is
  // accepted there.
  for (const auto& bad : {request({range(F::Sector, "1")}), request({list(F::MarketCap, {"1"})})}) {
    EXPECT_EQ(build_query(bad).error(), (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::InvalidRequest}));
  }
}

// Differs from the quote summary, where a refused crumb starts a second round and four requests
// are made. Here the session failure goes straight back to the caller.
TEST(YahooScreenerQuery, ARefusedCrumbFailsWithoutARetry) {
  YahooFake fake;
  fake.serve_session();
  fake.server().route("GET", "/v1/test/getcrumb", Reply::status_only(401));
  // Would answer with a malformed page if it were called, so the Unauthorized error below can only
  // come from the crumb.
  fake.server().route("POST", "/v1/finance/screener", Reply::json(R"({"finance":{"result":[]}})"));
  auto query = build_query(request()).value();
  auto page = fake.run(fetch_screener_page(fake.session(), query, 0, 50, domain::EquityScreenerSortField::Ticker,
                                           domain::SortDirection::Ascending, async::CancellationToken()));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind, ProviderErrorKind::Unauthorized);
  EXPECT_EQ(fake.server().request_count(), 2u);  // the cookie page and the crumb, once
}

TEST(YahooScreenerQuery, PageRequestThroughTheSession) {
  YahooFake fake;
  fake.serve_session();
  // Lives outside the handler and is captured by reference, so the count carries over from the
  // refused request to the repeated one.
  int calls = 0;
  fake.server().route("POST", "/v1/finance/screener", [&calls](const testkit::RecordedRequest&) {
    // The first page request is refused: the session is fetched again and the page repeated.
    return ++calls == 1 ? Reply::status_only(401)
                        : Reply::json(R"({"finance":{"result":[{"total":2,"quotes":[{"symbol":"A"}]},{"total":9}]}})");
  });
  const auto session = fake.session();
  auto query = build_query(request()).value();
  auto page = fake.run(fetch_screener_page(session, query, 100, 50, domain::EquityScreenerSortField::DividendYield,
                                           domain::SortDirection::Descending, async::CancellationToken()));
  ASSERT_TRUE(page.has_value());
  // The answer holds two results and only the first is used, so the 9 is ignored. The total is
  // taken as reported, although a single quote came with it.
  EXPECT_EQ(page->total, 2u);
  EXPECT_EQ(page->quotes.size(), 1u);
  // Once for the first session and once after the 401; a rejected session is not used again.
  EXPECT_EQ(fake.count("/v1/test/getcrumb"), 2u);
  // The last request is the repeated one, so the checks below show that the retry carries the full
  // body, crumb and cookie again.
  const auto sent = fake.server().requests().back();
  const auto body = kova::json::parse(sent.body).value();
  EXPECT_EQ(body.find("sortField")->as_string(), "forward_dividend_yield");
  EXPECT_EQ(body.find("sortType")->as_string(), "DESC");
  EXPECT_EQ(body.find("offset")->number_text(), "100");
  EXPECT_EQ(body.find("quoteType")->as_string(), "EQUITY");
  // The caller's tree goes into the body unchanged; paging and sorting are set beside it.
  EXPECT_EQ(kova::json::to_string(*body.find("query")), kova::json::to_string(query));
  EXPECT_TRUE(sent.query.ends_with("&formatted=false&lang=en-US&region=US&crumb=crumb-1")) << sent.query;
  EXPECT_EQ(sent.header("Cookie"), "A=1");

  // Replaces the counting handler. A missing result entry is a malformed answer, unlike an entry
  // with a total of 0 and no quotes, which is an empty list.
  fake.server().route("POST", "/v1/finance/screener", Reply::json(R"({"finance":{"result":[]}})"));
  auto empty = fake.run(fetch_screener_page(session, query, 0, 50, domain::EquityScreenerSortField::Ticker,
                                            domain::SortDirection::Ascending, async::CancellationToken()));
  EXPECT_EQ(empty.error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse}));
}

// The page POST carries the session's cookie, crumb and query: redirected to another port, it is
// not followed and the other host receives nothing.
TEST(YahooScreenerQuery, APageRedirectedElsewhereIsNotFollowed) {
  // Both codes ask the client to repeat the same method and body at the new address, so following
  // them would send the whole POST there.
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    YahooFake fake;
    // A second server has its own port and its own request count. Its answer is valid, so a
    // followed redirect would show up as a successful page.
    testkit::FakeServer elsewhere({.tls = true});
    elsewhere.route("POST", "/v1/finance/screener", Reply::json(R"({"finance":{"result":[{"total":1,"quotes":[]}]}})"));
    fake.serve_session();
    fake.server().route("POST", "/v1/finance/screener", Reply::redirect(status, elsewhere.base_url() + "/v1/finance/screener"));
    auto query = build_query(request()).value();
    auto page = fake.run(fetch_screener_page(fake.session(), query, 0, 50, domain::EquityScreenerSortField::Ticker,
                                             domain::SortDirection::Ascending, async::CancellationToken()));
    ASSERT_FALSE(page.has_value());
    // The error says that a redirect was the cause, so a caller can tell it from other failures.
    EXPECT_TRUE(page.error().redirected);
    // A redirect is not handled like a 401: the session is kept and the page is not asked for
    // again.
    EXPECT_EQ(fake.count("/v1/finance/screener"), 1u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
  }
}

}  // namespace
}  // namespace kova::provider::yfinance::screener
