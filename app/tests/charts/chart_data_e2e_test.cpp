// End to end: the chart data commands through the real executable against loopback fakes of
// LSE and Yahoo: a chart from LSE, the keyless fallback while LSE fails, the error while both
// fail, an export written to a temporary folder, and the macro search over the catalogue.
#include <gtest/gtest.h>

#include <string>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// The AAPL instrument that history_request puts into each request it builds.
const std::string kInstrument =
    R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity","currency":"USD",)"
    R"("exchange":null,"contractMultiplier":"1"})";

// Builds the inner history object, without the "request" wrapper, because the export nests it
// under "history" instead. The window is raw JSON pasted in unquoted, for example
// {"kind":"daily","range":"ytd"}, whereas the interval is a plain word that gets its quotes here.
// Calls with the same arguments give identical text, which the cache steps below rely on.
std::string history_request(const std::string& window, const std::string& interval = "oneDay") {
  return R"({"instrument":)" + kInstrument + R"(,"providerSymbol":"AAPL","providerDataset":"stocks","interval":")" +
         interval + R"(","window":)" + window + R"(,"includeHeikinAshi":false})";
}

// Three weekday bars at the start of the year (newest first, as the vendor sends them).
const char* kCandles = R"([
  {"date": "2026-01-06T14:30:00Z", "open": 102, "high": 104, "low": 101, "close": 103.50, "volume": 1200},
  {"date": "2026-01-05T14:30:00Z", "open": 101, "high": 103, "low": 100, "close": 102, "volume": 1100},
  {"date": "2026-01-02T14:30:00Z", "open": 100, "high": 102, "low": 99, "close": 101.25, "volume": 1000}
])";

// Yahoo's answer is built to be told apart from LSE's: two bars instead of three, and prices near
// 90 instead of 100. The timestamps are Unix seconds: 1767364200 is 2026-01-02T14:30:00Z and
// 1767623400 is 2026-01-05T14:30:00Z, so both fall in the same window as the LSE candles.
const char* kYahooChart =
    R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS","gmtoffset":-18000},)"
    R"("timestamp":[1767364200,1767623400],"indicators":{"quote":[{"open":[90,91],"high":[92,93],"low":[89,90],)"
    R"("close":[91,92],"volume":[500,600]}]}}],"error":null}})";

// Returns the raw answer line whether or not the call succeeded; it serves as the failure message.
std::string ok_or_line(const test_support::CallAnswer& a) { return a.line; }

