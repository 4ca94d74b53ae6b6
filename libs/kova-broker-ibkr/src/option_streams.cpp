// Per-contract market-data streams of a feed session and the cap on how many run at once.
#include "kova/broker/ibkr/option_streams.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>
#include <utility>

#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/market_data.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/log/log.hpp"

namespace kova::broker::ibkr::options {

// Symbols that do not parse are dropped and duplicates merged. Up to the cap the result is in
// strike order. Above it, the contracts nearest the middle strike are kept, ordered by distance.
std::vector<OccContract> cap_option_streams(const std::vector<std::string>& symbols) {
  std::vector<OccContract> contracts;
  contracts.reserve(symbols.size());
  for (const auto& symbol : symbols)
    if (auto parsed = parse_occ_symbol(symbol)) contracts.push_back(std::move(*parsed));
  // std::unique removes only neighbours. Equal symbols parse to equal strikes, so this order
  // brings them together.
  std::sort(contracts.begin(), contracts.end(), [](const OccContract& a, const OccContract& b) {
    if (auto by_strike = std::strong_order(a.strike, b.strike); by_strike != 0) return by_strike < 0;
    return a.symbol < b.symbol;
  });
  contracts.erase(std::unique(contracts.begin(), contracts.end(),
                              [](const OccContract& a, const OccContract& b) { return a.symbol == b.symbol; }),
                  contracts.end());
  if (contracts.size() <= kMaxOptionStreams) return contracts;

  // The middle is the strike at index size / 2. With strikes 90, 95, 100, 105 and 200 and a cap of
  // 3, it is 100, the distances are 10, 5, 0, 5 and 100, and 100, 95 and 105 are kept. The lower
  // strike wins a tie.
  const double middle = contracts[contracts.size() / 2].strike;
  std::stable_sort(contracts.begin(), contracts.end(), [middle](const OccContract& a, const OccContract& b) {
    const double da = std::abs(a.strike - middle);
    const double db = std::abs(b.strike - middle);
    if (auto by_distance = std::strong_order(da, db); by_distance != 0) return by_distance < 0;
    if (auto by_strike = std::strong_order(a.strike, b.strike); by_strike != 0) return by_strike < 0;
    return a.symbol < b.symbol;
  });
  log::warn("kova.ibkr", "option_stream_capped", {{"demanded", contracts.size()}, {"streamed", kMaxOptionStreams}});
  contracts.resize(kMaxOptionStreams);
  return contracts;
}

// Brings the running streams in line with the wanted contracts: cancels those no longer listed,
// starts the new ones and leaves the rest undisturbed.
void reconcile_option_streams(const std::shared_ptr<TwsSession>& client, StreamMap& streams,
                              const std::vector<OccContract>& contracts, const QuoteSender& quotes,
                              const StreamErrorSender& errors, const async::CancellationToken& session_token) {
  // Holds views into the contracts' own symbols, so that list must not change while the set is in
  // use.
  std::set<std::string_view> listed;
  for (const auto& contract : contracts) listed.insert(contract.symbol);
  for (auto it = streams.begin(); it != streams.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    // Cancel before erasing: the map entry holds the token through which this function can stop
    // the task.
    it->second.cancel();
    it = streams.erase(it);
  }
  for (const auto& contract : contracts) {
    // An entry remains after its task has ended by itself, so that contract is not reopened here.
    // A stream failure ends the whole run through the error channel instead.
    if (streams.contains(contract.symbol)) continue;
    // A child token lets one stream be cancelled alone, while cancelling the session still stops
    // them all.
    auto token = session_token.child_token();
    streams.emplace(contract.symbol, token);
    auto task = stream_option_quotes(client, contract, quotes, errors, std::move(token));
    async::spawn(std::move(task));
  }
}

namespace {

// Only the bid, the ask and their sizes change what a quote shows; the last price and the
// volume do not move its observed time.
bool changes_quote(const MarketDataMessage& message) {
  if (const auto* price = std::get_if<TickPrice>(&message)) {
    return price->field == 1 || price->field == 2 || price->field == 66 || price->field == 67;
  }
  if (const auto* size = std::get_if<TickSize>(&message)) {
    return size->field == 0 || size->field == 3 || size->field == 69 || size->field == 70;
  }
  // Model computations and type notices end here: they update the row but send no quote by
  // themselves.
  return false;
}

void report(const StreamErrorSender& errors, IbkrLinkError error) {
  // Only the first failure is read; a full channel drops the rest.
  (void)errors.try_send(std::move(error));
}

}  // namespace

// Runs as a spawned task that outlives the call that started it, so it takes its arguments by
// value.
async::Task<void> stream_option_quotes(std::shared_ptr<TwsSession> client, OccContract contract, QuoteSender quotes,
                                       StreamErrorSender errors, async::CancellationToken token) {
  auto request = client->request_market_data(option_contract(contract), MarketDataMode::Streaming);
  auto opened = co_await token.run_until_cancelled(std::move(request));
  // An empty outer result means the token was cancelled, which is not reported. The inner result
  // tells whether the request itself succeeded.
  if (!opened) co_return;
  if (!*opened) {
    report(errors, error_from_api(opened->error()));
    co_return;
  }
  auto stream = std::move(**opened);

  IbkrOptionSnapshot empty;
  empty.symbol = contract.symbol;
  OptionTickRow row(std::move(empty));
  for (;;) {
    auto wait = stream->next();
    auto next = co_await token.run_until_cancelled(std::move(wait));
    if (!next) break;
    // A live stream is not expected to finish, so its end counts as a lost session. This text
    // makes error_user_message choose the sentence about an ended connection.
    if (!*next || std::holds_alternative<MarketDataEnd>(**next)) {
      report(errors, {IbkrLinkErrorKind::HostAbsent, std::string(kMarketDataStreamEnded), {}, 0});
      break;
    }
    const auto& message = **next;
    if (const auto* failed = std::get_if<MarketDataError>(&message)) {
      // One contract's error is a failed request, which the hub retries, not a refusal that
      // would stop the feed of every window.
      report(errors, {IbkrLinkErrorKind::RequestFailed, server_error_text(*failed), {}, 0});
      break;
    }
    if (const auto* notice = std::get_if<MarketDataNotice>(&message)) {
      log::debug("kova.ibkr", "option_stream_notice",
                 {{"symbol", contract.symbol}, {"code", notice->code}, {"message", notice->text}});
      continue;
    }
    // The row takes in the message before the test below, so last price, volume and model are kept
    // even when no quote goes out.
    row.apply(message);
    if (!changes_quote(message)) continue;
    // Stamped before the quote is built, because quote_from_snapshot copies this time into the
    // quote.
    row.row().taken_at = async::wall_now();
    auto quote = quote_from_snapshot(row.row());
    // A size can arrive before any price. Until there is a bid or an ask, no quote exists to send.
    if (!quote) continue;
    auto send = quotes.send(std::move(*quote));
    auto sent = co_await token.run_until_cancelled(std::move(send));
    if (!sent || !*sent) break;  // cancelled, or the publisher is gone
  }
  // Each way out of the loop passes here. The earlier returns have no open stream to cancel.
  stream->cancel();
}

// Returns the failure that ended the run, or none when the session was cancelled, the hub went
// away or the quote channel closed.
async::Task<std::optional<IbkrLinkError>> run_option_streams(std::shared_ptr<TwsSession> client,
                                                            WantedContracts wanted, QuoteSender quotes,
                                                            async::CancellationToken session_token) {
  // Must succeed before the first stream is opened. A failure here ends the run with nothing to
  // clean up.
  auto typing = client->request_market_data_type(kDelayedMarketData);
  auto typed = co_await std::move(typing);
  if (!typed) co_return error_from_api(typed.error());

  // This function keeps a sender of its own, so the channel stays open even when no stream is
  // running.
  auto [errors, failures] = async::mpsc::channel<IbkrLinkError>(kStreamErrorSlots);
  StreamMap streams;
  std::vector<std::string> symbols = *wanted.borrow_and_update();
  auto contracts = cap_option_streams(symbols);
  reconcile_option_streams(client, streams, contracts, quotes, errors, session_token);

  std::optional<IbkrLinkError> outcome;
  bool running = true;
  while (running && !quotes.is_closed()) {
    // The result slots are new in each round, so a filled one belongs to this round. More than one
    // may be filled.
    std::optional<bool> cancelled;
    std::optional<std::expected<void, async::watch::Closed>> changed;
    std::optional<std::optional<IbkrLinkError>> failed;
    std::vector<async::Task<void>> waits;
    waits.push_back(async::into(session_token.cancelled(), cancelled));
    waits.push_back(async::into(wanted.changed(), changed));
    waits.push_back(async::into(failures.recv(), failed));
    co_await async::first_of(std::move(waits));
    // Handles every filled slot in random order, so no event always goes first. If cancellation is
    // seen before a failure, the loop stops and the failure is not returned.
    for (std::size_t event : async::random_order(3)) {
      if (event == 0 && (cancelled || session_token.is_cancelled())) {
        running = false;
      } else if (event == 1 && changed) {
        if (!*changed) {
          running = false;  // the hub went away
        } else {
          symbols = *wanted.borrow_and_update();
          contracts = cap_option_streams(symbols);
          reconcile_option_streams(client, streams, contracts, quotes, errors, session_token);
        }
      } else if (event == 2 && failed) {
        outcome = std::move(*failed);
        running = false;
      }
      if (!running) break;
    }
  }
  // Covers every exit from the loop. The tasks were spawned and are not awaited, so some may still
  // be winding down after the return.
  for (auto& [symbol, token] : streams) token.cancel();
  co_return outcome;
}

bool is_lost_class(const IbkrLinkError& error) {
  // RequestFailed belongs here because the error of a single contract is reported with that kind.
  // Rejected, Message, Unacknowledged and ReadOnlyHistory do not count as lost.
  return error.kind == IbkrLinkErrorKind::HostAbsent || error.kind == IbkrLinkErrorKind::HostUnauthenticated ||
         error.kind == IbkrLinkErrorKind::RequestFailed;
}

}  // namespace kova::broker::ibkr::options
