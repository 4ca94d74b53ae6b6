// Spark quotes of the market map: 20 symbols per request, four requests in flight, merged in
// batch order; a failed batch only leaves its symbols without a quote.
#include <atomic>
#include <deque>
#include <utility>

#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/yfinance/imap.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::imap {

using kova::json::Value;

namespace {

// Turns a list of symbols into a map of quotes keyed by normalized ticker. fetch_spark_quotes
// slices the list and spawns one fetch_spark_batch per slice; a batch waits for a permit, sends
// its request and hands the JSON to parse_spark_quotes, which builds the quotes through quote_of.
// The batches share one BatchShared, while BatchGroup holds their handles and the token that stops
// them. The spawning coroutine joins the handles and merges the maps itself, so the merged map
// needs no lock.
constexpr unsigned kQuotePlaces = 4;

kova::Decimal round4(kova::Decimal value) { return value.round_dp(kQuotePlaces); }

// The previous close of a symbol: "previousClose" when present (usable or not), else
// "chartPreviousClose"; a positive figure, or none.
std::optional<kova::Decimal> stated_previous_close(const kova::json::Object& symbol) {
  const Value* stated = symbol.find("previousClose");
  // The fallback depends on the key being absent, not on its value: a "previousClose" of null or 0
  // ends in none here, and quote_of then falls back to the closes.
  if (!stated) stated = symbol.find("chartPreviousClose");
  if (!stated) return std::nullopt;
  auto value = json_decimal(*stated);
  if (!value || !value->is_positive()) return std::nullopt;
  return value;
}

// The last positive close is the price. With closes [10, null, 11] and no stated previous close,
// the price is 11, the previous close 10, the change 1 and the percentage 10.
std::optional<SparkQuote> quote_of(const kova::json::Object& symbol) {
  const Value* close = symbol.find("close");
  if (!close || !close->is_array()) return std::nullopt;
  const auto closes = positive_closes(close->as_array());
  if (closes.empty()) return std::nullopt;
  const kova::Decimal last = closes.back();
  // The default is computed even when a stated close exists, so the size test must guard the
  // index. A lone close with nothing stated is compared with itself and gives a change of 0.
  const kova::Decimal previous =
      stated_previous_close(symbol).value_or(closes.size() > 1 ? closes[closes.size() - 2] : last);
  auto diff = last.checked_sub(previous);
  if (!diff) return std::nullopt;
  SparkQuote quote{round4(last), round4(previous), round4(*diff), kova::Decimal::zero()};
  if (previous.is_positive()) {
    // The percentage starts from the change already rounded to four places, divided by the
    // unrounded previous close. If either step fails, change_percent keeps its zero and the quote
    // is still returned.
    auto ratio = quote.change.checked_div(previous);
    auto percent = ratio ? ratio->checked_mul(kova::Decimal(100)) : ratio;
    if (percent) quote.change_percent = round4(*percent);
  }
  return quote;
}

// Made once per fetch_spark_quotes call, so the permit limit and the log flag apply to one map
// request, not to the whole process.
struct BatchShared {
  std::shared_ptr<async::Semaphore> permits = std::make_shared<async::Semaphore>(kSparkInFlight);
  std::atomic<bool> failure_logged{false};
};

// The parameters are taken by value because the coroutine is spawned and must not depend on the
// caller's locals.
async::Task<ProviderResult<SparkQuotes>> fetch_spark_batch(RestEndpoint endpoint, std::string query_host,
                                                           std::vector<std::string> symbols,
                                                           std::shared_ptr<BatchShared> shared,
                                                           async::CancellationToken token) {
  const auto cancelled = std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  // The outer result is empty when the token is cancelled during the wait, the inner one when the
  // semaphore gives no permit. The permit stays in this local until the coroutine ends, so it
  // covers both the request and the parsing.
  auto permit = co_await token.run_until_cancelled(shared->permits->acquire());
  if (!permit || !*permit) co_return cancelled;

  std::string joined;
  for (const auto& symbol : symbols) {
    if (!joined.empty()) joined.push_back(',');
    joined += symbol;
  }
  auto request = http::Request::get(http::join_url(query_host, "/v8/finance/spark"));
  request.query = {{"symbols", std::move(joined)}, {"range", "1d"}, {"interval", "5m"}, {"indicators", "close"}};
  request.max_body_bytes = kJsonBodyCap;
  RestCall call;
  call.quiet = true;  // logged below, once per map request
  auto sent = co_await endpoint.send(std::move(request), token, std::move(call));
  if (!sent) {
    // One line per map request, however many batches fail at once.
    if (sent.error().failure == RestFailure::Transport && !shared->failure_logged.exchange(true)) {
      // exchange returns the old flag, so just the first batch to fail in transport gets here.
      // Other failures are still counted when the batches are merged.
      kova::log::warn("kova.yfinance", "quote_batch_failed", {{"error", sent.error().detail}});
    }
    co_return std::unexpected(sent.error().error);
  }
  auto document = kova::json::parse(sent->body);
  if (!document) co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  co_return parse_spark_quotes(*document);
}

// Cancels the batches still running when the fetch ends early or is dropped.
struct BatchGroup {
  async::CancellationToken token;
  // Handles stand in batch order and are popped once joined, so the destructor finds just those
  // not yet joined.
  std::deque<async::JoinHandle<ProviderResult<SparkQuotes>>> running;
  ~BatchGroup() {
    token.cancel();
    for (auto& handle : running) handle.abort();
  }
};

}  // namespace

