// The adapter's error kinds: the connect-time classification, the in-session one, the user
// sentences and the notice texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/session.hpp"

namespace kova::broker::ibkr {
namespace {

// The error number decides how an Io error is classified. The text shows up only for a number that
// does not mean an absent host, as in the timeout case below.
TwsApiError io(int os_error) {
  TwsApiError e;
  e.kind = TwsApiError::Kind::Io;
  e.os_error = os_error;
  e.text = "os failure";
  return e;
}

// For a failed connect the text of most kinds is the endpoint, since the user sentence built later
// has to name the address that was tried.
TEST(IbkrErrors, ConnectFailuresAreClassified) {
  struct Case {
    TwsApiError error;
    IbkrLinkErrorKind kind;
    std::string text;
  };
  // A rejection brings its own reason, which is appended to the endpoint after a colon. The reset
  // and failed errors below have no text, so the endpoint stands alone.
  TwsApiError rejected;
  rejected.kind = TwsApiError::Kind::Rejected;
  rejected.text = "client id in use";
  TwsApiError reset;
  reset.kind = TwsApiError::Kind::ConnectionReset;
  TwsApiError failed;
  failed.kind = TwsApiError::Kind::ConnectionFailed;
  // Refused, unreachable and aborted connects all count as an absent host. A timeout does not: it
  // becomes a failed request and keeps the text of the system error. The version error takes the
  // needed version first and the host's second, so 100 and 99 read as "speaks version 99 and Kova
  // needs 100".
  const Case cases[] = {
      {io(ECONNREFUSED), IbkrLinkErrorKind::HostAbsent, "127.0.0.1:7497"},
      {io(EHOSTUNREACH), IbkrLinkErrorKind::HostAbsent, "127.0.0.1:7497"},
      {io(ENETUNREACH), IbkrLinkErrorKind::HostAbsent, "127.0.0.1:7497"},
      {io(ECONNABORTED), IbkrLinkErrorKind::HostAbsent, "127.0.0.1:7497"},
      {io(ETIMEDOUT), IbkrLinkErrorKind::RequestFailed, "os failure"},
      {failed, IbkrLinkErrorKind::HostAbsent, "127.0.0.1:7497"},
      {rejected, IbkrLinkErrorKind::HostUnauthenticated, "127.0.0.1:7497: client id in use"},
      {reset, IbkrLinkErrorKind::HostUnauthenticated, "127.0.0.1:7497"},
      {tws::server_version_error(100, 99, "the API connection"), IbkrLinkErrorKind::Rejected,
       "This host speaks version 99 and Kova needs 100 for the API connection. Update Trader Workstation or IB "
       "Gateway."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = error_from_connect(c.error, "127.0.0.1:7497");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.text, c.text);
  }
}

// Inside a session no endpoint is passed in, so the texts are fixed reasons such as "the host went
// away". The same version error that is Rejected during a connect is RequestFailed here, because
// one unsupported feature does not end the session.
TEST(IbkrErrors, SessionFailuresAreClassified) {
  TwsApiError e;
  e.kind = TwsApiError::Kind::ConnectionFailed;
  EXPECT_EQ(error_from_api(e), (IbkrLinkError{IbkrLinkErrorKind::HostAbsent, "the host went away", {}, 0}));
  e.kind = TwsApiError::Kind::Shutdown;
  EXPECT_EQ(error_from_api(e).kind, IbkrLinkErrorKind::HostUnauthenticated);
  EXPECT_EQ(error_from_api(tws::server_version_error(150, 140, "completed orders")),
            (IbkrLinkError{IbkrLinkErrorKind::RequestFailed,
                           "this host speaks version 140 and 150 is needed for completed orders", {}, 0}));
}

// The last member of the error is the order number, which appears in the sentence for an order
// without acknowledgement; the other errors here leave it at 0.
TEST(IbkrErrors, Sentences) {
  EXPECT_EQ(error_user_message({IbkrLinkErrorKind::HostAbsent, "127.0.0.1:7497", {}, 0}),
            "Nothing is listening on 127.0.0.1:7497. Start Trader Workstation or IB Gateway, then enable API access "
            "under File \u2192 Global Configuration \u2192 API \u2192 Settings.");
  EXPECT_EQ(error_user_message({IbkrLinkErrorKind::Unacknowledged, {}, {}, 17}),
            "Kova sent order 17 to Interactive Brokers and received no acknowledgement. **It may be live.** Check "
            "Trader Workstation before placing it again \u2014 Kova will not retry it, because Interactive Brokers "
            "does not refuse a duplicate.");
  // This pins the length alone. size() counts bytes, so a character outside ASCII adds more than
  // one to the 359.
  EXPECT_EQ(error_user_message({IbkrLinkErrorKind::ReadOnlyHistory, {}, {}, 0}).size(), 359u);
  // The suffix starts with its own space and is empty without a notice, so it can be appended to a
  // sentence unconditionally.
  EXPECT_EQ(said_suffix(std::string("[399] held")), " Interactive Brokers said: [399] held");
  EXPECT_EQ(said_suffix(std::nullopt), "");
}

// The sentence depends on the kind and the text together. Under the two host kinds a known reason
// text selects the lost connection wording, and an endpoint selects the connect wording. Rewording
// a reason where it is produced, in error_from_api or the option streams, therefore changes what
// the user reads unless the matching side changes too.
TEST(IbkrErrors, ASessionThatEndedIsWordedAsALostConnection) {
  struct Case {
    IbkrLinkErrorKind kind;
    std::string text;
    std::string sentence;
  };
  const std::string lost = "The connection to Trader Workstation or IB Gateway ended (";
  const std::string again = "). Connect the link again in Brokerage.";
  const Case cases[] = {
      {IbkrLinkErrorKind::HostAbsent, "the host went away", lost + "the host went away" + again},
      {IbkrLinkErrorKind::HostAbsent, "the market data stream ended", lost + "the market data stream ended" + again},
      {IbkrLinkErrorKind::HostUnauthenticated, "the session closed while reading",
       lost + "the session closed while reading" + again},
      {IbkrLinkErrorKind::HostUnauthenticated, "the host stopped in the middle of a message",
       lost + "the host stopped in the middle of a message" + again},
      // The endpoint sentences stay for a connect.
      {IbkrLinkErrorKind::HostUnauthenticated, "127.0.0.1:7497",
       "Reached 127.0.0.1:7497, and it did not complete the handshake. Log in to Trader Workstation or IB Gateway, "
       "and add this machine's address to its Trusted IPs."},
      // A reason text under another kind is that kind's sentence.
      {IbkrLinkErrorKind::RequestFailed, "the host went away",
       "Interactive Brokers did not complete the request. the host went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_user_message({c.kind, c.text, {}, 0}), c.sentence);
  }
  // Both errors are a ConnectionReset. The text about a message cut off in the middle is kept,
  // while the text about a closed connection is replaced by "the session closed while reading".
  TwsApiError stalled;
  stalled.kind = TwsApiError::Kind::ConnectionReset;
  stalled.text = "the host stopped in the middle of a message";
  EXPECT_EQ(error_from_api(stalled),
            (IbkrLinkError{IbkrLinkErrorKind::HostUnauthenticated, "the host stopped in the middle of a message", {}, 0}));
  stalled.text = "the host closed the connection";
  EXPECT_EQ(error_from_api(stalled),
            (IbkrLinkError{IbkrLinkErrorKind::HostUnauthenticated, "the session closed while reading", {}, 0}));
}

// A new session has no notice, so both reads answer false. After that the answers follow the one
// notice held in the locked slot.
TEST(IbkrErrors, NoticeReadsOfASession) {
  IbkrSession session;
  EXPECT_FALSE(last_notice(session));
  EXPECT_FALSE(notice_is_read_only(session));
  **session.notices->lock() = Notice{321, "read-only"};
  EXPECT_TRUE(notice_is_read_only(session));
  // A notice that equals the one already in the slot is not news and gives no text. The comparison
  // includes the wording: code 321 with another text is reported again.
  EXPECT_EQ(new_notice_text(session, Notice{321, "read-only"}), std::nullopt);
  EXPECT_EQ(new_notice_text(session, Notice{321, "other"}), "[321] read-only");
  **session.notices->lock() = Notice{2104, "farm OK"};
  // Storing the 2104 notice replaced the read-only one, and the answer changes with it, so an
  // older read-only notice is not remembered.
  EXPECT_FALSE(notice_is_read_only(session));
}

// The filter hands data through and leaves the slot alone. Notices and errors yield no item and go
// into the slot instead.
TEST(IbkrErrors, StreamItemsAreFilteredIntoTheSlot) {
  std::optional<std::string> slot;
  EXPECT_EQ(pass_stream_item(StreamItem<int>(7), slot), 7);
  EXPECT_FALSE(slot);
  EXPECT_EQ(pass_stream_item(StreamItem<int>(Notice{399, "warning"}), slot), std::nullopt);
  EXPECT_EQ(slot, "[399] warning");
  // The slot holds the latest message, so the error overwrites the notice. An error is stored as
  // its bare text, without the bracketed code that a notice gets.
  TwsApiError e;
  e.text = "boom";
  EXPECT_EQ(pass_stream_item(StreamItem<int>(e), slot), std::nullopt);
  EXPECT_EQ(slot, "boom");
}

}  // namespace
}  // namespace kova::broker::ibkr
