// The one error of the Interactive Brokers adapter and the sentences users read for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/tws/error.hpp"

namespace kova::broker::ibkr {

enum class IbkrLinkErrorKind : std::uint8_t {
  HostAbsent,           // nothing accepted the connection (carries the endpoint or a reason)
  HostUnauthenticated,  // a host answered but did not complete the handshake
  Rejected,             // the host refused the API connection (carries the reason)
  RequestFailed,        // a request inside an open session did not complete (the client's text)
  Message,              // a refusal worded by the adapter itself (a finished sentence)
  Unacknowledged,       // an order was sent and no acknowledgement came back
  ReadOnlyHistory,      // order history refused in read-only API mode
};

struct IbkrLinkError {
  IbkrLinkErrorKind kind = IbkrLinkErrorKind::RequestFailed;
  std::string text;                        // what the kind carries
  std::optional<std::string> notice_text;  // Unacknowledged only
  std::int32_t order_id = 0;               // Unacknowledged only
  bool operator==(const IbkrLinkError&) const = default;
};

// The sentence without a connected session.
inline constexpr const char* kNotConnectedSentence = "Kova is not connected to Trader Workstation or IB Gateway.";

// Nothing is connected, as a host that is absent.
inline IbkrLinkError not_connected_error() { return {IbkrLinkErrorKind::HostAbsent, kNotConnectedSentence, {}, 0}; }

// The sentence of an order read on a link without a selected account.
inline constexpr const char* kNoAccountSentence = "No account is selected for this link.";

// Why an open session ended, as HostAbsent or HostUnauthenticated carry it.
inline constexpr std::string_view kHostWentAway = "the host went away";
inline constexpr std::string_view kSessionClosedWhileReading = "the session closed while reading";
inline constexpr std::string_view kMarketDataStreamEnded = "the market data stream ended";

// The user sentence of an error. The adapter's own finished sentences (not connected, no
// account selected) show unchanged whatever kind carries them; a session that ended (the
// reasons above, or a host that stopped mid-message) reads "The connection to Trader
// Workstation or IB Gateway ended ({reason}). Connect the link again in Brokerage.".
std::string error_user_message(const IbkrLinkError& error);

// A failure of the TWS API client (platform/tws-api).
using TwsApiError = tws::Error;

// Connection failed: HostAbsent "the host went away"; reset or shut down: HostUnauthenticated
// "the session closed while reading" (a host that stopped mid-message keeps that reason);
// anything else RequestFailed with the client's text.
IbkrLinkError error_from_api(const TwsApiError& error);

// A failed connect, for the endpoint text the link shows ("127.0.0.1:7497"): nothing listening
// (refused, unreachable, aborted) is HostAbsent; a refusal with a reason or a reset during the
// handshake HostUnauthenticated; a host below the needed version Rejected; the rest
// RequestFailed with the client's text.
IbkrLinkError error_from_connect(const TwsApiError& error, std::string_view endpoint);

// An informational message of the host: a code and its words.
struct Notice {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const Notice&) const = default;
};

// "[{code}] {message}".
std::string notice_text(const Notice& notice);

// " Interactive Brokers said: {text}" (no full stop), or empty without a text.
std::string said_suffix(const std::optional<std::string>& text);

}  // namespace kova::broker::ibkr