// Reads the number's own text, so no digits pass through a double. Plain notation is tried first,
// then a form such as 1.2e3; null, booleans and containers give none.
std::optional<kova::Decimal> json_decimal(const Value& value) {
  if (value.is_number()) {
    if (auto plain = kova::Decimal::parse(value.number_text())) return *plain;
    if (auto scientific = kova::Decimal::parse_scientific(value.number_text())) return *scientific;
    return std::nullopt;
  }
  if (value.is_string()) return decimal_from_text(value.as_string());
  return std::nullopt;
}

// Keeps the order but not the positions: null, zero and negative entries are dropped, so back() is
// the latest usable close.
std::vector<kova::Decimal> positive_closes(const kova::json::Array& closes) {
  std::vector<kova::Decimal> kept;
  kept.reserve(closes.size());
  for (const auto& close : closes) {
    if (auto value = json_decimal(close); value && value->is_positive()) kept.push_back(*value);
  }
  return kept;
}

// An answer that is not an object gives an empty map, not an error, and a symbol without a usable
// close is left out.
SparkQuotes parse_spark_quotes(const Value& answer) {
  SparkQuotes quotes;
  if (!answer.is_object()) return quotes;
  // Object members are kept in byte order of their names: a later duplicate key wins.
  for (const auto& member : answer.as_object()) {
    if (!member.value.is_object()) continue;
    if (auto quote = quote_of(member.value.as_object())) {
      // The key is normalized so that it matches the ticker of the constituents: an answer for
      // "BRK-B" is stored under "BRK.B".
      quotes.insert_or_assign(normalize_ticker(member.key), *quote);
    }
  }
  return quotes;
}

async::Task<ProviderResult<SparkQuotes>> fetch_spark_quotes(http::Client client, std::string query_host,
                                                            std::vector<std::string> symbols,
                                                            async::CancellationToken token) {
  auto shared = std::make_shared<BatchShared>();
  const auto endpoint = plain_endpoint(client);
  BatchGroup group{token.child_token(), {}};
  // Division rounded up, used for the log line: with 20 per batch, 45 symbols give (45 + 19) / 20
  // = 3 batches, the last holding 5.
  const std::size_t batches = (symbols.size() + kSparkBatchSize - 1) / kSparkBatchSize;
  for (std::size_t start = 0; start < symbols.size(); start += kSparkBatchSize) {
    const auto end = std::min(symbols.size(), start + kSparkBatchSize);
    std::vector<std::string> slice(symbols.begin() + static_cast<std::ptrdiff_t>(start),
                                   symbols.begin() + static_cast<std::ptrdiff_t>(end));
    // Every batch is spawned at once and the semaphore holds back the excess. The group's child
    // token lets the destructor stop the batches without cancelling the caller's token.
    group.running.push_back(async::spawn(fetch_spark_batch(endpoint, query_host, std::move(slice), shared, group.token)));
  }

  SparkQuotes merged;
  std::size_t failed = 0;
  bool cancelled = false;
  while (!group.running.empty()) {
    // Joining from the front fixes the merge order whatever order the batches finish in, so for a
    // repeated ticker the later batch wins.
    auto joined = co_await group.running.front().join();
    group.running.pop_front();
    if (!joined || (!*joined && joined->error().kind == ProviderErrorKind::Cancelled)) {
      cancelled = true;
    } else if (!*joined) {
      ++failed;
    } else {
      for (auto& [key, quote] : **joined) merged.insert_or_assign(key, quote);
    }
  }
  if (failed > 0 && !cancelled) {
    kova::log::warn("kova.yfinance", "quote_batches_failed", {{"failed", failed}, {"of", batches}});
  }
  // Cancellation discards whatever was merged, and the token is checked again in case it fired
  // after the last batch succeeded. Ordinary failures do not reach this: if every batch fails, the
  // result is an empty map.
  if (cancelled || token.is_cancelled()) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  co_return merged;
}

}  // namespace kova::provider::yfinance::imap
