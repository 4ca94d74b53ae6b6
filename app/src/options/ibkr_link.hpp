// The application's one Interactive Brokers link state, behind an asynchronous lock, and the
// option market-data snapshot taken through its session.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/options.hpp"
#include "kova/broker/ibkr/tws_session.hpp"

namespace kova::app {

class AppState;

enum class IbkrSessionMode : std::uint8_t { Paper, Live };

struct IbkrLinkState {
  std::shared_ptr<broker::ibkr::TwsSession> session;  // the connected session, if any
  std::optional<std::string> selected_account;
  std::optional<std::string> status;  // the last link status, as the broker link records it
  std::optional<IbkrSessionMode> mode;
};

// The shared, lock-guarded state (one holder at a time; waiters yield).
class IbkrLink {
 public:
  async::Mutex<IbkrLinkState> state;
};

// The application's one link state, made on first use.
std::shared_ptr<IbkrLink> ibkr_link(AppState& state);

namespace ibkr {

// A new state with everything none.
std::shared_ptr<IbkrLink> initial_link_state();

// Contracts per concurrent batch of snapshot requests.
inline constexpr std::size_t kSnapshotBatch = 50;

// One snapshot per contract under the link's lock for the whole call, 50 at a time, in request
// order; incomplete requests and empty snapshots are skipped with a debug record. Without a
// session: the not-connected sentence. Any other failure takes the session out of the state and
// closes it.
async::Task<std::expected<std::vector<broker::ibkr::options::IbkrOptionSnapshot>, broker::ibkr::IbkrLinkError>>
option_chain_snapshot(std::shared_ptr<IbkrLink> link, std::vector<broker::ibkr::options::OccContract> contracts);

// The connected session's client, shared so that it stays usable after the lock is released;
// null without one.
async::Task<std::shared_ptr<broker::ibkr::TwsSession>> connected_client(std::shared_ptr<IbkrLink> link);

// True when a session is connected (takes the lock briefly).
async::Task<bool> is_connected(std::shared_ptr<IbkrLink> link);

}  // namespace ibkr

}  // namespace kova::app
