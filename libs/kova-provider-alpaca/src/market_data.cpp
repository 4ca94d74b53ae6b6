// Alpaca option market-data requests.
#include "kova/provider/alpaca/market_data.hpp"

#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::alpaca {

namespace {

// True for ASCII control bytes: 0 to 31 except tab (9), and 127. The cast to unsigned char matters
// where char is signed: the UTF-8 byte 0xC3 would read as -61, fall below 32 and be refused, while
// as 195 it passes.
bool has_forbidden_byte(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != 9) || b == 127) return true;
  }
  return false;
}

// Words a refused quote request for the user. Only 403 depends on the feed in more than the word
// inserted, because an OPRA refusal can be answered by switching feeds. A status without its own
// branch, such as 404 or 500, gets the closing "temporarily unavailable" sentence.
std::string status_sentence(int status, AlpacaOptionFeed feed) {
  const std::string word(feed_word(feed));
  if (status == 429) return "Alpaca is rate-limiting " + word + " option quotes.";
  if (status == 403) {
    if (feed == AlpacaOptionFeed::Opra) {
      return "Alpaca refused the OPRA options feed for the stored credentials; the account may not carry an OPRA "
             "subscription. Choose the indicative feed in Settings \u25b8 Data & API.";
    }
    return "Alpaca did not permit indicative option quotes for the stored credentials.";
  }
  if (status == 401) return "Alpaca rejected the stored paper credentials.";
  return "Alpaca " + word + " quotes are temporarily unavailable.";
}

// Zeroes a copy of a key when the scope ends; the client keeps its own copy.
struct WipeOnExit {
  // A reference, so the wipe hits the caller's string itself. The guard must be declared after
  // that string: locals are destroyed in reverse order, so the bytes are zeroed while the string
  // still exists.
  std::string& text;
  ~WipeOnExit() { secret_store::wipe_memory(text.data(), text.size()); }
};

constexpr const char* kUnavailable = "Alpaca indicative quotes are unavailable.";

}  // namespace

namespace {

// Says which step of build_data_client failed, leaving the wording to its two callers: the quote
// client names the bad key, the news client treats both keys alike.
enum class ClientFault { KeyId, Secret, Build };

// The key pair trimmed and checked, sent to the market-data host's origin only; the plain
// copies made here are zeroed before the call returns.
std::expected<AlpacaDataClient, ClientFault> build_data_client(std::string_view key_id, std::string_view secret,
                                                               std::chrono::milliseconds timeout, std::string base_url,
                                                               const clients::ClientEnvironment& env, FailureLog log,
                                                               bool broken_body_unreadable) {
  std::string id(text::trim(key_id));
  std::string key(text::trim(secret));
  // Both guards stand before the first check, so the early returns below wipe the copies as well.
  const WipeOnExit wipe_id{id};
  const WipeOnExit wipe_key{key};
  if (has_forbidden_byte(id)) return std::unexpected(ClientFault::KeyId);
  if (has_forbidden_byte(key)) return std::unexpected(ClientFault::Secret);
  // A pair that passes the byte check but is no valid header value counts as Build, so callers
  // report a client that could not be made rather than a bad key.
  if (!http::valid_header_value(id) || !http::valid_header_value(key)) return std::unexpected(ClientFault::Build);
  clients::ClientProfile profile{std::string(clients::kServiceAgent), std::chrono::seconds(5), timeout, {}, {}, false};
  auto built = clients::build_client(profile, env);
  if (!built) return std::unexpected(ClientFault::Build);
  RestEndpointOptions o;
  o.provider = ProviderId::Alpaca;
  o.body_cap = kMaxAnswerBytes;
  o.secret_headers.add("APCA-API-KEY-ID", id);
  o.secret_headers.add("APCA-API-SECRET-KEY", key);
  // Copied here because base_url is moved into the returned client below; the origin bound to the
  // secret headers and the address requests are built from are thus the same text.
  o.secret_origin = base_url;
  o.log = std::move(log);
  // Decides how a body that breaks off is classed: as Unreadable when true, which the quote path
  // words as malformed data.
  o.failures.broken_body_unreadable = broken_body_unreadable;
  return AlpacaDataClient{RestEndpoint(std::move(*built), std::move(o)), std::move(base_url)};
}

}  // namespace

