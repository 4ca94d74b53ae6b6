// The peer loader: the peers a table lists for a ticker, each resolved (through the instrument
// cache when it knows the ticker) and priced by the quote lookup, all at once.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/company_peers.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app::company_peers {

// The built-in table as read: its date and, per subject ticker, the (ticker, name) pairs.
struct PeerTable {
  std::string as_of;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> subjects;
};

// Trims and upper-cases the ticker; a ticker the table does not cover answers no peers
// without a request. A provider error of any peer fails the load.
async::Task<provider::ProviderResult<domain::CompanyPeers>> load_peers(
    const PeerTable& table, std::string ticker, std::shared_ptr<provider::MarketDataProvider> lse,
    std::shared_ptr<provider::MarketDataProvider> yahoo, std::shared_ptr<storage::Store> store,
    async::CancellationToken token);

}  // namespace kova::app::company_peers
