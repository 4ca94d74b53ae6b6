// The one shared state of the backend: configuration, start instant, shutdown phase and token,
// the values the set-up step installs once, and the slots that change while the application runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_error.hpp"
#include "core/change_notices.hpp"
#include "core/child_processes.hpp"
#include "core/config.hpp"
#include "core/health.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/once_cell.hpp"
#include "kova/provider/provider_registry.hpp"

namespace kova::storage {
class Store;
}
namespace kova::provider {
class IntradayMarketMapSource;
}  // namespace kova::provider
namespace kova::provider::yfinance {
class YahooSession;
struct YahooClient;
}  // namespace kova::provider::yfinance
namespace kova::shell {
class Shell;
}
namespace kova::provider::edgar {
class EdgarClient;
}
namespace kova::provider::research {
class ResearchPublisher;
}

namespace kova::app {

class CredentialVault;
class DataRootHold;
class LseReferenceState;
class NewsHub;
class LiveTvClient;
class MarketDigestClient;
namespace speech {
class SpeechService;
}
namespace chart_history {
class ChartHistoryCache;
}
struct MarketMoversCache;
struct EquityScreener;
class EarningsCalendarClients;
class EarningsCallService;
class IbkrLink;
class AlpacaTradingClients;
class TradeUpdates;
class BrokerAccountCache;
namespace orders {
class OrderService;
}
class OptionChainSession;
class OptionQuoteFeed;
class TelegramTier;
struct TelegramPostQueue;
namespace x_feed {
struct XFeedService;
}
class TtlCaches;
class FilingsWire;
struct ChartEventClients;
class HtmlPark;
namespace commands {
class WriteLanes;
}
namespace cot {
class CotService;
}
namespace intraday_market_map {
struct MarketMapCache;
}
namespace price_alerts {
class PriceAlertService;
}
namespace economic_calendar {
class EconomicCalendarState;
}
class StreamHubService;
namespace chat {
class ChatReader;
class ChatSession;
}  // namespace chat
namespace python {
class KernelRegistry;
class RuntimeInstall;
}  // namespace python
namespace ai {
class AiSessions;
}  // namespace ai
namespace telegram {
class TelegramAccountService;
}  // namespace telegram

enum class ShutdownPhase : std::uint8_t { Starting = 0, Running = 1, Finishing = 2, Finished = 3 };

// A value stored at most once and read without a lock afterwards. Lazily built members use its
// single-flight `get_or_try_init` (concurrent first callers wait for the one build: the news hub's
// build must, since it takes the Telegram update receiver that exists once).
template <class T>
using SetOnce = async::OnceCell<T>;

class AppState {
 public:
  explicit AppState(AppConfig config);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const AppConfig& config() const { return config_; }
  // The notices of changes that other features follow up (a credential stored, settings saved,
  // a backup restored); start-up subscribes the followers.
  ChangeNotices& notices() { return notices_; }
  const ChangeNotices& notices() const { return notices_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }

  // Feature services: each is one set-once slot below, `SetOnce<std::shared_ptr<S>>& s_slot()`,
  // with S named here by forward declaration only (no feature header is included), filled by the
  // one getter of the same name that lives with its feature (`std::shared_ptr<NewsHub>
  // news_hub(AppState&)` in app/src/news/ fills `news_hub_slot()`): it builds on first use and
  // offers; the first offer is kept. Code outside the feature (health report, shutdown) calls the
  // feature's functions; no hook or function-local static stands in for a service.

  // ---- installs of the set-up step ----
  std::expected<void, AppError> install_store(std::shared_ptr<storage::Store> store);
  void install_app_handle(shell::Shell* shell);
  void install_data_root(std::filesystem::path p) { data_root_.set(std::move(p)); }
  // The hold on the data root, taken before anything is written there and kept for the state's
  // life (start-up takes it before the log; a set-up without it takes it itself).
  void install_data_root_hold(std::shared_ptr<const DataRootHold> hold) { data_root_hold_.set(std::move(hold)); }
  void install_vault(std::shared_ptr<CredentialVault> vault) { vault_.set(std::move(vault)); }
  void install_telegram_photos_dir(std::filesystem::path p) { telegram_photos_dir_.set(std::move(p)); }
  void install_x_images_dir(std::filesystem::path p) { x_images_dir_.set(std::move(p)); }
  void install_journal_attachments_dir(std::filesystem::path p) { journal_attachments_dir_.set(std::move(p)); }
  void install_research_dir(std::filesystem::path p) { research_dir_.set(std::move(p)); }
  void install_earnings_documents_dir(std::filesystem::path p) { earnings_documents_dir_.set(std::move(p)); }

