// Chain loading for the option visuals.
#include "options/option_visuals_chains.hpp"

#include <algorithm>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "options/option_quote_source.hpp"

namespace kova::app::option_visuals {

async::Task<std::expected<domain::OptionChain, AppError>> load_visual_chain(AppState& state, std::string ticker,
                                                                           std::optional<std::string> expiry,
                                                                           std::optional<Decimal> spot) {
  domain::OptionChainRequest request{std::move(ticker), std::move(expiry), spot};
  co_return co_await option_quote_source::chain_with_last_good(std::move(request), state, true);
}

async::Task<ExpiryChains> load_expiry_chains(std::string ticker, std::vector<std::string> expiries, AppState& state,
                                             const domain::OptionChain& base, std::optional<Decimal> spot) {
  // The loader copies ticker and spot before ticker is moved into the other overload, and holds
  // state by reference. This function returns a task without awaiting it, so state and base must
  // stay alive until that task finishes.
  ExpiryChainLoader load = [&state, ticker, spot](std::string expiry) {
    return load_visual_chain(state, ticker, std::move(expiry), spot);
  };
  return load_expiry_chains(std::move(ticker), std::move(expiries), base, std::move(load));
}

async::Task<ExpiryChains> load_expiry_chains(std::string ticker, std::vector<std::string> expiries,
                                             const domain::OptionChain& base, ExpiryChainLoader load) {
  ExpiryChains out;
  out.warnings = base.warnings;
  std::vector<std::string> to_load;
  for (auto& expiry : expiries) {
    // The base chain is already loaded, so its own expiry is copied from it and costs no request.
    if (expiry == base.expiration) {
      out.chains.push_back(base);
    } else {
      to_load.push_back(std::move(expiry));
    }
  }
  // A batch is joined in full before the next one starts: ten expiries run as 0-3, 4-7 and 8-9.
  for (std::size_t start = 0; start < to_load.size(); start += kExpiryBatch) {
    const std::size_t end = std::min(to_load.size(), start + kExpiryBatch);
    std::vector<async::JoinHandle<std::expected<domain::OptionChain, AppError>>> batch;
    for (std::size_t i = start; i < end; ++i) {
      auto one = load(to_load[i]);
      // Spawning starts the loads side by side; awaiting them here would run them one after
      // another.
      batch.push_back(async::spawn(std::move(one)));
    }
    for (std::size_t i = start; i < end; ++i) {
      auto joined = co_await batch[i - start].join();
      // This error stands when the join itself yields no result, so a task that did not complete
      // is skipped with a warning like a failed load.
      std::expected<domain::OptionChain, AppError> result = std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
      if (joined) result = std::move(*joined);
      if (result) {
        out.chains.push_back(std::move(*result));
        continue;
      }
      log::warn("kova.options", "visuals_expiry_skipped",
                {{"ticker", ticker}, {"expiry", to_load[i]}, {"reason", result.error().display_text()}});
      out.warnings.push_back("Expiry " + to_load[i] + " is temporarily unavailable.");
    }
  }
  // Reached when nothing was asked for, or when the loads failed and the base expiry was not among
  // those asked for.
  if (out.chains.empty()) out.chains.push_back(base);
  std::stable_sort(out.chains.begin(), out.chains.end(),
                   [](const domain::OptionChain& a, const domain::OptionChain& b) { return a.expiration < b.expiration; });
  // unique drops only neighbouring repeats, so the sort has to come first; an expiry listed twice
  // that fails twice then warns once.
  std::sort(out.warnings.begin(), out.warnings.end());
  out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
  co_return out;
}

}  // namespace kova::app::option_visuals
