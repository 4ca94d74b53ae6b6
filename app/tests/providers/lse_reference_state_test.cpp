// The LSE reference state's client slot: one client per stored key, replaced when the key changes.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/state.hpp"
#include "kova/provider/lse/client.hpp"
#include "providers/lse_reference_state.hpp"

namespace kova::app {
namespace {

TEST(LseReferenceState, ChangedKeyReplacesTheSharedClient) {
  AppState state(AppConfig{});
  auto reference = lse_reference_state(state);
  EXPECT_EQ(reference, lse_reference_state(state));
  auto first = reference->client_for_key(state, "key-one");
  auto again = reference->client_for_key(state, "key-one");
  auto changed = reference->client_for_key(state, "key-two");
  ASSERT_TRUE(first && again && changed);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), changed->get());
  EXPECT_EQ((*changed)->key(), "key-two");
  // A key that cannot travel as a header builds no client.
  auto refused = reference->client_for_key(state, "bad\nkey");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::InvalidProviderCredential);
}

}  // namespace
}  // namespace kova::app
