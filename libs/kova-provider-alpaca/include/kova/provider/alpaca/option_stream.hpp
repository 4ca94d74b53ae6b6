// Alpaca's live option quote stream: the stream configuration, the client and server messages,
// the contract-symbol check, quote rows, the reconnect schedule, and the retry loop with its
// sessions that feed an option quote hub through channels the hub owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/async/backoff.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/watch.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::ws {
class Connection;
}

namespace kova::provider::alpaca {

using domain::AlpacaOptionFeed;
using domain::OptionQuote;

// How a live option feed fares, one byte as the hub reads it. Code 3 is never written.
enum class OptionFeedPhase : std::uint8_t { Connecting = 0, Live = 1, Retrying = 2, Stopped = 4 };
std::string_view phase_name(OptionFeedPhase phase) noexcept;

// The kind of failure a feed is recovering from; none once a session is live.
using FeedFailure = std::optional<ProviderErrorKind>;

// Contract symbols the hub's subscriptions want, in the hub's order (unchecked, may repeat).
using WantedContracts = std::vector<std::string>;
// Validated contract symbols, ascending.
using ContractSet = std::set<std::string, std::less<>>;

inline constexpr std::size_t kStreamContractLimit = 200;
inline constexpr std::size_t kQuoteChannelSlots = 1024;
inline constexpr std::chrono::seconds kHandshakeLimit{12};
// A live session that hears nothing for this long sends a ping; when nothing at all (pong,
// ping or data) arrives within the pong limit after it, the session is taken as dead and
// retried (a half-open connection would otherwise show "connected" for ever).
inline constexpr std::chrono::seconds kSilencePingAfter{30};
inline constexpr std::chrono::seconds kPongLimit{10};

// Everything one feed task needs to open sessions. The secret lives in zeroing memory.
struct OptionStreamConfig {
  std::string key_id;
  std::shared_ptr<const secret_store::SecretBytes> secret;
  AlpacaOptionFeed feed = AlpacaOptionFeed::Indicative;
  std::string url;  // base + "/v1beta1/" + feed word
  std::optional<std::string> ca_pem;  // trust only this CA (tests with wss://)
  // The wait before the next session for an attempt counter value; reconnect_delay unless a
  // test puts a fixed schedule here.
  std::function<std::chrono::milliseconds(std::uint32_t)> delay;
};
using AlpacaOptionStreamConfig = OptionStreamConfig;

// `stream_base_url` is the endpoint's scheme and host ("wss://host" in use, "ws://127.0.0.1:port"
// in tests), without a trailing "/".
OptionStreamConfig option_stream_config(std::string_view key_id, std::string_view secret, AlpacaOptionFeed feed,
                                        std::string_view stream_base_url);

// ---- client messages ----

struct AuthAction {
  std::string key;
  std::shared_ptr<const secret_store::SecretBytes> secret;
};
struct ContractsAction {
  std::string action;  // "subscribe" or "unsubscribe"
  std::vector<std::string> quotes;
};
using ClientAction = std::variant<AuthAction, ContractsAction>;

// The MessagePack map of the action (keys in table order), as the bytes of one binary frame.
// The caller wipes the bytes of an auth frame once sent.
std::expected<std::string, ProviderError> encode_client_action(const ClientAction& action);

// ---- server messages ----

struct ServerMessage {
  std::string type;  // "T"
  std::optional<std::string> msg;
  std::optional<std::int64_t> code;
  std::optional<std::string> symbol;  // "S"
  std::optional<double> bid_price;    // "bp"
  std::optional<double> ask_price;    // "ap"
  std::optional<double> bid_size;     // "bs"
  std::optional<double> ask_size;     // "as"
  std::optional<std::string> time;    // "t"
  bool operator==(const ServerMessage&) const = default;
};

// The largest message the stream takes: a frame of quotes for every contract a session holds,
// many times over.
inline constexpr std::size_t kOptionStreamMessageLimit = 256 * 1024;

// One binary frame (one map or an array of maps, or of field-order arrays) read one entry at a
// time, so that reading it holds one entry's values, never the whole frame's. The entries that
// do not read are skipped and named once for the frame, when the reader lets go of it:
// "event=alpaca_message_skipped count= fields= detail=" (the first one's keys and failure).
class OptionFrameReader {
 public:
  // Bytes that are not MessagePack answer MalformedResponse, before any entry is read.
  static std::expected<OptionFrameReader, ProviderError> open(std::string_view bytes);
  OptionFrameReader(OptionFrameReader&& other) noexcept;
  OptionFrameReader& operator=(OptionFrameReader&&) = delete;
  ~OptionFrameReader();

