// The Yahoo session: cookie page, crumb, the stored pair and its single refresh; the status
// mapping and the failure log that every Yahoo request uses.
#include "kova/provider/yfinance/session.hpp"

#include <mutex>

#include "kova/async/clock.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/log_text.hpp"
#include "request.hpp"

namespace kova::provider::yfinance {

std::string cors_domain(const YahooEndpoints& endpoints) {
  std::string_view base = endpoints.finance_web;
  if (const auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  return std::string(base.substr(0, base.find('/')));
}

ProviderResult<void> classify_status(int status) {
  const auto rule = session_statuses().error_of(status);
  if (!rule) return {};
  return std::unexpected(yahoo_error(rule->kind, rule->retryable));
}

std::optional<std::string> first_cookie_pair(const http::Response& response) {
  return first_cookie_pair(response, kMaxCookiePairBytes);
}

std::optional<std::string> first_cookie_pair(const http::Response& response, std::size_t max_pair_bytes,
                                             bool needs_equals) {
  for (const std::string_view value : response.header_values("Set-Cookie")) {
    bool visible = true;
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 0x20 || b > 0x7E)) visible = false;
    }
    if (!visible) continue;
    std::string_view pair = value.substr(0, value.find(';'));
    pair = trim_space(pair);
    if (pair.empty() || pair.size() > max_pair_bytes) continue;
    if (needs_equals && pair.find('=') == std::string_view::npos) continue;
    if (has_control_character(pair)) continue;
    return std::string(pair);
  }
  return std::nullopt;
}

std::optional<std::string> crumb_from_body(std::string_view body) {
  const std::string_view crumb = trim_space(body);
  if (crumb.empty() || crumb.size() > kMaxCrumbBytes || has_control_character(crumb)) return std::nullopt;
  return std::string(crumb);
}

std::string loggable_address(std::string_view url) { return loggable_site(url); }

ProviderError log_request_failed(std::string_view url, const http::Error& error) {
  if (kova::log::enabled(kova::log::Level::Warn)) {
    kova::log::warn("kova.yfinance", "request_failed",
                    {{"url", loggable_address(url)}, {"error", loggable_error_text(error)}});
  }
  return yahoo_error(ProviderErrorKind::Unavailable);
}

ProviderResult<http::Client> zirurur_http_client(const clients::ClientEnvironment& env) {
  auto built = clients::build_client(clients::yahoo_plain(), env);
  if (!built) return std::unexpected(yahoo_error(ProviderErrorKind::Unavailable));
  return std::move(*built);
}

SessionFlow session_flow(const YahooEndpoints& endpoints) {
  SessionFlow flow;
  flow.cookie_page = endpoints.cookie_page;
  flow.crumb_url = http::join_url(endpoints.query2, "/v1/test/getcrumb");
  return flow;
}

async::Task<ProviderResult<std::string>> fetch_session_cookie(const RestEndpoint& endpoint, std::string cookie_page,
                                                              std::size_t max_cookie_bytes,
                                                              async::CancellationToken token, RestCall call,
                                                              bool needs_equals) {
  auto request = http::Request::get(std::move(cookie_page));
  call.body_cap = kPageBodyCap;
  call.statuses = &cookie_page_statuses();
  const std::string url = request.url;
  auto page = co_await endpoint.send(std::move(request), std::move(token), call);
  if (!page) co_return std::unexpected(page.error().error);
  auto cookie = first_cookie_pair(*page, max_cookie_bytes, needs_equals);
  // Any status may carry the cookie; a redirect without one is named as the redirect it is.
  if (!cookie && page->redirect()) {
    co_return std::unexpected(endpoint.unfollowed_redirect(url, page->status, call).error);
  }
  if (!cookie) co_return std::unexpected(endpoint.unreadable().error);
  co_return std::move(*cookie);
}

