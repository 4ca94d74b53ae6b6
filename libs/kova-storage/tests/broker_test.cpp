// Broker links, the selection and the contract cache on a real file.
#include "kova/storage/broker.hpp"

#include "test_support.hpp"

namespace kova::storage {
namespace {

using broker::BrokerLinkRow;
using testing::RawDb;
using testing::StoreTest;

// A complete live link that carries no arming. The tests copy it and change single fields, so a
// differing result can be traced to that field.
BrokerLinkRow ibkr_live() {
  return BrokerLinkRow{.broker_id = "ibkr", .mode = "live", .host = "gateway", .address = "127.0.0.1",
                       .port = 4001, .client_id = 7, .account_id = "U1", .state = "connected",
                       .message = std::nullopt, .armed_account_id = std::nullopt, .armed_at = std::nullopt,
                       .observed_at = "2025-03-07T10:00:00+00:00"};
}

class BrokerStore : public StoreTest {
 protected:
  // Tells three cases apart: the armed account, nullopt for a link that exists but is not armed,
  // and the text "<no link>" when no row matches. Comparing with nullopt therefore fails if the
  // link itself has vanished.
  std::optional<std::string> armed(const std::string& broker_id, const std::string& mode) {
    // The list is kept in a local because, before C++23, looping straight over .value() of a
    // temporary result would read a destroyed object.
    const auto links = broker::list_links(s()).value();
    for (const auto& link : links) {
      if (link.broker_id == broker_id && link.mode == mode) return link.armed_account_id;
    }
    return "<no link>";
  }
};

TEST_F(BrokerStore, ArmingSurvivesOnlyAnUnchangedEndpoint) {
  ASSERT_TRUE(broker::save_link(s(), ibkr_live()).has_value());
  ASSERT_TRUE(broker::arm_link(s(), "ibkr", "live", "U1", "2025-03-07T10:01:00+00:00").value());

  // Account and state differ but host, address, port and client id do not, so the arming stays. It
  // also stays on U1 although the link now reports U2: the armed account is not rewritten to
  // follow account_id.
  auto other_account = ibkr_live();
  other_account.account_id = "U2";
  other_account.state = "connecting";
  ASSERT_TRUE(broker::save_link(s(), other_account).has_value());
  EXPECT_EQ(armed("ibkr", "live"), "U1");

  // Copied from the row just saved, so the port, 4001 to 4002, is the only difference. That alone
  // must drop both armed_account_id and armed_at, while the new port and the account U2 are still
  // written.
  auto other_port = other_account;
  other_port.port = 4002;
  ASSERT_TRUE(broker::save_link(s(), other_port).has_value());
  EXPECT_EQ(armed("ibkr", "live"), std::nullopt);
  const auto links = broker::list_links(s()).value();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].armed_at, std::nullopt);
  EXPECT_EQ(links[0].port, 4002);
  EXPECT_EQ(links[0].account_id, "U2");
}

TEST_F(BrokerStore, NullEndpointCountsAsUnchangedAndSettingOneClearsTheArming) {
  // No host, address, port or client id is given. Saving the same row again has to treat null as
  // equal to null; a plain SQL = on two NULLs yields NULL, not true, and a comparison built on it
  // would lose the arming A1.
  BrokerLinkRow alpaca{.broker_id = "alpaca", .mode = "live", .state = "connected"};
  ASSERT_TRUE(broker::save_link(s(), alpaca).has_value());
  ASSERT_TRUE(broker::arm_link(s(), "alpaca", "live", "A1", "t").value());
  ASSERT_TRUE(broker::save_link(s(), alpaca).has_value());
  EXPECT_EQ(armed("alpaca", "live"), "A1");
  // Going from null to a value is a changed endpoint, just like going from one value to another.
  alpaca.address = "somewhere";
  ASSERT_TRUE(broker::save_link(s(), alpaca).has_value());
  EXPECT_EQ(armed("alpaca", "live"), std::nullopt);
}

TEST_F(BrokerStore, FirstSaveIgnoresTheGivenArming) {
  // The arming fields of a row passed to save_link are not stored for a new link. Arming has to go
  // through arm_link, as the first test does.
  auto link = ibkr_live();
  link.armed_account_id = "U1";
  link.armed_at = "t";
  ASSERT_TRUE(broker::save_link(s(), link).has_value());
  EXPECT_EQ(armed("ibkr", "live"), std::nullopt);
}

