// The company commands' ticker check, the loaders' key and the provider error table.
#include <gtest/gtest.h>

#include <string>

#include "company/company_frame.hpp"

namespace kova::app::company {
namespace {

using provider::ProviderErrorKind;

TEST(CompanyFrame, TickerCheck) {
  // Blanks around a ticker and lower case are accepted, but a blank inside is not. Dots and dashes
  // pass, while carets, equals signs, slashes, underscores and letters outside ASCII fail. The
  // longest accepted length is 24.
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
  // The key is trimmed, tabs included, and put in upper case, so differently typed forms of one
  // ticker share a key. Blank input gives no key at all instead of an empty one.
  EXPECT_EQ(ticker_key(" msft\t"), "MSFT");
  EXPECT_EQ(ticker_key(" \t"), std::nullopt);
}

TEST(CompanyFrame, ProviderErrorTable) {
  // Four kinds have a counterpart of their own: unauthorized, rate limited, invalid request and
  // instrument not found. The rest all become ProviderOperationFailed, so a caller cannot tell a
  // cancelled request from a malformed response.
  const std::pair<ProviderErrorKind, AppErrorKind> cases[] = {
      {ProviderErrorKind::Cancelled, AppErrorKind::ProviderOperationFailed},
      {ProviderErrorKind::Unavailable, AppErrorKind::ProviderOperationFailed},
      {ProviderErrorKind::Unauthorized, AppErrorKind::InvalidProviderCredential},
      {ProviderErrorKind::RateLimited, AppErrorKind::ProviderRateLimited},
      {ProviderErrorKind::InvalidRequest, AppErrorKind::InvalidMarketRequest},
      {ProviderErrorKind::InstrumentNotFound, AppErrorKind::InstrumentNotFound},
      {ProviderErrorKind::MalformedResponse, AppErrorKind::ProviderOperationFailed},
      {ProviderErrorKind::CapabilityUnavailable, AppErrorKind::ProviderOperationFailed},
      {ProviderErrorKind::DuplicateRegistration, AppErrorKind::ProviderOperationFailed},
      {ProviderErrorKind::Internal, AppErrorKind::ProviderOperationFailed},
  };
  // The kind is printed as its number on failure, which is its place in the enum.
  for (const auto& [kind, app] : cases) EXPECT_EQ(company_error(kind).kind(), app) << static_cast<int>(kind);
}

}  // namespace
}  // namespace kova::app::company
