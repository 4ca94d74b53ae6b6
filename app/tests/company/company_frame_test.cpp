// The company commands' ticker check and the loaders' key.
#include <gtest/gtest.h>

#include <string>

#include "company/company_frame.hpp"

namespace kova::app::company {
namespace {

// Outer blanks are trimmed before the check and inner ones refuse the ticker. The length limit is
// 24, tested on both sides, and symbols of indices and currencies fail on their characters.
TEST(CompanyFrame, TickerCheck) {
  const std::pair<std::string, bool> cases[] = {
      {"AAPL", true},
      {" brk.b ", true},
      {"BF-B", true},
      {std::string(24, 'A'), true},
      {std::string(25, 'A'), false},
      {"", false},
      {"   ", false},
      {"BR K", false},
      {"^GSPC", false},
      {"EURUSD=X", false},
      {"A/B", false},
      {"A_B", false},
      {"\xC3\x84PPLE", false},
  };
  for (const auto& [ticker, ok] : cases) EXPECT_EQ(check_ticker(ticker).has_value(), ok) << ticker;
  EXPECT_EQ(check_ticker("").error().kind(), AppErrorKind::InvalidMarketRequest);
  // The key is trimmed and upper-cased, so different spellings share one cache entry; blanks alone
  // give no key.
  EXPECT_EQ(ticker_key(" msft\t"), "MSFT");
  EXPECT_EQ(ticker_key(" \t"), std::nullopt);
}

}  // namespace
}  // namespace kova::app::company
