// Every command of the UI with its columns: context, argument keys (in reading order), whether
// it runs at once on the bridge thread or as a task, its blocking-pool use, whether it is refused
// while shutting down, whether a widget window may call it, its body (through the adapter) and
// the stored things it writes. A command whose body is not built yet has no handler: the
// dispatcher leaves it to the shell, which answers "not found". Adding a command: see
// commands/adapter.hpp.
#include "commands/command_table.hpp"

#include "commands/adapter.hpp"
#include "commands/alerts.hpp"
#include "commands/application.hpp"
#include "commands/chart_market.hpp"
#include "commands/chart_events.hpp"
#include "commands/charts.hpp"
#include "commands/comparisons.hpp"
#include "commands/company.hpp"
#include "commands/company_fundamentals.hpp"
#include "commands/company_statistics.hpp"
#include "commands/cot.hpp"
#include "commands/economic_calendar.hpp"
#include "commands/market.hpp"
#include "commands/market_map.hpp"
#include "commands/market_views.hpp"
#include "commands/movers.hpp"
#include "commands/earnings_calendar.hpp"
#include "commands/earnings_calls.hpp"
#include "commands/filings.hpp"
#include "commands/option_visuals.hpp"
#include "commands/option_quotes.hpp"
#include "commands/options.hpp"
#include "commands/providers.hpp"
#include "commands/realtime.hpp"
#include "commands/settings.hpp"
#include "commands/update.hpp"
#include "commands/workspace.hpp"

