// The adapter: every built row of the table obeys its columns; the barrier, the pool rule and
// the channel reader on rows of the test's own; saves of one stored thing keep their order.
#include "commands/adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "commands/dispatcher.hpp"
#include "commands/write_lanes.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/storage/store.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using test_support::Answer;
using test_support::CommandHarness;
using test_support::shutting_down_error;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The smallest workspace these tests pass around; its active id names the one dashboard in it. The
// strings here are built from top to bottom when the program starts, so each fragment must stand
// above the ones that use it, and all of them above `sample_arguments`.
const std::string workspace_json =
    R"({"dashboards":[{"id":"main","name":"Main","widgets":[]}],"activeDashboardId":"main","activeWidgetId":null,)"
    R"("nextZIndex":1})";

// Valid arguments of every built command. A new command adds its line here.
const std::string chart_instrument_json =
    R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
    R"("currency":"USD","exchange":null,"contractMultiplier":"1"})";
// The instrument is spliced in as an object, not as quoted text. The export sample below nests
// this whole request one level deeper.
const std::string chart_history_json =
    R"({"instrument":)" + chart_instrument_json + R"(,"providerSymbol":"AAPL","providerDataset":"stocks",)"
    R"("interval":"oneDay","window":{"kind":"daily","range":"ytd"},"includeHeikinAshi":false})";
// An instrument the market checks refuse (bonds are not quoted).
const std::string bond_json =
    R"({"id":"bond:T10","symbol":"T10","displayName":"Ten-year note","assetClass":"bond","currency":"USD",)"
    R"("exchange":null,"contractMultiplier":"1"})";