  // ---- accessors ----
  std::expected<std::shared_ptr<storage::Store>, AppError> store() const;
  bool has_store() const { return store_.is_set(); }
  // The open credential vault, or null before the set-up step opened it.
  std::shared_ptr<CredentialVault> vault() const {
    const auto* v = vault_.get();
    return v ? *v : nullptr;
  }
  shell::Shell* app_handle() const;
  const std::filesystem::path* data_root() const { return data_root_.get(); }
  const DataRootHold* data_root_hold() const {
    const auto* h = data_root_hold_.get();
    return h ? h->get() : nullptr;
  }
  const std::filesystem::path* telegram_photos_dir() const { return telegram_photos_dir_.get(); }
  const std::filesystem::path* x_images_dir() const { return x_images_dir_.get(); }
  const std::filesystem::path* journal_attachments_dir() const { return journal_attachments_dir_.get(); }
  const std::filesystem::path* research_dir() const { return research_dir_.get(); }
  const std::filesystem::path* earnings_documents_dir() const { return earnings_documents_dir_.get(); }

  // The command guard: ShuttingDown once the phase is past Running or the token is cancelled.
  std::expected<void, AppError> ensure_accepting_commands() const;

  // ---- shutdown ----
  ShutdownPhase shutdown_phase() const { return static_cast<ShutdownPhase>(phase_.load(std::memory_order_acquire)); }
  // One compare-and-exchange of the phase; true when it moved.
  bool advance_phase(ShutdownPhase from, ShutdownPhase to);
  void store_phase(ShutdownPhase to) { phase_.store(static_cast<std::uint8_t>(to), std::memory_order_release); }
  bool exchange_close_requested() { return close_requested_.exchange(true); }
  bool close_requested() const { return close_requested_.load(); }
  std::atomic<bool>& alpaca_link_connected() { return alpaca_link_connected_; }

  // The application's cancellation token: long-running tasks take child tokens of it.
  const async::CancellationToken& shutdown_token() const { return shutdown_token_; }
  bool shutdown_cancelled() const { return shutdown_token_.is_cancelled(); }
  void cancel_shutdown_token() { shutdown_token_.cancel(); }

  // The registered market-data providers; the provider getters fill it on first use and the
  // credential commands remove entries so that the next use builds with the new key.
  provider::ProviderRegistry& provider_registry() { return provider_registry_; }
  const provider::ProviderRegistry& provider_registry() const { return provider_registry_; }

  // The intraday market map source, built on first use and kept with its universe cache
  // (intraday_market_map_source in yahoo_clients.hpp fills it).
  SetOnce<std::shared_ptr<provider::IntradayMarketMapSource>>& intraday_market_map_source_slot() {
    return intraday_market_map_;
  }

  // The quote-summary session of the company profile, earnings and ownership loaders, built
  // on first use (yfinance_profile_client in yahoo_clients.hpp fills it).
  SetOnce<std::shared_ptr<provider::yfinance::YahooSession>>& yfinance_profile_client_slot() {
    return yfinance_profile_;
  }

  // Arrival order of the commands that write the same stored thing.
  // The write lanes of the command adapter (commands::write_lanes fills it on first use).
  SetOnce<std::shared_ptr<commands::WriteLanes>>& write_lanes_slot() { return write_lanes_; }

  // The time-limited caches of loader answers, one per kind (kova/app/ttl_cache.hpp).
  TtlCaches& ttl_caches() const { return *ttl_caches_; }

  // The shared SEC client and the filings wire, built on first use (edgar_clients.hpp,
  // filings_wire.hpp).
  SetOnce<std::shared_ptr<provider::edgar::EdgarClient>>& edgar_client_slot() { return edgar_client_; }
  SetOnce<std::shared_ptr<FilingsWire>>& filings_wire_slot() { return filings_wire_; }
  // The Yahoo clients of the chart events, built on the first miss (chart_event_clients).
  SetOnce<std::shared_ptr<ChartEventClients>>& chart_event_clients_slot() { return chart_event_clients_; }
  // The Yahoo client of the company dividends (company_data_client).
  SetOnce<std::shared_ptr<const provider::yfinance::YahooClient>>& company_data_client_slot() {
    return company_data_client_;
  }

