// The Yahoo session: cookie page, crumb, the stored pair and its single refresh; the status
// mapping and the failure log that every Yahoo request uses.
#include "kova/provider/yfinance/session.hpp"

#include <mutex>

#include "kova/async/mutex.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "request.hpp"

namespace kova::provider::yfinance {

std::string cors_domain(const YahooEndpoints& endpoints) {
  std::string_view base = endpoints.finance_web;
  if (const auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  return std::string(base.substr(0, base.find('/')));
}

ProviderResult<void> classify_status(int status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401) return std::unexpected(yahoo_error(ProviderErrorKind::Unauthorized));
  if (status == 429) return std::unexpected(yahoo_error(ProviderErrorKind::RateLimited));
  return std::unexpected(yahoo_error(ProviderErrorKind::Unavailable));
}

std::optional<std::string> first_cookie_pair(const http::Response& response) {
  return first_cookie_pair(response, kMaxCookiePairBytes);
}

std::optional<std::string> first_cookie_pair(const http::Response& response, std::size_t max_pair_bytes) {
  for (const std::string_view value : response.header_values("Set-Cookie")) {
    bool visible = true;
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 0x20 || b > 0x7E)) visible = false;
    }
    if (!visible) continue;
    std::string_view pair = value.substr(0, value.find(';'));
    pair = trim_space(pair);
    // A pair is name=value; a bare token is no cookie to send back.
    if (pair.empty() || pair.size() > max_pair_bytes || pair.find('=') == std::string_view::npos) continue;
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

std::string loggable_address(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (url.empty() || scheme_end == std::string_view::npos) return "unknown";
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    host = authority.substr(0, authority.find(']') + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  std::string out(scheme);
  out += "://";
  out += host.empty() ? std::string_view("unknown") : host;
  out += path;
  return out;
}

ProviderError log_request_failed(std::string_view url, const http::Error& error) {
  if (kova::log::enabled(kova::log::Level::Warn)) {
    kova::log::warn("kova.yfinance", "request_failed", {{"url", loggable_address(url)}, {"error", error.text()}});
  }
  return yahoo_error(ProviderErrorKind::Unavailable);
}

ProviderResult<http::Client> zirurur_http_client(const clients::ClientEnvironment& env) {
  auto built = clients::build_client(clients::yahoo_plain(), env);
  if (!built) return std::unexpected(yahoo_error(ProviderErrorKind::Unavailable));
  return std::move(*built);
}

struct YahooSession::State {
  State(http::Client c, YahooEndpoints e) : client(std::move(c)), endpoints(std::move(e)) {}
  http::Client client;
  YahooEndpoints endpoints;
  mutable std::mutex slot_mutex;  // held only to copy or swap the pair
  std::optional<SessionCredentials> slot;
  async::Mutex<> refresh;  // one fetch at a time; waiters take its result
};

YahooSession::YahooSession(http::Client client, YahooEndpoints endpoints)
    : state_(std::make_shared<State>(std::move(client), std::move(endpoints))) {}

ProviderResult<YahooSession> YahooSession::create(const clients::ClientProfile& profile, YahooEndpoints endpoints,
                                                  const clients::ClientEnvironment& env) {
  auto built = clients::build_client(profile, env);
  if (!built) return std::unexpected(yahoo_error(ProviderErrorKind::Unavailable));
  return YahooSession(std::move(*built), std::move(endpoints));
}

const http::Client& YahooSession::client() const noexcept { return state_->client; }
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

async::Task<ProviderResult<SessionCredentials>> fetch_pair(const YahooSession& session,
                                                           async::CancellationToken token) {
  // The cookie page's status does not matter: it is asked only for its Set-Cookie headers.
  auto request = http::Request::get(session.endpoints().cookie_page);
  request.max_body_bytes = kPageBodyCap;
  auto page = co_await send_request(session.client(), std::move(request), token);
  if (!page) co_return std::unexpected(page.error());
  auto cookie = first_cookie_pair(*page);
  if (!cookie) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));

  auto crumb_request = http::Request::get(http::join_url(session.endpoints().query2, "/v1/test/getcrumb"));
  crumb_request.headers.emplace_back("Cookie", *cookie);
  crumb_request.max_body_bytes = kCrumbBodyCap;
  auto answer = co_await send_request(session.client(), std::move(crumb_request), token);
  if (!answer) co_return std::unexpected(answer.error());
  if (auto status = classify_status(answer->status); !status) co_return std::unexpected(status.error());
  auto crumb = crumb_from_body(answer->body);
  if (!crumb) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  SessionCredentials fetched;
  fetched.cookie = std::move(*cookie);
  fetched.crumb = std::move(*crumb);
  fetched.fetched_at = async::now();
  co_return fetched;
}

}  // namespace

async::Task<ProviderResult<SessionCredentials>> YahooSession::credentials(async::CancellationToken token) const {
  if (auto pair = fresh_pair(*this)) co_return std::move(*pair);
  auto guard = co_await token.run_until_cancelled(state_->refresh.lock());
  if (!guard) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  // Whoever held the refresh before us may have stored a fresh pair.
  if (auto pair = fresh_pair(*this)) co_return std::move(*pair);
  auto fetched = co_await fetch_pair(*this, token);
  if (!fetched) co_return std::unexpected(fetched.error());
  {
    std::lock_guard lock(state_->slot_mutex);
    state_->slot = *fetched;
  }
  co_return std::move(*fetched);
}

}  // namespace kova::provider::yfinance
