// What every keyless Yahoo call goes out on: the provider's plain HTTP client and the hosts.
#pragma once

#include "kova/http/client.hpp"
#include "kova/provider/yfinance/endpoints.hpp"

namespace kova::provider::yfinance {

struct YahooClient {
  http::Client http;
  YahooEndpoints endpoints;
};

}  // namespace kova::provider::yfinance
