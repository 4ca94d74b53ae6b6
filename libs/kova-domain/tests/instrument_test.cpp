// Words of the instrument enumerations.
#include "kova/domain/instrument.hpp"

#include <gtest/gtest.h>

namespace kova::domain {
namespace {

// Checks the words for asset classes and providers in both directions, including that a word in
// the wrong case is not found.
TEST(AssetClassWords, RoundTripExactlyAndCaseSensitively) {
  for (std::size_t i = 0; i < asset_class_words.size(); ++i) {
    // The cast relies on the enumerators being numbered from 0 without gaps, one for each entry of
    // asset_class_words.
    const auto value = static_cast<AssetClass>(i);
    EXPECT_EQ(asset_class_from_word(asset_class_word(value)), value);
  }
  EXPECT_EQ(asset_class_word(AssetClass::Option), "option");
  EXPECT_EQ(asset_class_from_word("Equity"), std::nullopt);
}

TEST(ProviderWords, KeyNameAndWordDiffer) {
  EXPECT_EQ(provider_word(ProviderId::YFinance), "yFinance");
  EXPECT_EQ(provider_name(ProviderId::YFinance), "YFinance");
  EXPECT_EQ(provider_from_word("YFinance"), std::nullopt);
  EXPECT_EQ(provider_from_word("interactiveBrokers"), ProviderId::InteractiveBrokers);
}

}  // namespace
}  // namespace kova::domain
