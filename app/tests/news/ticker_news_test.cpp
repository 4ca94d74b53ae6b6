// Company news of one ticker: the layers' row mappings, the merge (report order and notes,
// repeats, order, limits) and the five outside layers against loopback fakes.
#include "news/ticker_news.hpp"
#include "news/news_search.hpp"

#include <gtest/gtest.h>
#include <algorithm>

#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/provider/edgar/client.hpp"
#include "kova/provider/edgar/submissions.hpp"
#include "kova/provider/finnhub/company_news.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/corporate.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app::news_ticker {
namespace {

using domain::NewsItem;
using domain::NewsLayerState;
using domain::TickerNewsLayer;
using testkit::Reply;

// Makes a story from an id and a time. The headline is built from the id, so two stories with one
// id are equal in both. An empty time stands for an undated story.
NewsItem story(std::string id, std::string published_at) {
  NewsItem item;
  item.id = std::move(id);
  item.headline = "h " + item.id;
  item.published_at = std::move(published_at);
  return item;
}

// Keeps the order of the list, so one comparison checks which stories are left and how they are
// sorted.
std::vector<std::string> ids_of(const std::vector<NewsItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// Epoch seconds beyond what an instant holds give no time, on both roads, never a wrapped one.
TEST(TickerNewsRows, PublishTimesAtTheEdgesOfTheInstantRange) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  // An instant counts nanoseconds in 64 bits, which reach 9,223,372,036.85 seconds. So
  // 9,223,372,036 is the last whole second that fits, and one more gives an empty time. Zero and
  // negative seconds also mean that no time is known.
  const Case cases[] = {
      {1714571100, "2024-05-01T13:45:00+00:00"},
      {9'223'372'036, "2262-04-11T23:47:16+00:00"},
      {9'223'372'037, ""},
      {253'402'300'799, ""},  // 9999-12-31T23:59:59Z
      {0, ""},
      {-5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    provider::finnhub::FinnhubNewsRow row;
    // A headline is needed because the Finnhub mapping gives no story without one, and the result
    // is dereferenced below.
    row.headline = "Apple";
    row.datetime = c.seconds;
    EXPECT_EQ(news_from_finnhub_row(row, "AAPL")->published_at, c.text);
    provider::yfinance::NewsHit hit;
    hit.title = "Apple";
    hit.provider_publish_time = c.seconds;
    // The Yahoo mapping returns a story directly, not an optional, so it is read without a check.
    // Both mappings must give the same text for the same seconds.
    EXPECT_EQ(news_from_yahoo_search_item(hit, {"AAPL"}).published_at, c.text);
  }
}

TEST(TickerNewsRows, FinnhubRows) {
  struct Case {
    std::string related;
    std::vector<std::string> symbols;
  };
  // The asked ticker is put in front only if the list lacks it: "MSFT" gives AAPL, MSFT, while
  // "MSFT, ,AAPL" keeps its order. The comparison follows the upper-casing, so "aapl" counts as
  // present. The last case shows that repeats are kept and that only ASCII letters are raised: the
  // accented letter stays and the x after it becomes X.
  const Case cases[] = {{"MSFT, ,AAPL", {"MSFT", "AAPL"}},
                        {"", {"AAPL"}},
                        {"MSFT", {"AAPL", "MSFT"}},
                        {"aapl, ,msft ,BRK.b", {"AAPL", "MSFT", "BRK.B"}},
                        {"msft,Msft, \u00e9x", {"AAPL", "MSFT", "MSFT", "\u00e9X"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.related);
    provider::finnhub::FinnhubNewsRow row;
    row.headline = " Apple beats ";
    row.related = c.related;
    row.datetime = 1714571100;
    auto item = news_from_finnhub_row(row, "AAPL");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->symbols, c.symbols);
    EXPECT_EQ(item->headline, "Apple beats");
    // The row has no source, so the service's own name takes its place. The undated row further
    // down shows that a given source is trimmed and used instead.
    EXPECT_EQ(item->source, "Finnhub");
    EXPECT_EQ(item->published_at, "2024-05-01T13:45:00+00:00");
    EXPECT_EQ(item->source_kind, domain::NewsSourceKind::Finnhub);
    EXPECT_EQ(item->url, std::nullopt);
  }
  // A headline of blanks is empty after trimming, and such a row gives no story at all.
  provider::finnhub::FinnhubNewsRow blank;
  blank.headline = "   ";
  EXPECT_EQ(news_from_finnhub_row(blank, "AAPL"), std::nullopt);
  // Only the headline is needed. A row without a time is still a story, with an empty time that
  // the merge sorts behind the dated ones.
  provider::finnhub::FinnhubNewsRow undated;
  undated.headline = "x";
  undated.image = " https://img/x.png ";
  undated.source = " Reuters ";
  auto item = news_from_finnhub_row(undated, "AAPL");
  EXPECT_EQ(item->published_at, "");
  EXPECT_EQ(item->image_url, "https://img/x.png");
  EXPECT_EQ(item->source, "Reuters");
}

TEST(TickerNewsRows, AlpacaFilingAndActionRows) {
  provider::alpaca::AlpacaNewsRow row;
  row.headline = "Apple rises";
  // The blank symbol is dropped, " msft " is trimmed and raised, and the asked ticker is put in
  // front because the row does not name it.
  row.symbols = {" msft ", ""};
  // The creation time cannot be read, so the update time is used. It is turned into UTC: 04:04:05
  // at +01:00 becomes 03:04:05.
  row.created_at = "not a time";
  row.updated_at = "2024-01-02T04:04:05+01:00";
  auto alpaca = news_from_alpaca_row(row, "AAPL");
  ASSERT_TRUE(alpaca.has_value());
  EXPECT_EQ(alpaca->symbols, (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(alpaca->published_at, "2024-01-02T03:04:05+00:00");
  // A row without a source gets the service's name. Blanks are another matter, as the second
  // mapping of this row shows.
  EXPECT_EQ(alpaca->source, "Alpaca");
  EXPECT_EQ(alpaca->summary, std::nullopt);
  EXPECT_EQ(alpaca->url, std::nullopt);
  // A summary of blanks is none; a summary is trimmed; so is the url, a web address.
  row.summary = " \t ";
  row.url = " https://example.org/story ";
  row.source = "  ";
  alpaca = news_from_alpaca_row(row, "AAPL");
  ASSERT_TRUE(alpaca.has_value());
  EXPECT_EQ(alpaca->summary, std::nullopt);
  EXPECT_EQ(alpaca->url, "https://example.org/story");
  EXPECT_EQ(alpaca->source, "  ");  // blanks are a source as received
  row.summary = "  Shares rose.  ";
  EXPECT_EQ(news_from_alpaca_row(row, "AAPL")->summary, "Shares rose.");

  provider::edgar::RecentFiling filing;
  filing.form = "8-K";
  filing.accession_number = "0000320193-24-000001";
  filing.filing_date = std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::month{5}, std::chrono::day{2}};
  // The item numbers go into the headline as received, after a middle dot. A filing without them
  // gets the plain form "AAPL filed a 10-Q".
  filing.items = "2.02,9.01";
  // Differs from the form only in case, so it would tell the reader nothing new and is not used as
  // a summary.
  filing.description = "8-k";
  auto filed = news_from_filing(filing, "AAPL");
  EXPECT_EQ(filed.headline, "AAPL filed a 8-K \u00b7 items 2.02,9.01");
  EXPECT_EQ(filed.id, "sec-0000320193-24-000001");
  // A filing has a date but no hour, so noon UTC is filled in. That gives it a full time to be
  // sorted by among the other stories.
  EXPECT_EQ(filed.published_at, "2024-05-02T12:00:00+00:00");
  EXPECT_EQ(filed.summary, std::nullopt);  // only the form again
  EXPECT_EQ(filed.url, std::nullopt);

  provider::yfinance::corporate::CorporateActions actions;
  // Thirty dividends, from 2030 down to 2001. Only the newest has no amount, to cover the headline
  // without a price.
  for (int i = 30; i >= 1; --i) {  // newest first, as the reader gives them
    actions.dividends.push_back({std::chrono::year_month_day{std::chrono::year{2000 + i}, std::chrono::month{1},
                                                             std::chrono::day{15}},
                                 i == 30 ? std::optional<kova::Decimal>() : kova::Decimal::parse("0.2400").value()});
  }
  actions.splits.push_back({std::chrono::year_month_day{std::chrono::year{2020}, std::chrono::month{8},
                                                        std::chrono::day{31}},
                            "4/1"});
  auto items = news_from_corporate_actions(actions, "AAPL");
  // Twelve dividends and one split. The cut keeps the front of the list, so 2030 to 2019 remain at
  // positions 0 to 11 and the split follows at 12. This relies on the dividends arriving newest
  // first.
  ASSERT_EQ(items.size(), 13u);
  EXPECT_EQ(items[0].headline, "AAPL goes ex-dividend");
  EXPECT_EQ(items[0].id, "div-AAPL-2030-01-15");
  // The amount was read as 0.2400, and the zeros at its end are not shown.
  EXPECT_EQ(items[1].headline, "AAPL goes ex-dividend at 0.24");
  EXPECT_EQ(items[11].id, "div-AAPL-2019-01-15");
  EXPECT_EQ(items[12].headline, "AAPL splits 4/1");
  EXPECT_EQ(items[12].published_at, "2020-08-31T12:00:00+00:00");
  EXPECT_EQ(items[12].source, "Corporate actions");
}

// Gives each of the five outside layers its own copy of one list. The merge tests start from empty
// layers and then fill only those they are about.
LayerResults all_layers(std::vector<NewsItem> each) {
  return LayerResults{each, each, each, each, each};
}

TEST(TickerNewsMerge, SourcesInTheirOrderWithTheirNotes) {
  // Three layers fail with a provider error, Alpaca with a text of its own and Finnhub for want of
  // a key. In this structure Yahoo stands before Alpaca, while the report lists Alpaca first, so
  // positions cannot be carried over from one to the other.
  LayerResults failing{std::unexpected(provider::ProviderError{}), std::unexpected(provider::ProviderError{}),
                       std::unexpected(provider::ProviderError{}), LayerFailed{"Alpaca answered 500"},
                       NotConfigured{}};
  // The live feed's stories come as a separate argument because they are not loaded from outside.
  // The last argument is handed on unchanged as the time of fetching, so any text will do.
  auto merged = merge_ticker_news("AAPL", 0, {}, std::move(failing), "now");
  EXPECT_TRUE(merged.items.empty());
  // A provider error becomes a fixed sentence for its layer, while Alpaca's text is passed on word
  // for word. An empty live feed is Empty and not Failed, yet it has a note.
  const std::vector<domain::TickerNewsSource> expected{
      {TickerNewsLayer::LiveFeed, NewsLayerState::Empty, 0, "nothing on the live wire mentions this company yet"},
      {TickerNewsLayer::Filings, NewsLayerState::Failed, 0, "the SEC could not be reached"},
      {TickerNewsLayer::CorporateActions, NewsLayerState::Failed, 0, "the corporate-action feed could not be reached"},
      {TickerNewsLayer::Alpaca, NewsLayerState::Failed, 0, "Alpaca answered 500"},
      {TickerNewsLayer::YahooSearch, NewsLayerState::Failed, 0, "Yahoo could not be reached"},
      {TickerNewsLayer::Finnhub, NewsLayerState::Unconfigured, 0,
       "no Finnhub key is configured, so its stories are not in this list"},
  };
  EXPECT_EQ(merged.sources, expected);
  EXPECT_EQ(merged.fetched_at, "now");

  // Now the live feed has a story and the others succeed with nothing, which must be told apart
  // from a failure: Empty, and without a note.
  auto empty = merge_ticker_news("AAPL", 0, {story("l", "2024")}, all_layers({}), "now");
  for (std::size_t i = 1; i < empty.sources.size(); ++i) {
    EXPECT_EQ(empty.sources[i].state, NewsLayerState::Empty);
    EXPECT_EQ(empty.sources[i].note, std::nullopt);  // only the live feed explains an empty layer
  }
  EXPECT_EQ(empty.sources[0], (domain::TickerNewsSource{TickerNewsLayer::LiveFeed, NewsLayerState::Answered, 1, {}}));
}

TEST(TickerNewsMerge, FirstLayerWinsAndDatedStoriesComeNewestFirst) {
  LayerResults results = all_layers({});
  // The same id comes from the filings on 1 May and from Yahoo on 3 May. The filing wins because
  // its layer is earlier in the report, although Yahoo's copy is newer.
  auto filed = story("same", "2024-05-01T12:00:00+00:00");
  filed.source = "SEC EDGAR";
  results.filings = std::vector<NewsItem>{filed};
  auto yahoo_copy = story("same", "2024-05-03T00:00:00+00:00");
  // Covers three cases at once: an undated story, the repeat, and a story with the same time as
  // one of Alpaca's.
  results.yahoo = std::vector<NewsItem>{story("undated-y", ""), yahoo_copy, story("tie-y", "2024-05-02T00:00:00+00:00")};
  results.alpaca = std::vector<NewsItem>{story("tie-a", "2024-05-02T00:00:00+00:00")};
  results.finnhub = std::vector<NewsItem>{story("undated-f", "")};
  auto merged = merge_ticker_news("AAPL", 0, {story("undated-l", "")}, std::move(results), "now");
  // The two stories of 2 May tie and stand in layer order, Alpaca before Yahoo. "same" follows
  // with the filing's date of 1 May; with Yahoo's copy it would have come first. The undated ones
  // close the list, again in layer order: live feed, Yahoo, Finnhub.
  EXPECT_EQ(ids_of(merged.items),
            (std::vector<std::string>{"tie-a", "tie-y", "same", "undated-l", "undated-y", "undated-f"}));
  EXPECT_EQ(merged.items[2].source, "SEC EDGAR");
  EXPECT_EQ(merged.sources[1].items, 1u);  // filings and Yahoo both still count the repeat
  EXPECT_EQ(merged.sources[4].items, 3u);
}

TEST(TickerNewsMerge, Limits) {
  std::vector<NewsItem> many;
  // The numbers start at 1000 so that all have four digits and sort as text just as they do as
  // numbers. They make no real clock times, and none is needed here.
  for (int i = 0; i < 400; ++i) many.push_back(story("s" + std::to_string(1000 + i), "2024-01-01T00:00:" + std::to_string(1000 + i)));
  struct Case {
    std::uint32_t limit;
    std::size_t kept;
  };
  // A limit of 0 means the default of 120, and anything above 300 is cut to 300. With 400 stories
  // at hand, it is the limit that decides each result.
  for (const auto& c : {Case{0, 120}, Case{5, 5}, Case{1000, 300}, Case{300, 300}}) {
    SCOPED_TRACE(c.limit);
    LayerResults results = all_layers({});
    results.yahoo = many;
    auto merged = merge_ticker_news("AAPL", c.limit, {}, std::move(results), "now");
    ASSERT_EQ(merged.items.size(), c.kept);
    // The newest story was added last, so it can only be in front if the list is sorted before it
    // is cut.
    EXPECT_EQ(merged.items.front().id, "s1399");  // the newest kept
  }
}

// The five outside services on loopback fakes; the SEC's client insists on TLS.
struct LayersFixture {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer yahoo;
  testkit::FakeServer alpaca;
  testkit::FakeServer finnhub;
  testkit::FakeServer sec{{.tls = true}};

  // Points every layer at its fake. Without credentials the Alpaca and Finnhub fields stay empty,
  // which is how the loader learns that these services are not set up.
  OutsideLayers layers(bool credentials) {
    OutsideLayers out;
    out.search_client = std::make_shared<const http::Client>(
        *provider::clients::build_client(provider::clients::yahoo_plain()));
    out.search_base = yahoo.base_url();
    // All four Yahoo addresses are the same fake, so the search and the chart requests end up in
    // one list.
    out.data_client = std::make_shared<const provider::yfinance::YahooClient>(provider::yfinance::YahooClient{
        *provider::clients::build_client(provider::clients::yahoo_plain()),
        {yahoo.base_url(), yahoo.base_url(), yahoo.base_url(), yahoo.base_url()}});
    provider::edgar::EdgarClientOptions options;
    // The SEC client gets the fake's certificate with the addresses, because it has to verify the
    // TLS connection.
    options.endpoints = {sec.base_url(), sec.base_url(), sec.base_url()};
    options.ca_pem = sec.ca_pem();
    out.edgar = *provider::edgar::EdgarClient::create(options);
    out.alpaca_base = alpaca.base_url();
    out.finnhub_base = finnhub.base_url();
    if (credentials) {
      // The line break after the secret and the blanks around the Finnhub key are deliberate: the
      // header checks in the first layer test show that they are trimmed before sending.
      out.alpaca = AlpacaCredentials{std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("id")),
                                     std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("secret\n"))};
      out.finnhub_key = std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(" fh "));
    }
    return out;
  }
  // Loads for AAPL under the test time limit. Tests that ask for another ticker call the loader
  // themselves.
  LayerResults load(OutsideLayers layers, async::CancellationToken token = {}) {
    return *kova::testkit::block_on(runtime, load_ticker_news("AAPL", std::move(layers), std::move(token)));
  }
  // Gives every service a good answer. The search hits cover the tag cases: with and without the
  // ticker, no tags at all, other case, padding, and two share classes. For AAPL five of the eight
  // are kept, for BRK.B four.
  void answer_all() {
    yahoo.route("GET", "/v1/finance/search",
                Reply::json(R"({"news":[{"title":"Apple up","relatedTickers":["AAPL","MSFT"],"providerPublishTime":1714571100},)"
                            R"({"title":"Only Microsoft","relatedTickers":["MSFT"]},{"title":"Nobody named"},)"
                            R"({"title":"Lower case","relatedTickers":["aapl"]},)"
                            R"({"title":"Padded","relatedTickers":[" AAPL "]},)"
                            R"({"title":"Lower class","relatedTickers":["brk.b "]},)"
                            R"({"title":"Berkshire","relatedTickers":["BRK.B","AAPL"]},)"
                            R"({"title":"Both classes","relatedTickers":["BRK.B","BRK.A"]}]})"));
    yahoo.route("GET", "/v8/finance/chart/AAPL",
                Reply::json(R"({"chart":{"result":[{"meta":{"gmtoffset":0},"events":{"dividends":{"a":{"date":1715212800,"amount":0.25}}}}]}})"));
    sec.route("GET", "/files/company_tickers.json",
              Reply::json(R"({"0":{"cik_str":320193,"ticker":"AAPL","title":"Apple Inc."}})"));
    sec.route("GET", "/submissions/CIK0000320193.json",
              Reply::json(R"({"filings":{"recent":{"form":["10-Q"],"filingDate":["2024-05-03"],"accessionNumber":["0000320193-24-000069"],)"
                          R"("primaryDocument":["a.htm"],"primaryDocDescription":["10-Q"],"items":[""],"reportDate":["2024-03-30"]}}})"));
    // The story is tagged only "msft" and still belongs in the answer, since Alpaca's stories are
    // not dropped by their tags as Yahoo's are. The asked ticker is added in front.
    alpaca.route("GET", "/v1beta1/news", Reply::json(R"({"news":[{"headline":"Alpaca story","symbols":["msft"]}]})"));
    finnhub.route("GET", "/api/v1/company-news", Reply::json(R"([{"headline":"Finnhub story","related":"AAPL"}])"));
  }
};

TEST(TickerNewsLayers, FiveServicesAnswerTogether) {
  LayersFixture f;
  f.answer_all();
  auto results = f.load(f.layers(true));
  ASSERT_TRUE(results.yahoo.has_value());
  // Microsoft's alone and Berkshire's alone are dropped; "aapl" and " AAPL " are Apple's.
  std::vector<std::string> headlines;
  for (const auto& item : *results.yahoo) headlines.push_back(item.headline);
  EXPECT_EQ(headlines, (std::vector<std::string>{"Apple up", "Nobody named", "Lower case", "Padded", "Berkshire"}));
  ASSERT_EQ(results.yahoo->size(), 5u);
  // The asked ticker leads in every result. "Nobody named" has no tags and gets AAPL alone, and
  // Berkshire's BRK.B, AAPL is turned round to AAPL, BRK.B.
  EXPECT_EQ((*results.yahoo)[0].symbols, (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ((*results.yahoo)[1].symbols, (std::vector<std::string>{"AAPL"}));
  EXPECT_EQ((*results.yahoo)[2].symbols, (std::vector<std::string>{"AAPL"}));
  EXPECT_EQ((*results.yahoo)[3].symbols, (std::vector<std::string>{"AAPL"}));
  EXPECT_EQ((*results.yahoo)[4].symbols, (std::vector<std::string>{"AAPL", "BRK.B"}));
  // The search and the chart go out together, so the search is found by its path, not its place.
  const auto yahoo_requests = f.yahoo.requests();
  const auto search = std::find_if(yahoo_requests.begin(), yahoo_requests.end(),
                                   [](const auto& r) { return r.path == "/v1/finance/search"; });
  ASSERT_NE(search, yahoo_requests.end());
  // Only the start of the query is compared, which is enough to show that the ticker itself is
  // searched for.
  EXPECT_EQ(search->query.substr(0, 7), "q=AAPL&");
  ASSERT_TRUE(results.filings.has_value());
  ASSERT_EQ(results.filings->size(), 1u);
  EXPECT_EQ((*results.filings)[0].headline, "AAPL filed a 10-Q");
  ASSERT_TRUE(results.corporate_actions.has_value());
  ASSERT_EQ(results.corporate_actions->size(), 1u);
  EXPECT_EQ((*results.corporate_actions)[0].headline, "AAPL goes ex-dividend at 0.25");
  // std::get throws if the layer failed or was not configured, so this line also checks that
  // Alpaca answered.
  const auto& alpaca = std::get<std::vector<NewsItem>>(results.alpaca);
  EXPECT_EQ(alpaca.at(0).symbols, (std::vector<std::string>{"AAPL", "MSFT"}));
  // The stored secret ended in a line break, which may not stand in a header value, so it has to
  // be gone here.
  EXPECT_EQ(f.alpaca.requests().at(0).header("APCA-API-SECRET-KEY"), "secret");
  const auto& finnhub = std::get<std::vector<NewsItem>>(results.finnhub);
  EXPECT_EQ(finnhub.at(0).headline, "Finnhub story");
  EXPECT_EQ(f.finnhub.requests().at(0).header("X-Finnhub-Token"), "fh");
  EXPECT_EQ(f.finnhub.requests().at(0).query.substr(0, 12), "symbol=AAPL&");
}

TEST(TickerNewsLayers, WithoutCredentialsNothingIsAskedOfAlpacaOrFinnhub) {
  LayersFixture f;
  f.answer_all();
  auto results = f.load(f.layers(false));
  // A missing key is an outcome of its own, different from an empty list and from a failure, and
  // the merge turns it into the Unconfigured state.
  EXPECT_EQ(results.alpaca, LayerOutcome(NotConfigured{}));
  EXPECT_EQ(results.finnhub, LayerOutcome(NotConfigured{}));
  // The outcome alone would not show that the services were left in peace, so the requests are
  // counted too.
  EXPECT_EQ(f.alpaca.request_count() + f.finnhub.request_count(), 0u);
}

TEST(TickerNewsLayers, FailuresStayInTheirLayer) {
  LayersFixture f;
  f.answer_all();
  // These three routes replace the good answers set just before. The SEC keeps its own and must
  // still succeed next to the failures.
  f.yahoo.route("GET", "/v1/finance/search", Reply::status_only(429));
  f.finnhub.route("GET", "/api/v1/company-news", Reply::status_only(403));
  // The row has no headline, and that makes Alpaca's whole response unreadable instead of giving
  // an empty list.
  f.alpaca.route("GET", "/v1beta1/news", Reply::json(R"({"news":[{"summary":null}]})"));
  auto layers = f.layers(true);
  // Concerns only the client for corporate actions. The search has a client of its own and is
  // still sent, which is why it reports the 429 and not an unreachable host.
  layers.data_reachable = false;
  auto results = f.load(std::move(layers));
  EXPECT_EQ(results.yahoo.error().kind, provider::ProviderErrorKind::RateLimited);
  EXPECT_EQ(results.corporate_actions.error().kind, provider::ProviderErrorKind::Unavailable);
  EXPECT_TRUE(results.filings.has_value());
  EXPECT_EQ(results.alpaca, LayerOutcome(LayerFailed{"Alpaca's response could not be read"}));
  EXPECT_EQ(results.finnhub,
            LayerOutcome(LayerFailed{"Finnhub refused the request: company news is not on this key's plan"}));
  for (const auto& r : f.yahoo.requests()) EXPECT_NE(r.path, "/v8/finance/chart/AAPL");  // an unreachable host is not asked

  auto bad = f.layers(true);
  // A line break inside the secret cannot be trimmed away like the one at its end, and the key
  // below ends in a control character. Neither can go into a header, so both layers must fail
  // before anything is sent.
  bad.alpaca->secret = std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("sec\nret"));
  bad.finnhub_key = std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("k\x01"));
  // The first load already made requests to both services, so the count is remembered and compared
  // instead of being expected to be 0.
  const std::size_t asked = f.alpaca.request_count() + f.finnhub.request_count();
  auto refused = f.load(std::move(bad));
  EXPECT_EQ(refused.alpaca, LayerOutcome(LayerFailed{"the stored Alpaca credentials are unusable"}));
  EXPECT_EQ(refused.finnhub, LayerOutcome(LayerFailed{"the stored Finnhub key is unusable"}));
  EXPECT_EQ(f.alpaca.request_count() + f.finnhub.request_count(), asked);
}

TEST(TickerNewsLayers, AClassTickerKeepsItsTaggedStories) {
  LayersFixture f;
  f.answer_all();
  // The loader is called directly because the fixture's helper always asks for AAPL.
  auto results = *f.runtime.block_on(load_ticker_news("BRK.B", f.layers(false), async::CancellationToken{}));
  ASSERT_TRUE(results.yahoo.has_value());
  std::vector<std::vector<std::string>> symbols;
  for (const auto& item : *results.yahoo) symbols.push_back(item.symbols);
  // In the order received: the hit without tags, the one tagged "brk.b ", Berkshire's and the one
  // with both classes. The asked ticker leads each list, and the other tags follow.
  EXPECT_EQ(symbols,
            (std::vector<std::vector<std::string>>{{"BRK.B"}, {"BRK.B"}, {"BRK.B", "AAPL"}, {"BRK.B", "BRK.A"}}));
}

TEST(TickerNewsLayers, ASuffixedTickerAsksTheSecNothing) {
  LayersFixture f;
  // No routes are set in this test, so whatever is asked finds no prepared answer. The filings
  // must come back as an empty success and not as an error.
  auto results = *f.runtime.block_on(load_ticker_news("BRK.B", f.layers(false), async::CancellationToken{}));
  ASSERT_TRUE(results.filings.has_value());
  EXPECT_TRUE(results.filings->empty());
  // Not even the company table may be requested, so the ticker has to be turned away before the
  // first lookup.
  EXPECT_EQ(f.sec.request_count(), 0u);
}

}  // namespace
}  // namespace kova::app::news_ticker
