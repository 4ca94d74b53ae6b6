// The Yahoo hosts this library calls, given at construction (the application's endpoint
// table holds their defaults). Each is a base URL without a trailing "/".
#pragma once

#include <string>

namespace kova::provider::yfinance {

struct YahooEndpoints {
  std::string cookie_page;  // fetched only for its Set-Cookie headers
  std::string query1;       // chart, screeners, spark, visualization
  std::string query2;       // crumb, search, quote summary
  std::string finance_web;  // web pages (earnings calendar); its host is the "corsDomain"
};

// The host (and port) of the web base, as the quote-summary request names its domain.
std::string cors_domain(const YahooEndpoints& endpoints);

}  // namespace kova::provider::yfinance
