// The EDGAR client over the outside-service layer: the redirect walk (each hop paced like a
// request) and the URL rules.
#include "kova/provider/edgar/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/text/utf8.hpp"
#include "kova/url/userinfo.hpp"

#ifndef KOVA_SEC_CONTACT
// Applies unless the build defines its own contact; default_user_agent() puts it into the agent
// text.
#define KOVA_SEC_CONTACT "support@kova-zirurur.invalid"
#endif

namespace kova::provider::edgar {

namespace {

constexpr std::size_t kMaxVisited = 4;  // the first request and three redirects

// Printable ASCII and tab pass, and so does an empty value. get_bytes uses this to decide whether
// a Content-Type is handed on.
bool header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// Unlike header_text, this refuses an empty text and lets bytes above 127 through, so UTF-8 text
// is accepted.
bool agent_text(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Whether a reference starts with a scheme ("gopher:", "name:"), which makes it absolute
// whether or not slashes follow.
bool has_scheme(std::string_view reference) {
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(reference[0]))) {
    return false;
  }
  // A character outside the scheme alphabet before the colon makes the reference relative: in
  // "docs/a:b" the '/' comes first, so the colon belongs to the path.
  return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The absolute address a Location header points at, seen from `from`.
std::string resolve_location(std::string_view from, std::string_view location) {
  if (location.find("://") != std::string_view::npos || has_scheme(location)) return std::string(location);
  const auto scheme_end = from.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  if (location.starts_with("//")) return std::string(from.substr(0, scheme_end + 1)) + std::string(location);
  const auto path_start = from.find('/', scheme_end + 3);
  const std::string_view origin = path_start == std::string_view::npos ? from : from.substr(0, path_start);
  if (location.starts_with('/')) return std::string(origin) + std::string(location);
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : from.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

void log_failure(std::string_view url, std::string_view error) {
  log::warn("kova.edgar", "request_failed", {{"url", url::without_userinfo(url)}, {"error", error}});
}

// Both getters have three outcomes: an error, an empty optional for a 404, or a value. Both send
// through get_paced and so share its redirect rules and the pacing of the one endpoint.
class HttpEdgarFetcher final : public EdgarFetcher {
 public:
  HttpEdgarFetcher(http::Client client, EdgarEndpoints endpoints, std::size_t max_json_bytes)
      : endpoint_(std::move(client), edgar_endpoint_options(max_json_bytes)), endpoints_(std::move(endpoints)) {}

  async::Task<Fetched<json::Value>> get_json(std::string url, async::CancellationToken token) override {
    auto response = co_await get_paced(url, token, std::nullopt);
    if (!response) co_return std::unexpected(response.error());
    if (!*response) co_return std::optional<json::Value>();
    auto parsed = json::parse((*response)->body);
    // A body that is not JSON is an error, not an empty result, which would read as not found.
    if (!parsed) co_return std::unexpected(endpoint_.unreadable().error);
    co_return std::optional<json::Value>(std::move(*parsed));
  }

  async::Task<Fetched<FetchedBody>> get_bytes(std::string url, async::CancellationToken token,
                                              std::optional<std::size_t> max_bytes) override {
    auto response = co_await get_paced(url, token, max_bytes);
    if (!response) co_return std::unexpected(response.error());
    if (!*response) co_return std::optional<FetchedBody>();
    FetchedBody out;
    // A missing header, or one with bytes outside printable ASCII, leaves content_type as
    // FetchedBody starts it.
    if (auto type = (*response)->header("Content-Type"); type && header_text(*type)) out.content_type = *type;
    out.body = std::move((*response)->body);
    co_return std::optional<FetchedBody>(std::move(out));
  }

 private:
  // One GET, following redirects between the SEC hosts itself so that every hop is paced.
  async::Task<Fetched<http::Response>> get_paced(const std::string& url, const async::CancellationToken& token,
                                                 std::optional<std::size_t> max_bytes) {
    std::vector<std::string> visited;
    std::string current = url;
    for (;;) {
      // Built anew for each hop because send takes it by move; the body cap therefore holds on
      // redirected requests too.
      RestCall call;
      call.body_cap = max_bytes;
      // The address asked for, whatever hop failed, query included: EDGAR queries carry no secret.
      call.log_fields = {{"url", url::without_userinfo(url)}};
      auto sent = co_await endpoint_.send(http::Request::get(current), token, std::move(call));
      if (!sent) co_return std::unexpected(sent.error().error);
      visited.push_back(current);
      const int status = sent->status;
      if (status >= 300 && status <= 399) {
        auto location = sent->location();
        // Never to an address that names a user or password, however it is spelled.
        if (location && !url::carries_userinfo(*location, current)) {
          // The current request is already counted, so three redirects are followed and a fourth
          // ends here as a retryable Unavailable.
          if (visited.size() >= kMaxVisited) {
            log_failure(url, "too many redirects");
            co_return std::unexpected(edgar_error(ProviderErrorKind::Unavailable, true));
          }
          // Resolved against the hop that sent it, not the first URL, since a relative Location
          // refers to the address that answered.
          auto target = resolve_location(current, *location);
          // Only between the SEC hosts, and never down from https to plain http.
          const bool downgrade = current.starts_with("https:") && !target.starts_with("https:");
          if (is_sec_url(endpoints_, target) && !downgrade) {
            current = std::move(target);
            continue;
          }
        }
        // Reached by a 3xx without a Location, with user information in it, or with a target that
        // fails the host or https rule.
        ProviderError refused = edgar_error(ProviderErrorKind::InvalidRequest);
        if (sent->redirect()) {
          // Named and logged as the redirect it is: asking again leads there again.
          refused.redirected = true;
          log_failure(url, "redirect refused: a " + std::to_string(status) + " off the SEC hosts or down to http");
        }
        co_return std::unexpected(refused);
      }
      // Kept apart from the other answers: both getters turn this empty optional into a successful
      // "not found".
      if (status == 404) co_return std::optional<http::Response>();
      co_return std::optional<http::Response>(std::move(*sent));
    }
  }

  RestEndpoint endpoint_;
  EdgarEndpoints endpoints_;
};

}  // namespace

ProviderError edgar_error(ProviderErrorKind kind, bool retryable) {
  return ProviderError{retryable, ProviderId::SecEdgar, kind};
}

std::string default_user_agent() { return clients::contact_agent(KOVA_SEC_CONTACT); }

bool is_sec_url(const EdgarEndpoints& endpoints, std::string_view url) {
  for (const std::string* base : {&endpoints.archive, &endpoints.data, &endpoints.search}) {
    if (url.size() > base->size() && url.starts_with(*base) && url[base->size()] == '/') return true;
  }
  return false;
}

// Works byte by byte, so a UTF-8 character outside ASCII becomes several escapes. A blank becomes
// %20, not '+': "S&P 5" gives "S%26P%205".
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// get_paced depends on these status rules: 3xx and 404 have to arrive as responses, or it could
// neither follow a redirect nor report a missing document as empty.
RestEndpointOptions edgar_endpoint_options(std::size_t max_json_bytes) {
  RestEndpointOptions o = final_refusal_options(ProviderId::SecEdgar, max_json_bytes);
  o.statuses.answer(300, 399)  // redirects are walked here, hop by hop
      .answer(404);            // not found is an answer
  o.pacing = PacerOptions{kRequestSpacing, 0};
  o.log = {"kova.edgar", "request_failed", "url", FailureLog::Address::Url};
  return o;
}

ProviderResult<std::shared_ptr<EdgarClient>> EdgarClient::create(EdgarClientOptions options) {
  if (!agent_text(options.user_agent)) return std::unexpected(edgar_error(ProviderErrorKind::InvalidRequest));
  // Automatic redirects are off because the HTTP client would follow them without the pacing and
  // the host and https checks of get_paced.
  http::ClientBuilder builder;
  builder.user_agent(options.user_agent)
      .connect_timeout(std::chrono::seconds(6))
      .timeout(std::chrono::seconds(40))
      .max_idle_connections(4)
      .redirect(http::RedirectPolicy::none())
      .max_body_bytes(options.max_json_bytes);
  if (options.ca_pem) builder.ca_pem(*options.ca_pem);
  auto client = builder.build();
  if (!client) return std::unexpected(edgar_error(ProviderErrorKind::Internal, true));
  // The endpoints are copied here and moved only in the next statement; the fetcher and the client
  // both need them, so the order matters.
  auto fetcher = std::make_shared<HttpEdgarFetcher>(std::move(*client), options.endpoints, options.max_json_bytes);
  return std::make_shared<EdgarClient>(std::move(fetcher), std::move(options.endpoints));
}

async::Task<Fetched<json::Value>> get_json(const EdgarClient& client, std::string url,
                                           async::CancellationToken token) {
  co_return co_await client.fetcher().get_json(std::move(url), std::move(token));
}

async::Task<Fetched<FetchedBody>> fetch_bytes(const EdgarClient& client, std::string url,
                                              async::CancellationToken token, std::optional<std::size_t> max_bytes) {
  // The first address is checked here because get_paced checks redirect targets only. A refused
  // URL sends no request.
  if (!is_sec_url(client.endpoints(), url)) co_return std::unexpected(edgar_error(ProviderErrorKind::InvalidRequest));
  co_return co_await client.fetcher().get_bytes(std::move(url), std::move(token), max_bytes);
}

async::Task<Fetched<std::string>> fetch_text(const EdgarClient& client, std::string url,
                                             async::CancellationToken token) {
  auto body = co_await fetch_bytes(client, std::move(url), std::move(token));
  if (!body) co_return std::unexpected(body.error());
  if (!*body) co_return std::optional<std::string>();
  // Invalid bytes are replaced rather than refused, so a filing in another encoding still yields
  // text.
  co_return std::optional<std::string>(utf8_lossy((*body)->body));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(bytes, pos);
    // next_char gives U+FFFD for malformed input, but also for a real U+FFFD in the text. The real
    // one takes exactly the three bytes EF BF BD, which tells them apart; it is copied like any
    // other character.
    if (c == U'\uFFFD' && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      text::append_utf8(out, U'\uFFFD');
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace kova::provider::edgar
