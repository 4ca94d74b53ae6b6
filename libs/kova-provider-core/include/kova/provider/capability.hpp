// What a provider can do, and the role it plays in the provider status lists (the domain's
// types and texts, named here for the providers).
#pragma once

#include "kova/domain/provider_capability.hpp"

namespace kova::provider {

using ProviderCapability = domain::ProviderCapability;
using ProviderRole = domain::ProviderRole;

using domain::capability_from_text;
using domain::capability_text;
using domain::role_from_text;
using domain::role_text;

}  // namespace kova::provider