TEST_F(BrokerStore, MissingLinksAreNeitherArmedNorAnError) {
  auto paper = ibkr_live();
  paper.mode = "paper";
  ASSERT_TRUE(broker::save_link(s(), paper).has_value());
  // Arming an absent link succeeds with the value false; .value() would throw if it were an error.
  // The stored paper link has the same broker id, so this also shows that the match needs the mode
  // as well.
  EXPECT_FALSE(broker::arm_link(s(), "ibkr", "live", "U1", "t").value());
  EXPECT_TRUE(broker::disarm_link(s(), "ibkr", "live").has_value());
  EXPECT_TRUE(broker::delete_link(s(), "ibkr", "live").has_value());
  // Comparing whole rows proves that the three calls aimed at the live link left the paper link as
  // it was saved.
  EXPECT_EQ(broker::list_links(s()).value(), std::vector<BrokerLinkRow>{paper});
  ASSERT_TRUE(broker::delete_link(s(), "ibkr", "paper").has_value());
  EXPECT_TRUE(broker::list_links(s()).value().empty());
}

TEST_F(BrokerStore, LinksListByBrokerThenMode) {
  // The insertion order differs from the expected order, so the result cannot be right by accident
  // of how the rows were added.
  for (const auto& [id, mode] : std::vector<std::pair<std::string, std::string>>{
           {"ibkr", "paper"}, {"alpaca", "paper"}, {"ibkr", "live"}, {"alpaca", "live"}}) {
    ASSERT_TRUE(broker::save_link(s(), BrokerLinkRow{.broker_id = id, .mode = mode, .state = "unconfigured"}));
  }
  std::vector<std::string> order;
  const auto links = broker::list_links(s()).value();
  for (const auto& link : links) order.push_back(link.broker_id + "/" + link.mode);
  EXPECT_EQ(order, (std::vector<std::string>{"alpaca/live", "alpaca/paper", "ibkr/live", "ibkr/paper"}));
}

TEST_F(BrokerStore, ValuesTheTableRefusesFailAsDatabaseAndChangeNothing) {
  struct Case {
    std::string name;
    BrokerLinkRow link;
  };
  // Takes a fresh copy of the valid link for each case, so exactly one value is wrong and no
  // change leaks into the next case.
  auto with = [](auto change) {
    auto link = ibkr_live();
    change(link);
    return link;
  };
  // The two ports lie just outside 1 to 65535. The broker id differs from an accepted one only by
  // its capital letter.
  const std::vector<Case> cases{
      {"port 0", with([](BrokerLinkRow& l) { l.port = 0; })},
      {"port 65536", with([](BrokerLinkRow& l) { l.port = 65536; })},
      {"client id 0", with([](BrokerLinkRow& l) { l.client_id = 0; })},
      {"broker Alpaca", with([](BrokerLinkRow& l) { l.broker_id = "Alpaca"; })},
      {"host tws2", with([](BrokerLinkRow& l) { l.host = "tws2"; })},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Created anew in each round, so the count of one failure record below belongs to this save
    // alone.
    kova::log::Capture capture;
    auto saved = broker::save_link(s(), test.link);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), StorageErrorKind::Database);
    EXPECT_EQ(testing::storage_failures(capture).size(), 1u);
    EXPECT_TRUE(broker::list_links(s()).value().empty());
  }
}

