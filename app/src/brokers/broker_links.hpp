// The broker links: the stored row a connect attempt leaves, the status each link shows in the
// brokerage panel, the links state every link command answers, and connecting a link.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/command_error.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/broker.hpp"
#include "kova/storage/broker.hpp"

namespace kova::app {

class AppState;

namespace broker_links {

using storage::broker::BrokerLinkRow;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr const char* kIbkrNotConnected = "Not connected. Start Trader Workstation or IB Gateway and connect here.";
inline constexpr const char* kAlpacaNoKey = "No Alpaca key is stored. Add a key and secret to connect.";
inline constexpr const char* kAlpacaNotConnected = "Not connected. Connect to read the account with the stored key.";

// The row a connect attempt stores; never carries an arming (the store keeps or drops it).
BrokerLinkRow link_status_row(domain::BrokerId broker, domain::BrokerMode mode,
                              const std::optional<domain::BrokerEndpoint>& endpoint,
                              std::optional<std::string> account_id, domain::BrokerLinkState state,
                              std::optional<std::string> message, std::optional<Instant> observed_at);

// The endpoint of a stored row: host exactly "tws" or "gateway", a port below 65536, a client id
// within 32 bits and an address; otherwise none.
std::optional<domain::BrokerEndpoint> endpoint_of_row(const BrokerLinkRow& row);

// What the links state knows of a connected Interactive Brokers session.
struct IbkrLinkFacts {
  std::vector<std::string> accounts;
  std::optional<domain::BrokerEndpoint> endpoint;
  std::optional<std::string> selected_account;
  std::optional<std::string> message;
  std::optional<Instant> observed_at;
  std::optional<domain::ModeEvidence> evidence;
  std::optional<bool> host_read_only;
  domain::BrokerLinkState state = domain::BrokerLinkState::Connected;
};

domain::BrokerLinkStatus alpaca_link_status(const BrokerLinkRow* row, bool key_pair_stored, bool connected);
domain::BrokerLinkStatus ibkr_link_status(domain::BrokerMode mode, const BrokerLinkRow* row,
                                          const std::optional<IbkrLinkFacts>& facts);

// The three links (Interactive Brokers paper and live, Alpaca paper) and the selection, built
// fresh from the store, the link and the Alpaca flag; StorageUnavailable when the store is
// closed or cannot be read.
async::Task<std::expected<domain::BrokerLinksState, CommandError>> links_state(AppState& state);

// Connects the link: Alpaca through its stored key pair, Interactive Brokers through the given
// endpoint or the default one for the mode. Stores the attempt's row and answers the links
// state; an Interactive Brokers failure answers its sentence as BrokerLink after its row is
// stored.
async::Task<std::expected<domain::BrokerLinksState, CommandError>> connect(AppState& state,
                                                                            domain::ConnectBrokerInput input);

// The storage_unavailable command error; the cause is dropped.
CommandError storage_failure();

// The default endpoint of a host and mode on the gateway address of the endpoint table.
domain::BrokerEndpoint default_endpoint(const AppState& state, domain::IbkrHost host, domain::BrokerMode mode);
// The address of the gateway probe and of the default endpoints.
std::string gateway_address(const AppState& state);

// The account record of a snapshot with its positions and mode, as the account views start from.
domain::BrokerAccountView account_snapshot_clone_with_tag(const domain::BrokerAccountSnapshot& snapshot,
                                                          domain::BrokerId broker, domain::BrokerMode mode);

}  // namespace broker_links

}  // namespace kova::app
