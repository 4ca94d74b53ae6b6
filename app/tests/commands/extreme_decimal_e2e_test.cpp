// Every command whose arguments, outside answers or stored rows carry a decimal, called through
// the real executable with the extremes of the decimal range (+-7.9e28, 1e-28, 0, and 1e20, whose
// square leaves the range) in its arguments, in the loopback fakes' answers (LSE, Yahoo, Alpaca,
// the Interactive Brokers gateway)
// and in the stored rows (paper fills, trade plans, alerts): each answers a result or its error,
// never the internal error, and the process answers get_health after it. Every command of the
// table has a row here or is listed as carrying no decimal, so a command added later without a row
// fails the walk.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/storage/paper.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::extreme_decimals {
namespace {

using testkit::Reply;

// Kept as text so that every digit reaches the JSON and the SQL as written. The first is 2^96 - 1.
// Products show why 1e20 is here: it fits on its own, but 1e20 times 1e20 is 1e40, far above
// 7.9e28. The walk picks by index, so a new figure adds three rounds and needs two more symbols in
// round_symbol.
const std::vector<std::string> kExtremes = {"79228162514264337593543950335", "-79228162514264337593543950335",
                                            "0.0000000000000000000000000001", "0", "100000000000000000000"};

// The extreme figure the fakes answer with in this round, and whether LSE's bars fail (so that
// the keyless feed's answer is read instead).
std::atomic<std::size_t> current{0};
// The walk sets both values between calls while the fakes read them as they answer, on threads of
// their own, hence the atomics.
std::atomic<bool> lse_bars_fail{false};
// A symbol of its own for each round, so that no chart of an earlier round answers from the cache.
std::string round_symbol() {
  static constexpr const char* kSymbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "META", "TSLA", "GOOG", "NFLX", "ORCL", "INTC"};
  // Two symbols for each figure, one with LSE's bars working and one with them failing: figure 3
  // with failing bars gives 3 * 2 + 1 = 7, NFLX. Five figures use up the ten symbols exactly; with
  // a sixth the remainder would start again at AAPL and meet a cached chart.
  return kSymbols[(current.load() * 2 + (lse_bars_fail.load() ? 1 : 0)) % 10];
}
std::string instrument(const std::string& multiplier) {
  // The multiplier is the only decimal of an instrument. Callers pass x to test it, or "1" where
  // another field of the same request carries the extreme.
  return R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity","currency":"USD",)"
         R"("exchange":null,"contractMultiplier":")" + multiplier + R"("})";
}

// The extreme goes in through the instrument's multiplier; the prices of the chart come from the
// fakes' answers. The symbol changes with the round, so the text must be built anew for each call
// and not kept.
std::string history(const std::string& x, const std::string& interval = "oneDay") {
  return R"({"instrument":)" + instrument(x) + R"(,"providerSymbol":")" + round_symbol() +
         R"(","providerDataset":"stocks","interval":")" +
         interval + R"(","window":{"kind":"daily","range":"ytd"},"includeHeikinAshi":true})";
}

// A price travels as an array of the figure as text, its currency and its kind.
std::string price(const std::string& x) { return R"([")" + x + R"(","USD","last"])"; }

using Args = std::function<std::string(const std::string& x)>;
// Wraps a constant text as a function that ignores x, so that the walk can treat all rows alike.
// The lambda returns a copy each time because the same row is called in many rounds.
Args fixed(std::string args) {
  return [args = std::move(args)](const std::string&) { return args; };
}

