// Alpaca's option market-data REST: the client that carries the key pair, one request with its
// failure sentences, and the paged snapshots of one expiry.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/client.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/provider/alpaca/option_snapshots.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::alpaca {

// A client of the market-data host; the key pair goes to that host's origin only.
struct AlpacaDataClient {
  RestEndpoint rest;
  std::string base_url;  // the market-data REST host, no trailing "/"
};

// Largest answer read: a page of 1,000 snapshots is a few hundred KiB.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;
inline constexpr std::size_t kSnapshotPageLimit = 1000;
inline constexpr std::size_t kMaxSnapshotPages = 4;

// Trims both texts; a control byte other than tab, or 127, refuses the key id ("Stored Alpaca
// key ID is invalid.") or the secret ("Stored Alpaca secret is invalid."); a client that
// cannot be built gives "Alpaca indicative quotes are unavailable.".
std::expected<AlpacaDataClient, std::string> alpaca_data_client(std::string_view key_id, std::string_view secret,
                                                                std::chrono::milliseconds timeout,
                                                                std::string base_url,
                                                                const clients::ClientEnvironment& env = {});

// The client of one news request (5 s to connect, 12 s in all): "the stored Alpaca credentials
// are unusable" for a control byte other than tab (or 127) in either trimmed text, "the Alpaca
// client could not be created" when no client can be built.
std::expected<AlpacaDataClient, std::string> alpaca_news_client(std::string_view key_id, std::string_view secret,
                                                                std::string base_url,
                                                                const clients::ClientEnvironment& env = {});

// GET "/v1beta1/news" for one symbol: "symbols", "limit" 50, "sort" desc, "include_content"
// false. Failures are the sentences the user sees: "cancelled", "Alpaca could not be reached",
// "Alpaca rejected the stored credentials" (401, 403), "Alpaca answered <status>" and
// "Alpaca's response could not be read".
async::Task<std::expected<std::vector<AlpacaNewsRow>, std::string>> fetch_symbol_news(const AlpacaDataClient& client,
                                                                                     std::string symbol,
                                                                                     async::CancellationToken token);

// Sends one prepared request raced against the token: the JSON body of a 2xx, or the sentence
// of the failure (cancelled, transport, 429, 403 per feed, 401, malformed, other status).
async::Task<std::expected<json::Value, std::string>> send_alpaca_quote_request(const AlpacaDataClient& client,
                                                                              http::Request request,
                                                                              AlpacaOptionFeed feed,
                                                                              async::CancellationToken token);

// "event=chain_snapshots_failed ticker= feed= reason=" (warn, kova.options).
void log_chain_snapshots_failed(std::string_view ticker, AlpacaOptionFeed feed, std::string_view reason);

// At most four pages of 1,000 snapshots of one underlying's expiry; a failing page discards
// everything. Logs chain_snapshots_loaded or chain_snapshots_failed under kova.options.
async::Task<std::expected<std::vector<AlpacaOptionSnapshot>, std::string>> fetch_alpaca_snapshots(
    const AlpacaDataClient& client, AlpacaOptionFeed feed, std::string ticker, std::string expiry,
    async::CancellationToken token);

}  // namespace kova::provider::alpaca