// The walk looks up each built row here by name; the transparent comparison lets it search with
// the row's own name type. A sample must be a JSON object holding all of the row's keys, because
// the walk removes them one at a time and expects that very key to be reported. The samples are
// also really sent, so they must do no harm if the body runs: they name paths that do not exist,
// or ask for something refused before any provider is contacted.
const std::map<std::string, std::string, std::less<>> sample_arguments = {
    {"bootstrap", "{}"},
    // Quant: without a data root every one answers storage_unavailable before touching a file.
    {"quant_list_scripts", "{}"},
    {"quant_new_script", "{}"},
    {"quant_read_script", R"({"name":"a.py"})"},
    {"quant_save_script", R"({"input":{"name":"a.py","code":""}})"},
    {"quant_delete_script", R"({"name":"a.py"})"},
    {"quant_list_projects", R"({"shelf":"mine"})"},
    {"quant_create_project", R"({"name":"A"})"},
    {"quant_duplicate_project", R"({"shelf":"mine","name":"A"})"},
    {"quant_delete_project", R"({"shelf":"mine","name":"A"})"},
    {"quant_project_entries", R"({"shelf":"mine","project":"A","path":""})"},
    {"quant_create_folder", R"({"project":"A","path":"d"})"},
    {"quant_read_project_file", R"({"shelf":"mine","project":"A","path":"a.py"})"},
    {"quant_save_project_file", R"({"project":"A","path":"a.py","code":""})"},
    {"quant_save_project_notebook", R"({"project":"A","path":"a.ipynb","original":"","cells":[]})"},
    {"quant_rename_project_file", R"({"project":"A","path":"a.py","name":"b.py"})"},
    {"quant_delete_project_file", R"({"project":"A","path":"a.py"})"},
    {"quant_import_file", R"({"project":"A","path":"","source":"/nowhere/a.csv"})"},
    {"quant_bundle_file_name", R"({"name":"A"})"},
    {"quant_send_project", R"({"name":"A","destination":"/nowhere/A.vuv"})"},
    {"quant_sent_projects", "{}"},
    {"quant_receive_project", R"({"source":"/nowhere/A.vuv"})"},
    {"quant_apps", "{}"},
    {"quant_app_manifest", R"({"shelf":"mine","project":"A"})"},
    {"quant_publish_app", R"({"input":{"project":"A","code":"A","name":"A","entry":"a.py","width":1,"height":1,"inputs":[]}})"},
    {"quant_unpublish_app", R"({"project":"A"})"},
    {"get_health", "{}"},
    {"get_chat_account_status", "{}"},
    {"request_chat_code", R"({"input":{"email":"a@b.io"}})"},
    {"submit_chat_code", R"({"input":{"code":"123456"}})"},
    {"sign_out_chat_account", "{}"},
    {"load_chat_profile", "{}"},
    {"save_chat_profile", R"({"input":{}})"},
    {"search_chat_people", R"({"input":{"query":"a"}})"},
    {"set_chat_presence", R"({"input":{"presence":"idle"}})"},
    {"subscribe_chat", R"({"onEvent":{"$channel":1}})"},
    {"load_chat_messages", R"({"request":{"conversationId":"c"}})"},
    {"send_chat_message", R"({"input":{"conversationId":"c","content":"x"}})"},
    {"edit_chat_message", R"({"input":{"messageId":"m","content":"x"}})"},
    {"delete_chat_message", R"({"input":{"messageId":"m"}})"},
    {"report_chat_message", R"({"input":{"messageId":"m","reason":"r"}})"},
    {"toggle_chat_reaction", R"({"input":{"messageId":"m","emoji":"+"}})"},
    {"mark_all_chat_read", "{}"},
    {"attach_chat_image", R"({"input":{"conversationId":"c","filePath":"/x"}})"},
    {"fetch_chat_image", R"({"input":{"path":"p"}})"},
    {"start_chat_dm", R"({"input":{"userId":"u"}})"},
    {"delete_chat_dm", R"({"input":{"conversationId":"c"}})"},
    {"create_chat_group", R"({"input":{"name":"g","memberUserIds":[]}})"},
    {"edit_chat_group", R"({"input":{"conversationId":"c"}})"},
    {"set_chat_block", R"({"input":{"userId":"u","blocked":true}})"},
    {"open_external_url", R"({"url":"https://example.com/"})"},
    {"get_provider_statuses", "{}"},
    {"set_provider_credential", R"({"input":{"providerId":"finnhub","fieldId":"apiKey","value":"k"}})"},
    {"delete_provider_credential", R"({"input":{"providerId":"finnhub","fieldId":"apiKey"}})"},
    {"test_provider", R"({"input":{"providerId":"cftc"}})"},
    {"check_for_update", "{}"},
    {"install_update", R"({"input":{"workspace":)" + workspace_json + R"(,"settings":{}}})"},
    {"prepare_shutdown", R"({"input":{"workspace":)" + workspace_json + R"(,"settings":{}}})"},
    {"load_application_settings", "{}"},
    {"save_application_settings", R"({"input":{"settings":{}}})"},
    {"load_workspace", "{}"},
    {"save_workspace", R"({"input":{"workspace":)" + workspace_json + "}}"},
    {"load_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL"}})"},
    {"save_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"[]"}})"},
    {"create_backup", R"({"input":{"destinationPath":"/nonexistent/x.kova-backup","workspace":)" + workspace_json +
                          R"(,"settings":{}}})"},
    {"restore_backup", R"({"input":{"sourcePath":"/nonexistent/x.kova-backup"}})"},
    // Chart data
    {"get_chart_history", R"({"request":)" + chart_history_json + "}"},
    {"export_price_history",
     R"({"request":{"history":)" + chart_history_json + R"(,"destinationPath":"/nonexistent/prices.csv"}})"},
    {"get_chart_comparisons",
     R"({"request":{"instrument":)" + chart_instrument_json + R"(,"providerSymbol":"AAPL","providerDataset":null,)"
     R"("interval":"oneDay","window":{"kind":"daily","range":"ytd"},"comparisons":[],"macros":[],)"
     R"("normalization":"rebase100","expressions":[]}})"},
    {"search_chart_macro", R"({"request":{"query":"cpi","limit":10,"includeSlow":false}})"},
    {"get_company_profile", R"({"request":{"ticker":"^BAD"}})"},
    {"get_company_earnings", R"({"request":{"ticker":"^BAD"}})"},
    {"get_company_ownership", R"({"request":{"ticker":"^BAD"}})"},
    {"get_company_financials", R"({"request":{"ticker":"^BAD"}})"},
    {"get_company_peers", R"({"request":{"ticker":"^BAD"}})"},
    {"get_company_statistics", R"({"request":{"ticker":"^BAD","window":{"kind":"trailing","months":12}}})"},
    {"get_ratio_analysis",
     R"({"request":{"ticker":"^BAD","benchmark":"SPY","period":"oneYear","rollingWindow":60}})"},
    {"get_company_dividends", R"({"request":{"ticker":"^BAD"}})"},
    {"get_chart_events", R"({"request":{"ticker":"^BAD","types":[],"start":null,"end":null}})"},
    {"get_chart_fundamentals", R"({"request":{"ticker":"^BAD"}})"},
    {"get_revenue_segments", R"({"request":{"ticker":"^BAD"}})"},
    {"compute_chart_indicators",
     R"({"request":{"bars":[{"observedAt":"2026-03-05T14:30:00Z","open":["1","USD","last"],"high":["2","USD","last"],)"
     R"("low":["1","USD","last"],"close":["1.5","USD","last"],"volume":"10"}],"indicators":["rsi"]}})"},
    // Market commands: samples refused by their checks, so that no provider is asked.
    {"get_quote", R"({"request":{"instrument":)" + bond_json + R"(,"providerSymbol":"T10"}})"},
    {"get_history", R"({"request":{"instrument":)" + bond_json +
                        R"(,"providerSymbol":"T10","interval":"oneDay","start":"2026-01-01T00:00:00Z",)"
                        R"("end":"2026-02-01T00:00:00Z","limit":10}})"},
    {"search_instruments", R"({"request":{"query":"AAPL","limit":0}})"},
    {"subscribe_prices", R"({"input":{"subscriptionId":"s1","instruments":[{"instrument":)" + bond_json +
                             R"(,"providerSymbol":"T10"}]},"onEvent":{"$channel":1}})"},
    {"unsubscribe_prices", R"({"input":{"subscriptionId":"s1"}})"},
    {"get_stream_hub_health", "{}"},
    {"get_market_movers", R"({"request":{"category":"gainers","limit":30}})"},
    {"get_equity_screener",
     R"({"request":{"requestId":"r1","universe":"sp500","filters":[],"sort":"marketCap","direction":"descending",)"
     R"("page":0,"pageSize":50,"currency":"USD","primaryOnly":true,"hideNoTrades":true}})"},
    {"cancel_equity_screener_request", R"({"requestId":"r1"})"},
    {"get_market_overview", R"({"request":{"items":[]}})"},
    {"get_intraday_market_map", R"({"request":{"index":"dow"}})"},
    // Without a vault the LSE provider is not there: no request is made.
    {"get_forex_matrix", "{}"},
    {"get_sector_rotation", "{}"},
    // Without an application handle the price alert service is not built.
    {"subscribe_price_alerts", R"({"input":{"subscriptionId":"a1"},"onEvent":{"$channel":2}})"},
    {"unsubscribe_price_alerts", R"({"input":{"subscriptionId":"a1"}})"},
    {"save_price_alert", R"({"input":{"id":"","instrument":)" + bond_json +
                             R"(,"providerSymbol":"T10","parameter":"price","operator":"above","threshold":"1",)"
                             R"("enabled":true}})"},
    {"delete_price_alert", R"({"input":{"id":"a1"}})"},
    // Earnings calendars and calls
    {"get_earnings_calendar", R"({"request":{"weekStart":"2024-05-01"}})"},
    {"get_earnings_calls_board", "{}"},
    {"get_earnings_call_detail", R"({"request":{"reportUrl":"https://www.marketbeat.com/earnings/reports/x/"}})"},
    {"get_earnings_call_transcript", R"({"request":{"transcriptUrl":"https://content.marketbeat.com/t.jsonl"}})"},
    {"fetch_earnings_call_document", R"({"request":{"documentUrl":"https://content.marketbeat.com/d.pdf"}})"},
    {"get_filing_document", R"({"request":{"url":"https://www.sec.gov/Archives/edgar/data/1/000000000125000001/a.htm"}})"},
    {"get_thirteen_f_holdings", R"({"request":{"cik":"0001067983"}})"},
    {"search_thirteen_f_filers", R"({"request":{"query":"Berkshire"}})"},
    {"subscribe_filings_feed", R"({"input":{"subscriptionId":"s1","form":"8-K"},"onEvent":{"$channel":1}})"},
    {"unsubscribe_filings_feed", R"({"input":{"subscriptionId":"s1"}})"},
    {"subscribe_company_filings", R"({"input":{"subscriptionId":"c1","ticker":"AAPL"},"onEvent":{"$channel":2}})"},
    {"unsubscribe_company_filings", R"({"input":{"subscriptionId":"c1"}})"},
    {"get_option_chain", R"({"request":{"ticker":"AAPL"}})"},
    {"get_option_quotes", R"({"request":{"symbols":[]}})"},
    {"subscribe_option_quotes", R"({"input":{"subscriptionId":"q1","symbols":[]},"onEvent":{"$channel":3}})"},
    {"unsubscribe_option_quotes", R"({"input":{"subscriptionId":"q1"}})"},
    {"get_option_gamma_exposure", R"({"request":{"ticker":"AAPL","scope":"expiry","rangePct":10,"chartStrikes":20,"convention":"longCalls"}})"},
    {"get_option_strike_flow", R"({"request":{"ticker":"AAPL","scope":"all","rangePct":10,"chartStrikes":20,"metric":"both","side":"both"}})"},
    {"get_option_volatility_surface", R"({"request":{"ticker":"AAPL","metric":"iv","axis":"strike"}})"},
    // News: without a database the hub is not built, so no feed or page is asked.
    {"subscribe_news", R"({"input":{"subscriptionId":"n1","active":true},"onEvent":{"$channel":3}})"},
    {"unsubscribe_news", R"({"input":{"subscriptionId":"n1"}})"},
    {"subscribe_news_alerts", R"({"onEvent":{"$channel":4}})"},
    {"search_news", R"({"request":{"query":"fed","limit":5}})"},
    {"get_ticker_news", R"({"request":{"ticker":"AAPL","limit":5}})"},
    {"get_news_article", R"({"request":{"url":"https://www.bloomberg.com/news/x"}})"},
    {"fetch_news_image", R"({"request":{"url":"https://cdn-telegram.org/file/a.jpg"}})"},
    {"resolve_youtube_live", R"({"request":{"handle":"bloomberg"}})"},
    {"synthesize_speech", R"({"request":{"text":"Fed holds rates"}})"},
    {"get_market_digests", R"({"request":{"days":3}})"},
    {"get_news_catalog", "{}"},
    {"set_news_activity", R"({"input":{"subscriptionId":"n1","active":false}})"},
    {"set_news_saved", R"({"input":{"item":{"id":"a","headline":"h","source":"s","url":"u","summary":null,)"
                       R"("symbols":[],"category":"c","publishedAt":"p"},"saved":true}})"},
    {"list_saved_news", "{}"},
    // X feed: without a database the service is not built, so no feed or picture is asked.
    {"subscribe_x_feed", R"({"input":{"subscriptionId":"x1","active":true},"onEvent":{"$channel":5}})"},
    {"unsubscribe_x_feed", R"({"input":{"subscriptionId":"x1"}})"},
    {"set_x_feed_activity", R"({"input":{"subscriptionId":"x1","active":false}})"},
    {"refresh_x_feed", "{}"},
    {"get_x_catalog", "{}"},
    // Telegram account: without an account service (no vault in these tests) every command refuses.
    {"get_telegram_account_status", "{}"},
    {"set_telegram_api_credentials", R"({"input":{"apiId":1,"apiHash":"h"}})"},
    {"clear_telegram_api_credentials", "{}"},
    {"request_telegram_login_code", R"({"input":{"phone":"+1555"}})"},
    {"submit_telegram_login_code", R"({"input":{"code":"1"}})"},
    {"submit_telegram_password", R"({"input":{"password":"p"}})"},
    {"sign_out_telegram_account", "{}"},
    {"fetch_x_image", R"({"request":{"url":"https://pbs.twimg.com/media/a.jpg"}})"},
    // Commitments of Traders and the economic calendar
    {"get_economic_calendar", R"({"request":{"start":"2025-03-10T14:00:00Z","end":"2025-03-12T09:00:00Z"}})"},
    {"get_cot_history", R"({"request":{"displaySymbol":"6E","limit":52}})"},
    {"get_cot_symbols", "{}"},
    // Python runtime and kernels: without a data root nothing is read or started.
    {"python_runtime_status", "{}"},
    {"python_install_runtime", R"({"progress":{"$channel":4}})"},
    {"python_cancel_install", "{}"},
    {"python_reset_runtime", "{}"},
    {"python_runtime_usage", "{}"},
    {"python_packages", "{}"},
    {"python_add_package", R"({"name":"scipy"})"},
    {"python_remove_package", R"({"name":"scipy"})"},
    {"python_start_kernel", R"({"widgetId":"w1","events":{"$channel":5}})"},
    {"python_kernel_status", R"({"widgetId":"w1"})"},
    {"python_execute", R"({"widgetId":"w1","request":{"cellId":"c1","code":"1"}})"},
    {"python_interrupt", R"({"widgetId":"w1"})"},
    {"python_complete", R"({"widgetId":"w1","code":"ab","cursor":2})"},
    {"python_inspect", R"({"widgetId":"w1","code":"ab","cursor":2})"},
    {"python_comm", R"({"widgetId":"w1","commId":"m1","data":"{}","buffers":[]})"},
    {"python_comm_sync", R"({"widgetId":"w1"})"},
    {"python_shutdown_kernel", R"({"widgetId":"w1"})"},
    {"python_widget_frame", "{}"},
    {"python_park_html", R"({"html":"<p>x</p>"})"},
    // Broker links
    {"get_broker_links", "{}"},
    {"probe_ibkr_gateway", "{}"},
    {"connect_broker", R"({"input":{"broker":"ibkr","mode":"paper"}})"},
    {"disconnect_broker", R"({"input":{"broker":"ibkr","mode":"paper"}})"},
    {"select_broker", R"({"input":{"selection":null}})"},
    {"select_broker_account", R"({"input":{"broker":"ibkr","mode":"paper","accountId":"DU111"}})"},
    {"arm_live_trading", R"({"input":{"broker":"ibkr","accountId":"U123","confirmation":"U123"}})"},
    {"disarm_live_trading", R"({"input":{"broker":"ibkr"}})"},
    // AI assistants
    {"ai_provider_status", R"({"provider":"claude"})"},
    {"ai_list_conversations", "{}"},
    {"ai_load_conversation", R"({"id":"c1"})"},
    {"ai_save_conversation", R"({"draft":{"id":"c1","provider":"claude","model":"m","title":"T","messages":[]}})"},
    {"ai_delete_conversation", R"({"id":"c1"})"},
    {"ai_install_provider", R"({"provider":"chatgpt"})"},
    {"ai_begin_login", R"({"provider":"chatgpt","events":{"$channel":4}})"},
    {"ai_submit_login_code", R"({"provider":"claude","code":"c"})"},
    {"ai_cancel_login", R"({"provider":"claude"})"},
    {"ai_logout", R"({"provider":"chatgpt"})"},
    {"ai_list_scripts", R"({"conversation":"c1"})"},
    {"ai_run_script", R"({"conversation":"c1","name":"a.py"})"},
    {"ai_read_artifact", R"({"conversation":"c1","file":"a.png"})"},
    {"ai_start_session", R"({"request":{"widgetId":"w1","provider":"claude"},"events":{"$channel":3}})"},
    {"ai_session_status", R"({"widgetId":"w1"})"},
    {"ai_send_message", R"({"request":{"widgetId":"w1","text":"hi","context":null}})"},
    {"ai_interrupt", R"({"widgetId":"w1"})"},
    {"ai_stop_session", R"({"widgetId":"w1"})"},
    // Orders and the paper book
    {"preview_order", R"({"intent":{"symbol":"AAPL","quantity":"1","orderType":"market","timeInForce":"day"}})"},
    {"estimate_order", R"({"input":{"token":"tok-x"}})"},
    {"submit_order", R"({"input":{"token":"tok-x"}})"},
    {"cancel_order", R"({"input":{"orderId":"o1"}})"},
    {"get_orders", R"({"request":{"limit":10}})"},
    {"subscribe_order_alerts", R"({"onEvent":{"$channel":5}})"},
    {"get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})"},
    {"save_paper_account", R"({"input":{"baseCurrency":"USD","openingCash":"0"}})"},
    {"record_paper_fill",
     R"({"input":{"instrument":{"id":"alpaca:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
     R"("currency":"USD","exchange":null,"contractMultiplier":"1"},"providerSymbol":"AAPL","providerDataset":null,)"
     R"("quantity":"1","price":"1","fees":"0","filledAt":"2025-01-10T15:30:00Z","note":""}})"},
    {"delete_paper_fill", R"({"input":{"id":1}})"},
    // Trade journal
    {"get_journal", R"({"request":{"window":"oneMonth"}})"},
    {"export_journal_report", R"({"request":{"window":"oneMonth","scope":{"kind":"local"},"table":"summary","destinationPath":"/nowhere/j.csv"}})"},
    {"list_journal_notes", R"({"input":{}})"},
    {"save_journal_note", R"({"input":{"kind":"free","title":"T","body":"","tagIds":[]}})"},
    {"delete_journal_note", R"({"input":{"id":"note-1"}})"},
    {"list_journal_folders", "{}"},
    {"save_journal_folder", R"({"input":{"name":"F","position":0}})"},
    {"delete_journal_folder", R"({"input":{"id":"folder-1"}})"},
    {"list_journal_tags", "{}"},
    {"save_journal_tag", R"({"input":{"name":"T","kind":"setup","colour":"red"}})"},
    {"delete_journal_tag", R"({"input":{"id":"tag-1"}})"},
    {"list_journal_rules", "{}"},
    {"save_journal_rule", R"({"input":{"kind":"everyTradeTagged","label":"R","active":true}})"},
    {"delete_journal_rule", R"({"input":{"id":"rule-1"}})"},
    {"list_journal_playbooks", "{}"},
    {"save_journal_playbook", R"({"input":{"name":"P","description":"","criteria":[]}})"},
    {"delete_journal_playbook", R"({"input":{"id":"play-1"}})"},
    {"list_journal_attachments", R"({"input":{"kind":"trade","key":"1"}})"},
    {"attach_journal_file", R"({"input":{"subject":{"kind":"trade","key":"1"},"filePath":"/nowhere/a.png"}})"},
    {"delete_journal_attachment", R"({"input":{"id":"att-1"}})"},
    {"save_trade_meta", R"({"input":{"tradeKey":1}})"},
    {"set_trade_tags", R"({"input":{"tradeKey":1,"tagIds":[]}})"},
    // Research library
    {"research_catalog", "{}"},
    {"research_search", R"({"query":{"text":"","tickers":[],"primaryOnly":false,"sectors":[],"kinds":[]}})"},
    {"add_research_report", R"({"input":{"filePath":"/nowhere/a.pdf","title":"T","authorName":"A","kind":"note","sectors":[],)"
                            R"("publishedAt":"2024-01-02","summary":"","tickers":[],"body":"","pageOffsets":[0]},"pages":1})"},
    {"delete_research_report", R"({"input":{"reportId":"res-0000000000000000"}})"},
    {"set_research_reading", R"({"input":{"reportId":"res-0000000000000000","reading":{"page":1,"offset":0,"pinned":false}}})"},
    {"open_research_report", R"({"input":{"reportId":"res-0000000000000000"}})"},
    {"research_body", R"({"input":{"reportId":"res-0000000000000000"}})"},
    {"research_search_inside", R"({"query":"net interest"})"},
    {"research_sync", "{}"},
    {"publish_research_report", R"({"input":{"reportId":"res-0000000000000000"}})"},
    {"update_research_report", R"({"input":{"reportId":"res-0000000000000000","title":"T","authorName":"A","kind":"note",)"
                               R"("sectors":[],"publishedAt":"2024-01-02","summary":"","tickers":[]}})"},
    {"withdraw_research_report", R"({"input":{"reportId":"res-0000000000000000"}})"},
};

// Only a key of the outermost object is removed; the rest of the sample stays valid, so the
// missing key is the one thing left to complain about.
std::string without_key(const std::string& args_json, std::string_view key) {
  auto v = *json::parse(args_json);
  v.as_object().erase(key);
  return json::to_string(v);
}

// Builds the answer as JSON text, hence the quotes around it. The reason is pasted in without
// escaping, so a caller whose reason contains quotes must pass them already escaped, as the
// channel test does.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "\"invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason) + "\"";
}

// A harness whose URL opener is a fake: no browser is started by the walk.
struct Walk {
  explicit Walk(AppState* state) : harness(state) {
    // An empty `std::expected` initialiser means success, so the row that opens links completes as
    // if a browser had started.
    harness.env.open_url = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  }
  CommandHarness harness;
};

// Each column of the table is checked against what a call really does, in both directions: a row
// that is stricter than its columns fails as well as one that is laxer. The checks follow the
// order in which a call is turned away: window, state, arguments, shutdown. A new row needs no
// change here, only its sample.
TEST(CommandTableWalk, EveryBuiltRowObeysItsColumns) {
  AppState state(AppConfig{});
  state.store_phase(ShutdownPhase::Finishing);  // bodies of refused rows never run
  Walk walk(&state);
  AppState* none = nullptr;
  // A second harness without any state, since the missing-state answer cannot be provoked on the
  // first one.
  Walk stateless(none);
  std::size_t built = 0;
  for (const auto& row : command_table()) {
    // A row may stand in the table before its handler exists; the dispatcher leaves such a call to
    // the shell, so there is nothing to check.
    if (row.handler.entry == nullptr) continue;
    ++built;
    const std::string name(row.name);
    SCOPED_TRACE(name);
    auto sample = sample_arguments.find(row.name);
    if (sample == sample_arguments.end()) {
      // Reported without ending the test, so that one run lists all rows that lack a sample.
      ADD_FAILURE() << "no sample arguments for " << name << " in sample_arguments";
      continue;
    }
    const std::string& args = sample->second;

    // Widget windows: main-only rows are refused without running anything.
    auto from_widget = walk.harness.call(name, args, "widget-7");
    // The comparison with `!row.widget_allowed` checks both kinds of row in one line: a main-only
    // row must give this text and an allowed row must not.
    EXPECT_EQ(from_widget.json == "\"Command " + name + " not allowed by ACL\"", !row.widget_allowed) << from_widget.json;
    // "other" is neither the main window nor a widget, so it is refused whatever the row's column
    // says.
    EXPECT_EQ(walk.harness.call(name, args, "other").json, "\"Command " + name + " not allowed by ACL\"");

    // Context: a row that takes the state answers the shell's missing-state text without one.
    auto no_state = stateless.harness.call(name, args);
    // Only the start is compared, because the shell's text goes on after the command's name.
    const bool missing_state =
        no_state.json.starts_with("\"state not managed for field `state` on command `" + name + "`");
    // The context column is a set of bits. A row that uses the state without declaring it, or
    // declares it for nothing, shows up as a mismatch here.
    EXPECT_EQ(missing_state, (row.context & kContextState) != 0) << no_state.json;

    // Argument keys, in the row's order, with the shell's texts.
    const std::size_t keys = row.key_count();
    if (keys > 0) {
      const std::string first(row.keys[0]);
      // With no arguments at all the first key in the row's order must be named, even when several
      // are missing.
      EXPECT_EQ(walk.harness.call(name, "{}").json,
                invalid_args(name, first, "command " + name + " missing required key " + first));
      // A bare number must not convert to the first key's type. Only the beginning is compared, as
      // the rest of the text depends on that type. A new row whose first key accepts the number 17
      // would fail here.
      EXPECT_EQ(walk.harness.call(name, R"({")" + first + R"(":17})").json.starts_with(
                    "\"invalid args `" + first + "` for command `" + name + "`: "),
                true);
      // Starts at 1 because the first key was covered above. For keys shelf, project and path, the
      // call without `path` still has the other two, so the answer must name `path`.
      for (std::size_t k = 1; k < keys; ++k) {
        const std::string key(row.keys[k]);
        EXPECT_EQ(walk.harness.call(name, without_key(args, key)).json,
                  invalid_args(name, key, "command " + name + " missing required key " + key));
      }
    }

    // Shutting down: refused rows answer ShuttingDown, the others run. At-once rows answer before
    // the dispatcher returns, on the calling thread; task rows answer on a runtime worker.
    const std::size_t slot = walk.harness.sent();
    ASSERT_TRUE(walk.harness.send(name, args));
    // No wait on this branch: `received` must already be true when `send` returns, which is the
    // meaning of an at-once row.
    if (row.runs == Runs::AtOnce) {
      auto a = walk.harness.answer(slot);
      EXPECT_TRUE(a.received);
      EXPECT_EQ(a.thread, std::this_thread::get_id());
    } else {
      // The harness counts answers in total, not by slot. Since all earlier calls have been
      // answered, slot + 1 answers mean that this one is in.
      ASSERT_TRUE(walk.harness.wait_answers(slot + 1));
      EXPECT_TRUE(walk.harness.answer(slot).on_worker);
    }
    auto answered = walk.harness.answer(slot);
    // Again both directions: a row that is not refused must answer something else, so its sample
    // may not lead to the shutdown error by another way.
    EXPECT_EQ(answered.json == shutting_down_error, row.refused_while_shutting_down) << answered.json;
  }
  // Catches the opposite mistake, a sample whose command was renamed or removed. If every built
  // row found its sample, one left over makes the map larger than the count: 4 samples for 3 built
  // rows fail.
  EXPECT_GE(built, sample_arguments.size());
  // Every call has left its write lanes.
  EXPECT_EQ(commands::write_lanes(state).busy_lanes(), 0u);
}

// A call that arrives as raw bytes has no named arguments, so the refusal names the row's first
// key, with a text different from that of a missing key.
TEST(CommandTableWalk, BytesPayloadIsTheShellsTextForTheFirstKey) {
  AppState state(AppConfig{});
  CommandHarness harness(&state);
  // Slot 0 was never reserved. That does no harm, since the reply that would fill it is replaced
  // below.
  shell::Invocation call = harness.make_call("save_workspace", "{}", "main", 0);
  std::optional<std::string> got;
  call.bytes_payload = true;
  // The lambda writes to a local without a lock and the test reads it without waiting. That works
  // because this refusal is answered before the dispatcher returns.
  call.reply = shell::Reply([&](bool, std::string json) { got = std::move(json); });
  ASSERT_TRUE(dispatch_command(harness.env, call));
  EXPECT_EQ(got, invalid_args("save_workspace", "input",
                              "command save_workspace expected a value for key input but the IPC call used a bytes "
                              "payload"));
}

// ---- rows of the test's own ------------------------------------------------------------------

using namespace commands;

// The wait on the pool comes first so that the exception leaves a coroutine that has already been
// suspended and resumed, not one that is still being started.
async::Task<Result<Null>> throws_in_task(Context&) {
  co_await async::run_blocking([] {});
  throw std::runtime_error("body broke");
}
// The counterpart for an at-once row: the exception passes through the adapter on the calling
// thread, inside the shell's call.
Result<Null> throws_at_once(Context&, const std::string&) { throw std::out_of_range("at once broke"); }
// Its row grants no pool, so `blocking` is expected to throw and the lines after it are not
// reached. Returning an error there would show up in the test as a storage error instead of the
// internal one.
async::Task<Result<Null>> pool_on_a_row_without_it(Context& ctx) {
  auto r = co_await ctx.blocking([] { return 1; }, AppErrorKind::StorageUnavailable);
  if (!r) co_return std::unexpected(r.error());
  co_return Null{};
}
// The lambda needs its return type spelled out, since a body that only throws would be deduced as
// void. The exception is expected to come back as an error of the kind passed in, not to escape as
// the ones above do.
async::Task<Result<Null>> store_work_throws(Context& ctx) {
  auto r = co_await ctx.store_work([](storage::Store&) -> int { throw std::runtime_error("disk gone"); },
                                   AppErrorKind::BackupOperationFailed);
  if (!r) co_return std::unexpected(r.error());
  co_return Null{};
}
// Returns the id as the full unsigned 64-bit number, so that the answer shows whether a digit was
// lost on the way.
Result<std::uint64_t> channel_id(Context&, const shell::Channel& channel) { return channel.id(); }
// Its row declares no context, so asking for the state has to fail even though the harness has
// one.
Result<bool> state_without_row(Context& ctx) { return ctx.state().shutdown_cancelled(); }

// These are globals because the detached work may still run after the call that started it has
// been answered, when nothing of that call can be relied on.
std::atomic<int> detached_runs{0};
std::atomic<bool> detached_on_runtime{false};
std::atomic<std::thread::id> detached_thread{};
Result<Null> starts_detached(Context& ctx) {
  // Read now and captured by value: the context belongs to the call and may be gone when the work
  // runs.
  async::Runtime* expected = ctx.env().runtime;
  ctx.spawn_detached([expected] {
    detached_on_runtime = async::Runtime::current() == expected;
    detached_thread = std::this_thread::get_id();
    // Counted last. The test waits for this number, and once it sees it, the two values stored
    // before are there to read.
    ++detached_runs;
  });
  return Null{};
}

// A task body that is a plain function opens as its call arrives, on the calling thread; what
// it returns refers to the call's own arguments, which live until the task has answered.
struct Intake {
  // Guards both lists, which are filled by the body and read by the test.
  std::mutex mu;
  std::vector<std::string> arrived;
  // Runs parallel to `arrived`: the text at one index came in on the thread at the same index.
  std::vector<std::thread::id> threads;
};
Intake intake;
// Must stay 0: a coroutine body may not run any of its code on the thread that makes the call.
std::atomic<int> coroutine_bodies_on_the_caller{0};
// Set by the test before its first call, because the coroutine bodies compare with it on the
// workers. Until then it is the id that belongs to no running thread.
std::thread::id test_thread;

// Holds a reference across the sleep, so it reads the text after the row's entry may have
// returned. It gives the right answer only if the call's arguments are kept until then.
async::Task<Result<std::string>> answer_later(const std::string& text) {
  co_await async::sleep_for(std::chrono::milliseconds(1));
  co_return "later " + text;
}
// Has no `co_await` or `co_return` of its own and is therefore an ordinary function that returns a
// task made elsewhere. Adding either would turn it into a coroutine, and the recording below would
// no longer happen as the call arrives.
async::Task<Result<std::string>> opens_at_intake(Context&, const std::string& text) {
  {
    std::lock_guard lock(intake.mu);
    intake.arrived.push_back(text);
    intake.threads.push_back(std::this_thread::get_id());
  }
  // An outcome known at intake is wrapped in a task that is already decided. The test checks that
  // even this answer is given on a worker.
  if (text == "refused") return answer_now<std::string, CommandError>(std::unexpected(internal_command_error()));
  return answer_later(text);
}
// Gives the same answers as the body above but is a coroutine from its first line, so the two rows
// differ only in where their code starts to run.
async::Task<Result<std::string>> coroutine_body(Context&, const std::string& text) {
  if (std::this_thread::get_id() == test_thread) ++coroutine_bodies_on_the_caller;
  co_await async::sleep_for(std::chrono::milliseconds(1));
  co_return "later " + text;
}

// These rows are not in the command table, so the dispatcher does not know them and the tests call
// their handlers directly. Each row grants exactly what its case is about: one lacks the pool and
// one the state its body asks for, while the rest declare what they use. The keys must match the
// body's parameters in order.
constexpr CommandSpec kTestRows[] = {
    {"test_opens_at_intake", kContextState, {"text"}, Runs::Task, Pool::NoPool, true, true, adapt<&opens_at_intake>()},
    {"test_coroutine_body", kContextState, {"text"}, Runs::Task, Pool::NoPool, true, true, adapt<&coroutine_body>()},
    {"test_throws_in_task", kContextState, {}, Runs::Task, Pool::BlockingPool, false, true,
     adapt<&throws_in_task>()},
    {"test_throws_at_once", kContextState, {"text"}, Runs::AtOnce, Pool::NoPool, false, true,
     adapt<&throws_at_once>()},
    {"test_pool_without_it", kContextState, {}, Runs::Task, Pool::NoPool, false, true,
     adapt<&pool_on_a_row_without_it>()},
    {"test_store_work_throws", kContextState, {}, Runs::Task, Pool::BlockingPool, false, true,
     adapt<&store_work_throws>()},
    {"test_channel_id", kContextState, {"onEvent"}, Runs::AtOnce, Pool::NoPool, false, true, adapt<&channel_id>()},
    {"test_state_without_row", 0, {}, Runs::AtOnce, Pool::NoPool, false, true, adapt<&state_without_row>()},
    {"test_starts_detached", kContextState, {}, Runs::AtOnce, Pool::NoPool, false, true, adapt<&starts_detached>()},
};

// Goes straight to the handler. The slot is reserved first because the reply writes into it,
// possibly before `entry` returns. The wait counts all answers of the harness, so it is right only
// if every earlier call on that harness has been answered.
Answer run_row(CommandHarness& harness, const CommandSpec& row, const std::string& args) {
  const std::size_t slot = harness.reserve();
  shell::Invocation call = harness.make_call(std::string(row.name), args, "main", slot);
  row.handler.entry(row, harness.env, call);
  harness.wait_answers(slot + 1);
  return harness.answer(slot);
}

// Throws on an unknown name, so that a misspelt one ends the test instead of running some other
// row. The reference stays valid, as the rows live until the program ends.
const CommandSpec& test_row(std::string_view name) {
  for (const auto& r : kTestRows)
    if (r.name == name) return r;
  throw std::logic_error("no such test row");
}

// Four ways to fail, one answer: the caller always gets the same internal error, while the
// exception's own text goes to the log, where it can be told apart by command.
TEST(CommandAdapter, EscapedExceptionsAreLoggedAndAnsweredAsTheInternalError) {
  AppState state(AppConfig{});
  CommandHarness harness(&state);
  // Has to exist before the first call, or that call's event would be missing from the list.
  log::Capture capture;
  const std::string internal = command_error_json(internal_command_error());
  EXPECT_EQ(run_row(harness, test_row("test_throws_in_task"), "{}").json, internal);
  EXPECT_EQ(run_row(harness, test_row("test_throws_at_once"), R"({"text":"x"})").json, internal);
  // A body that uses what its row does not grant fails the same way.
  EXPECT_EQ(run_row(harness, test_row("test_pool_without_it"), "{}").json, internal);
  EXPECT_EQ(run_row(harness, test_row("test_state_without_row"), "{}").json, internal);
  auto failed = capture.events("command_failed");
  // `run_row` waits for each answer before the next call is made, so the events stand in the order
  // of the calls and can be checked by index.
  ASSERT_EQ(failed.size(), 4u);
  // The full line is compared once, to pin the form of the event: command name first, then the
  // quoted text of the exception.
  EXPECT_EQ(failed[0].line, "event=command_failed command=test_throws_in_task error=\"body broke\"");
  EXPECT_THAT(failed[1].line, HasSubstr("at once broke"));
  EXPECT_THAT(failed[2].line, HasSubstr("does not use the blocking pool"));
  EXPECT_THAT(internal, StartsWith(R"({"code":"internal_error",)"));
}

// The same row has two outcomes. Without a store the work is never started and the answer is the
// general storage error; with one the work runs, throws, and is answered with the kind its body
// chose.
TEST(CommandAdapter, StoreWorkWithoutAStoreOrThatThrows) {
  AppState bare(AppConfig{});
  CommandHarness without(&bare);
  EXPECT_EQ(run_row(without, test_row("test_store_work_throws"), "{}").json, test_support::storage_unavailable_error);

  // Declared before the state, so that the directory is removed only after the state and its store
  // are gone.
  test_support::TempDir tmp;
  AppState state(AppConfig{});
  ASSERT_TRUE(state.install_store(test_support::open_test_store(tmp.path())));
  CommandHarness harness(&state);
  EXPECT_THAT(run_row(harness, test_row("test_store_work_throws"), "{}").json,
              StartsWith(R"({"code":"backup_operation_failed",)"));
}

// The id has to fit an unsigned 64-bit number exactly. Anything else is refused as an argument
// before the body runs, and is not rounded, wrapped or read out of a string.
TEST(CommandAdapter, ChannelIdsThatDoNotFitAreInvalidArguments) {
  AppState state(AppConfig{});
  CommandHarness harness(&state);
  const auto& row = test_row("test_channel_id");
  // In this raw string the backslashes are real characters: the expected answer is JSON text, in
  // which the inner quotes are escaped.
  const std::string refused =
      invalid_args("test_channel_id", "onEvent", R"(invalid channel reference, expected {\"$channel\": <id>})");
  // 18446744073709551615 is the largest value that fits and comes back digit for digit. One more
  // must be refused; cut to 64 bits it would turn into 0 and address the wrong channel.
  struct Case {
    const char* args;
    std::string answer;
  } cases[] = {
      {R"({"onEvent":{"$channel":18446744073709551615}})", "18446744073709551615"},
      {R"({"onEvent":{"$channel":18446744073709551616}})", refused},
      {R"({"onEvent":{"$channel":99999999999999999999}})", refused},
      {R"({"onEvent":{"$channel":-1}})", refused},
      {R"({"onEvent":{"$channel":1.5}})", refused},
      {R"({"onEvent":{"$channel":"7"}})", refused},
      {R"({"onEvent":{"$channel":7}})", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run_row(harness, row, c.args).json, c.answer);
  }
}

TEST(CommandAdapter, APlainTaskBodyOpensAsItsCallArrivesACoroutineBodyOnAWorker) {
  AppState state(AppConfig{});
  // The rows are to be accepted here; the last part of the test moves the phase on and expects a
  // refusal.
  state.store_phase(ShutdownPhase::Running);
  CommandHarness harness(&state, async::RuntimeOptions{4, 2, nullptr});
  // Must come before the first call, as the coroutine bodies read it from the workers.
  test_thread = std::this_thread::get_id();
  constexpr int kCalls = 200;
  const std::size_t first = harness.sent();
  // Even calls use the plain body and odd ones the coroutine, so both kinds are in flight
  // together. Call 100 is even, which sends the "refused" text to the body that knows it.
  for (int i = 0; i < kCalls; ++i) {
    const auto& row = test_row(i % 2 == 0 ? "test_opens_at_intake" : "test_coroutine_body");
    const std::string text = i == 100 ? "refused" : std::to_string(i);
    // The text goes into the JSON as it is; digits and one plain word need no escaping. Only this
    // thread reserves slots, so call i gets slot `first` + i.
    shell::Invocation call = harness.make_call(std::string(row.name), R"({"text":")" + text + R"("})", "main", harness.reserve());
    row.handler.entry(row, harness.env, call);
    if (i % 2 == 0) {
      // Opened before the entry returned, in the order of the calls.
      std::lock_guard lock(intake.mu);
      // Only even calls are recorded: after call 0 there is 1 entry, after call 4 there are 3. The
      // count assumes that the list was empty at the start, so the row must not be used by another
      // test in this program.
      ASSERT_EQ(intake.arrived.size(), static_cast<std::size_t>(i / 2 + 1));
      EXPECT_EQ(intake.arrived.back(), text);
      // The calling thread did the opening itself, which is what makes the order of arrival
      // certain; workers could overtake one another.
      EXPECT_EQ(intake.threads.back(), test_thread);
    }
  }
  ASSERT_TRUE(harness.wait_answers(first + kCalls));
  for (int i = 0; i < kCalls; ++i) {
    const Answer a = harness.answer(first + i);
    // This covers the refused call as well: its outcome was fixed at intake, yet the answer still
    // comes from the runtime.
    EXPECT_TRUE(a.on_worker);
    EXPECT_EQ(a.json, i == 100 ? command_error_json(internal_command_error()) : "\"later " + std::to_string(i) + "\"");
  }
  // Read after all answers are in, so every coroutine body has had its chance to be counted.
  EXPECT_EQ(coroutine_bodies_on_the_caller.load(), 0);

  // Refused once the shutdown has begun: the intake has opened, the task never runs.
  state.store_phase(ShutdownPhase::Finishing);
  // The text is recorded below although the call is refused. A plain body must therefore do
  // nothing at intake that would be wrong during a shutdown; the real work belongs in the task it
  // returns.
  EXPECT_EQ(run_row(harness, test_row("test_opens_at_intake"), R"({"text":"late"})").json, shutting_down_error);
  std::lock_guard lock(intake.mu);
  EXPECT_EQ(intake.arrived.back(), "late");
}

// Work that outlives a call has one home: the runtime's blocking pool (the environment's
// spawner when a test gives one).
TEST(CommandAdapter, DetachedWorkRunsOnTheRuntimesBlockingPool) {
  AppState state(AppConfig{});
  CommandHarness harness(&state);
  // The answer comes without waiting for the detached work, which may not have started yet.
  EXPECT_EQ(run_row(harness, test_row("test_starts_detached"), "{}").json, "null");
  // Detached work gives no handle to wait on, so the test polls. The loop is bounded: if the work
  // is lost, the assertion below fails instead of the test hanging.
  for (int i = 0; i < 1000000 && detached_runs.load() == 0; ++i) std::this_thread::yield();
  ASSERT_EQ(detached_runs.load(), 1);
  EXPECT_TRUE(detached_on_runtime.load());
  // Together with the check above: the work ran on this runtime, but not on the thread that made
  // the call.
  EXPECT_NE(detached_thread.load(), std::this_thread::get_id());

  int in_place = 0;
  // Once the environment has a spawner, the runtime is no longer used. This one runs the work on
  // the spot, on the calling thread, so a plain int is enough for the count.
  harness.env.spawn_detached = [&](std::function<void()> fn) {
    ++in_place;
    fn();
  };
  EXPECT_EQ(run_row(harness, test_row("test_starts_detached"), "{}").json, "null");
  EXPECT_EQ(in_place, 1);
  // No polling this time, because the work was finished before the call was answered.
  EXPECT_EQ(detached_runs.load(), 2);
}

// ---- order of writes ---------------------------------------------------------------------------

struct Stored {
  // Failures are noted with `EXPECT_TRUE`, since the asserting macros return from the function and
  // cannot be used in a constructor.
  Stored() {
    EXPECT_TRUE(state.install_store(test_support::open_test_store(dir.path())));
    state.store_phase(ShutdownPhase::Running);
    // Drops all detached work, so that nothing a command starts on the side touches the store
    // while a test is looking at it.
    harness.env.spawn_detached = [](std::function<void()>) {};
  }
  // The order matters when the members go: the harness first, which stops the runtime, then the
  // state with its store, and the directory last.
  test_support::TempDir dir;
  AppState state{AppConfig{}};
  // Larger counts than the harness's default of {2, 2} let more saves overlap, which gives a wrong
  // order a chance to show.
  CommandHarness harness{&state, async::RuntimeOptions{4, 8, nullptr}};
};

// Writes i in base 26 with A for 0, so that every save carries a different ticker made of letters
// alone: 0 gives "A", 25 "Z", 26 "BA" and 199 "HR".
std::string letters(int i) {
  std::string s;
  do {
    // The lowest digit comes out first, so each one is put in front of those before it. The loop
    // tests at its end so that 0 still gives one letter.
    s.insert(s.begin(), static_cast<char>('A' + i % 26));
    i /= 26;
  } while (i > 0);
  return s;
}

// Saves are sent without waiting, so many are under way at once on several threads. Without an
// order among them any of the late ones could be the last to reach the store. One command of each
// stored kind is tried: workspace, chart drawings and settings.
TEST(WriteOrder, TwoHundredPipedSavesLeaveTheLastOneStored) {
  constexpr int kSaves = 200;
  struct Case {
    const char* save;
    std::function<std::string(int)> args;
    const char* load;
    const char* load_args;
    std::function<std::string(int)> expect;
  } cases[] = {
      {"save_workspace",
       [](int i) {
         // The id is used for the dashboard and for the active dashboard, so each save is valid in
         // itself and can be recognised after loading.
         const std::string id = "d" + std::to_string(i);
         return R"({"input":{"workspace":{"dashboards":[{"id":")" + id + R"(","name":"Main","widgets":[]}],)"
                R"("activeDashboardId":")" + id + R"(","activeWidgetId":null,"nextZIndex":1}}})";
       },
       "load_workspace", "{}", [](int i) { return R"("activeDashboardId":"d)" + std::to_string(i) + "\""; }},
      {"save_chart_drawings",
       [](int i) {
         // The drawings travel as a string that contains JSON, so their quotes are escaped once
         // more. The load returns the string in the same form, which is why the expected text
         // below has backslashes too.
         return R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"[{\"n\":)" + std::to_string(i) + R"(}]"}})";
       },
       "load_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL"}})",
       [](int i) { return R"("drawingsJson":"[{\"n\":)" + std::to_string(i) + "}]\""; }},
      {"save_application_settings",
       [](int i) { return R"({"input":{"settings":{"defaultTicker":")" + letters(i) + R"("}}})"; },
       "load_application_settings", "{}", [](int i) { return R"("defaultTicker":")" + letters(i) + "\""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.save);
    // A new harness for each command, so slots start at 0 and slot i belongs to save i.
    Stored app;
    for (int i = 0; i < kSaves; ++i) ASSERT_TRUE(app.harness.send(c.save, c.args(i)));
    ASSERT_TRUE(app.harness.wait_answers(kSaves));
    // Each save must succeed on its own account. If some were refused, the last one could be
    // stored without any order having been kept.
    for (int i = 0; i < kSaves; ++i) ASSERT_TRUE(app.harness.answer(i).ok) << app.harness.answer(i).json;
    auto loaded = app.harness.call(c.load, c.load_args);
    // The expected text includes what follows the number, a quote or a brace, so that "d19" cannot
    // pass for "d199".
    EXPECT_THAT(loaded.json, HasSubstr(c.expect(kSaves - 1)));
    // Checked straight after the answers, so a call has to leave its lane before it answers, not
    // some time later.
    EXPECT_EQ(commands::write_lanes(app.state).busy_lanes(), 0u);
  }
}