// The arguments of each command for one extreme figure x (constant where the decimal comes from a
// fake's answer or a stored row).
const std::map<std::string, Args, std::less<>> kRows = {
    {"get_chart_history", [](const std::string& x) { return R"({"request":)" + history(x) + "}"; }},
    {"export_price_history",
     [](const std::string& x) {
       // The folder does not exist, so nothing can be written there. The row is still worth
       // calling: an error is an accepted answer, as long as it is not the internal one.
       return R"({"request":{"history":)" + history(x) + R"(,"destinationPath":"/nonexistent/prices.csv"}})";
     }},
    {"get_chart_comparisons",
     [](const std::string& x) {
       // The main instrument has the extreme multiplier and the compared one an ordinary 1, so the
       // two kinds meet in one request.
       return R"({"request":{"instrument":)" + instrument(x) +
              R"(,"providerSymbol":"AAPL","providerDataset":"stocks","interval":"oneDay",)"
              R"("window":{"kind":"daily","range":"ytd"},"comparisons":[{"instrument":)" +
              instrument("1") + R"(,"providerSymbol":"MSFT","providerDataset":"stocks"}],"macros":[],)"
              R"("normalization":"rebase100","expressions":[]}})";
     }},
    {"compute_chart_indicators",
     [](const std::string& x) {
       std::string bars;
       // Eight bars, one for each day from 2 to 9. The date is put together as "2026-03-0" and one
       // digit, so the range cannot go past 9 without changing that text.
       for (int day = 2; day <= 9; ++day) {
         if (!bars.empty()) bars += ",";
         bars += R"({"observedAt":"2026-03-0)" + std::to_string(day) + R"(T14:30:00Z","open":)" + price(x) +
                 R"(,"high":)" + price(x) + R"(,"low":)" + price(day % 2 ? x : "1") + R"(,"close":)" + price(x) +
                 R"(,"volume":")" + (x.front() == '-' ? std::string("1") : x) + R"("})";
       }
       return R"({"request":{"bars":[)" + bars + R"(],"indicators":["rsi","macd","bollinger","vwap","obv"]}})";
     }},
    {"get_company_profile", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_company_earnings", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_company_ownership", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_company_financials", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_company_peers", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_company_statistics", fixed(R"({"request":{"ticker":"AAPL","window":{"kind":"trailing","months":12}}})")},
    {"get_ratio_analysis",
     fixed(R"({"request":{"ticker":"AAPL","benchmark":"SPY","period":"oneYear","rollingWindow":60}})")},
    {"get_company_dividends", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_chart_events", fixed(R"({"request":{"ticker":"AAPL","types":[],"start":null,"end":null}})")},
    {"get_chart_fundamentals", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_revenue_segments", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_quote", [](const std::string& x) { return R"({"request":{"instrument":)" + instrument(x) + R"(,"providerSymbol":"AAPL"}})"; }},
    {"get_history",
     [](const std::string& x) {
       return R"({"request":{"instrument":)" + instrument(x) +
              R"(,"providerSymbol":"AAPL","interval":"oneDay","start":"2026-01-01T00:00:00Z",)"
              R"("end":"2026-02-01T00:00:00Z","limit":10}})";
     }},
    {"subscribe_prices",
     [](const std::string& x) {
       // Each subscription row names its own channel number, 1 here, 2 for the price alerts and 3
       // for the option quotes, so their events are not mixed up.
       return R"({"input":{"subscriptionId":"s1","instruments":[{"instrument":)" + instrument(x) +
              R"(,"providerSymbol":"AAPL"}]},"onEvent":{"$channel":1}})";
     }},
    {"get_market_movers", fixed(R"({"request":{"category":"gainers","limit":30}})")},
    {"get_equity_screener",
     fixed(R"({"request":{"requestId":"r1","universe":"sp500","filters":[],"sort":"marketCap","direction":"descending",)"
           R"("page":0,"pageSize":50,"currency":"USD","primaryOnly":true,"hideNoTrades":true}})")},
    {"get_market_overview", fixed(R"({"request":{"items":[]}})")},
    {"get_intraday_market_map", fixed(R"({"request":{"index":"dow"}})")},
    {"get_forex_matrix", fixed("{}")},
    {"get_sector_rotation", fixed("{}")},
    {"subscribe_price_alerts", fixed(R"({"input":{"subscriptionId":"a1"},"onEvent":{"$channel":2}})")},
    {"save_price_alert",
     [](const std::string& x) {
       // The instrument is ordinary; the extreme is the threshold that the alert stores.
       return R"({"input":{"id":"","instrument":)" + instrument("1") +
              R"(,"providerSymbol":"AAPL","parameter":"price","operator":"above","threshold":")" + x +
              R"(","enabled":true}})";
     }},
    {"get_earnings_calendar", fixed(R"({"request":{"weekStart":"2024-05-01"}})")},
    {"get_earnings_calls_board", fixed("{}")},
    {"get_thirteen_f_holdings", fixed(R"({"request":{"cik":"0001067983"}})")},
    {"get_option_chain", fixed(R"({"request":{"ticker":"AAPL"}})")},
    {"get_option_quotes", fixed(R"({"request":{"symbols":["AAPL300117C00100000"]}})")},
    {"subscribe_option_quotes",
     fixed(R"({"input":{"subscriptionId":"q1","symbols":["AAPL300117C00100000"]},"onEvent":{"$channel":3}})")},
    {"get_option_gamma_exposure",
     fixed(R"({"request":{"ticker":"AAPL","scope":"expiry","rangePct":10,"chartStrikes":20,"convention":"longCalls"}})")},
    {"get_option_strike_flow",
     fixed(R"({"request":{"ticker":"AAPL","scope":"all","rangePct":10,"chartStrikes":20,"metric":"both","side":"both"}})")},
    {"get_option_volatility_surface", fixed(R"({"request":{"ticker":"AAPL","metric":"iv","axis":"strike"}})")},
    {"get_economic_calendar", fixed(R"({"request":{"start":"2025-03-10T14:00:00Z","end":"2025-03-12T09:00:00Z"}})")},
    {"get_cot_history", fixed(R"({"request":{"displaySymbol":"6E","limit":52}})")},
    {"preview_order",
     [](const std::string& x) {
       // Quantity, limit price and reference price are all x, so any order value is x times x: for
       // 1e20 that is 1e40, which no decimal here can hold.
       return R"({"intent":{"symbol":"AAPL","quantity":")" + x + R"(","orderType":"limit","timeInForce":"day",)"
              R"("limitPrice":")" + x + R"(","referencePrice":")" + x + R"("}})";
     }},
    {"estimate_order", fixed(R"({"input":{"token":"tok-x"}})")},
    {"submit_order", fixed(R"({"input":{"token":"tok-x"}})")},
    {"get_orders", fixed(R"({"request":{"limit":10}})")},
    {"get_portfolio",
     [](const std::string& x) {
       // The instrumentId is the same as that of the fills stored before the app starts, so the
       // extreme mark meets a book that has rows for it. refreshMarks is false, so the mark given
       // here is the one to use.
       return R"({"request":{"refreshMarks":false,"liveMarks":[{"instrumentId":"alpaca:AAPL","price":")" + x +
              R"(","currency":"USD","provider":"alpaca","observedAt":"2026-01-02T15:00:00Z","stale":false}]}})";
     }},
    {"save_paper_account",
     [](const std::string& x) { return R"({"input":{"baseCurrency":"USD","openingCash":")" + x + R"("}})"; }},
    {"record_paper_fill",
     [](const std::string& x) {
       // Multiplier, quantity, price and fees are extreme together, which takes in both the
       // products of a fill and the sum with its fees. Whatever is accepted stays in the store for
       // the later rounds.
       return R"({"input":{"instrument":)" + instrument(x) +
              R"(,"providerSymbol":"AAPL","providerDataset":null,"quantity":")" + x + R"(","price":")" + x +
              R"(","fees":")" + x + R"(","filledAt":"2026-01-10T15:30:00Z","note":""}})";
     }},
    {"delete_paper_fill", fixed(R"({"input":{"id":999999}})")},
    {"get_journal", fixed(R"({"request":{"window":"oneYear","scope":{"kind":"local"}}})")},
    {"export_journal_report",
     fixed(R"({"request":{"window":"oneYear","scope":{"kind":"local"},"table":"summary","destinationPath":"/nowhere/j.csv"}})")},
    {"save_trade_meta",
     [](const std::string& x) {
       // Stop, target and risk are all the same figure, so a distance between two of them is 0
       // while a ratio or a product can still leave the range.
       return R"({"input":{"tradeKey":1,"plannedStop":")" + x + R"(","plannedTarget":")" + x + R"(","plannedRisk":")" +
              x + R"("}})";
     }},
    {"save_journal_rule",
     [](const std::string& x) {
       return R"({"input":{"kind":"maxLossPerDay","label":"Loss","condition":")" + x + R"(","active":true}})";
     }},
    {"list_journal_rules", fixed("{}")},
};

