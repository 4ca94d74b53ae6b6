// The earnings-report site client: pages, media files and the call-media request.
#include "kova/provider/marketbeat/client.hpp"

#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/json.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/marketbeat/parse.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::marketbeat {

namespace {

// Fetches pages and media files and posts the call-media request, turning failures into fixed
// messages on the error side of a SiteResult. The create function builds one HTTP client with a
// redirect rule tied to the media host, and the three requests go through the endpoint wrapped
// around it, each with its own body cap and log settings. The check in media_file_url is shared:
// the redirect rule uses it on hops and the page parsers use it on links. The requests are const
// coroutines, so what differs between calls travels in their arguments.
constexpr std::size_t kMaxRedirects = 10;

// An answer that began and then broke off (or could not be decoded), as opposed to none at all.
bool stopped_part_way(const RestError& e) {
  // A refused status or an oversized body is neither case, so callers test for those separately.
  return e.failure == RestFailure::Unreadable ||
         (e.failure == RestFailure::Transport && e.cause == http::ErrorKind::Transfer);
}

RestEndpointOptions site_endpoint_options() {
  RestEndpointOptions o;  // the site has no ProviderId: its failures are read as sentences
  // Only a default: the three requests below each put their own body_cap in the RestCall.
  o.body_cap = kMaxPageBytes;
  o.log = {"kova.marketbeat", {}, "url", FailureLog::Address::None};
  return o;
}

}  // namespace

// Accepts an address whose host equals media_host, ignoring ASCII case. The host is what stands
// between the scheme and the first slash, question mark or hash, so a port or user name written
// there makes the comparison fail unless media_host contains it too. An empty media_host matches
// nothing.
std::optional<std::string> media_file_url(std::string_view url, std::string_view media_host) {
  const std::string_view t = kova::text::trim(url);
  constexpr std::string_view scheme = "https://";
  if (!t.starts_with(scheme) || media_host.empty()) return std::nullopt;
  const std::string_view after = t.substr(scheme.size());
  const auto end = after.find_first_of("/?#");
  const std::string_view host = after.substr(0, end);
  if (!kova::text::equals_ignoring_ascii_case(host, media_host)) return std::nullopt;
  // A slash has to follow the host; an address that ends there, or goes straight on to a query or
  // fragment, gives nullopt.
  if (end == std::string_view::npos || after[end] != '/') return std::nullopt;
  return domain::web_address(t);
}

std::string call_media_body(const ConferenceCallForm& form) {
  kova::json::Object body;
  for (const auto& [name, value] : form) body.set(name, kova::json::Value(value));
  return kova::json::to_string(kova::json::Value(std::move(body)));
}

EarningsCallClient::EarningsCallClient(http::Client client, SiteConfig site)
    : endpoint_(std::move(client), site_endpoint_options()), site_(std::move(site)) {}

SiteResult<EarningsCallClient> EarningsCallClient::create(SiteConfig site, const clients::ClientEnvironment& env) {
  auto builder = clients::builder(clients::earnings_call(), env);
  // A file's redirects must stay on the media file host over https; pages follow as usual.
  builder.redirect(http::RedirectPolicy::custom([media_host = site.media_host](const http::RedirectHop& hop) {
    if (hop.hop > kMaxRedirects) return http::RedirectAction::Refuse;
    // The rule depends on where the chain began, not on the latest hop. A chain begun on a media
    // file may not leave the media host, while a page that merely passes through that host may
    // still go elsewhere.
    const std::string& first = hop.before.empty() ? hop.from : hop.before.front();
    if (media_file_url(first, media_host) && !media_file_url(hop.to, media_host)) return http::RedirectAction::Refuse;
    return http::RedirectAction::Follow;
  }));
  auto client = builder.build();
  if (!client) return std::unexpected(std::string(kClientNotCreated));
  // Moving site here does not disturb the redirect rule, which captured its own copy of media_host
  // above.
  return EarningsCallClient(std::move(*client), std::move(site));
}