  // The Python kernels of the widgets, and the runtime install slot with the runtime lock, each
  // made on first use (app/src/python/).
  SetOnce<std::shared_ptr<python::KernelRegistry>>& kernel_registry_slot() { return kernel_registry_; }
  SetOnce<std::shared_ptr<python::RuntimeInstall>>& runtime_install_slot() { return runtime_install_; }
  // The park of kernel HTML pages served by the "vuv-html" scheme (html_park in quant/).
  SetOnce<std::shared_ptr<HtmlPark>>& html_park_slot() { return html_park_; }

  // The AI assistants' state: sessions, sign-ins and the tool bridge (app/src/ai/).
  SetOnce<std::shared_ptr<ai::AiSessions>>& ai_sessions_slot() { return ai_sessions_; }
  const SetOnce<std::shared_ptr<ai::AiSessions>>& ai_sessions_slot() const { return ai_sessions_; }

  // Children (kernels, AI tools) ended on every shutdown path.
  ChildProcesses& child_processes() { return children_; }

  // The health report from what the state holds now; never fails.
  HealthReport health_report() const;
  // The holder of the running stream hub (stream_hub_service); the health report and the
  // shutdown paths read it without filling it.
  SetOnce<std::shared_ptr<StreamHubService>>& stream_hub_service_slot() { return stream_hub_service_; }
  const SetOnce<std::shared_ptr<StreamHubService>>& stream_hub_service_slot() const {
    return stream_hub_service_;
  }

  // ---- Commitments of Traders and the economic calendar ----
  // The COT service (cftc_client) and the calendar's state (economic_calendar_state).
  SetOnce<std::shared_ptr<cot::CotService>>& cftc_client_slot() { return cftc_client_; }
  SetOnce<std::shared_ptr<economic_calendar::EconomicCalendarState>>& economic_calendar_state_slot() {
    return economic_calendar_state_;
  }

  // ---- market and price alerts ----
  // The last movers snapshot (market_movers_cache), the equity screener's session, results and
  // running requests (equity_screener), the last map of each index (market_map_cache) and the
  // price alerts (price_alert_service).
  SetOnce<std::shared_ptr<MarketMoversCache>>& market_movers_cache_slot() { return market_movers_cache_; }
  SetOnce<std::shared_ptr<EquityScreener>>& equity_screener_slot() { return equity_screener_; }
  SetOnce<std::shared_ptr<intraday_market_map::MarketMapCache>>& market_map_cache_slot() { return market_map_cache_; }
  SetOnce<std::shared_ptr<price_alerts::PriceAlertService>>& price_alert_service_slot() {
    return price_alert_service_;
  }

  // ---- earnings ----
  // Earnings calendar and earnings-call services (earnings_calendar_clients, earnings_call_client).
  SetOnce<std::shared_ptr<EarningsCalendarClients>>& earnings_calendar_clients_slot() { return earnings_calendar_; }
  SetOnce<std::shared_ptr<EarningsCallService>>& earnings_call_client_slot() { return earnings_calls_; }

  // Whatever the graceful path has not done: once, by the phase exchange Running -> Finishing.
  void finish_shutdown();

  // ---- chart data ----
  // The chart-history cache shared by every bar load (chart_history_cache), and the LSE
  // reference data: client and macro index (lse_reference_state).
  SetOnce<std::shared_ptr<chart_history::ChartHistoryCache>>& chart_history_cache_slot() { return chart_history_cache_; }
  SetOnce<std::shared_ptr<LseReferenceState>>& lse_reference_state_slot() { return lse_reference_state_; }

  // ---- live option quote feed ----
  // The running feed's cancel behind its own lock (option_quote_feed).
  SetOnce<std::shared_ptr<OptionQuoteFeed>>& option_quote_feed_slot() { return option_quote_feed_; }

