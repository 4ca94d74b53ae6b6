// Which outside endpoints the news features may contact.
#pragma once

#include "core/config.hpp"

namespace kova::app {

// Every endpoint, except in the test environment: there only an endpoint the endpoint file
// replaced is contacted, and any other counts as a transport failure at once.
inline bool endpoint_reachable(const AppConfig& config, EndpointName name) {
  return config.environment != AppEnvironment::Test || config.endpoints.overridden(name);
}

}  // namespace kova::app
