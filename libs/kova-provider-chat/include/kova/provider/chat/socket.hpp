// The realtime socket of the community backend: the Phoenix channel frames the client writes and
// reads, the events it hands to the chat reader, the presence of one connection, and the
// connection task with its reconnect loop.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/watch.hpp"
#include "kova/domain/chat.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/chat/rows.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::provider::chat::socket {

inline constexpr std::string_view changes_topic = "realtime:kova-chat";
inline constexpr std::string_view presence_topic = "realtime:chat-presence";
inline constexpr std::string_view log_target = "kova_provider_chat::socket";
inline constexpr std::size_t event_queue_capacity = 256;
// The largest socket message taken: a message row (its text at most 4,000 characters) many times
// over, or the presence state of some ten thousand users online. A larger one is passed over.
inline constexpr std::size_t max_message_bytes = 2 * 1024 * 1024;

// One received text message.
struct PhoenixFrame {
  std::string topic;
  std::string event;
  std::optional<std::string> ref;
  json::Value payload;
};

// None for anything but one JSON object whose "topic", "event" are texts and "ref" a text or
// null, each at most once, with nothing after it.
std::optional<PhoenixFrame> parse_frame(std::string_view text);

// The joins of the change topic (ref "1") and the presence topic (ref "2").
std::array<std::string, 2> join_frames(std::string_view access_token);
// Idle is written "idle", every other status "online".
std::string presence_track_frame(std::string_view user_id, domain::ChatPresence status, std::uint64_t ref);
std::string heartbeat_frame(std::uint64_t ref);
std::string access_token_frame(std::string_view topic, std::string_view access_token, std::uint64_t ref);

// The text a frame ends one of the two channels with, none for the others.
std::optional<std::string> channel_end_reason(const PhoenixFrame& frame);
// The payload's "extension" when it is a text, else "system".
std::string system_extension(const PhoenixFrame& frame);
// The backend confirmed the change subscription.
bool is_live_subscription(const PhoenixFrame& frame);

struct PresenceMeta {
  std::string user_id;
  domain::ChatPresence status = domain::ChatPresence::Online;
  bool operator==(const PresenceMeta&) const = default;
};
// Presence key (the backend's) to its metas in the backend's order.
using PresenceState = std::map<std::string, std::vector<PresenceMeta>, std::less<>>;
// One entry per user, in byte order of the ids.
using PresenceList = std::vector<std::pair<std::string, domain::ChatPresence>>;

struct ChatSocketEvent {
  enum class Kind : std::uint8_t {
    Connected,
    Reconnecting,
    MessageInserted,
    MessageUpdated,
    ReactionsChanged,     // text: the message id
    GroupsChanged,
    SubscriptionRefused,  // text: the backend's reason
    Presence,             // presence: the whole current state
  };
  Kind kind = Kind::Connected;
  std::optional<MessageRow> row;
  std::string text;
  PresenceList presence;
};

// The events of one frame (none or one); presence frames change the state.
std::vector<ChatSocketEvent> decode_frame(const PhoenixFrame& frame, PresenceState& state);
PresenceList presence_snapshot(const PresenceState& state);
std::pair<std::string, std::vector<PresenceMeta>> read_presence_entry(std::string_view key, const json::Value& value);
std::optional<PresenceMeta> read_presence_meta(const json::Value& value);

// ---- the connection ----

// Redirected: the socket's upgrade was answered with a redirect, which is not followed.
enum class SocketError : std::uint8_t { NoSession, OpenFailed, Closed, WriteFailed, ChannelEnded, WentQuiet, Redirected };
std::string_view display_text(SocketError error) noexcept;

// When to renew a token: 300 s before it runs out, or halfway when less than 600 s remain.
std::int64_t token_refresh_delay(std::int64_t expires_at, std::int64_t now) noexcept;

struct SocketToken {
  secret_store::SecretBytes token;
  std::int64_t expires_at = 0;
};

// Where the connection gets its access tokens (the chat session).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token valid for at least the duration, or none.
  virtual async::Task<std::optional<SocketToken>> access_token_valid_for(async::Duration min_validity) = 0;
};

struct SocketOptions {
  std::string url;                    // realtime_socket_url
  std::optional<std::string> ca_pem;  // tests
};

// Presence flag as the set-presence command writes it: 1 idle, anything else online.
using PresenceFlag = std::uint8_t;

// How a run ended without an error: told to stop, or the chat reader's queue is gone.
enum class RunEnd : std::uint8_t { Cancelled, QueueClosed };

// One connection from the token lookup to its end.
async::Task<std::expected<RunEnd, SocketError>> run_connection(const SocketOptions& options,
                                                               std::string_view user_id, TokenSource& session,
                                                               async::watch::Receiver<PresenceFlag>& presence,
                                                               const async::mpsc::Sender<ChatSocketEvent>& events,
                                                               async::CancellationToken cancel);

// Connections one after another, 2 s apart and doubling to 60 s, each with under a quarter of a
// second of jitter (back to 2 s after a run of a minute or more), "Reconnecting" before each new
// attempt; ends when cancelled or when the chat reader's queue is gone.
async::Task<void> run_with_reconnect(SocketOptions options, std::string user_id, std::shared_ptr<TokenSource> session,
                                     async::watch::Receiver<PresenceFlag> presence,
                                     async::mpsc::Sender<ChatSocketEvent> events, async::CancellationToken cancel);

}  // namespace kova::provider::chat::socket