  // ---- option chains ----
  // The shared Interactive Brokers link state (ibkr_link) and the option chain session: Yahoo
  // options ticket and chain snapshots (option_chain_session).
  SetOnce<std::shared_ptr<IbkrLink>>& ibkr_link_slot() { return ibkr_link_; }
  SetOnce<std::shared_ptr<OptionChainSession>>& option_chain_session_slot() { return option_chain_session_; }

  // ---- broker links ----
  // The Alpaca trading clients (alpaca_trading_clients) and the trade-updates session
  // (trade_updates).
  SetOnce<std::shared_ptr<AlpacaTradingClients>>& alpaca_trading_clients_slot() { return alpaca_trading_clients_; }
  SetOnce<std::shared_ptr<TradeUpdates>>& trade_updates_slot() { return trade_updates_; }

  // ---- orders and portfolio ----
  // The order service (orders::order_service) and the last broker account read shown by the
  // orders and portfolio views (broker_account_cache).
  SetOnce<std::shared_ptr<orders::OrderService>>& order_service_slot() { return order_service_; }
  SetOnce<std::shared_ptr<BrokerAccountCache>>& broker_account_cache_slot() { return broker_account_cache_; }

  // ---- news feed's Telegram tier ----
  // True when the stored settings enable at least one followed Telegram channel; false
  // without a store or when the settings cannot be read. Reads the store on the calling
  // thread: never call it on a runtime worker.
  bool has_enabled_telegram_channels() const;
  // The news feed's Telegram tier (telegram_tier answers it): the news feed offers it when built;
  // until then there is none to start.
  SetOnce<std::shared_ptr<TelegramTier>>& telegram_tier_slot() { return telegram_tier_; }
  // The receiving end of the queue on which the signed-in Telegram account pushes the posts of
  // the channels it follows (open_telegram_post_queue in telegram/telegram_post_queue.hpp): the news hub
  // takes it when it is built and puts it back when that build fails.
  void put_telegram_post_queue(std::shared_ptr<TelegramPostQueue> queue);
  std::shared_ptr<TelegramPostQueue> take_telegram_post_queue();

  // ---- news feed ----
  // The news hub (news_hub in app/src/news/news_hub.hpp).
  SetOnce<std::shared_ptr<NewsHub>>& news_hub_slot() { return news_hub_; }
  // The X feed service (x_feed::x_feed answers it).
  SetOnce<std::shared_ptr<x_feed::XFeedService>>& x_feed_slot() { return x_feed_; }
  // The live TV client (live_tv_client in app/src/news/live_tv.hpp).
  SetOnce<std::shared_ptr<LiveTvClient>>& live_tv_client_slot() { return live_tv_client_; }
  // The speech service: Azure's client and rest state (speech_service in app/src/providers/speech.hpp).
  SetOnce<std::shared_ptr<speech::SpeechService>>& speech_service_slot() { return speech_service_; }
  // The market digest archive's client (digest_client in app/src/news/market_digest.hpp).
  SetOnce<std::shared_ptr<MarketDigestClient>>& digest_client_slot() { return digest_client_; }

  // ---- Telegram account ----
  // The one account service, set at start-up when the vault opened (telegram::telegram_account).
  SetOnce<std::shared_ptr<telegram::TelegramAccountService>>& telegram_account_slot() { return telegram_account_; }

  // ---- community chat ----
  // The one chat session, set at start-up when an endpoint and the vault are there (chat_session).
  SetOnce<std::shared_ptr<chat::ChatSession>>& chat_session_slot() { return chat_session_; }
  // The chat reader, set with the session (chat_reader).
  SetOnce<std::shared_ptr<chat::ChatReader>>& chat_reader_slot() { return chat_reader_; }

  // ---- research library ----
  // The community library client, built on first use and kept (research::research_publisher).
  SetOnce<std::shared_ptr<provider::research::ResearchPublisher>>& research_publisher_slot() {
    return research_publisher_;
  }

