// The adapter's user sentences and the in-session classification of client failures.
#include "kova/broker/ibkr/link_error.hpp"

#include <cerrno>

namespace kova::broker::ibkr {

namespace {

// The reasons a session already open ends for; the endpoint sentences do not fit them.
bool is_session_loss(const IbkrLinkError& error) {
  // Both tests are needed. error_from_connect uses the same two kinds with a text built from the
  // endpoint, so the kind alone cannot tell a lost session from a failed connect.
  if (error.kind != IbkrLinkErrorKind::HostAbsent && error.kind != IbkrLinkErrorKind::HostUnauthenticated) return false;
  // The match is on the exact text, so whoever builds such an error must store the constant
  // unchanged. error_from_api stores three of them and stream_option_quotes stores
  // kMarketDataStreamEnded.
  return error.text == kHostWentAway || error.text == kSessionClosedWhileReading ||
         error.text == kMarketDataStreamEnded || error.text == tws::kStoppedMidMessage;
}

}  // namespace

// The meaning of error.text depends on the kind: an endpoint, a detail or a whole sentence. The
// checks on fixed texts therefore run before the switch on the kind.
std::string error_user_message(const IbkrLinkError& error) {
  if (error.text == kNotConnectedSentence || error.text == kNoAccountSentence) return error.text;
  // This has to come before the switch, or a session that ended would read as "Nothing is
  // listening on" followed by the reason instead of an endpoint.
  if (is_session_loss(error)) {
    return "The connection to Trader Workstation or IB Gateway ended (" + error.text +
           "). Connect the link again in Brokerage.";
  }
  switch (error.kind) {
    case IbkrLinkErrorKind::HostAbsent:
      return "Nothing is listening on " + error.text +
             ". Start Trader Workstation or IB Gateway, then enable API access under File \u2192 Global "
             "Configuration \u2192 API \u2192 Settings.";
    case IbkrLinkErrorKind::HostUnauthenticated:
      // The text may be the bare endpoint or, after a rejected connect, the endpoint, a colon and
      // the host's reason.
      return "Reached " + error.text +
             ", and it did not complete the handshake. Log in to Trader Workstation or IB Gateway, and add this "
             "machine's address to its Trusted IPs.";
    case IbkrLinkErrorKind::Rejected:
      // The text stands between two full sentences, so it must bring its own closing period, as
      // the version text from error_from_connect does.
      return "Interactive Brokers refused the API connection. " + error.text +
             " IBKR Lite accounts cannot use the API at all \u2014 switching to IBKR Pro is free, in Client Portal "
             "under Settings \u2192 Account Settings.";
    case IbkrLinkErrorKind::RequestFailed:
      return "Interactive Brokers did not complete the request. " + error.text;
    case IbkrLinkErrorKind::Message:
      return error.text;
    case IbkrLinkErrorKind::Unacknowledged: {
      std::string said;
      // The addition carries its own leading space and period, so the sentence reads correctly
      // with or without a notice.
      if (error.notice_text) said = " Interactive Brokers said: " + *error.notice_text + ".";
      return "Kova sent order " + std::to_string(error.order_id) +
             " to Interactive Brokers and received no acknowledgement." + said +
             " **It may be live.** Check Trader Workstation before placing it again \u2014 Kova will not retry it, "
             "because Interactive Brokers does not refuse a duplicate.";
    }
    case IbkrLinkErrorKind::ReadOnlyHistory:
      return "Interactive Brokers will not send order history while its API is in read-only mode. To see orders "
             "here, untick \"Read-Only API\" in Trader Workstation under File \u2192 Global Configuration \u2192 API "
             "\u2192 Settings. Unticking it does not let Kova place an order: this build has no way to arm live "
             "trading, and the account and positions above are unaffected either way.";
  }
  // Each case above returns, so only a kind without a case gets here.
  return error.text;
}

// Translates failures of a session that is already open, so its texts name a reason and not an
// endpoint. Use error_from_connect while the connection is still being made.
IbkrLinkError error_from_api(const TwsApiError& error) {
  switch (error.kind) {
    case TwsApiError::Kind::ConnectionFailed:
      return {IbkrLinkErrorKind::HostAbsent, std::string(kHostWentAway), {}, 0};
    case TwsApiError::Kind::ConnectionReset:
      // A stop in the middle of a message keeps its own reason. Any other reset shares the text of
      // an orderly shutdown through the fallthrough.
      if (error.text == tws::kStoppedMidMessage) {
        return {IbkrLinkErrorKind::HostUnauthenticated, std::string(tws::kStoppedMidMessage), {}, 0};
      }
      [[fallthrough]];
    case TwsApiError::Kind::Shutdown:
      return {IbkrLinkErrorKind::HostUnauthenticated, std::string(kSessionClosedWhileReading), {}, 0};
    // These are listed instead of using a default, so a compiler can warn when a new kind has no
    // case. An Io failure here is a failed request, whatever its os_error.
    case TwsApiError::Kind::Other:
    case TwsApiError::Kind::Io:
    case TwsApiError::Kind::Rejected:
    case TwsApiError::Kind::ServerVersion:
    case TwsApiError::Kind::Protocol:
      break;
  }
  return {IbkrLinkErrorKind::RequestFailed, tws::error_text(error), {}, 0};
}

IbkrLinkError error_from_connect(const TwsApiError& error, std::string_view endpoint) {
  const std::string where(endpoint);
  switch (error.kind) {
    case TwsApiError::Kind::Io:
      // Nothing accepted the connection; a timed-out attempt is not that.
      if (error.os_error == ECONNREFUSED || error.os_error == EHOSTUNREACH || error.os_error == ENETUNREACH ||
          error.os_error == ECONNABORTED) {
        return {IbkrLinkErrorKind::HostAbsent, where, {}, 0};
      }
      // Other system errors, such as ETIMEDOUT, leave the switch and become RequestFailed with the
      // client's own text.
      break;
    case TwsApiError::Kind::ConnectionFailed:
      return {IbkrLinkErrorKind::HostAbsent, where, {}, 0};
    case TwsApiError::Kind::Rejected:
      // The client's Rejected becomes HostUnauthenticated here. The link's own Rejected kind, with
      // its advice on account types, is used below for a version mismatch.
      return {IbkrLinkErrorKind::HostUnauthenticated, where + ": " + error.text, {}, 0};
    case TwsApiError::Kind::ConnectionReset:
      return {IbkrLinkErrorKind::HostUnauthenticated, where, {}, 0};
    case TwsApiError::Kind::ServerVersion:
      return {IbkrLinkErrorKind::Rejected,
              "This host speaks version " + std::to_string(error.actual_version) + " and Kova needs " +
                  std::to_string(error.required_version) + " for " + error.feature +
                  ". Update Trader Workstation or IB Gateway.",
              {},
              0};
    case TwsApiError::Kind::Shutdown:
    case TwsApiError::Kind::Other:
    case TwsApiError::Kind::Protocol:
      break;
  }
  return {IbkrLinkErrorKind::RequestFailed, tws::error_text(error), {}, 0};
}

std::string notice_text(const Notice& notice) {
  // Code 5 with message "abc" gives "[5] abc".
  return "[" + std::to_string(notice.code) + "] " + notice.message;
}

std::string said_suffix(const std::optional<std::string>& text) {
  // No text gives an empty string, so the result can be appended without a test. The leading space
  // is included, a closing period is not.
  if (!text) return {};
  return " Interactive Brokers said: " + *text;
}

}  // namespace kova::broker::ibkr