// The steps share one running app and build on each other: the first chart fills the cache that
// the export and the last request read, and the routes are switched to failures only after that.
// Moving a step changes what the later ones prove.
TEST(ChartDataEndToEnd, LoadsFallsBackFailsAndExports) {
  testkit::FakeServer lse;
  testkit::FakeServer yahoo;
  lse.route("GET", "/vault/candles", Reply::json(kCandles));
  yahoo.route("GET", "/v8/finance/chart/AAPL", Reply::json(kYahooChart));
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"},
                                                {"lse.stream", lse.ws_url()},
                                                {"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  // No key yet: the keyless feed alone is not enough.
  auto unconfigured = kova.call("get_chart_history", R"({"request":)" +
                                                         history_request(R"({"kind":"daily","range":"ytd"})") + "}");
  ASSERT_FALSE(unconfigured.ok) << unconfigured.line;
  // For a failed call the result holds the error object, whose "code" is the stable part to
  // compare.
  EXPECT_EQ(unconfigured.result.find("code")->as_string(), "provider_unconfigured");

  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;

  // LSE answers: sorted bars of LSE.
  auto daily = kova.call("get_chart_history",
                         R"({"request":)" + history_request(R"({"kind":"daily","range":"ytd"})") + "}");
  ASSERT_TRUE(daily.ok) << ok_or_line(daily);
  EXPECT_EQ(daily.result.find("provider")->as_string(), "londonStrategicEdge");
  EXPECT_EQ(daily.result.find("interval")->as_string(), "oneDay");
  ASSERT_EQ(daily.result.find("bars")->as_array().size(), 3u);
  // The fake sends 6 January first, so finding 2 January at index 0 shows that the bars were
  // sorted.
  EXPECT_EQ(daily.result.find("bars")->as_array()[0].find("observedAt")->as_string(), "2026-01-02T14:30:00Z");
  // The request says includeHeikinAshi false; the key is still present in the answer, with null as
  // its value.
  EXPECT_TRUE(daily.result.find("heikinAshiBars")->is_null());
  const auto candles = lse.requests();
  ASSERT_FALSE(candles.empty());
  // The stored key has to travel in this header. The last recorded request is used, as it was made
  // after the key was set.
  EXPECT_EQ(candles.back().header("x-api-key"), "lse-e2e");

  // The export of the same chart comes from the cache and goes only where the save dialog pointed.
  test_support::TempDir folder("kova-chart-export");
  const auto csv_path = folder.path() / "aapl.csv";
  // The text stops right before the path value. export_to adds the quoted path and the two closing
  // braces, and does not escape it, so the path must be valid inside a JSON string as it stands.
  const std::string export_args_head =
      R"({"request":{"history":)" + history_request(R"({"kind":"daily","range":"ytd"})") + R"(,"destinationPath":)";
  auto export_to = [&](const std::string& path, std::string_view window = "main") {
    return kova.call("export_price_history", export_args_head + "\"" + path + "\"}}", window);
  };
  // Accepts only a refusal with this particular code, so an export that fails for another reason
  // does not pass as a refused path. The null check comes first because an answer may have no
  // "code".
  auto refused_path = [](const test_support::CallAnswer& answer) {
    return !answer.ok && answer.result.find("code") != nullptr &&
           answer.result.find("code")->as_string() == "export_path_invalid";
  };
  // No dialog chose it yet.
  EXPECT_TRUE(refused_path(export_to(csv_path.string()))) << "unchosen path accepted";
  auto chosen = kova.choose_save_path(csv_path.string());
  ASSERT_TRUE(chosen.ok) << chosen.line;
  EXPECT_EQ(chosen.result.as_string(), csv_path.string());
  // Another file of the same folder, and the chosen one from a widget, are refused.
  EXPECT_TRUE(refused_path(export_to((folder.path() / "other.csv").string())));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "other.csv"));
  auto from_widget = export_to(csv_path.string(), "widget-1");
  // Only the failure is checked for the widget, not a code. The missing file afterwards shows that
  // nothing was written before the refusal.
  EXPECT_FALSE(from_widget.ok) << from_widget.line;
  EXPECT_FALSE(std::filesystem::exists(csv_path));

  // The same path now works from the main window, so the two refused attempts above did not use up
  // the dialog's choice.
  auto exported = export_to(csv_path.string());
  ASSERT_TRUE(exported.ok) << exported.line;
  // The count covers the bars and leaves out the header line.
  EXPECT_EQ(exported.result.find("rows")->number_text(), "3");
  EXPECT_EQ(exported.result.find("truncated")->as_bool(), false);
  const std::string csv = test_support::read_file(csv_path);
  // The whole file is compared, which fixes the column order, the oldest-first rows and the final
  // newline. Times are written with "+00:00" where the JSON answer uses "Z", and 103.50 keeps its
  // trailing zero, so prices keep the digits the vendor sent.
  EXPECT_EQ(csv,
            "date,open,high,low,close,volume\n"
            "2026-01-02T14:30:00+00:00,100,102,99,101.25,1000\n"
            "2026-01-05T14:30:00+00:00,101,103,100,102,1100\n"
            "2026-01-06T14:30:00+00:00,102,104,101,103.50,1200\n");
  // The answer is used up: writing there again needs the dialog again.
  EXPECT_TRUE(refused_path(export_to(csv_path.string())));
  // A cancelled dialog chooses nothing.
  kova.answer_next_dialog(std::nullopt);
  // The empty answer must be queued before this call. Cancelling is a success with a null result,
  // not an error.
  auto cancelled = kova.call("plugin:dialog|save");
  ASSERT_TRUE(cancelled.ok) << cancelled.line;
  EXPECT_TRUE(cancelled.result.is_null());
  EXPECT_TRUE(refused_path(export_to(csv_path.string())));
  // A chosen path still has to be a writable file path.
  ASSERT_TRUE(kova.choose_save_path("prices.csv").ok);
  // The dialog did return this path, so the refusal comes from the path itself: it is relative and
  // names no folder.
  EXPECT_TRUE(refused_path(export_to("prices.csv")));

  // LSE fails: a new chart comes from the keyless feed with the notice.
  lse.route("GET", "/vault/candles", Reply::status_only(503));
  // An explicit range is used because the year-to-date chart is already cached and would be
  // answered without touching the failing route.
  const std::string range = R"({"kind":"range","start":"2026-01-01T00:00:00Z","end":"2026-02-01T00:00:00Z"})";
  auto outage = kova.call("get_chart_history", R"({"request":)" + history_request(range) + "}");
  ASSERT_TRUE(outage.ok) << outage.line;
  EXPECT_EQ(outage.result.find("provider")->as_string(), "yFinance");
  // Two bars is the size of Yahoo's answer; LSE's has three.
  ASSERT_EQ(outage.result.find("bars")->as_array().size(), 2u);
  ASSERT_EQ(outage.result.find("warnings")->as_array().size(), 1u);
  EXPECT_EQ(outage.result.find("warnings")->as_array()[0].as_string(),
            "LSE is unavailable; bars come from the keyless directory feed.");
  EXPECT_TRUE(kova.wait_err("event=chart_history_outage_fallback"));

  // Both fail: a chart with nothing cached answers the provider error.
  yahoo.route("GET", "/v8/finance/chart/AAPL", Reply::status_only(503));
  // Interval and window both differ from the earlier requests, so neither the LSE chart nor the
  // fallback chart in the cache can answer this one.
  auto failed = kova.call("get_chart_history",
                          R"({"request":)" + history_request(R"({"kind":"intraday","days":2})", "oneHour") + "}");
  ASSERT_FALSE(failed.ok) << failed.line;
  EXPECT_EQ(failed.result.find("code")->as_string(), "provider_unavailable");
  EXPECT_TRUE(kova.wait_err("event=provider_operation_failed operation=chart_history provider=LondonStrategicEdge"));
  // The chart loaded earlier is still answered from the cache while both fail.
  auto cached = kova.call("get_chart_history",
                          R"({"request":)" + history_request(R"({"kind":"daily","range":"ytd"})") + "}");
  // This is the first request again, word for word, and it still names LSE as the provider
  // although LSE now returns 503.
  ASSERT_TRUE(cached.ok) << cached.line;
  EXPECT_EQ(cached.result.find("provider")->as_string(), "londonStrategicEdge");

  // Closing the input makes the app end by itself. Waiting for its exit before the last check
  // means the log is searched for the stored key after the app has finished writing.
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  EXPECT_EQ(kova.err().find("lse-e2e"), std::string::npos);
}

