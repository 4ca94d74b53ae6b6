// The HTTP clients that provider features build: their user agents, time limits and other
// settings in one table, a builder from those settings, and a cell that builds a client
// once and hands out the same one afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kova/http/client.hpp"

namespace kova::provider::clients {

inline constexpr std::string_view kServiceAgent = "kova-zirurur/0.1";
inline constexpr std::string_view kMarketMapAgent = "kova-zirurur/0.1 intraday-market-map";
inline constexpr std::string_view kNewsAgent = "Mozilla/5.0 (compatible; KovaZirurur/1.0)";
inline constexpr std::string_view kBrowserAgent140 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kBrowserAgent127 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/127.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kBrowserAgent120 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// "Kova Zirurur <address>": the agent of services that ask for a contact; the address is a
// setting.
std::string contact_agent(std::string_view support_email);

struct ClientProfile {
  std::optional<std::string> user_agent;  // none: no User-Agent header
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds timeout;  // the whole request, body included
  std::optional<std::size_t> max_redirects;
  std::optional<std::size_t> max_idle_connections;
  bool cookie_store = false;
};

// One entry per client of the provider features.
ClientProfile yahoo_options_session();    // option chains: browser 127, 5 s, 20 s
ClientProfile market_digest();            // market digests: browser 140, 5 s, 12 s
ClientProfile company_data();             // dividends loaders: service, 6 s, 20 s
ClientProfile chart_events();             // chart events: service, 6 s, 20 s
ClientProfile corporate_actions();        // chart events' Yahoo client: browser 120, 6 s, 20 s
ClientProfile yahoo_plain();              // Yahoo provider and movers: service, 5 s, 12 s
ClientProfile yahoo_screener();           // screener and search: browser 127, 5 s, 20 s
ClientProfile yahoo_calendar();           // earnings calendar: browser 127, 5 s, 20 s
ClientProfile yahoo_quote_summary();      // profiles, earnings, ownership: browser 127, 6 s, 20 s
ClientProfile market_map();               // intraday market map: map agent, 6 s, 25 s
ClientProfile cftc();                     // Commitments of Traders: service, 6 s, 25 s
ClientProfile dolthub();                  // DoltHub earnings: service, 6 s, 15 s
ClientProfile edgar(std::string_view support_email);  // SEC: contact, 6 s, 40 s, 4 idle
ClientProfile x_feed_plain();             // X feed: no agent, 5 s, 12 s
ClientProfile x_feed_service();           // X feed: service, 5 s, 20 s
ClientProfile live_tv();                  // live TV: browser 140, 5 s, 12 s, 5 redirects
ClientProfile news();                     // news hub: news agent, 5 s, 8 s
ClientProfile news_feed_service();        // news feeds: service, 5 s, 12 s
ClientProfile news_feed_browser();        // news feeds: browser 140, 5 s, 12 s
ClientProfile earnings_call();            // earnings-call documents: browser 140, 6 s, 60 s
ClientProfile lse();                      // LSE REST: service, 5 s, 12 s, 8 idle (+ x-api-key)

// What every client of a run shares: a CA to trust instead of the system's (tests).
struct ClientEnvironment {
  std::optional<std::string> ca_pem;
};

http::ClientBuilder builder(const ClientProfile& profile, const ClientEnvironment& env = {});
std::expected<http::Client, http::Error> build_client(const ClientProfile& profile,
                                                      const ClientEnvironment& env = {});

// A client built on first use and kept: callers that find the cell empty build outside the
// lock, the first offer is kept, later ones are dropped; a failed build leaves it empty.
class ClientCell {
 public:
  std::expected<http::Client, http::Error> get_or_build(const ClientProfile& profile,
                                                        const ClientEnvironment& env = {});
  std::optional<http::Client> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<http::Client> client_;
};

}  // namespace kova::provider::clients