// Commands whose arguments, outside answers and stored rows carry no decimal.
const std::set<std::string, std::less<>> kWithoutDecimals = {
    "add_research_report", "ai_begin_login", "ai_cancel_login", "ai_delete_conversation", "ai_install_provider",
    "ai_interrupt", "ai_list_conversations", "ai_list_scripts", "ai_load_conversation", "ai_logout",
    "ai_provider_status", "ai_read_artifact", "ai_run_script", "ai_save_conversation", "ai_send_message",
    "ai_session_status", "ai_start_session", "ai_stop_session", "ai_submit_login_code", "arm_live_trading",
    "attach_chat_image", "attach_journal_file", "bootstrap", "cancel_equity_screener_request", "cancel_order",
    "check_for_update", "clear_telegram_api_credentials", "connect_broker", "create_backup", "create_chat_group",
    "delete_chat_dm", "delete_chat_message", "delete_journal_attachment", "delete_journal_folder",
    "delete_journal_note", "delete_journal_playbook", "delete_journal_rule", "delete_journal_tag",
    "delete_price_alert", "delete_provider_credential", "delete_research_report", "disarm_live_trading",
    "disconnect_broker", "edit_chat_group", "edit_chat_message", "fetch_chat_image", "fetch_earnings_call_document",
    "fetch_news_image", "fetch_x_image", "get_broker_links", "get_chat_account_status", "get_cot_symbols",
    "get_earnings_call_detail", "get_earnings_call_transcript", "get_filing_document", "get_health",
    "get_market_digests", "get_news_article", "get_news_catalog", "get_provider_statuses", "get_stream_hub_health",
    "get_telegram_account_status", "get_ticker_news", "get_x_catalog", "install_update", "list_journal_attachments",
    "list_journal_folders", "list_journal_notes", "list_journal_playbooks", "list_journal_tags", "list_saved_news",
    "load_application_settings", "load_chart_drawings", "load_chat_messages", "load_chat_profile", "load_workspace",
    "mark_all_chat_read", "open_external_url", "open_research_report", "prepare_shutdown", "probe_ibkr_gateway",
    "publish_research_report", "python_add_package", "python_cancel_install", "python_comm", "python_comm_sync",
    "python_complete", "python_execute", "python_inspect", "python_install_runtime", "python_interrupt",
    "python_kernel_status", "python_packages", "python_park_html", "python_remove_package", "python_reset_runtime",
    "python_runtime_status", "python_runtime_usage", "python_shutdown_kernel", "python_start_kernel",
    "python_widget_frame", "quant_app_manifest", "quant_apps", "quant_bundle_file_name", "quant_create_folder",
    "quant_create_project", "quant_delete_project", "quant_delete_project_file", "quant_delete_script",
    "quant_duplicate_project", "quant_import_file", "quant_list_projects", "quant_list_scripts", "quant_new_script",
    "quant_project_entries", "quant_publish_app", "quant_read_project_file", "quant_read_script",
    "quant_receive_project", "quant_rename_project_file", "quant_save_project_file", "quant_save_project_notebook",
    "quant_save_script", "quant_send_project", "quant_sent_projects", "quant_unpublish_app", "refresh_x_feed",
    "report_chat_message", "request_chat_code", "request_telegram_login_code", "research_body", "research_catalog",
    "research_search", "research_search_inside", "research_sync", "resolve_youtube_live", "restore_backup",
    "save_application_settings", "save_chart_drawings", "save_chat_profile", "save_journal_folder",
    "save_journal_note", "save_journal_playbook", "save_journal_tag", "save_workspace", "search_chart_macro",
    "search_chat_people", "search_instruments", "search_news", "search_thirteen_f_filers", "select_broker",
    "select_broker_account", "send_chat_message", "set_chat_block", "set_chat_presence", "set_news_activity",
    "set_news_saved", "set_provider_credential", "set_research_reading", "set_telegram_api_credentials",
    "set_trade_tags", "set_x_feed_activity", "sign_out_chat_account", "sign_out_telegram_account", "start_chat_dm",
    "submit_chat_code", "submit_telegram_login_code", "submit_telegram_password", "subscribe_chat",
    "subscribe_company_filings", "subscribe_filings_feed", "subscribe_news", "subscribe_news_alerts",
    "subscribe_order_alerts", "subscribe_x_feed", "synthesize_speech", "test_provider", "toggle_chat_reaction",
    "unsubscribe_company_filings", "unsubscribe_filings_feed", "unsubscribe_news", "unsubscribe_option_quotes",
    "unsubscribe_price_alerts", "unsubscribe_prices", "unsubscribe_x_feed", "update_research_report",
    "withdraw_research_report",
};

