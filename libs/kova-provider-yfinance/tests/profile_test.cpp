// The company profile: one full answer, the fallbacks, counts and rows, the warnings, and
// the request against the fake.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/yfinance/profile.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::profile {
namespace {

using domain::CompanyQuoteType;
using testing::YahooFake;
using testkit::Reply;

kova::json::Value json(std::string_view text) { return kova::json::parse(text).value(); }

std::string plain_text(const std::optional<kova::Decimal>& d) { return d ? d->to_plain_string() : "-"; }

domain::CompanyOverview parse_profile(std::string_view text) { return parse_company_profile("TEST", json(text)); }

TEST(CompanyProfile, FullAnswer) {
  const auto overview = parse_company_profile("MSFT", json(testing::fixture("quote_summary_profile_msft.json")));
  EXPECT_EQ(overview.ticker, "MSFT");
  EXPECT_EQ(overview.name, "Microsoft Corporation");
  EXPECT_EQ(overview.quote_type, CompanyQuoteType::Equity);
  EXPECT_TRUE(overview.warnings.empty());
  const auto& g = overview.general;
  EXPECT_EQ(g.description, "Makes software.");
  EXPECT_EQ(g.sector, "Information Technology");
  EXPECT_EQ(g.industry, "Software - Infrastructure");
  EXPECT_EQ(g.exchange, "NasdaqGS");
  EXPECT_EQ(g.currency, "USD");
  EXPECT_EQ(g.address, "Redmond, WA, United States");
  EXPECT_EQ(g.web_url, "https://www.microsoft.com/");
  EXPECT_EQ(g.full_time_employees, 228000u);
  EXPECT_EQ(g.fiscal_year_end_month, 9);  // 1,727,654,400 is 2024-09-30
  ASSERT_EQ(g.officers.size(), 2u);
  EXPECT_EQ(g.officers[1].title, "");
  const auto& s = overview.snapshot;
  EXPECT_EQ(plain_text(s.price), "192");
  EXPECT_EQ(plain_text(s.forward_dividend_yield), "0.005");  // 0.96 / 192
  EXPECT_EQ(plain_text(s.dividend_yield), "0.0071");
  EXPECT_EQ(s.ex_dividend_date, "2024-05-10");  // from calendarEvents
  EXPECT_EQ(s.dividend_date, "2024-06-13");
  EXPECT_EQ(plain_text(s.beta), "0.9");  // the fallback module
  EXPECT_EQ(plain_text(s.market_cap), "3100000000000");
  const auto& e = overview.eps;
  EXPECT_EQ(plain_text(e.estimate_current_quarter), "2.8");
  EXPECT_EQ(plain_text(e.estimate_next_quarter), "-");  // its entry alone decides: no "avg"
  EXPECT_EQ(plain_text(e.estimate_current_year), "11.8");
  EXPECT_EQ(plain_text(e.trailing), "11.45");
  const auto& a = overview.analysts;
  EXPECT_EQ(a.consensus, "buy");
  EXPECT_EQ(a.target_analyst_count, 50u);
  EXPECT_EQ(a.strong_buy, 10u);  // the "0m" entry, though it is not first
  EXPECT_EQ(a.hold, 5u);
  ASSERT_EQ(a.rating_trend.size(), 2u);  // -4m and the all-zero row dropped
  EXPECT_EQ(a.rating_trend[0].months_ago, 0);
  EXPECT_EQ(a.rating_trend[1].months_ago, 1);
  ASSERT_EQ(a.ratings.size(), 3u);
  EXPECT_EQ(a.ratings[0].date, "2024-05-10");
  EXPECT_EQ(a.ratings[0].action, "Upgrade");
  EXPECT_EQ(a.ratings[1].firm, "First");  // one date: answer order kept
  EXPECT_EQ(a.ratings[1].action, "Target raised");
  EXPECT_EQ(a.ratings[2].firm, "Second");
  EXPECT_EQ(plain_text(a.ratings[1].target_from), "-");  // a prior target of 0
  EXPECT_EQ(plain_text(a.ratings[1].target_to), "500");

  // The written form keeps every key, nested objects included.
  const std::string text = domain::company_profile_to_json(overview);
  EXPECT_TRUE(text.starts_with(R"({"ticker":"MSFT","name":"Microsoft Corporation","quoteType":"equity",)")) << text;
  EXPECT_NE(text.find(R"("exDividendDate":"2024-05-10")"), std::string::npos);
}

TEST(CompanyProfile, FallbacksAndMissingBlocks) {
  // currentPrice as an empty object falls to regularMarketPrice; no names: the ticker.
  auto o = parse_profile(R"({"financialData":{"currentPrice":{}},"price":{"regularMarketPrice":{"raw":10}},
                     "summaryDetail":{"trailingAnnualDividendYield":0.02,"dividendRate":0.5}})");
  EXPECT_EQ(plain_text(o.snapshot.price), "10");
  EXPECT_EQ(o.name, "TEST");
  EXPECT_EQ(plain_text(o.snapshot.forward_dividend_yield), "0.05");
  EXPECT_EQ(o.quote_type, CompanyQuoteType::Other);
  EXPECT_EQ(o.warnings, (std::vector<std::string>{std::string(kNoDescriptionWarning), std::string(kNoCoverageWarning)}));
  EXPECT_EQ(o.analysts.strong_buy, 0u);
  EXPECT_TRUE(o.general.officers.empty());
  EXPECT_EQ(o.general.address, "");