// One unreadable candle row makes the whole LSE answer malformed: a stock is charted from the
// keyless feed with the outage notice, a currency pair (which that feed does not serve) fails.
TEST(ChartDataEndToEnd, OneBadLseRowIsAnOutageNotAShortChart) {
  testkit::FakeServer lse;
  testkit::FakeServer yahoo;
  // The middle row has no "close". Skipping just that row would leave two bars, the same number as
  // Yahoo's answer, so the bar count alone cannot show which feed was used; the provider and the
  // warning do.
  const std::string bad = R"([
    {"date": "2026-01-06T14:30:00Z", "open": 102, "high": 104, "low": 101, "close": 103.50},
    {"date": "2026-01-05T14:30:00Z", "open": 101, "high": 103, "low": 100},
    {"date": "2026-01-02T14:30:00Z", "open": 100, "high": 102, "low": 99, "close": 101.25}
  ])";
  lse.route("GET", "/vault/candles", Reply::json(bad));
  yahoo.route("GET", "/v8/finance/chart/AAPL", Reply::json(kYahooChart));
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"},
                                                {"lse.stream", lse.ws_url()},
                                                {"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  const std::string range = R"({"kind":"range","start":"2026-01-01T00:00:00Z","end":"2026-02-01T00:00:00Z"})";

  auto stock = kova.call("get_chart_history", R"({"request":)" + history_request(range) + "}");
  ASSERT_TRUE(stock.ok) << stock.line;
  EXPECT_EQ(stock.result.find("provider")->as_string(), "yFinance");
  EXPECT_EQ(stock.result.find("bars")->as_array().size(), 2u);
  ASSERT_EQ(stock.result.find("warnings")->as_array().size(), 1u);
  EXPECT_EQ(stock.result.find("warnings")->as_array()[0].as_string(),
            "LSE is unavailable; bars come from the keyless directory feed.");

  // The pair's symbol has a slash while its provider symbol has none. The LSE route ignores the
  // query, so this request receives the same malformed rows as the stock did.
  const std::string pair =
      R"({"instrument":{"id":"currency:EURUSD","symbol":"EUR/USD","displayName":"Euro / US Dollar",)"
      R"("assetClass":"currency","currency":"USD","exchange":null,"contractMultiplier":"1"},)"
      R"("providerSymbol":"EURUSD","providerDataset":"forex","interval":"oneDay","window":)" + range +
      R"(,"includeHeikinAshi":false})";
  auto forex = kova.call("get_chart_history", R"({"request":)" + pair + "}");
  ASSERT_FALSE(forex.ok) << forex.line;
  EXPECT_EQ(forex.result.find("code")->as_string(), "provider_unavailable");
  // The error carries no bars, so the two readable rows are not passed on as a partial chart.
  EXPECT_EQ(forex.result.find("bars"), nullptr);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// The catalogue mixes a stock with four economic series, so the searches have something to leave
// out, to cut off at the limit and to return with a blank id.
TEST(ChartDataEndToEnd, MacroSearchRanksTheCatalogue) {
  testkit::FakeServer lse;
  lse.route("GET", "/vault/catalog", Reply::json(R"([
    {"dataset": "stocks", "symbol": "AAPL", "name": "Apple Inc.", "currency": "USD", "country": "US"},
    {"dataset": "economics", "symbol": "US_CPI", "name": "US consumer prices", "category": "Inflation",
     "country": "us", "country_name": "United States", "frequency": "Monthly", "unit": "%",
     "last_tick": "2024-05-31T12:00:00Z"},
    {"dataset": "economics", "symbol": "GB_CPI", "name": "UK consumer prices", "category": "Inflation",
     "country": "gb", "country_name": "United Kingdom", "frequency": "Monthly", "unit": "%"},
    {"dataset": "economics", "symbol": "US_GDP_Y", "name": "US GDP", "category": "GDP",
     "country": "us", "country_name": "United States", "frequency": "Yearly", "unit": "USD Billion"},
    {"dataset": "economics", "symbol": "   ", "name": "Blank id survey", "category": "Survey", "country": "us",
     "frequency": "Monthly"}
  ])"));
  // No Yahoo endpoint is given, as this test makes no chart request.
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"}, {"lse.stream", lse.ws_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto unconfigured = kova.call("search_chart_macro", R"({"request":{"query":"cpi","limit":5,"includeSlow":true}})");
  ASSERT_FALSE(unconfigured.ok);
  EXPECT_EQ(unconfigured.result.find("code")->as_string(), "provider_unconfigured");
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;

  // Both words must match, in any case and order, and they may match in different fields: "cpi" is
  // found in the symbol GB_CPI and "uk" in the name "UK consumer prices". US_CPI matches the first
  // word only and is left out. A monthly series still counts when includeSlow is false.
  auto found = kova.call("search_chart_macro", R"({"request":{"query":"CPI uk","limit":5,"includeSlow":false}})");
  ASSERT_TRUE(found.ok) << found.line;
  const auto& series = found.result.find("series")->as_array();
  ASSERT_EQ(series.size(), 1u) << found.line;
  // The answer changes the case of the catalogue's values: the id GB_CPI becomes "gb_cpi" and the
  // country "gb" becomes "GB".
  EXPECT_EQ(series[0].find("seriesId")->as_string(), "gb_cpi");
  EXPECT_EQ(series[0].find("country")->as_string(), "GB");
  EXPECT_EQ(found.result.find("truncated")->as_bool(), false);

  // At least US_CPI and US_GDP_Y match "us", so a limit of 1 must cut the list and set the
  // truncated flag.
  auto slow = kova.call("search_chart_macro", R"({"request":{"query":"us","limit":1,"includeSlow":true}})");
  ASSERT_TRUE(slow.ok) << slow.line;
  EXPECT_EQ(slow.result.find("series")->as_array().size(), 1u);
  EXPECT_EQ(slow.result.find("truncated")->as_bool(), true);
  // A series whose id is blanks only is listed with an empty id.
  auto blank = kova.call("search_chart_macro", R"({"request":{"query":"blank id survey","limit":5,"includeSlow":true}})");
  ASSERT_TRUE(blank.ok) << blank.line;
  ASSERT_EQ(blank.result.find("series")->as_array().size(), 1u) << blank.line;
  EXPECT_EQ(blank.result.find("series")->as_array()[0].find("seriesId")->as_string(), "");
  // One catalogue load serves every search.
  std::size_t catalog_requests = 0;
  for (const auto& r : lse.requests()) catalog_requests += r.path == "/vault/catalog" ? 1 : 0;
  // The count covers the whole test, including the search refused for lack of a key, so the later
  // searches must reuse the catalogue loaded by an earlier one.
  EXPECT_EQ(catalog_requests, 1u);
}

}  // namespace
}  // namespace kova::app