// Saves wait for each other only if they write the same thing. The lane's key must therefore
// contain the symbol: one lane for all drawings would give a count of 1 here, and one for each
// call a count of 3.
TEST(WriteOrder, DrawingLanesAreKeyedBySymbolAndLeftWhenDone) {
  Stored app;
  // While the store is held, the two saves of AAPL share one lane and MSFT has its own.
  {
    // While the test holds the store's connection no save can finish, so the lanes can be counted
    // at leisure. The scope must end before the wait below, or the saves would never get the
    // connection.
    auto held = app.state.store().value()->lock_connection();
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(app.harness.send("save_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"[1]"}})"));
    ASSERT_TRUE(app.harness.send("save_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"[2]"}})"));
    ASSERT_TRUE(app.harness.send("save_chart_drawings", R"({"input":{"symbolKey":"equity:MSFT","drawingsJson":"[3]"}})"));
    // Counted directly after the sends, so a call must have entered its lane by the time `send`
    // returns. Entering it later, on a worker, would also lose the order of arrival.
    EXPECT_EQ(commands::write_lanes(app.state).busy_lanes(), 2u);
  }
  ASSERT_TRUE(app.harness.wait_answers(3));
  // The second save of this symbol was sent last and must win, although both were released at the
  // same moment.
  EXPECT_THAT(app.harness.call("load_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL"}})").json,
              HasSubstr(R"("drawingsJson":"[2]")"));
  EXPECT_EQ(commands::write_lanes(app.state).busy_lanes(), 0u);
}

