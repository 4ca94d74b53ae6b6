// The credential loaders of the option features: no vault, an absent value and values kept as
// stored (no trimming, an empty text answered as it is).
#include <gtest/gtest.h>

#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "providers/stored_keys.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

TEST(OptionCredentialLoaders, NoVaultAbsentValuesAndValuesAsStored) {
  AppState without_vault(AppConfig{});
  EXPECT_EQ(load_alpaca_credentials(without_vault).error().kind(), AppErrorKind::CredentialVaultUnavailable);
  EXPECT_EQ(load_lse_api_key(without_vault).error().kind(), AppErrorKind::CredentialVaultUnavailable);

  test_support::TempDir tmp{"kova-loaders"};
  auto keystore = os_keystore::key_file_keystore(tmp.path() / "key");
  auto vault = *credential_vault::open(tmp.path(), *keystore);
  AppState state(AppConfig{});
  state.install_vault(vault);
  EXPECT_FALSE(load_alpaca_credentials(state).value().has_value());
  EXPECT_FALSE(load_lse_api_key(state).value().has_value());

  // The key ID alone is no pair; it stays stored.
  ASSERT_TRUE(credential_vault::write_secret(*vault, "alpaca.apiKeyId", secret_store::SecretBytes::copy_of(" id ")));
  EXPECT_FALSE(load_alpaca_credentials(state).value().has_value());
  EXPECT_TRUE(credential_vault::read_secret(*vault, "alpaca.apiKeyId").value().has_value());

  ASSERT_TRUE(credential_vault::write_secret(*vault, "alpaca.secretKey", secret_store::SecretBytes::copy_of("")));
  auto pair = load_alpaca_credentials(state).value();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->key_id->view(), " id ");  // not trimmed
  EXPECT_EQ(pair->secret->view(), "");      // an empty text as it is

  ASSERT_TRUE(credential_vault::write_secret(*vault, "lse.apiKey", secret_store::SecretBytes::copy_of("lse key ")));
  auto key = load_lse_api_key(state).value();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->view(), "lse key ");
}

}  // namespace
}  // namespace kova::app
