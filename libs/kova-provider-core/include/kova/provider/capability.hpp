// What a provider can do, and the role it plays in the provider status lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kova::provider {

enum class ProviderCapability : std::uint8_t {
  Search,
  Quote,
  PriceHistory,
  RealtimeTrades,
  OptionChain,
  OptionQuotes,
  Fundamentals,
  EconomicSeries,
  PaperTrading,
  TextToSpeech,
  MarketMovers,
  CommitmentOfTraders,
  EarningsCalendar,
  TickerNews,
};

enum class ProviderRole : std::uint8_t {
  PrimaryMarketData,
  KeylessFallback,
  PaperBroker,
  OfficialFilings,
  OfficialEconomicData,
  SpeechService,
  NewsArchive,
};

// "search", "quote", "priceHistory", ... the texts of capability lists written for the UI.
std::string_view capability_text(ProviderCapability capability) noexcept;
std::optional<ProviderCapability> capability_from_text(std::string_view text) noexcept;
// "primaryMarketData", "keylessFallback", ...
std::string_view role_text(ProviderRole role) noexcept;
std::optional<ProviderRole> role_from_text(std::string_view text) noexcept;

}  // namespace kova::provider