 private:
  AppConfig config_;
  ChangeNotices notices_;
  std::chrono::steady_clock::time_point started_at_;
  async::CancellationToken shutdown_token_;
  provider::ProviderRegistry provider_registry_;
  // Before the store and the vault: the root is let go only after they are.
  SetOnce<std::shared_ptr<const DataRootHold>> data_root_hold_;
  SetOnce<std::shared_ptr<storage::Store>> store_;
  SetOnce<std::shared_ptr<CredentialVault>> vault_;
  SetOnce<shell::Shell*> app_handle_;
  SetOnce<std::shared_ptr<provider::IntradayMarketMapSource>> intraday_market_map_;
  SetOnce<std::shared_ptr<provider::yfinance::YahooSession>> yfinance_profile_;
  SetOnce<std::filesystem::path> data_root_, telegram_photos_dir_, x_images_dir_, journal_attachments_dir_,
      research_dir_, earnings_documents_dir_;
  ChildProcesses children_;
  SetOnce<std::shared_ptr<chart_history::ChartHistoryCache>> chart_history_cache_;
  SetOnce<std::shared_ptr<LseReferenceState>> lse_reference_state_;
  SetOnce<std::shared_ptr<cot::CotService>> cftc_client_;
  SetOnce<std::shared_ptr<economic_calendar::EconomicCalendarState>> economic_calendar_state_;
  SetOnce<std::shared_ptr<EarningsCalendarClients>> earnings_calendar_;
  SetOnce<std::shared_ptr<EarningsCallService>> earnings_calls_;
  SetOnce<std::shared_ptr<commands::WriteLanes>> write_lanes_;
  SetOnce<std::shared_ptr<MarketMoversCache>> market_movers_cache_;
  SetOnce<std::shared_ptr<EquityScreener>> equity_screener_;
  SetOnce<std::shared_ptr<intraday_market_map::MarketMapCache>> market_map_cache_;
  SetOnce<std::shared_ptr<price_alerts::PriceAlertService>> price_alert_service_;
  std::unique_ptr<TtlCaches> ttl_caches_;
  SetOnce<std::shared_ptr<provider::edgar::EdgarClient>> edgar_client_;
  SetOnce<std::shared_ptr<FilingsWire>> filings_wire_;
  SetOnce<std::shared_ptr<ChartEventClients>> chart_event_clients_;
  SetOnce<std::shared_ptr<const provider::yfinance::YahooClient>> company_data_client_;
  SetOnce<std::shared_ptr<StreamHubService>> stream_hub_service_;
  SetOnce<std::shared_ptr<python::KernelRegistry>> kernel_registry_;
  SetOnce<std::shared_ptr<python::RuntimeInstall>> runtime_install_;
  SetOnce<std::shared_ptr<ai::AiSessions>> ai_sessions_;
  SetOnce<std::shared_ptr<HtmlPark>> html_park_;
  SetOnce<std::shared_ptr<IbkrLink>> ibkr_link_;
  SetOnce<std::shared_ptr<AlpacaTradingClients>> alpaca_trading_clients_;
  SetOnce<std::shared_ptr<TradeUpdates>> trade_updates_;
  SetOnce<std::shared_ptr<orders::OrderService>> order_service_;
  SetOnce<std::shared_ptr<BrokerAccountCache>> broker_account_cache_;
  SetOnce<std::shared_ptr<OptionChainSession>> option_chain_session_;
  SetOnce<std::shared_ptr<OptionQuoteFeed>> option_quote_feed_;
  SetOnce<std::shared_ptr<TelegramTier>> telegram_tier_;
  std::mutex telegram_post_queue_mutex_;
  std::shared_ptr<TelegramPostQueue> telegram_post_queue_;  // under telegram_post_queue_mutex_
  SetOnce<std::shared_ptr<x_feed::XFeedService>> x_feed_;
  SetOnce<std::shared_ptr<NewsHub>> news_hub_;
  SetOnce<std::shared_ptr<LiveTvClient>> live_tv_client_;
  SetOnce<std::shared_ptr<speech::SpeechService>> speech_service_;
  SetOnce<std::shared_ptr<MarketDigestClient>> digest_client_;
  SetOnce<std::shared_ptr<telegram::TelegramAccountService>> telegram_account_;
  SetOnce<std::shared_ptr<chat::ChatSession>> chat_session_;
  SetOnce<std::shared_ptr<chat::ChatReader>> chat_reader_;
  SetOnce<std::shared_ptr<provider::research::ResearchPublisher>> research_publisher_;
  std::atomic<std::uint8_t> phase_{0};
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> alpaca_link_connected_{false};
};

}  // namespace kova::app