  // Price 0, or no rate: the trailing yield in both fields.
  o = parse_profile(R"({"assetProfile":{},"price":{"regularMarketPrice":0},
                "summaryDetail":{"trailingAnnualDividendYield":0.02,"dividendRate":0.5}})");
  EXPECT_EQ(plain_text(o.snapshot.forward_dividend_yield), "0.02");
  EXPECT_EQ(o.warnings, (std::vector<std::string>{std::string(kNoCoverageWarning)}));
  o = parse_profile(R"({"assetProfile":null,"financialData":{"targetMeanPrice":5}})");
  EXPECT_EQ(o.warnings, (std::vector<std::string>{std::string(kNoDescriptionWarning)}));

  // Dates: epoch 0 or a text give none; employees below 0 none.
  o = parse_profile(R"({"summaryDetail":{"exDividendDate":0},"calendarEvents":{"dividendDate":"2024-05-10"},
                "assetProfile":{"fullTimeEmployees":-3,"city":"Springfield","country":"United States"}})");
  EXPECT_EQ(o.snapshot.ex_dividend_date, std::nullopt);
  EXPECT_EQ(o.snapshot.dividend_date, std::nullopt);
  EXPECT_EQ(o.general.full_time_employees, std::nullopt);
  EXPECT_EQ(o.general.address, "Springfield, United States");

  // A trend without "0m" takes its first entry; "none" is no consensus, "None" is one.
  o = parse_profile(R"({"recommendationTrend":{"trend":[{"period":"-1m","buy":3},{"period":"-2m","buy":4}]},
                "financialData":{"recommendationKey":"none"}})");
  EXPECT_EQ(o.analysts.buy, 3u);
  EXPECT_EQ(o.analysts.consensus, std::nullopt);
  EXPECT_EQ(parse_profile(R"({"financialData":{"recommendationKey":"None"}})").analysts.consensus, "None");
}

