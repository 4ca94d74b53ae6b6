// The OCC symbol reader, the snapshot's quote picture and the adapter's sentences.
#include <gtest/gtest.h>

#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/options.hpp"

namespace kova::broker::ibkr {
namespace {

using options::OptionRight;
using options::parse_occ_symbol;

// The text is read after blanks are dropped and letters raised. What counts is the tail of 15
// characters: six for the date, one for the right, eight for the strike. In SPY250117C00400500
// that leaves the three letters SPY as the root.
TEST(OccSymbol, ReadsPaddedLowerCaseAndSignedStrikes) {
  auto padded = parse_occ_symbol("  spy   250117c00400500 ");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->symbol, "SPY250117C00400500");
  EXPECT_EQ(padded->root, "SPY");
  EXPECT_EQ(padded->expiry, "20250117");
  // The strike field counts thousandths: 00400500 / 1000 = 400.5.
  EXPECT_DOUBLE_EQ(padded->strike, 400.5);
  EXPECT_EQ(padded->right, OptionRight::Call);

  // A plus sign takes one of the eight strike places, so seven digits follow it: +0150000 is
  // 150000 / 1000 = 150. The dot belongs to the root.
  auto plus = parse_occ_symbol("BRK.B250117P+0150000");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->root, "BRK.B");
  EXPECT_DOUBLE_EQ(plus->strike, 150.0);
  EXPECT_EQ(plus->right, OptionRight::Put);
  // No calendar check on the six date digits.
  EXPECT_TRUE(parse_occ_symbol("SPY251399C00400000"));
}

TEST(OccSymbol, RefusesWhatIsNoContract) {
  // One defect a row: no root, a right other than C or P, a letter in the date, a letter in the
  // strike, a hyphen in the root, a negative strike, a root outside ASCII, too few characters. The
  // seventh literal is split because a hex escape swallows any hex digits that follow it.
  for (const char* text : {"250117C00400000", "SPY250117X00400000", "SPY25011AC00400000", "SPY250117C0040000A",
                           "SP-250117C00400000", "SPY250117C-0400000", "SP\xC3\x9C" "250117C00400000", "SHORT"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_occ_symbol(text));
  }
}

TEST(OptionSnapshotQuote, NeedsABidOrAnAsk) {
  options::IbkrOptionSnapshot row;
  row.symbol = "SPY250117C00400000";
  // A last price on its own makes no quote; one side of the market has to be there.
  row.last_price = Decimal(2);
  EXPECT_FALSE(options::quote_from_snapshot(row));
  row.ask = Decimal::parse("2.10").value();
  row.delayed = true;
  auto quote = options::quote_from_snapshot(row);
  ASSERT_TRUE(quote);
  // The missing side stays empty and is not filled from the ask or the last price.
  EXPECT_FALSE(quote->bid);
  EXPECT_EQ(quote->ask->to_string(), "2.10");
  EXPECT_EQ(quote->provider, domain::ProviderId::InteractiveBrokers);
  EXPECT_TRUE(quote->delayed);
  EXPECT_FALSE(quote->indicative);
}

TEST(LinkError, SentencesAndClassification) {
  // This error shares its kind with the one below that carries an address, yet reads differently:
  // for HostAbsent the text decides the sentence as well.
  EXPECT_EQ(not_connected_error().kind, IbkrLinkErrorKind::HostAbsent);
  EXPECT_EQ(error_user_message(not_connected_error()), "Kova is not connected to Trader Workstation or IB Gateway.");
  EXPECT_EQ(error_user_message({IbkrLinkErrorKind::RequestFailed, "timeout", {}, 0}),
            "Interactive Brokers did not complete the request. timeout");
  EXPECT_EQ(error_user_message({IbkrLinkErrorKind::HostAbsent, "127.0.0.1:7497", {}, 0}),
            "Nothing is listening on 127.0.0.1:7497. Start Trader Workstation or IB Gateway, then enable API access "
            "under File \u2192 Global Configuration \u2192 API \u2192 Settings.");
  // Pins the length in bytes, so a change to this sentence has to change the number too.
  EXPECT_EQ(error_user_message({IbkrLinkErrorKind::ReadOnlyHistory, "", {}, 0}).size(), 359U);
  EXPECT_EQ(error_user_message({IbkrLinkErrorKind::Unacknowledged, "", std::string("[201] no"), 7}),
            "Kova sent order 7 to Interactive Brokers and received no acknowledgement. Interactive Brokers said: "
            "[201] no. **It may be live.** Check Trader Workstation before placing it again \u2014 Kova will not "
            "retry it, because Interactive Brokers does not refuse a duplicate.");

  // A failed connection drops the text it came with for a fixed one, while Other, below, passes
  // its own text through.
  EXPECT_EQ(error_from_api({TwsApiError::Kind::ConnectionFailed, "x"}),
            (IbkrLinkError{IbkrLinkErrorKind::HostAbsent, "the host went away", {}, 0}));
  EXPECT_EQ(error_from_api({TwsApiError::Kind::Shutdown, "x"}).text, "the session closed while reading");
  EXPECT_EQ(error_from_api({TwsApiError::Kind::Other, "no market"}),
            (IbkrLinkError{IbkrLinkErrorKind::RequestFailed, "no market", {}, 0}));
}

}  // namespace
}  // namespace kova::broker::ibkr