async::Task<ProviderResult<SessionCredentials>> fetch_session_pair(const RestEndpoint& endpoint, SessionFlow flow,
                                                                   async::CancellationToken token) {
  RestCall cookie_call;
  cookie_call.log_event = flow.cookie_log_event;
  cookie_call.log_address = flow.log_address;
  auto cookie = co_await fetch_session_cookie(endpoint, flow.cookie_page, flow.max_cookie_bytes, token,
                                              std::move(cookie_call), flow.cookie_needs_equals);
  if (!cookie) co_return std::unexpected(cookie.error());

  auto request = http::Request::get(flow.crumb_url).with_header("Cookie", *cookie);
  RestCall crumb_call;
  crumb_call.body_cap = kCrumbBodyCap;
  crumb_call.statuses = flow.crumb_statuses;
  crumb_call.log_event = flow.crumb_log_event;
  crumb_call.log_address = flow.log_address;
  auto answer = co_await endpoint.send(std::move(request), std::move(token), std::move(crumb_call));
  if (!answer) co_return std::unexpected(answer.error().error);
  auto crumb = crumb_from_body(answer->body);
  if (!crumb) co_return std::unexpected(endpoint.unreadable().error);
  SessionCredentials fetched;
  fetched.cookie = std::move(*cookie);
  fetched.crumb = std::move(*crumb);
  fetched.fetched_at = async::now();
  co_return fetched;
}

struct YahooSession::State {
  State(http::Client c, YahooEndpoints e)
      : endpoint(std::move(c), yahoo_endpoint_options(session_statuses())), endpoints(std::move(e)) {}
  RestEndpoint endpoint;
  YahooEndpoints endpoints;
  mutable std::mutex slot_mutex;  // held only to copy or swap the pair
  std::optional<SessionCredentials> slot;
  async::KeyedSingleFlight<int, ProviderResult<SessionCredentials>> refresh;  // one fetch for every caller
};

YahooSession::YahooSession(http::Client client, YahooEndpoints endpoints)
    : state_(std::make_shared<State>(std::move(client), std::move(endpoints))) {}

ProviderResult<YahooSession> YahooSession::create(const clients::ClientProfile& profile, YahooEndpoints endpoints,
                                                  const clients::ClientEnvironment& env) {
  auto built = clients::build_client(profile, env);
  if (!built) return std::unexpected(yahoo_error(ProviderErrorKind::Unavailable));
  return YahooSession(std::move(*built), std::move(endpoints));
}

const http::Client& YahooSession::client() const noexcept { return state_->endpoint.client(); }
const RestEndpoint& YahooSession::endpoint() const noexcept { return state_->endpoint; }
const YahooEndpoints& YahooSession::endpoints() const noexcept { return state_->endpoints; }

std::optional<SessionCredentials> YahooSession::stored() const {
  std::lock_guard lock(state_->slot_mutex);
  return state_->slot;
}

void YahooSession::invalidate() const {
  std::lock_guard lock(state_->slot_mutex);
  state_->slot.reset();
}

namespace {

// The stored pair while it is younger than the lifetime.
std::optional<SessionCredentials> fresh_pair(const YahooSession& session) {
  auto pair = session.stored();
  if (!pair) return std::nullopt;
  const auto now = async::now();
  const auto age = now > pair->fetched_at ? now - pair->fetched_at : async::Duration::zero();
  if (age >= kSessionLifetime) return std::nullopt;
  return pair;
}

}  // namespace

async::Task<ProviderResult<SessionCredentials>> YahooSession::credentials(async::CancellationToken token) const {
  if (auto pair = fresh_pair(*this)) co_return std::move(*pair);
  auto load = [session = *this](async::CancellationToken stop) -> async::Task<ProviderResult<SessionCredentials>> {
    // A load that ended just before this one began may have stored a fresh pair.
    if (auto pair = fresh_pair(session)) co_return std::move(*pair);
    auto fetched = co_await fetch_session_pair(session.endpoint(), session_flow(session.endpoints()), std::move(stop));
    if (fetched) {
      std::lock_guard lock(session.state_->slot_mutex);
      session.state_->slot = *fetched;
    }
    co_return fetched;
  };
  auto shared = co_await state_->refresh.run(0, std::move(token), load);
  if (!shared) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  co_return std::move(*shared);
}

}  // namespace kova::provider::yfinance