// Three states must stay distinct: nothing ever stored, stored as cleared, and stored with a
// broker and mode. Clearing before anything was chosen still writes, which is why the second load
// gives Cleared and not NeverSet.
TEST_F(BrokerStore, SelectionMovesFromNeverSetToChosenAndCleared) {
  EXPECT_EQ(broker::load_selection(s()).value(), broker::StoredBrokerSelection(broker::NeverSet{}));
  ASSERT_TRUE(broker::clear_selection(s(), "t1").has_value());
  EXPECT_EQ(broker::load_selection(s()).value(), broker::StoredBrokerSelection(broker::Cleared{}));
  ASSERT_TRUE(broker::save_selection(s(), "ibkr", "paper", "t2").has_value());
  EXPECT_EQ(broker::load_selection(s()).value(), broker::StoredBrokerSelection(broker::Chosen{"ibkr", "paper"}));
  ASSERT_TRUE(broker::clear_selection(s(), "t3").has_value());
  EXPECT_EQ(broker::load_selection(s()).value(), broker::StoredBrokerSelection(broker::Cleared{}));
  RawDb raw(dir.db());
  // Joins the row count and the time into one text: "1t3" means a single row stamped by the last
  // call. Four loads and three writes must not leave a history of rows behind.
  EXPECT_EQ(raw.value("SELECT COUNT(*) || selected_at FROM broker_selection"), "1t3");
}

TEST_F(StoreTest, ContractCacheFindsTheNewestWithinTheBound) {
  using ibkr_contracts::IbkrContractRow;
  // Both rows answer the same lookup by symbol, type and currency; they differ in id, exchange and
  // time, so only the time decides which one is returned.
  const IbkrContractRow smart{1, "AAPL", "AAPL", "STK", "SMART", "USD", "1", "2025-03-07T10:00:00+00:00"};
  const IbkrContractRow island{2, "AAPL", "AAPL", "STK", "ISLAND", "USD", "1", "2025-03-07T11:00:00+00:00"};
  ASSERT_TRUE(ibkr_contracts::save_contract(s(), smart).has_value());
  ASSERT_TRUE(ibkr_contracts::save_contract(s(), island).has_value());
  // The last argument is the oldest resolution time still accepted, and it is inclusive. From
  // 09:00 both rows qualify and the newer one wins; at exactly 11:00:00 that row still counts; one
  // second later nothing does.
  EXPECT_EQ(ibkr_contracts::find_contract(s(), "AAPL", "STK", "USD", "2025-03-07T09:00:00+00:00").value(), island);
  EXPECT_EQ(ibkr_contracts::find_contract(s(), "AAPL", "STK", "USD", "2025-03-07T11:00:00+00:00").value(), island);
  EXPECT_EQ(ibkr_contracts::find_contract(s(), "AAPL", "STK", "USD", "2025-03-07T11:00:01+00:00").value(),
            std::nullopt);
  EXPECT_EQ(ibkr_contracts::find_contract(s(), "AAPL", "OPT", "USD", "2025-03-07T09:00:00+00:00").value(),
            std::nullopt);

  // A bound or a resolution time in another RFC 3339 form compares as the same instant.
  EXPECT_EQ(ibkr_contracts::find_contract(s(), "AAPL", "STK", "USD", "2025-03-07T11:00:00Z").value(), island);
  // Half a second after the newest row, so the fraction of the bound must be honoured and not cut
  // off.
  EXPECT_EQ(ibkr_contracts::find_contract(s(), "AAPL", "STK", "USD", "2025-03-07T11:00:00.5Z").value(),
            std::nullopt);
  // 12:00:00.5 at +01:00 is 11:00:00.5 in UTC, which lies after the bound of 11:00:00.400. The row
  // reads back in the normal form: UTC, with the fraction widened to three digits.
  const IbkrContractRow zoned{3, "MSFT", "MSFT", "STK", "SMART", "USD", "1", "2025-03-07T12:00:00.5+01:00"};
  ASSERT_TRUE(ibkr_contracts::save_contract(s(), zoned).has_value());
  EXPECT_EQ(ibkr_contracts::find_contract(s(), "MSFT", "STK", "USD", "2025-03-07T11:00:00.400Z").value()->resolved_at,
            "2025-03-07T11:00:00.500+00:00");

  // Uses id 1 again with other values and a 12:00 time. It now beats the 11:00 row, and the lookup
  // returns the new values in full.
  const IbkrContractRow moved{1, "AAPL", "AAPL.X", "STK", "ARCA", "USD", "1", "2025-03-07T12:00:00+00:00"};
  ASSERT_TRUE(ibkr_contracts::save_contract(s(), moved).has_value());
  EXPECT_EQ(ibkr_contracts::find_contract(s(), "AAPL", "STK", "USD", "2025-03-07T09:00:00+00:00").value(), moved);
}

}  // namespace
}  // namespace kova::storage