TEST(CompanyProfile, SmallTables) {
  const std::pair<std::string, std::string> sectors[] = {
      {" consumer CYCLICAL ", "Consumer Discretionary"}, {"Utilities", "Utilities"}, {"technology", "Information Technology"},
      {"Financial", "Financials"}, {"healthcare ", "Health Care"}, {"", ""}};
  for (const auto& [in, out] : sectors) EXPECT_EQ(map_sector(in), out) << in;
  const std::pair<std::string, std::string> actions[] = {
      {" UP", "Upgrade"}, {"down", "Downgrade"}, {"Main", "Maintains"}, {"init", "Initiates"}, {"reit", "Reiterates"},
      {"", ""},           {"TARGET RAISED", "Target raised"},           {"élevé", "Élevé"}};
  for (const auto& [in, out] : actions) EXPECT_EQ(map_rating_action(in), out) << in;
  const std::pair<std::optional<std::string>, CompanyQuoteType> types[] = {
      {"etf", CompanyQuoteType::Etf},         {"MONEYMARKET", CompanyQuoteType::Fund},
      {"MUTUALFUND", CompanyQuoteType::Fund}, {"OPTION", CompanyQuoteType::Other},
      {" index ", CompanyQuoteType::Index},   {std::nullopt, CompanyQuoteType::Other},
      {"CRYPTOCURRENCY", CompanyQuoteType::Cryptocurrency}};
  for (const auto& [in, out] : types) EXPECT_EQ(quote_type_from_text(in), out) << in.value_or("none");
}

TEST(CompanyProfile, OfficersAndRatingsAreCapped) {
  std::string officers = R"({"assetProfile":{"companyOfficers":[)";
  for (int i = 1; i <= 10; ++i) {
    if (i > 1) officers += ",";
    officers += i == 2 ? R"({"title":"No name"})" : R"({"name":"P)" + std::to_string(i) + R"("})";
  }
  officers += "]}}";
  auto o = parse_profile(officers);
  ASSERT_EQ(o.general.officers.size(), 8u);
  EXPECT_EQ(o.general.officers[0].name, "P1");
  EXPECT_EQ(o.general.officers[1].name, "P3");
  EXPECT_EQ(o.general.officers[7].name, "P9");

  // 150 changes, one a day: the 100 newest, newest first.
  std::string history = R"({"upgradeDowngradeHistory":{"history":[)";
  for (int i = 0; i < 150; ++i) {
    if (i > 0) history += ",";
    history += R"({"epochGradeDate":)" + std::to_string(1700000000 + i * 86400) + R"(,"firm":"F)" + std::to_string(i) +
               R"(","action":"main"})";
  }
  history += R"(,{"epochGradeDate":0,"firm":"Zero"},{"epochGradeDate":1700000000}]}})";
  o = parse_profile(history);
  ASSERT_EQ(o.analysts.ratings.size(), 100u);
  EXPECT_EQ(o.analysts.ratings.front().firm, "F149");
  EXPECT_EQ(o.analysts.ratings.back().firm, "F50");
  EXPECT_EQ(o.warnings, (std::vector<std::string>{std::string(kNoDescriptionWarning)}));
}

TEST(CompanyProfile, RequestThroughTheSession) {
  YahooFake fake;
  fake.serve_session();
  fake.server().route("GET", "/v10/finance/quoteSummary/BRK-B",
                      testing::fixture_reply("quote_summary_profile_envelope.json"));
  const auto session = fake.session();
  const auto overview = fake.run(fetch_profile(session, " brk-b ", {}));
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ(overview->ticker, "BRK-B");
  EXPECT_EQ(overview->name, "Berkshire Hathaway Inc.");
  const auto requests = fake.server().requests();
  const auto& asked = requests.back();
  EXPECT_NE(asked.query.find("modules=assetProfile%2CsummaryDetail%2CdefaultKeyStatistics%2CfinancialData%2Cprice%2C"
                             "calendarEvents%2CearningsTrend%2CrecommendationTrend%2CupgradeDowngradeHistory"),
            std::string::npos)
      << asked.query;
  EXPECT_EQ(fake.run(fetch_profile(session, "  ", {})).error().kind, ProviderErrorKind::InvalidRequest);
  fake.server().route("GET", "/v10/finance/quoteSummary/NONE", Reply::json(R"({"quoteSummary":{"result":[]}})"));
  EXPECT_EQ(fake.run(fetch_profile(session, "none", {})).error().kind, ProviderErrorKind::InstrumentNotFound);
}

}  // namespace
}  // namespace kova::provider::yfinance::profile