async::Task<SiteResult<std::string>> EarningsCallClient::fetch_page(std::string url) const {
  // The url is not moved into the request because the log entries below still read it.
  auto request = http::Request::get(url)
                     .with_header("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
                     .with_header("Accept-Language", "en-US,en;q=0.9")
                     .with_header("Upgrade-Insecure-Requests", "1");
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPageTimeout);
  RestCall call;
  call.body_cap = kMaxPageBytes;
  call.log_event = "page_request_failed";
  call.log_fields = {{"url", loggable_url(url)}};
  const async::CancellationToken uncancelled;  // the caller's own time limit stops these calls
  auto answer = co_await endpoint_.send(std::move(request), uncancelled, std::move(call));
  if (!answer) {
    const RestError& e = answer.error();
    if (e.failure == RestFailure::TooLarge) co_return std::unexpected(std::string(kPageTooLarge));
    if (stopped_part_way(e)) co_return std::unexpected(std::string(kPageStopped));
    if (e.failure == RestFailure::Status) {
      kova::log::warn("kova.marketbeat", "page_refused", {{"url", url}, {"status", std::to_string(e.status)}});
      co_return std::unexpected(std::string(kPageDeclined));
    }
    // What is left includes transport failures that happened before a body transfer broke, such as
    // no connection at all.
    co_return std::unexpected(std::string(kPageUnreachable));
  }
  co_return decode_utf8_lossy(answer->body);
}

async::Task<SiteResult<std::string>> EarningsCallClient::fetch_file(std::string url, std::string accept,
                                                                    std::uint64_t max_bytes) const {
  auto request = http::Request::get(std::move(url)).with_header("Accept", std::move(accept));
  RestCall call;
  // The clamp matters where size_t has 32 bits: a limit of 5 GiB becomes SIZE_MAX, where a bare
  // cast would wrap to 1 GiB.
  call.body_cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
  call.log_event = "media_request_failed";
  const async::CancellationToken uncancelled;  // the caller's own time limit stops these calls
  auto answer = co_await endpoint_.send(std::move(request), uncancelled, std::move(call));
  if (!answer) {
    const RestError& e = answer.error();
    if (e.failure == RestFailure::TooLarge) co_return std::unexpected(std::string(kFileTooLarge));
    if (stopped_part_way(e)) co_return std::unexpected(std::string(kFileStopped));
    if (e.failure == RestFailure::Status) co_return std::unexpected(std::string(kFileGone));
    co_return std::unexpected(std::string(kFileUnreachable));
  }
  // File bytes are handed over without the UTF-8 repair that fetch_page applies, since a media
  // file need not be text.
  co_return std::move(answer->body);
}

async::Task<SiteResult<kova::json::Value>> EarningsCallClient::call_media(std::string report_url,
                                                                          ConferenceCallForm form) const {
  auto request = http::Request::post(site_.origin + "/Scripts/ConferenceCallEventHandler.ashx", call_media_body(form),
                                     "application/json");
  // Inserted at the front, so these come before whatever headers the post call already placed.
  request.headers.insert(request.headers.begin(),
                         {{"Accept", "application/json, text/javascript, */*; q=0.01"},
                          {"Origin", site_.origin},
                          {"Referer", std::move(report_url)},
                          {"X-Requested-With", "XMLHttpRequest"}});
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallMediaTimeout);
  RestCall call;
  call.body_cap = kMaxCallMediaBytes;
  call.quiet = true;
  const async::CancellationToken uncancelled;  // the caller's own time limit stops these calls
  auto answer = co_await endpoint_.send(std::move(request), uncancelled, std::move(call));
  if (!answer) {
    const RestError& e = answer.error();
    if (e.failure == RestFailure::Status) co_return std::unexpected(std::string(kMediaUnavailable));
    // An oversized or broken-off reply is reported the same way as one that arrives whole but
    // fails to parse below.
    if (e.failure == RestFailure::TooLarge || stopped_part_way(e)) co_return std::unexpected(std::string(kMediaUnreadable));
    co_return std::unexpected(std::string(kMediaUnreachable));
  }
  auto document = kova::json::parse(answer->body);
  if (!document) co_return std::unexpected(std::string(kMediaUnreadable));
  // This can be a JSON value of another kind than an object; apply_call_media checks the kind
  // before looking up members.
  co_return std::move(*document);
}

}  // namespace kova::provider::marketbeat
