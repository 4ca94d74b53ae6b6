// Broker links per broker and mode, and the one selected link.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::broker {

// One broker_links row; taken by save_link and returned by list_links. The store checks none
// of the values: the table refuses unknown words, ports outside 1..65535 and client ids below 1.
struct BrokerLinkRow {
  std::string broker_id;  // "alpaca" or "ibkr"
  std::string mode;       // "paper" or "live"
  std::optional<std::string> host;  // "tws" or "gateway"; absent for Alpaca
  std::optional<std::string> address;
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> client_id;
  std::optional<std::string> account_id;
  std::string state;
  std::optional<std::string> message;
  std::optional<std::string> armed_account_id;  // ignored by save_link
  std::optional<std::string> armed_at;          // ignored by save_link
  std::optional<std::string> observed_at;

  bool operator==(const BrokerLinkRow&) const = default;
};

// Which link the orders and portfolio views use.
struct NeverSet {  // no choice was ever stored
  bool operator==(const NeverSet&) const = default;
};
struct Cleared {  // the user chose to use no brokerage
  bool operator==(const Cleared&) const = default;
};
struct Chosen {
  std::string broker_id;
  std::string mode;
  bool operator==(const Chosen&) const = default;
};
using StoredBrokerSelection = std::variant<NeverSet, Cleared, Chosen>;

// Every link, by broker id then mode.
std::expected<std::vector<BrokerLinkRow>, StorageError> list_links(Store& store);
// Inserts or updates the link of (broker_id, mode). The arming survives only when host,
// address, port and client id are all unchanged.
std::expected<void, StorageError> save_link(Store& store, const BrokerLinkRow& link);
// True when the link exists and was armed.
std::expected<bool, StorageError> arm_link(Store& store, std::string_view broker_id, std::string_view mode,
                                           std::string_view armed_account_id, std::string_view armed_at);
std::expected<void, StorageError> disarm_link(Store& store, std::string_view broker_id, std::string_view mode);
std::expected<void, StorageError> delete_link(Store& store, std::string_view broker_id, std::string_view mode);

std::expected<StoredBrokerSelection, StorageError> load_selection(Store& store);
std::expected<void, StorageError> save_selection(Store& store, std::string_view broker_id, std::string_view mode,
                                                 std::string_view selected_at);
// Keeps the row with no broker, which tells a cleared choice from one never made.
std::expected<void, StorageError> clear_selection(Store& store, std::string_view selected_at);

}  // namespace kova::storage::broker

namespace kova::storage::ibkr_contracts {

struct IbkrContractRow {
  std::int64_t contract_id = 0;
  std::string symbol;
  std::string local_symbol;
  std::string security_type;  // "STK", "OPT", ...
  std::string exchange;
  std::string currency;
  std::string multiplier;
  std::string resolved_at;  // RFC 3339 in UTC, set by the caller

  bool operator==(const IbkrContractRow&) const = default;
};

// The newest contract for the three keys resolved at or after oldest_resolved_at.
std::expected<std::optional<IbkrContractRow>, StorageError> find_contract(Store& store, std::string_view symbol,
                                                                          std::string_view security_type,
                                                                          std::string_view currency,
                                                                          std::string_view oldest_resolved_at);
// Inserts the contract or replaces every column of the cached one.
std::expected<void, StorageError> save_contract(Store& store, const IbkrContractRow& contract);

}  // namespace kova::storage::ibkr_contracts