std::expected<AlpacaDataClient, std::string> alpaca_data_client(std::string_view key_id, std::string_view secret,
                                                                std::chrono::milliseconds timeout,
                                                                std::string base_url,
                                                                const clients::ClientEnvironment& env) {
  // A quote body that breaks off or stalls is malformed, not an outage.
  auto built = build_data_client(key_id, secret, timeout, std::move(base_url), env,
                                 {"kova.options", "alpaca_quote_request_failed", {}, FailureLog::Address::None}, true);
  if (built) return std::move(*built);
  switch (built.error()) {
    case ClientFault::KeyId: return std::unexpected(std::string("Stored Alpaca key ID is invalid."));
    case ClientFault::Secret: return std::unexpected(std::string("Stored Alpaca secret is invalid."));
    // Build has no sentence of its own and leaves the switch for the general one, which failed
    // transports in send_alpaca_quote_request share.
    case ClientFault::Build: break;
  }
  return std::unexpected(std::string(kUnavailable));
}

std::expected<AlpacaDataClient, std::string> alpaca_news_client(std::string_view key_id, std::string_view secret,
                                                                std::string base_url,
                                                                const clients::ClientEnvironment& env) {
  // Failures come back as sentences for the user; nothing is logged.
  auto built = build_data_client(key_id, secret, std::chrono::seconds(12), std::move(base_url), env,
                                 {"kova.news", "", "", FailureLog::Address::None}, false);
  if (built) return std::move(*built);
  // Only Build is told apart; a bad key ID and a bad secret give the same sentence below.
  if (built.error() == ClientFault::Build) return std::unexpected(std::string("the Alpaca client could not be created"));
  return std::unexpected(std::string("the stored Alpaca credentials are unusable"));
}

// One request for up to 50 rows, newest first, with no paging. The client is held by reference
// across the suspension, so it must outlive the task; symbol and token are taken by value and live
// in the coroutine frame.
async::Task<std::expected<std::vector<AlpacaNewsRow>, std::string>> fetch_symbol_news(const AlpacaDataClient& client,
                                                                                     std::string symbol,
                                                                                     async::CancellationToken token) {
  constexpr const char* kUnreadable = "Alpaca's response could not be read";
  auto request = http::Request::get(client.base_url + "/v1beta1/news")
                     .with_query("symbols", std::move(symbol))
                     .with_query("limit", "50")
                     .with_query("sort", "desc")
                     .with_query("include_content", "false");
  auto answer = co_await client.rest.send(std::move(request), std::move(token));
  if (!answer) {
    switch (answer.error().failure) {
      case RestFailure::Cancelled: co_return std::unexpected(std::string("cancelled"));
      case RestFailure::Transport: co_return std::unexpected(std::string("Alpaca could not be reached"));
      case RestFailure::Status: {
        const int status = answer.error().status;
        // Both statuses are worded as rejected credentials here, unlike the quote path, which
        // separates 401 from 403. Another status is shown as its number: 500 gives "Alpaca
        // answered 500".
        if (status == 401 || status == 403) co_return std::unexpected(std::string("Alpaca rejected the stored credentials"));
        co_return std::unexpected("Alpaca answered " + std::to_string(status));
      }
      // These leave the switch for the sentence also used when the body arrives but does not read
      // as news.
      case RestFailure::TooLarge:
      case RestFailure::Unreadable: break;
    }
    co_return std::unexpected(std::string(kUnreadable));
  }
  auto read = news::read_news_response(answer->body);
  if (!read) co_return std::unexpected(std::string(kUnreadable));
  co_return std::move(read->news);
}

