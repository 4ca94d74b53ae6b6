// The error of every outside-service client operation: which provider, what went wrong,
// and whether trying again may help.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kova/domain/enums/providers.hpp"

namespace kova::provider {

using domain::ProviderId;

enum class ProviderErrorKind : std::uint8_t {
  Cancelled,              // the caller's token fired before the service answered
  Unavailable,            // not sent or not received, client not built, or a non-2xx status
  Unauthorized,           // status 401
  RateLimited,            // status 429
  InvalidRequest,         // the request cannot be formed
  InstrumentNotFound,     // the provider knows no such instrument
  MalformedResponse,      // an answer arrived but could not be read
  CapabilityUnavailable,  // no registered provider in the order offers the capability
  DuplicateRegistration,  // a provider with the same id is already registered
  Internal,               // the registry's lock is poisoned
};

// "Cancelled", "Unavailable", ... as the kind is written in error texts.
std::string_view kind_name(ProviderErrorKind kind) noexcept;
// "LondonStrategicEdge", "YFinance", ... the names of providers in error texts.
std::string_view display_name(ProviderId id) noexcept;

struct ProviderError {
  bool retryable = false;
  ProviderId provider = ProviderId::LondonStrategicEdge;
  ProviderErrorKind kind = ProviderErrorKind::Internal;
  // The service answered with a redirect to another address, which was not followed: a request
  // carrying a key or a body stays with the host it was written for (see redirect_text()).
  bool redirected = false;

  // "provider operation failed: provider=YFinance kind=RateLimited"; the flag is not shown.
  std::string text() const;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// "<service> answered with a redirect to another address": what a redirected error says, the
// service named as the user knows it.
std::string redirect_text(std::string_view service);

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

}  // namespace kova::provider
