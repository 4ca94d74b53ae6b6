// Live option quotes through the TWS API client: one market-data stream per wanted contract,
// at most 80 at a time, each sending its quotes into the feed's quote channel.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/watch.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/options.hpp"
#include "kova/domain/option_chain.hpp"

namespace kova::broker::ibkr {
class TwsSession;
}

namespace kova::broker::ibkr::options {

// Streams per feed, whatever the number of subscriptions.
inline constexpr std::size_t kMaxOptionStreams = 80;
// Failures a session keeps before it reads the first.
inline constexpr std::size_t kStreamErrorSlots = 8;

using QuoteSender = async::mpsc::Sender<domain::OptionQuote>;
using StreamErrorSender = async::mpsc::Sender<IbkrLinkError>;
using WantedContracts = async::watch::Receiver<std::vector<std::string>>;

// Parsed, sorted by strike then symbol, repeats removed; above 80 the 80 nearest the middle
// contract's strike (ties by symbol), with a warn record.
std::vector<OccContract> cap_option_streams(const std::vector<std::string>& symbols);

// Contract symbol to the token of its stream task.
using StreamMap = std::map<std::string, async::CancellationToken>;

// Cancels the streams of contracts no longer listed and starts one for each new contract.
void reconcile_option_streams(const std::shared_ptr<TwsSession>& client, StreamMap& streams,
                              const std::vector<OccContract>& contracts, const QuoteSender& quotes,
                              const StreamErrorSender& errors, const async::CancellationToken& session_token);

// One contract's stream: quotes as its ticks come, notices logged, its first failure (also
// "the market data stream ended") on the error channel; ends when its token is cancelled.
async::Task<void> stream_option_quotes(std::shared_ptr<TwsSession> client, OccContract contract, QuoteSender quotes,
                                       StreamErrorSender errors, async::CancellationToken token);

// One session over a connected client: market data type 3, then the streams follow the wanted
// list until the token is cancelled, the list's writer or the quote channel's reader goes away
// (no failure), or a stream fails (that failure).
async::Task<std::optional<IbkrLinkError>> run_option_streams(std::shared_ptr<TwsSession> client,
                                                            WantedContracts wanted, QuoteSender quotes,
                                                            async::CancellationToken session_token);

// Lost-class kinds (no listener, no handshake, an incomplete request) are retried; the rest
// is a refusal.
bool is_lost_class(const IbkrLinkError& error);

}  // namespace kova::broker::ibkr::options
