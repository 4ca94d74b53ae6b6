// Which live source quotes option contracts (Alpaca with the stored key pair and feed,
// Interactive Brokers, or none with a reason), and the one road from a chain request to a
// chain: validation, fresh snapshots for 30 s, one load per key, the last good chain for 600 s.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "providers/stored_keys.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::app {

class AppState;

struct OptionQuoteSource {
  enum class Kind : std::uint8_t { Alpaca, InteractiveBrokers, Unavailable };
  Kind kind = Kind::Unavailable;
  AlpacaCredentials credentials;  // Alpaca
  domain::AlpacaOptionFeed feed = domain::AlpacaOptionFeed::Indicative;  // Alpaca
  std::string reason;  // Unavailable: the sentence
};

// "ibkr", "none", or "alpaca:" and the feed word.
std::string option_quote_source_label(const OptionQuoteSource& source);

namespace option_quote_source {

struct Resolved {
  OptionQuoteSource source;
  std::optional<std::string> notice;
};

// The stored options preferences (auto and indicative without a readable store), the Alpaca
// credentials and whether Interactive Brokers is connected decide the source.
async::Task<std::expected<Resolved, AppError>> resolve_source(AppState& state, bool for_visuals);
// The source for the chain on screen, without the notice.
async::Task<std::expected<OptionQuoteSource, AppError>> quote_source(AppState& state);

// The chain of a request through the snapshots.
async::Task<std::expected<domain::OptionChain, AppError>> chain_with_last_good(domain::OptionChainRequest request,
                                                                              AppState& state, bool for_visuals);

inline constexpr const char* kLastGoodNotice = "Live option-chain refresh failed; showing the last successful snapshot.";

}  // namespace option_quote_source

}  // namespace kova::app
