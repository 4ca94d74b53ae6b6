// Finnhub company news: the client that carries the user's key, the date window of a query,
// the answer's rows and the request with the sentences its failures are shown with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::finnhub {

// Largest answer read: 90 days of a busy company are well under a MiB.
inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;

// One row of "/api/v1/company-news". Every key may be missing (empty text, 0); null, a value of
// another type, a repeated key or a non-integral "datetime" fail the whole answer.
struct FinnhubNewsRow {
  std::string headline;
  std::string summary;
  std::string url;
  std::string source;
  std::int64_t datetime = 0;  // seconds since 1970-01-01 UTC
  std::string image;
  std::string related;  // comma-separated tickers, as sent

  bool operator==(const FinnhubNewsRow&) const = default;
};
const json::Record<FinnhubNewsRow>& json_record(std::type_identity<FinnhubNewsRow>);

// The answer: one JSON array of rows and nothing after it.
std::expected<std::vector<FinnhubNewsRow>, json::Error> read_company_news(std::string_view body);

// "from" and "to" of a query, "%Y-%m-%d" in UTC, `days` apart, both from the one instant.
struct DateWindow {
  std::string from;
  std::string to;

  bool operator==(const DateWindow&) const = default;
};
DateWindow finnhub_date_window(unsigned days, timetext::Instant now);
DateWindow finnhub_date_window(unsigned days);  // at the system clock's now

// A client of the Finnhub host: the key goes in "X-Finnhub-Token" to that host's origin only.
struct FinnhubClient {
  RestEndpoint rest;
  std::string base_url;  // no trailing "/"
};

// The key trimmed; none when it holds a control byte other than tab (or 127), or when no
// client can be built. The copies of the key made here are zeroed before the call returns.
std::optional<FinnhubClient> finnhub_client(std::string_view key, std::string base_url,
                                            const clients::ClientEnvironment& env = {});

// GET "/api/v1/company-news" with "symbol", "from" and "to", the answer head raced against the
// token. Failures are the sentences the user sees: "cancelled", "Finnhub could not be reached",
// "Finnhub is rate-limiting this key; its per-minute budget is spent" (429), "Finnhub refused
// the request: company news is not on this key's plan" (403), "Finnhub rejected the stored
// key" (401), "Finnhub answered <status>" and "Finnhub's response could not be read".
async::Task<std::expected<std::vector<FinnhubNewsRow>, std::string>> fetch_company_news(const FinnhubClient& client,
                                                                                       std::string symbol,
                                                                                       DateWindow window,
                                                                                       async::CancellationToken token);

}  // namespace kova::provider::finnhub
