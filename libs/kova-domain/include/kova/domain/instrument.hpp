// The shared instrument records: what a tradable thing is, and how a quote provider knows it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"

namespace kova::domain {

enum class AssetClass : std::uint8_t { Equity, Etf, Index, Currency, Commodity, Future, Bond, Crypto, Option };

// The JSON names, which are also the stored words, in member order.
inline constexpr std::array<std::string_view, 9> asset_class_words{
    "equity", "etf", "index", "currency", "commodity", "future", "bond", "crypto", "option"};

constexpr std::string_view asset_class_word(AssetClass value) {
  return asset_class_words[static_cast<std::size_t>(value)];
}
// Exact, case-sensitive match of the word.
constexpr std::optional<AssetClass> asset_class_from_word(std::string_view word) {
  for (std::size_t i = 0; i < asset_class_words.size(); ++i) {
    if (asset_class_words[i] == word) return static_cast<AssetClass>(i);
  }
  return std::nullopt;
}

// Holds checked values: the id passed the canonical identifier rule, the currency the ISO
// code rule (three upper-case letters).
struct Instrument {
  std::string id;
  std::string symbol;
  std::string display_name;
  AssetClass asset_class = AssetClass::Equity;
  std::string currency;
  std::optional<std::string> exchange;
  kova::Decimal contract_multiplier = kova::Decimal::one();

  bool operator==(const Instrument& other) const {
    return id == other.id && symbol == other.symbol && display_name == other.display_name &&
           asset_class == other.asset_class && currency == other.currency && exchange == other.exchange &&
           contract_multiplier.identical(other.contract_multiplier);
  }
};

// An instrument as the quote, history and alert code knows it.
struct RealtimeInstrument {
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;

  bool operator==(const RealtimeInstrument&) const = default;
};

// The outside data providers, in declared order.
enum class ProviderId : std::uint8_t {
  LondonStrategicEdge,
  YFinance,
  Alpaca,
  SecEdgar,
  Fred,
  AzureSpeech,
  Cftc,
  DoltHub,
  Finnhub,
  InteractiveBrokers,
};

// The camelCase JSON word of each provider.
inline constexpr std::array<std::string_view, 10> provider_words{
    "londonStrategicEdge", "yFinance", "alpaca",  "secEdgar", "fred",
    "azureSpeech",         "cftc",     "doltHub", "finnhub",  "interactiveBrokers"};
// The name with a capital first letter.
inline constexpr std::array<std::string_view, 10> provider_names{
    "LondonStrategicEdge", "YFinance", "Alpaca",  "SecEdgar", "Fred",
    "AzureSpeech",         "Cftc",     "DoltHub", "Finnhub",  "InteractiveBrokers"};

constexpr std::string_view provider_word(ProviderId id) { return provider_words[static_cast<std::size_t>(id)]; }
constexpr std::string_view provider_name(ProviderId id) { return provider_names[static_cast<std::size_t>(id)]; }
constexpr std::optional<ProviderId> provider_from_word(std::string_view word) {
  for (std::size_t i = 0; i < provider_words.size(); ++i) {
    if (provider_words[i] == word) return static_cast<ProviderId>(i);
  }
  return std::nullopt;
}

}  // namespace kova::domain
