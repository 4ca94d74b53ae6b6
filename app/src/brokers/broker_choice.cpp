// The stored broker selection read as the choice of the broker-facing screens.
#include "brokers/broker_choice.hpp"

#include <optional>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/broker.hpp"

namespace kova::app::broker_choice {

namespace {

std::optional<domain::BrokerId> broker_of(std::string_view text) {
  if (text == "alpaca") return domain::BrokerId::Alpaca;
  if (text == "ibkr") return domain::BrokerId::Ibkr;
  return std::nullopt;
}

std::optional<domain::BrokerMode> mode_of(std::string_view text) {
  if (text == "paper") return domain::BrokerMode::Paper;
  if (text == "live") return domain::BrokerMode::Live;
  return std::nullopt;
}

}  // namespace

async::Task<BrokerChoice> current_choice(AppState& state) {
  auto store = state.store();
  if (!store) co_return BrokerChoice(std::string(kNoneConnected));
  std::optional<std::expected<storage::broker::StoredBrokerSelection, storage::StorageError>> read;
  try {
    auto shared = *store;
    auto job = [&shared] { return storage::broker::load_selection(*shared); };
    auto reading = async::run_blocking(std::move(job));
    read = co_await std::move(reading);
  } catch (...) {
    co_return BrokerChoice(std::string(kNoneConnected));
  }
  if (!*read) co_return BrokerChoice(std::string(kNoneConnected));
  const auto& selection = **read;
  if (std::holds_alternative<storage::broker::Cleared>(selection)) co_return BrokerChoice(std::string(kNoneSelected));
  const auto* chosen = std::get_if<storage::broker::Chosen>(&selection);
  if (!chosen) co_return BrokerChoice(std::string(kNoneConnected));
  auto broker = broker_of(chosen->broker_id);
  auto mode = mode_of(chosen->mode);
  if (!broker || !mode) co_return BrokerChoice(std::string(kNoneConnected));
  co_return BrokerChoice(domain::BrokerSelection{*broker, *mode});
}

}  // namespace kova::app::broker_choice
