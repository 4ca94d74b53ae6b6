// The settings table of the provider features' HTTP clients.
#include "kova/provider/http_clients.hpp"

namespace kova::provider::clients {

using std::chrono::seconds;

namespace {

ClientProfile profile(std::optional<std::string_view> agent, seconds connect, seconds overall) {
  ClientProfile p{};
  if (agent) p.user_agent = std::string(*agent);
  p.connect_timeout = connect;
  p.timeout = overall;
  return p;
}

}  // namespace

std::string contact_agent(std::string_view support_email) {
  return "Kova Zirurur " + std::string(support_email);
}

ClientProfile yahoo_options_session() { return profile(kBrowserAgent127, seconds(5), seconds(20)); }
ClientProfile market_digest() { return profile(kBrowserAgent140, seconds(5), seconds(12)); }
ClientProfile company_data() { return profile(kServiceAgent, seconds(6), seconds(20)); }
ClientProfile chart_events() { return profile(kServiceAgent, seconds(6), seconds(20)); }
ClientProfile corporate_actions() { return profile(kBrowserAgent120, seconds(6), seconds(20)); }
ClientProfile yahoo_plain() { return profile(kServiceAgent, seconds(5), seconds(12)); }
ClientProfile yahoo_screener() { return profile(kBrowserAgent127, seconds(5), seconds(20)); }
ClientProfile yahoo_calendar() { return profile(kBrowserAgent127, seconds(5), seconds(20)); }
ClientProfile yahoo_quote_summary() { return profile(kBrowserAgent127, seconds(6), seconds(20)); }
ClientProfile market_map() { return profile(kMarketMapAgent, seconds(6), seconds(25)); }
ClientProfile cftc() { return profile(kServiceAgent, seconds(6), seconds(25)); }
ClientProfile dolthub() { return profile(kServiceAgent, seconds(6), seconds(15)); }
ClientProfile edgar(std::string_view support_email) {
  auto p = profile(contact_agent(support_email), seconds(6), seconds(40));
  p.max_idle_connections = 4;
  return p;
}
ClientProfile x_feed_plain() { return profile(std::nullopt, seconds(5), seconds(12)); }
ClientProfile x_feed_service() { return profile(kServiceAgent, seconds(5), seconds(20)); }
ClientProfile live_tv() {
  auto p = profile(kBrowserAgent140, seconds(5), seconds(12));
  p.max_redirects = 5;
  return p;
}
ClientProfile news() { return profile(kNewsAgent, seconds(5), seconds(8)); }
ClientProfile news_feed_service() { return profile(kServiceAgent, seconds(5), seconds(12)); }
ClientProfile news_feed_browser() { return profile(kBrowserAgent140, seconds(5), seconds(12)); }
ClientProfile earnings_call() { return profile(kBrowserAgent140, seconds(6), seconds(60)); }
ClientProfile lse() {
  auto p = profile(kServiceAgent, seconds(5), seconds(12));
  p.max_idle_connections = 8;
  return p;
}

http::ClientBuilder builder(const ClientProfile& profile, const ClientEnvironment& env) {
  http::ClientBuilder b;
  if (profile.user_agent) b.user_agent(*profile.user_agent);
  b.connect_timeout(profile.connect_timeout).timeout(profile.timeout).cookie_store(profile.cookie_store);
  if (profile.max_redirects) b.redirect(http::RedirectPolicy::limited(*profile.max_redirects));
  if (profile.max_idle_connections) b.max_idle_connections(*profile.max_idle_connections);
  if (env.ca_pem) b.ca_pem(*env.ca_pem);
  return b;
}

std::expected<http::Client, http::Error> build_client(const ClientProfile& profile, const ClientEnvironment& env) {
  return builder(profile, env).build();
}

std::expected<http::Client, http::Error> ClientCell::get_or_build(const ClientProfile& profile,
                                                                  const ClientEnvironment& env) {
  if (auto existing = get()) return *existing;
  auto built = build_client(profile, env);  // no lock held while building
  if (!built) return built;
  std::lock_guard lock(mutex_);
  if (!client_) client_ = std::move(*built);
  return *client_;
}

std::optional<http::Client> ClientCell::get() const {
  std::lock_guard lock(mutex_);
  return client_;
}

}  // namespace kova::provider::clients
