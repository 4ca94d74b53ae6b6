// Finnhub company news: client, date window, rows and the request.
#include "kova/provider/finnhub/company_news.hpp"

#include <chrono>
#include <utility>

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/json/parse.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::finnhub {

namespace {

using namespace std::chrono_literals;

// Builds a client from a key and a base URL, then turns a symbol and a date window into news rows
// or a sentence for the user. finnhub_client comes first, because fetch_company_news needs the
// client it returns. From there control runs through the endpoint's send to read_company_news, and
// a failure at either step becomes text. The window is sent as given, so its two dates must
// already be in the form finnhub_date_window produces.
bool has_control_byte(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09) || b == 0x7F) return true;
  }
  return false;
}

// Zeroes a plain copy of the key when the scope ends; the endpoint keeps its own copy.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { secret_store::wipe_memory(text.data(), text.size()); }
};

// Floors towards the earlier midnight, so 23:59:59 stays on its own day and an instant before 1970
// does not slip to the day after.
std::string date_text(timetext::Instant at) {
  return timetext::format_date(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(at)));
}

std::string status_sentence(int status) {
  switch (status) {
    case 429: return "Finnhub is rate-limiting this key; its per-minute budget is spent";
    case 403: return "Finnhub refused the request: company news is not on this key's plan";
    case 401: return "Finnhub rejected the stored key";
    default: return "Finnhub answered " + std::to_string(status);
  }
}

}  // namespace

const json::Record<FinnhubNewsRow>& json_record(std::type_identity<FinnhubNewsRow>) {
  using json::defaulted;
  using json::field;
  // Built on the first call, with the thread-safe initialisation of a local static; the returned
  // reference stays valid for later calls.
  static const json::Record<FinnhubNewsRow> record{"FinnhubNewsRow", {
      field<&FinnhubNewsRow::headline>("headline", defaulted),
      field<&FinnhubNewsRow::summary>("summary", defaulted),
      field<&FinnhubNewsRow::url>("url", defaulted),
      field<&FinnhubNewsRow::source>("source", defaulted),
      field<&FinnhubNewsRow::datetime>("datetime", defaulted),
      field<&FinnhubNewsRow::image>("image", defaulted),
      field<&FinnhubNewsRow::related>("related", defaulted),
  }};
  return record;
}

// Parses the body twice: the typed pass yields the rows and its own error, the second pass only
// checks the shape. Both must succeed before the rows are returned.
std::expected<std::vector<FinnhubNewsRow>, json::Error> read_company_news(std::string_view body) {
  auto read = json::read_text<std::vector<FinnhubNewsRow>>(body);
  if (!read) return read;
  // The record reader also takes a row written as an array; this answer is objects only.
  auto tree = json::parse(body);
  // An empty array leaves this true, so "[]" is a success with no rows.
  bool objects = tree && tree->is_array();
  if (objects) {
    for (const auto& row : tree->as_array()) objects = objects && row.is_object();
  }
  if (!objects) return std::unexpected(json::Error{"the answer is not an array of objects"});
  return read;
}

DateWindow finnhub_date_window(unsigned days, timetext::Instant now) {
  // The count is widened before multiplying: 50,000 days are 4,320,000,000 seconds, which would
  // wrap in 32-bit unsigned arithmetic.
  const auto from = now - std::chrono::seconds(static_cast<std::int64_t>(days) * 86'400);
  return DateWindow{date_text(from), date_text(now)};
}

DateWindow finnhub_date_window(unsigned days) {
  return finnhub_date_window(days, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::optional<FinnhubClient> finnhub_client(std::string_view key, std::string base_url,
                                            const clients::ClientEnvironment& env) {
  std::string token(text::trim(key));
  // Declared after token, so it is destroyed first and wipes the text while the string still
  // exists, on every return path.
  const WipeOnExit wipe{token};
  if (has_control_byte(token) || !http::valid_header_value(token)) return std::nullopt;
  clients::ClientProfile profile{std::string(clients::kServiceAgent), 5s, 12s, {}, {}, false};
  auto built = clients::build_client(profile, env);
  if (!built) return std::nullopt;
  RestEndpointOptions o;
  o.provider = ProviderId::Finnhub;
  o.body_cap = kMaxAnswerBytes;
  o.secret_headers.add("X-Finnhub-Token", token);
  // This has to be a copy, since base_url itself is moved into the returned client below.
  o.secret_origin = base_url;
  // Failures come back as sentences for the user; nothing is logged here.
  o.log = FailureLog{"kova.news", "", "", FailureLog::Address::None};
  return FinnhubClient{RestEndpoint(std::move(*built), std::move(o)), std::move(base_url)};
}

// The coroutine holds client by reference, so the caller must keep it alive until the task
// finishes. The other arguments are held by value.
async::Task<std::expected<std::vector<FinnhubNewsRow>, std::string>> fetch_company_news(const FinnhubClient& client,
                                                                                       std::string symbol,
                                                                                       DateWindow window,
                                                                                       async::CancellationToken token) {
  auto request = http::Request::get(client.base_url + "/api/v1/company-news")
                     .with_query("symbol", std::move(symbol))
                     .with_query("from", std::move(window.from))
                     .with_query("to", std::move(window.to));
  auto answer = co_await client.rest.send(std::move(request), std::move(token));
  if (!answer) {
    switch (answer.error().failure) {
      case RestFailure::Cancelled: co_return std::unexpected(std::string("cancelled"));
      case RestFailure::Transport: co_return std::unexpected(std::string("Finnhub could not be reached"));
      case RestFailure::Status: co_return std::unexpected(status_sentence(answer.error().status));
      // These two leave the switch and share the sentence used for a body that read_company_news
      // refuses.
      case RestFailure::TooLarge:
      case RestFailure::Unreadable: break;
    }
    co_return std::unexpected(std::string("Finnhub's response could not be read"));
  }
  auto rows = read_company_news(answer->body);
  if (!rows) co_return std::unexpected(std::string("Finnhub's response could not be read"));
  co_return std::move(*rows);
}

}  // namespace kova::provider::finnhub