// A call that reads a stored thing waits for the calls writing it that arrived before it, and
// holds back none that arrive after it.
TEST(WriteOrder, AReadWaitsForTheWritesBeforeItAndHoldsNoneAfterIt) {
  commands::WriteLanes lanes;
  // The first list names what a call writes and the second what it reads. With no writer ahead the
  // turn is empty, which means there is nothing to wait for.
  EXPECT_TRUE(lanes.enter({}, {"settings"}).empty());
  auto write = lanes.enter({"settings"});
  auto read = lanes.enter({}, {"settings"});
  EXPECT_FALSE(read.empty());
  // Arrives after both. It has to wait for the first write but not for the read in between.
  auto later = lanes.enter({"settings"});
  std::atomic<bool> read_went{false};
  // A thread of its own, because the wait blocks and the test must go on to release the write. It
  // refers to locals of the test and is joined before they go.
  std::thread reader([&] {
    read.wait_turn_blocking();
    read_went = true;
  });
  // The write is still held, so the read may not have passed, however the threads happen to run.
  EXPECT_FALSE(read_went.load());
  write.leave();
  // Returns only if leaving the write has let the read go; otherwise the test would stop here.
  reader.join();
  EXPECT_TRUE(read_went.load());
  later.wait_turn_blocking();  // the read, still held, is not in its way
  later.leave();
  // The read's turn is still in scope, yet no lane is busy: reads are not counted as occupying
  // one.
  EXPECT_EQ(lanes.busy_lanes(), 0u);
}

// A load sent right after a save, while the save still waits for the store, answers what it saved.
TEST(WriteOrder, ALoadSentAfterASaveSeesIt) {
  Stored app;
  {
    // Keeps the save from finishing until the load has arrived as well. Once the connection is
    // free, either could take it first, so only the lane can make the load come second.
    auto held = app.state.store().value()->lock_connection();
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(app.harness.send("save_application_settings", R"({"input":{"settings":{"defaultTicker":"QQQ"}}})"));
    ASSERT_TRUE(app.harness.send("load_application_settings", "{}"));
  }
  ASSERT_TRUE(app.harness.wait_answers(2));
  ASSERT_TRUE(app.harness.answer(0).ok) << app.harness.answer(0).json;
  // Slots follow the order of sending: 0 is the save and 1 the load. The load starts on an empty
  // store, so this ticker can only have come from the save before it.
  EXPECT_THAT(app.harness.answer(1).json, HasSubstr(R"("defaultTicker":"QQQ")"));
}

}  // namespace
}  // namespace kova::app