// Checks the two lists against the table in both directions. A command must be in exactly one of
// them, and a name in either must exist, so a command that is renamed or removed also fails here
// until its old entry goes.
TEST(ExtremeDecimalWalk, EveryCommandHasARowOrCarriesNoDecimal) {
  std::set<std::string, std::less<>> names;
  for (const auto& row : command_table()) {
    names.emplace(row.name);
    const bool with_row = kRows.contains(row.name);
    const bool without = kWithoutDecimals.contains(row.name);
    // Fails for a command in neither list, the usual case after adding one. Give it a row if a
    // decimal can reach it by its arguments, an outside answer or a stored row; otherwise list its
    // name.
    EXPECT_TRUE(with_row || without) << row.name << " has no row of extreme decimals and is not listed without decimals";
    EXPECT_FALSE(with_row && without) << row.name << " is listed twice";
  }
  for (const auto& [name, args] : kRows) EXPECT_TRUE(names.contains(name)) << name << " is no command";
  for (const auto& name : kWithoutDecimals) EXPECT_TRUE(names.contains(name)) << name << " is no command";
}

std::string x_now() { return kExtremes[current.load()]; }
// Drops the minus sign for figures that are counts or sizes, such as volumes, open interest and
// held quantities: -79228162514264337593543950335 becomes the same digits without the sign. The
// others pass unchanged.
std::string non_negative() {
  const std::string x = x_now();
  return x.front() == '-' ? x.substr(1) : x;
}