namespace kova::app {

namespace {

using enum Runs;
using enum Pool;
using commands::adapt;
namespace c = commands;
constexpr std::uint8_t S = kContextState, H = kContextHandle, N = 0;

constexpr CommandSpec kTable[] = {
    // Application, providers and updates
    {"bootstrap", S, {}, AtOnce, NoPool, true, true, adapt<&c::bootstrap, nullptr, &c::bootstrap_started>()},
    {"get_health", S, {}, AtOnce, NoPool, true, true, adapt<&c::get_health>()},
    {"open_external_url", H, {"url"}, AtOnce, NoPool, false, false, adapt<&c::open_external_url>()},
    {"get_provider_statuses", S, {}, AtOnce, NoPool, true, false, adapt<&c::get_provider_statuses>()},
    {"set_provider_credential", S, {"input"}, AtOnce, CallingThread, true, false, adapt<&c::set_provider_credential, nullptr, &c::wipe_credential_argument>(), {"credential_vault"}},
    {"delete_provider_credential", S, {"input"}, AtOnce, CallingThread, true, false, adapt<&c::delete_provider_credential>(), {"credential_vault"}},
    {"test_provider", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::test_provider>()},
    {"check_for_update", S | H, {}, Task, NoPool, true, false, adapt<&c::check_for_update>()},
    {"install_update", S | H, {"input"}, Task, BlockingPool, true, false, adapt<&c::install_update>(), {"workspace", "settings"}},
    {"prepare_shutdown", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::prepare_shutdown>(), {"workspace", "settings"}},
    // Settings, workspace, drawings and backups
    {"load_application_settings", S, {}, Task, BlockingPool, true, true, adapt<&c::load_application_settings>()},
    {"save_application_settings", S | H, {"input"}, Task, BlockingPool, true, false, adapt<&c::save_application_settings>(), {"settings"}},
    {"load_workspace", S, {}, Task, BlockingPool, true, false, adapt<&c::load_workspace>()},
    {"save_workspace", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::save_workspace>(), {"workspace"}},
    {"load_chart_drawings", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::load_chart_drawings>()},
    {"save_chart_drawings", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_chart_drawings, &c::drawing_set_key>(), {"chart_drawings"}},
    {"create_backup", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::create_backup>()},
    {"restore_backup", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::restore_backup>(), {"workspace", "settings"}},
    // Quotes, market overview and screeners
    {"get_quote", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_quote>()},
    {"get_history", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_history>()},
    {"search_instruments", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_instruments>()},
    {"get_market_overview", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_market_overview>()},
    {"get_market_movers", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_market_movers>()},
    {"get_equity_screener", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_equity_screener>()},
    {"cancel_equity_screener_request", S, {"requestId"}, AtOnce, NoPool, true, true,
     adapt<&c::cancel_equity_screener_request>()},
    {"get_intraday_market_map", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_intraday_market_map>()},
    {"get_forex_matrix", S, {}, Task, NoPool, true, true, adapt<&c::get_forex_matrix>()},
    {"get_sector_rotation", S, {}, Task, NoPool, true, true, adapt<&c::get_sector_rotation>()},
    {"get_economic_calendar", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_economic_calendar>()},
    // Live prices, price alerts and the stream hub
    {"subscribe_prices", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_prices>()},
    {"unsubscribe_prices", S, {"input"}, Task, NoPool, false, true, adapt<&c::unsubscribe_prices>()},
    {"subscribe_price_alerts", S | H, {"input", "onEvent"}, Task, NoPool, true, true,
     adapt<&c::subscribe_price_alerts>()},
    {"unsubscribe_price_alerts", N, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_price_alerts>()},
    {"save_price_alert", S | H, {"input"}, AtOnce, CallingThread, true, true, adapt<&c::save_price_alert>()},
    {"delete_price_alert", S, {"input"}, AtOnce, CallingThread, false, true, adapt<&c::delete_price_alert>()},
    {"get_stream_hub_health", S, {}, AtOnce, NoPool, false, true, adapt<&c::get_stream_hub_health>()},
    // Charts and indicators
    {"get_chart_history", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_history>()},
    {"get_chart_comparisons", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_comparisons>()},
    {"search_chart_macro", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_chart_macro>()},
    {"export_price_history", S, {"request"}, Task, BlockingPool, true, false, adapt<&c::export_price_history>()},
    {"compute_chart_indicators", S, {"request"}, AtOnce, NoPool, true, true, adapt<&c::compute_chart_indicators>()},
    // Options
    {"get_option_chain", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_chain>()},
    {"get_option_quotes", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_quotes>()},
    {"subscribe_option_quotes", S, {"input", "onEvent"}, Task, BlockingPool, true, true, adapt<&c::subscribe_option_quotes>()},
    {"unsubscribe_option_quotes", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_option_quotes>()},
    {"get_option_gamma_exposure", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_gamma_exposure>()},
    {"get_option_strike_flow", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_strike_flow>()},
    {"get_option_volatility_surface", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_option_volatility_surface>()},
    // SEC filings and ownership
    {"get_filing_document", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_filing_document>()},
    {"get_thirteen_f_holdings", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_thirteen_f_holdings>()},
    {"search_thirteen_f_filers", S, {"request"}, Task, NoPool, true, true, adapt<&c::search_thirteen_f_filers>()},
    {"subscribe_filings_feed", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_filings_feed>()},
    {"unsubscribe_filings_feed", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_filings_feed>()},
    {"subscribe_company_filings", S, {"input", "onEvent"}, Task, NoPool, true, true, adapt<&c::subscribe_company_filings>()},
    {"unsubscribe_company_filings", S, {"input"}, AtOnce, NoPool, false, true, adapt<&c::unsubscribe_company_filings>()},
    // Company data and fundamentals
    {"get_company_profile", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_profile>()},
    {"get_company_statistics", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_statistics>()},
    {"get_company_dividends", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_dividends>()},
    {"get_company_ownership", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_ownership>()},
    {"get_company_earnings", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_earnings>()},
    {"get_company_financials", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_financials>()},
    {"get_company_peers", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_company_peers>()},
    {"get_chart_events", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_events>()},
    {"get_chart_fundamentals", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_chart_fundamentals>()},
    {"get_ratio_analysis", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_ratio_analysis>()},
    {"get_revenue_segments", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_revenue_segments>()},
    // Earnings calendars and calls
    {"get_earnings_calendar", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_calendar>()},
    {"get_earnings_calls_board", S, {}, Task, NoPool, true, true, adapt<&c::get_earnings_calls_board>()},
    {"get_earnings_call_detail", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_call_detail>()},
    {"get_earnings_call_transcript", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_earnings_call_transcript>()},
    {"fetch_earnings_call_document", S, {"request"}, Task, NoPool, true, true, adapt<&c::fetch_earnings_call_document>()},
    // Commitments of Traders
    {"get_cot_history", S, {"request"}, Task, NoPool, true, true, adapt<&c::get_cot_history>()},
    {"get_cot_symbols", S, {}, Task, NoPool, true, true, adapt<&c::get_cot_symbols>()},
    // News, digests, live TV and speech
    {"subscribe_news", S, {"input", "onEvent"}, Task, NoPool, true, true, nullptr},
    {"unsubscribe_news", S, {"input"}, AtOnce, NoPool, false, true, nullptr},
    {"subscribe_news_alerts", S, {"onEvent"}, Task, NoPool, false, true, nullptr},
    {"search_news", S, {"request"}, Task, NoPool, true, true, nullptr},
    {"get_news_article", S, {"request"}, Task, NoPool, true, true, nullptr},
    {"fetch_news_image", S, {"request"}, Task, NoPool, true, true, nullptr},
    {"get_news_catalog", S, {}, AtOnce, NoPool, false, true, nullptr},
    {"set_news_activity", S, {"input"}, AtOnce, NoPool, false, true, nullptr},
    {"set_news_saved", S, {"input"}, AtOnce, CallingThread, false, true, nullptr},
    {"list_saved_news", S, {}, AtOnce, CallingThread, false, true, nullptr},
    {"get_ticker_news", S, {"request"}, Task, NoPool, true, true, nullptr},
    {"get_market_digests", S, {"request"}, Task, NoPool, true, true, nullptr},
    {"resolve_youtube_live", S, {"request"}, Task, NoPool, true, true, nullptr},
    {"synthesize_speech", S, {"request"}, Task, BlockingPool, true, false, nullptr},
    // X feed
    {"subscribe_x_feed", S, {"input", "onEvent"}, Task, NoPool, true, true, nullptr},
    {"unsubscribe_x_feed", S, {"input"}, AtOnce, NoPool, false, true, nullptr},
    {"set_x_feed_activity", S, {"input"}, AtOnce, NoPool, false, true, nullptr},
    {"refresh_x_feed", S, {}, AtOnce, NoPool, false, true, nullptr},
    {"get_x_catalog", N, {}, AtOnce, NoPool, false, true, nullptr},
    {"fetch_x_image", S, {"request"}, Task, NoPool, false, true, nullptr},
    // Telegram account
    {"get_telegram_account_status", S, {}, AtOnce, NoPool, false, true, nullptr},
    {"set_telegram_api_credentials", S, {"input"}, AtOnce, CallingThread, false, true, nullptr},
    {"clear_telegram_api_credentials", S, {}, Task, NoPool, false, true, nullptr},
    {"request_telegram_login_code", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"submit_telegram_login_code", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"submit_telegram_password", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"sign_out_telegram_account", S, {}, Task, NoPool, false, true, nullptr},
    // Broker links
    {"get_broker_links", S, {}, Task, BlockingPool, true, false, nullptr},
    {"probe_ibkr_gateway", S, {}, Task, NoPool, true, false, nullptr},
    {"connect_broker", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"disconnect_broker", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"select_broker", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"select_broker_account", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"arm_live_trading", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"disarm_live_trading", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    // Orders and paper trading
    {"preview_order", S, {"intent"}, Task, BlockingPool, true, true, nullptr},
    {"estimate_order", S, {"input"}, Task, NoPool, true, true, nullptr},
    {"submit_order", S, {"input"}, Task, NoPool, true, true, nullptr},
    {"cancel_order", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"get_orders", S, {"request"}, Task, BlockingPool, true, true, nullptr},
    {"subscribe_order_alerts", S, {"onEvent"}, Task, NoPool, true, true, nullptr},
    {"record_paper_fill", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_paper_fill", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"save_paper_account", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    // Trade journal and portfolio
    {"get_journal", S, {"request"}, Task, BlockingPool, true, true, nullptr},
    {"export_journal_report", S, {"request"}, Task, BlockingPool, true, true, nullptr},
    {"get_portfolio", S, {"request"}, Task, BlockingPool, true, true, nullptr},
    {"list_journal_notes", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_note", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_note", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_folders", S, {}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_folder", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_folder", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_tags", S, {}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_tag", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_tag", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_rules", S, {}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_rule", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_rule", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_playbooks", S, {}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_playbook", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_playbook", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_attachments", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"attach_journal_file", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_attachment", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"save_trade_meta", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"set_trade_tags", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    // Community chat
    {"get_chat_account_status", S, {}, Task, NoPool, false, true, nullptr},
    {"request_chat_code", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"submit_chat_code", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"sign_out_chat_account", S, {}, Task, BlockingPool, false, true, nullptr},
    {"load_chat_profile", S, {}, Task, NoPool, false, true, nullptr},
    {"save_chat_profile", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"search_chat_people", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"set_chat_presence", S, {"input"}, Task, NoPool, false, false, nullptr},
    {"subscribe_chat", S, {"onEvent"}, Task, NoPool, false, true, nullptr},
    {"load_chat_messages", S, {"request"}, Task, NoPool, false, true, nullptr},
    {"send_chat_message", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"edit_chat_message", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"delete_chat_message", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"report_chat_message", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"toggle_chat_reaction", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"mark_all_chat_read", S, {}, Task, NoPool, false, true, nullptr},
    {"attach_chat_image", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"fetch_chat_image", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"start_chat_dm", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"delete_chat_dm", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"create_chat_group", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"edit_chat_group", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"set_chat_block", S, {"input"}, Task, NoPool, false, true, nullptr},
    // Research library
    {"research_catalog", S, {}, Task, BlockingPool, false, false, nullptr},
    {"research_sync", S, {}, Task, BlockingPool, false, false, nullptr},
    {"research_search", S, {"query"}, Task, BlockingPool, false, false, nullptr},
    {"research_search_inside", S, {"query"}, Task, BlockingPool, false, false, nullptr},
    {"research_body", S, {"input"}, Task, NoPool, false, false, nullptr},
    {"open_research_report", S, {"input"}, Task, BlockingPool, false, false, nullptr},
    {"add_research_report", S, {"input", "pages"}, Task, BlockingPool, true, false, nullptr},
    {"update_research_report", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"delete_research_report", S, {"input"}, Task, BlockingPool, false, false, nullptr},
    {"set_research_reading", S, {"input"}, Task, BlockingPool, false, false, nullptr},
    {"publish_research_report", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"withdraw_research_report", S, {"input"}, Task, BlockingPool, false, false, nullptr},
    // Python runtime and kernels
    {"python_runtime_status", S, {}, Task, NoPool, false, true, nullptr},
    {"python_install_runtime", S, {"progress"}, Task, BlockingPool, false, true, nullptr},
    {"python_cancel_install", S, {}, Task, NoPool, false, false, nullptr},
    {"python_reset_runtime", S, {}, Task, NoPool, false, true, nullptr},
    {"python_runtime_usage", S, {}, Task, BlockingPool, false, false, nullptr},
    {"python_packages", S, {}, Task, NoPool, false, false, nullptr},
    {"python_add_package", S, {"name"}, Task, NoPool, false, false, nullptr},
    {"python_remove_package", S, {"name"}, Task, NoPool, false, false, nullptr},
    {"python_start_kernel", S | H, {"widgetId", "events"}, Task, NoPool, false, true, nullptr},
    {"python_kernel_status", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"python_execute", S, {"widgetId", "request"}, Task, NoPool, false, true, nullptr},
    {"python_interrupt", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"python_complete", S, {"widgetId", "code", "cursor"}, Task, NoPool, false, false, nullptr},
    {"python_inspect", S, {"widgetId", "code", "cursor"}, Task, NoPool, false, false, nullptr},
    {"python_comm", S, {"widgetId", "commId", "data", "buffers"}, Task, NoPool, false, false, nullptr},
    {"python_comm_sync", S, {"widgetId"}, Task, NoPool, false, false, nullptr},
    {"python_shutdown_kernel", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"python_widget_frame", S, {}, Task, NoPool, false, false, nullptr},
    {"python_park_html", H, {"html"}, Task, NoPool, false, false, nullptr},
    // Quant scripts, projects and apps
    {"quant_list_scripts", S, {}, Task, NoPool, false, true, nullptr},
    {"quant_new_script", S, {}, Task, NoPool, false, true, nullptr},
    {"quant_read_script", S, {"name"}, Task, NoPool, false, true, nullptr},
    {"quant_save_script", S, {"input"}, Task, NoPool, false, true, nullptr},
    {"quant_delete_script", S, {"name"}, Task, NoPool, false, true, nullptr},
    {"quant_list_projects", S, {"shelf"}, Task, NoPool, false, false, nullptr},
    {"quant_create_project", S, {"name"}, Task, NoPool, false, false, nullptr},
    {"quant_duplicate_project", S, {"shelf", "name"}, Task, NoPool, false, false, nullptr},
    {"quant_delete_project", S, {"shelf", "name"}, Task, NoPool, false, false, nullptr},
    {"quant_project_entries", S, {"shelf", "project", "path"}, Task, NoPool, false, false, nullptr},
    {"quant_create_folder", S, {"project", "path"}, Task, NoPool, false, false, nullptr},
    {"quant_read_project_file", S, {"shelf", "project", "path"}, Task, NoPool, false, false, nullptr},
    {"quant_save_project_file", S, {"project", "path", "code"}, Task, NoPool, false, false, nullptr},
    {"quant_save_project_notebook", S, {"project", "path", "original", "cells"}, Task, NoPool, false, false, nullptr},
    {"quant_rename_project_file", S, {"project", "path", "name"}, Task, NoPool, false, false, nullptr},
    {"quant_delete_project_file", S, {"project", "path"}, Task, NoPool, false, false, nullptr},
    {"quant_import_file", S, {"project", "path", "source"}, Task, NoPool, false, false, nullptr},
    {"quant_bundle_file_name", N, {"name"}, Task, NoPool, false, false, nullptr},
    {"quant_send_project", S, {"name", "destination"}, Task, NoPool, false, false, nullptr},
    {"quant_sent_projects", S, {}, Task, NoPool, false, false, nullptr},
    {"quant_receive_project", S, {"source"}, Task, NoPool, false, false, nullptr},
    {"quant_apps", S, {}, Task, NoPool, false, false, nullptr},
    {"quant_app_manifest", S, {"shelf", "project"}, Task, NoPool, false, false, nullptr},
    {"quant_publish_app", S, {"input"}, Task, NoPool, false, false, nullptr},
    {"quant_unpublish_app", S, {"project"}, Task, NoPool, false, false, nullptr},
    // AI coding assistants
    {"ai_provider_status", S, {"provider"}, Task, NoPool, true, true, nullptr},
    {"ai_install_provider", S, {"provider"}, Task, NoPool, true, true, nullptr},
    {"ai_begin_login", S, {"provider", "events"}, Task, NoPool, true, true, nullptr},
    {"ai_submit_login_code", S, {"provider", "code"}, Task, NoPool, true, true, nullptr},
    {"ai_cancel_login", S, {"provider"}, Task, NoPool, false, true, nullptr},
    {"ai_logout", S, {"provider"}, Task, NoPool, true, true, nullptr},
    {"ai_start_session", S | H, {"request", "events"}, Task, NoPool, true, true, nullptr},
    {"ai_session_status", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"ai_send_message", S | H, {"request"}, Task, NoPool, true, true, nullptr},
    {"ai_interrupt", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"ai_stop_session", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"ai_list_conversations", S, {}, Task, BlockingPool, true, true, nullptr},
    {"ai_load_conversation", S, {"id"}, Task, BlockingPool, true, true, nullptr},
    {"ai_save_conversation", S, {"draft"}, Task, BlockingPool, true, true, nullptr},
    {"ai_delete_conversation", S, {"id"}, Task, BlockingPool, true, true, nullptr},
    {"ai_list_scripts", S, {"conversation"}, Task, NoPool, true, true, nullptr},
    {"ai_run_script", S | H, {"conversation", "name"}, Task, NoPool, true, true, nullptr},
    {"ai_read_artifact", S, {"conversation", "file"}, Task, NoPool, true, true, nullptr},
};

// The adapter's view of each body must match its row.
constexpr bool rows_match_bodies() {
  for (const auto& row : kTable) {
    if (row.handler.entry == nullptr) continue;
    if (row.handler.arity != row.key_count()) return false;
    if (row.handler.task != (row.runs == Task)) return false;
    if (row.handler.keyed_lanes && !row.writes_anything()) return false;
  }
  return true;
}
static_assert(rows_match_bodies(), "a body's parameters or kind differ from its row's keys or runs column");

// The shutdown refusal reads the state; the calling thread's work happens at once only.
constexpr bool columns_agree() {
  for (const auto& row : kTable) {
    if (row.refused_while_shutting_down && (row.context & S) == 0) return false;
    if (row.pool == CallingThread && row.runs != AtOnce) return false;
    if (row.writes_anything() && (row.context & S) == 0) return false;
  }
  return true;
}
static_assert(columns_agree(), "a row's columns contradict each other");

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

}  // namespace kova::app