// Sends one quote request and returns its parsed JSON, turning each failure into a sentence. The
// feed only serves the wording; the request must already carry it as a query. The client must
// outlive the task.
async::Task<std::expected<json::Value, std::string>> send_alpaca_quote_request(const AlpacaDataClient& client,
                                                                              http::Request request,
                                                                              AlpacaOptionFeed feed,
                                                                              async::CancellationToken token) {
  constexpr const char* kMalformed = "Alpaca returned malformed option quotes.";
  auto answer = co_await client.rest.send(std::move(request), std::move(token));
  if (!answer) {
    switch (answer.error().failure) {
      case RestFailure::Cancelled: co_return std::unexpected(std::string("Alpaca quote request was cancelled."));
      case RestFailure::Status: co_return std::unexpected(status_sentence(answer.error().status, feed));
      case RestFailure::TooLarge:
      case RestFailure::Unreadable: co_return std::unexpected(std::string(kMalformed));
      case RestFailure::Transport: break;  // logged by the endpoint
    }
    co_return std::unexpected(std::string(kUnavailable));
  }
  auto body = json::parse(answer->body);
  // A body that arrived but is not JSON gets the same sentence as one that was too large or
  // unreadable.
  if (!body) co_return std::unexpected(std::string(kMalformed));
  co_return std::move(*body);
}

void log_chain_snapshots_failed(std::string_view ticker, AlpacaOptionFeed feed, std::string_view reason) {
  log::warn("kova.options", "chain_snapshots_failed", {{"ticker", ticker}, {"feed", feed_word(feed)}, {"reason", reason}});
}

// Reads the chain of one expiry page by page and answers all or nothing: if page 3 fails, the rows
// of pages 1 and 2 are dropped and the error is returned.
async::Task<std::expected<std::vector<AlpacaOptionSnapshot>, std::string>> fetch_alpaca_snapshots(
    const AlpacaDataClient& client, AlpacaOptionFeed feed, std::string ticker, std::string expiry,
    async::CancellationToken token) {
  const std::string url = client.base_url + "/v1beta1/options/snapshots/" + ticker;
  std::vector<AlpacaOptionSnapshot> rows;
  std::optional<std::string> page_token;
  std::optional<std::string> failure;
  // The cap bounds the number of requests even if every answer names a further page.
  for (std::size_t page = 0; page < kMaxSnapshotPages; ++page) {
    auto request = http::Request::get(url)
                       .with_query("feed", std::string(feed_word(feed)))
                       .with_query("expiration_date", expiry)
                       .with_query("limit", std::to_string(kSnapshotPageLimit));
    // Absent on the first page only. If page 1 answers with token "abc", the second request
    // carries page_token=abc; an answer without a token then ends the loop after two requests.
    if (page_token) {
      request.query.emplace_back("page_token", std::move(*page_token));
      // Moving the string out leaves the optional engaged, so it is cleared explicitly.
      page_token.reset();
    }
    // The token is copied, not moved, because each page needs it again.
    auto answer = co_await send_alpaca_quote_request(client, std::move(request), feed, token);
    if (!answer) {
      // Leaves the loop instead of returning, so that logging and the error return happen once,
      // below.
      failure = std::move(answer.error());
      break;
    }
    auto read = read_snapshot_page(*answer, feed);
    for (auto& row : read.snapshots) rows.push_back(std::move(row));
    // An empty token counts as none; otherwise the next request would go out with a blank
    // page_token.
    if (!read.next_page_token || read.next_page_token->empty()) break;
    page_token = std::move(read.next_page_token);
  }
  if (failure) {
    // Must run before the next line moves the sentence out.
    log_chain_snapshots_failed(ticker, feed, *failure);
    co_return std::unexpected(std::move(*failure));
  }
  // Counted for the log only: 120 rows of which 95 carry a quote log contracts=120 and quoted=95,
  // and the rows without a quote are still returned.
  std::size_t quoted = 0;
  for (const auto& row : rows)
    if (row.quote) ++quoted;
  log::info("kova.options", "chain_snapshots_loaded",
            {{"ticker", ticker}, {"expiry", expiry}, {"feed", feed_word(feed)}, {"contracts", rows.size()},
             {"quoted", quoted}});
  co_return rows;
}

}  // namespace kova::provider::alpaca