// Answers by the kind of request, with the round's figure read afresh each time, so one route
// serves the whole walk. The path is searched rather than compared because LSE's address is given
// a "/vault" prefix.
Reply lse_answer(const testkit::RecordedRequest& request) {
  const std::string x = x_now();
  if (request.path.find("/candles") != std::string::npos) {
    // In the failing rounds only the bars are refused; the option chain still answers. The 503 is
    // what sends the chart commands on to the keyless feed.
    if (lse_bars_fail) return Reply::status_only(503);
    // The figures stand unquoted, as JSON numbers, so the reader of numbers is tested too and not
    // only the reader of text. The two bars come newest first.
    return Reply::json(R"([{"date":"2026-01-06T15:30:00Z","open":)" + x + R"(,"high":)" + x + R"(,"low":)" + x +
                       R"(,"close":)" + x + R"(,"volume":)" + non_negative() + R"(},)"
                       R"({"date":"2026-01-06T14:30:00Z","open":)" + x + R"(,"high":)" + x + R"(,"low":)" + x +
                       R"(,"close":)" + x + R"(,"volume":)" + non_negative() + "}]");
  }
  if (request.path.find("/options/chain") != std::string::npos) {
    std::string rows;
    // Two sides and two strikes make four contracts. Strike and expiry stay ordinary so that the
    // contracts are recognised; prices, volatility and greeks carry the extreme.
    for (const char* side : {"call", "put"}) {
      for (const char* strike : {"100", "110"}) {
        if (!rows.empty()) rows += ",";
        // For a call at 100 the parts join to AAPL300117C00100000, the symbol that the option
        // quote rows ask for. Changing the expiry or a strike here means changing those rows as
        // well.
        rows += R"({"contract_symbol":"AAPL300117)" + std::string(side[0] == 'c' ? "C" : "P") + "00" + strike +
                R"(000","side":")" + side + R"(","type":")" + side + R"(","strike":)" + strike +
                R"(,"expiry":"2030-01-17","bid":)" + x + R"(,"ask":)" + x + R"(,"last_price":)" + x +
                R"(,"iv":)" + x + R"(,"delta":)" + x + R"(,"gamma":)" + x + R"(,"theta":)" + x + R"(,"vega":)" + x +
                R"(,"rho":)" + x + R"(,"volume":)" + non_negative() + R"(,"open_interest":)" + non_negative() + "}";
      }
    }
    return Reply::json("[" + rows + "]");
  }
  // Any other request gets an empty list, a valid answer without rows, rather than an error.
  return Reply::json("[]");
}