  // The next entry that reads, in frame order; none once the frame is done.
  std::optional<ServerMessage> next();
  std::size_t skipped() const { return skipped_; }

 private:
  OptionFrameReader(std::string_view bytes, std::size_t offset, std::size_t entries)
      : bytes_(bytes), offset_(offset), left_(entries) {}

  std::string_view bytes_;
  std::size_t offset_ = 0;
  std::size_t left_ = 0;
  std::size_t skipped_ = 0;
  std::string first_fields_;
  std::string first_failure_;
};

// The whole frame's messages at once, read by OptionFrameReader (one warning for what it skipped).
std::expected<std::vector<ServerMessage>, ProviderError> decode_option_frame(std::string_view bytes);

// The error class of a server "error" code: 401, 402, 408, 409 Unauthorized; 406, 407
// RateLimited; anything else or none Unavailable.
ProviderErrorKind error_kind_for_code(std::optional<std::int64_t> code) noexcept;

// ---- contracts and quotes ----

// Trimmed, ASCII upper-cased; 16 to 24 characters: root of 1 to 9 letters, digits or ".",
// then YYMMDD, "C" or "P", and 8 strike digits. Anything else gives none.
std::optional<std::string> validate_occ_symbol(std::string_view text);

// The first `limit` symbols of the list that validate, in their validated form, merged.
ContractSet collect_stream_contracts(const WantedContracts& wanted, std::size_t limit);
// The same with the session's limit of 200.
ContractSet stream_contract_set(const WantedContracts& wanted);

// A "q" message for a subscribed contract with a usable bid or ask; none otherwise.
std::optional<OptionQuote> quote_from_message(const ServerMessage& message, const ContractSet& subscribed,
                                              AlpacaOptionFeed feed);

// The reconnect schedule's wait after n drops in a row (0.5 s x 2^n capped at 30 s), without and
// with its jitter (0 to 249 ms).
std::chrono::milliseconds reconnect_base_delay(std::uint32_t attempt) noexcept;
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt);

// ---- the connection steps ----

// Waits at most 12 s (from its start) for "success" with "msg" == `stage`; an "error" message
// answers the failure of its code, a text frame MalformedResponse, anything that ends the
// connection or the time limit Unavailable.
async::Task<ProviderResult<void>> option_stream_handshake(const ws::Connection& socket, std::string_view stage);

// "unsubscribe" what `subscribed` holds beyond `wanted`, then "subscribe" what is new, each only
// when not empty; then `subscribed` becomes `wanted`. A failed send answers Unavailable and
// leaves `subscribed` as it was.
async::Task<ProviderResult<void>> send_subscription_change(const ws::Connection& socket, ContractSet& subscribed,
                                                           const ContractSet& wanted);

// ---- the feed ----

// The feed's channel ends are the caller's (the hub and the publisher hold the other ends):
// the wanted-contracts reader, the bounded quote sender (kQuoteChannelSlots), and the phase
// and failure senders. They stay with the caller, which releases them only after a final stop
// is recorded on the hub.

// How one session ended: no failure (cancelled, the hub or the publisher went away) or a failure.
using SessionOutcome = std::optional<ProviderError>;

// One connection from connect to its end (writes failure none then phase live once
// authenticated, and tells `backoff` then, when given).
async::Task<SessionOutcome> run_option_session(const OptionStreamConfig& config,
                                               async::watch::Receiver<WantedContracts>& wanted,
                                               const async::mpsc::Sender<OptionQuote>& quotes,
                                               async::CancellationToken token,
                                               const async::watch::Sender<OptionFeedPhase>& phase,
                                               const async::watch::Sender<FeedFailure>& failure,
                                               async::Backoff* backoff = nullptr);

// Sessions until the token is cancelled, the hub or publisher goes away, or access is refused:
// then it has written failure Unauthorized and phase stopped and answers that failure (the
// caller sets the hub's refusal mark before it lets the channels go). Otherwise nothing.
async::Task<ProviderResult<void>> run_option_stream(const OptionStreamConfig& config,
                                                    async::watch::Receiver<WantedContracts>& wanted,
                                                    const async::mpsc::Sender<OptionQuote>& quotes,
                                                    const async::watch::Sender<OptionFeedPhase>& phase,
                                                    const async::watch::Sender<FeedFailure>& failure,
                                                    async::CancellationToken token);

}  // namespace kova::provider::alpaca
