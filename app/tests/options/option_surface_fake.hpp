// A loopback stand-in of Yahoo's keyless option chains of SPY for end-to-end tests: three listed
// expiries (2027-01-15, 2027-02-19, 2027-03-19) of a 100 underlying, the first two answered with
// the provider's own volatilities and no bid or ask, the third not readable.
#pragma once

#include <string>

#include <fmt/format.h>

#include "kova/testkit/fake_server.hpp"

namespace kova::app::option_surface_fake {

using testkit::Reply;

// One expiry's chain: calls at 100, 105, 110 and 120, puts at 80, 90, 95 and 100, with
// volatilities rising from `level` away from the money.
inline std::string yahoo_surface_chain(const char* expiry_seconds, const char* expiry_code, double level) {
  const auto contract = [&](const char* side, int strike, double iv) {
    return fmt::format(R"({{"contractSymbol":"SPY{}{}{:05}000","strike":{},"impliedVolatility":{},"openInterest":10,"volume":1}})",
                       expiry_code, side, strike, strike, iv);
  };
  std::string calls, puts;
  for (int k : {100, 105, 110, 120}) calls += (calls.empty() ? "" : ",") + contract("C", k, level + (k - 100) * 0.001);
  for (int k : {80, 90, 95, 100}) puts += (puts.empty() ? "" : ",") + contract("P", k, level + (100 - k) * 0.004);
  return fmt::format(R"({{"optionChain":{{"result":[{{"expirationDates":[1799971200,1802995200,1805414400],)"
                     R"("quote":{{"regularMarketPrice":100}},"options":[{{"expirationDate":{},"calls":[{}],"puts":[{}]}}]}}]}}}})",
                     expiry_seconds, calls, puts);
}

// The cookie page, the crumb and SPY's chains: 20 percent at the first expiry, 22 at the second.
inline void serve(testkit::FakeServer& yahoo) {
  yahoo.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "B=1; Path=/"));
  yahoo.route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
  yahoo.route("GET", "/v7/finance/options/SPY", [](const testkit::RecordedRequest& r) {
    if (r.query.find("date=1805414400") != std::string::npos) return Reply::text("not json");
    if (r.query.find("date=1802995200") != std::string::npos) return Reply::json(yahoo_surface_chain("1802995200", "270219", 0.22));
    return Reply::json(yahoo_surface_chain("1799971200", "270115", 0.20));
  });
}

}  // namespace kova::app::option_surface_fake