Reply yahoo_answer(const testkit::RecordedRequest& request) {
  const std::string x = x_now();
  if (request.path.find("/v8/finance/chart/") != std::string::npos) {
    // Two timestamps, and two entries in each list of the quote: the lists belong together by
    // position, so they must keep the same length.
    return Reply::json(R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS",)"
                       R"("regularMarketPrice":)" + x + R"(,"chartPreviousClose":)" + x + R"(,"gmtoffset":-18000},)"
                       R"("timestamp":[1767364200,1767623400],"indicators":{"quote":[{"open":[)" + x + "," + x +
                       R"(],"high":[)" + x + "," + x + R"(],"low":[)" + x + "," + x + R"(],"close":[)" + x + "," + x +
                       R"(],"volume":[)" + non_negative() + "," + non_negative() + R"(]}]}}],"error":null}})");
  }
  return Reply::status_only(404);
}

Reply alpaca_answer(const testkit::RecordedRequest& request) {
  const std::string x = x_now();
  if (request.path == "/v2/account") {
    // last_equity gets the opposite sign of equity, so the day's change is twice the figure:
    // 7.9e28 minus -7.9e28 is about 1.58e29 and leaves the range, although each value fits on its
    // own. With equal signs the difference would be 0.
    return Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":")" + x +
                       R"(","equity":")" + x + R"(","last_equity":")" + (x.front() == '-' ? x.substr(1) : "-" + x) +
                       R"(","buying_power":")" + x + R"("})");
  }
  if (request.path == "/v2/positions") {
    // The position is long, so its quantity goes without a sign, while the prices keep theirs.
    // Unlike LSE's numbers these are quoted, so they are read as text.
    return Reply::json(R"([{"symbol":"AAPL","asset_class":"us_equity","side":"long","qty":")" + non_negative() +
                       R"(","avg_entry_price":")" + x + R"(","current_price":")" + x + R"(","lastday_price":")" + x +
                       R"(","market_value":")" + x + R"("}])");
  }
  // Matched by its beginning, so that the list and anything below it answer with no orders.
  if (request.path.starts_with("/v2/orders")) return Reply::json("[]");
  return Reply::status_only(404);
}

// The commands that read the chosen broker: walked once more with Interactive Brokers chosen.
const std::set<std::string, std::less<>> kBrokerRows = {"get_portfolio", "get_orders",       "preview_order",
                                                        "estimate_order", "submit_order",    "get_journal",
                                                        "get_option_chain", "get_option_quotes"};

// The gateway's account, position and open order, all in the extreme figure.
void script_gateway(broker::ibkr::testing_tws::GatewayScript& s, const std::string& x) {
  using namespace broker::ibkr::testing_tws;
  // Each list is assigned, not added to, so calling this again for the next figure leaves one
  // position, one order and one contract instead of piling them up.
  s.summary = {{"DU111", "NetLiquidation", x, "USD"}, {"DU111", "TotalCashValue", x, "USD"},
               {"DU111", "BuyingPower", x, "USD"}};
  FakePosition position;
  position.position = x;
  position.avg_cost = x;
  s.positions = {position};
  FakeOrder order;
  order.quantity = x;
  order.limit_price = x;
  s.open_orders = {order};
  // Keeps all its default values: the contract only has to be there to be found, the extremes are
  // in the position and the order.
  FakeContract contract;
  s.contracts = {contract};
}

