// What a provider can do, and the role it plays in the provider status lists, with their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace kova::domain {

enum class ProviderRole : std::uint8_t {
  PrimaryMarketData,
  KeylessFallback,
  PaperBroker,
  OfficialFilings,
  OfficialEconomicData,
  SpeechService,
  NewsArchive,
};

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

std::span<const std::string_view> json_enum_names(std::type_identity<ProviderRole>) noexcept;
std::span<const std::string_view> json_enum_names(std::type_identity<ProviderCapability>) noexcept;

// "search", "quote", "priceHistory", ... the texts of capability lists written for the UI.
std::string_view capability_text(ProviderCapability capability) noexcept;
std::optional<ProviderCapability> capability_from_text(std::string_view text) noexcept;
// "primaryMarketData", "keylessFallback", ...
std::string_view role_text(ProviderRole role) noexcept;
std::optional<ProviderRole> role_from_text(std::string_view text) noexcept;

}  // namespace kova::domain