TEST(ExtremeDecimalWalk, EveryRowAnswersAndTheProcessLivesOn) {
  testkit::FakeServer lse;
  testkit::FakeServer yahoo;
  testkit::FakeServer alpaca;
  testkit::FakeServer elsewhere;  // every other service: not found
  broker::ibkr::testing_tws::GatewayScript script;
  // Filled before the gateway starts, so that it already has an account to show when the app
  // connects. The walk later replaces the figures through edit.
  script_gateway(script, kExtremes[0]);
  broker::ibkr::testing_tws::FakeGateway gateway(script);
  // The handlers are functions that look up the current figure on every request, so changing the
  // round's values is enough and no route has to be set again.
  lse.route("*", "/*", lse_answer);
  yahoo.route("*", "/*", yahoo_answer);
  alpaca.route("*", "/*", alpaca_answer);
  elsewhere.route("*", "/*", Reply::status_only(404));

  // Stored rows with the extremes: fills the book cannot compute, beside ordinary ones.
  test_support::TempDir folder("kova-extreme-decimals");
  const auto root = folder.path() / "data root";
  std::filesystem::create_directories(root);
  {
    // The store is opened in a block of its own so that it is let go before the app starts on the
    // same folder.
    auto store = test_support::open_test_store(root);
    storage::paper::PaperFillDraft fill;
    fill.instrument.id = "alpaca:AAPL";
    fill.instrument.symbol = "AAPL";
    fill.instrument.display_name = "Apple";
    fill.instrument.currency = "USD";
    fill.provider_symbol = "AAPL";
    // An ordinary round trip: 10 bought on 5 January and 10 sold on 7 January, which together
    // leave 0. The extreme fills below are dated the 6th, so they fall between the two.
    fill.quantity = Decimal(10);
    fill.price = Decimal(100);
    fill.filled_at = "2026-01-05T15:00:00Z";
    ASSERT_TRUE(storage::paper::record_fill(*store, fill));
    fill.quantity = Decimal(-10);
    fill.filled_at = "2026-01-07T15:00:00Z";
    ASSERT_TRUE(storage::paper::record_fill(*store, fill));
    for (const auto& x : kExtremes) {
      // Written with SQL and not with record_fill, so the rows are in the store whatever that
      // function would say to such figures. The single parameter serves as multiplier, quantity,
      // price and fees.
      auto inserted = store->with_connection([&](storage::Connection& db) {
        // The other columns are copied from the oldest fill, so one must have been recorded
        // before: from an empty table the SELECT gives no row, and the statement would insert
        // nothing without failing.
        return db.execute(
            "INSERT INTO paper_fills(instrument_id, symbol, display_name, asset_class, currency, exchange, "
            "contract_multiplier, provider_symbol, provider_dataset, quantity, price, fees, filled_at, origin, note) "
            "SELECT instrument_id, symbol, display_name, asset_class, currency, exchange, ?1, provider_symbol, "
            "provider_dataset, ?1, ?1, ?1, '2026-01-06T15:00:00Z', origin, note FROM paper_fills ORDER BY id LIMIT 1",
            {x});
      });
      // Checked outside the lambda, which returns a value and so cannot hold a fatal assertion.
      ASSERT_TRUE(inserted) << x;
    }
  }

  std::map<std::string, std::string> endpoints;
  for (const char* group : {"yahoo", "marketmap", "sec", "cftc", "dolthub", "marketbeat", "finnhub", "news", "x",
                            "telegram", "youtube", "updates"}) {
    endpoints[group] = elsewhere.base_url();
  }
  // The more exact keys come on top of the groups: Yahoo's query address goes to the fake that
  // knows charts, while the rest of the yahoo group answers 404 from elsewhere.
  endpoints["yahoo.query"] = yahoo.base_url();
  endpoints["lse.rest"] = lse.base_url() + "/vault";
  endpoints["lse.stream"] = lse.ws_url();
  endpoints["alpaca"] = alpaca.base_url();
  // Takes the folder prepared above, so the process starts with the extreme fills already stored.
  // The fakes are declared earlier and are therefore still there when the process ends.
  test_support::HeadlessApp kova({.endpoints = endpoints, .folder = folder.path()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  for (const auto& [provider, field, value] :
       {std::tuple{"londonStrategicEdge", "apiKey", "lse-e2e"}, std::tuple{"alpaca", "apiKeyId", "id-e2e"},
        std::tuple{"alpaca", "secretKey", "secret-e2e"}}) {
    ASSERT_TRUE(kova.call("set_provider_credential", std::string(R"({"input":{"providerId":")") + provider +
                                                         R"(","fieldId":")" + field + R"(","value":")" + value + R"("}})")
                    .ok);
  }
  // Both brokers are connected once, before the walk; inside it, choose only switches between
  // them. The gateway's port is known because the fake is already running.
  ASSERT_TRUE(kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})").ok);
  auto linked = kova.call("connect_broker", R"({"input":{"broker":"ibkr","mode":"paper","endpoint":)"
                                            R"({"host":"traderWorkstation","address":"127.0.0.1","port":)" +
                                                std::to_string(gateway.port()) + R"(,"clientId":3170}}})");
  ASSERT_TRUE(linked.ok) << linked.line;

  const auto choose = [&](const char* broker) {
    auto chosen = kova.call("select_broker", std::string(R"({"input":{"selection":{"broker":")") + broker +
                                                 R"(","mode":"paper"}}})");
    ASSERT_TRUE(chosen.ok) << chosen.line;
  };
  // Per extreme: LSE answering with Alpaca chosen, LSE's bars failing, then Interactive Brokers
  // chosen for the broker's commands.
  for (std::size_t round = 0; round < 3 * kExtremes.size(); ++round) {
    current = round / 3;
    lse_bars_fail = round % 3 == 1;
    const bool ibkr = round % 3 == 2;
    // Done before the broker is chosen, so that Interactive Brokers is read with this round's
    // figures and not with those of the round before.
    gateway.edit([&](broker::ibkr::testing_tws::GatewayScript& s) { script_gateway(s, x_now()); });
    choose(ibkr ? "ibkr" : "alpaca");
    // The map runs through the commands by name, so get_journal and get_portfolio come before
    // record_paper_fill. What a round stores is therefore read by them in the next one.
    for (const auto& [command, args] : kRows) {
      // The third round would only repeat the rows that do not depend on the broker, so it skips
      // them.
      if (ibkr && !kBrokerRows.contains(command)) continue;
      SCOPED_TRACE(command + " with " + x_now() + (lse_bars_fail ? " (LSE bars failing)" : ""));
      auto answer = kova.call(command, args(x_now()), "main", std::chrono::seconds(60));
      // Only the last 2000 characters of the error output are shown; the comparison keeps the
      // start from going below zero when there are fewer.
      ASSERT_TRUE(answer.answered) << "no answer; " << kova.err().substr(kova.err().size() > 2000 ? kova.err().size() - 2000 : 0);
      // A refusal is a fine answer for such figures; only the code internal_error counts as a
      // failure. Errors that are not an object with a code are let through, since they cannot be
      // that one.
      if (!answer.ok && answer.result.is_object() && answer.result.find("code")) {
        EXPECT_NE(answer.result.find("code")->as_string(), "internal_error") << answer.line;
      }
      // Asked after every single command and not once at the end, so a process that died is
      // reported with the command that was called just before.
      auto health = kova.call("get_health");
      ASSERT_TRUE(health.ok) << "the process no longer answers after " << command << ": " << answer.line;
    }
  }
  // A fault in the arithmetic could be caught and answered with some other error, which the check
  // of the code would miss. The error output of the whole run must not mention one.
  EXPECT_EQ(kova.err().find("decimal arithmetic fault"), std::string::npos);
  // The fakes' extreme answers were asked for.
  EXPECT_GT(lse.request_count(), kExtremes.size());
  EXPECT_GT(yahoo.request_count(), kExtremes.size());
  EXPECT_GT(alpaca.request_count(), kExtremes.size());
  // The gateway is not counted by requests but asked for the kind that matters: the positions must
  // have been requested at least once.
  EXPECT_FALSE(gateway.requests_of(broker::ibkr::testing_tws::request::kPositions).empty());
}

}  // namespace
}  // namespace kova::app::extreme_decimals
