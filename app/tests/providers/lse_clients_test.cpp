// The LSE client getters: what each missing piece answers, a registered client reused without
// the vault, and a changed key that replaces the client.
#include "providers/lse_clients.hpp"

#include <gtest/gtest.h>

#include "core/credential_vault.hpp"
#include "providers/provider_credentials.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using provider::ProviderCapability;

class LseClients : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keystore = os_keystore::key_file_keystore(tmp_.path() / "key");
    vault_ = *credential_vault::open(tmp_.path(), *keystore);
    server_.route("GET", "/vault/usage", testkit::Reply::json("{}"));
  }
  AppConfig config() {
    AppConfig c;
    c.endpoints = *Endpoints::with_overrides(R"({"lse.rest":")" + server_.base_url() + R"(/vault"})");
    return c;
  }
  void store(std::string_view value) {
    ASSERT_TRUE(credential_vault::write_secret(*vault_, "lse.apiKey", secret_store::SecretBytes::copy_of(value)));
  }
  // The key the registered client sends with its probe.
  std::optional<std::string> probe_key(AppState& state) {
    auto provider = lse_client(state, ProviderCapability::Quote);
    EXPECT_TRUE(provider);
    if (!provider) return std::nullopt;
    const auto before = server_.request_count();
    auto probe = runtime_.block_on((*provider)->test_connection({}));
    EXPECT_TRUE(probe && *probe);
    return server_.requests().at(before).header("x-api-key");
  }

  test_support::TempDir tmp_{"kova-lse-clients"};
  std::shared_ptr<CredentialVault> vault_;
  testkit::FakeServer server_;
  async::Runtime runtime_{async::RuntimeOptions{2, 2, nullptr}};
};

TEST_F(LseClients, EachMissingPieceHasItsError) {
  AppState state(config());
  EXPECT_EQ(lse_client(state, ProviderCapability::Quote).error().kind(), AppErrorKind::CredentialVaultUnavailable);
  state.install_vault(vault_);
  EXPECT_EQ(lse_client(state, ProviderCapability::Quote).error().kind(), AppErrorKind::ProviderUnconfigured);
  store("line\nbreak");
  EXPECT_EQ(lse_client(state, ProviderCapability::Quote).error().kind(), AppErrorKind::InvalidProviderCredential);
  store("good-key");
  EXPECT_TRUE(lse_client(state, ProviderCapability::Search));
  EXPECT_EQ(lse_client(state, ProviderCapability::OptionChain).error().kind(), AppErrorKind::ProviderOperationFailed);
  EXPECT_EQ(lse_client_for_key(state, "a\x7f").error().kind(), AppErrorKind::InvalidProviderCredential);
  EXPECT_TRUE(lse_client_for_key(state, "other"));
}

TEST_F(LseClients, ARegisteredClientIsAnsweredWithoutTheVault) {
  AppState state(config());
  ASSERT_TRUE(state.provider_registry().register_provider(*lse_client_for_key(state, "k")));
  EXPECT_TRUE(lse_client(state, ProviderCapability::Quote));
  state.provider_registry().mark_poisoned();
  EXPECT_EQ(lse_client(state, ProviderCapability::Quote).error().kind(), AppErrorKind::ProviderOperationFailed);
}

TEST_F(LseClients, AChangedKeyReplacesTheClient) {
  AppState state(config());
  state.install_vault(vault_);
  store("key-a");
  const auto first = *lse_client(state, ProviderCapability::Quote);
  EXPECT_EQ(probe_key(state), "key-a");
  domain::SetProviderCredentialInput input;
  input.value = " key-b ";
  ASSERT_TRUE(set_provider_credential(state, input));
  const auto second = *lse_client(state, ProviderCapability::Quote);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(probe_key(state), "key-b");
}

}  // namespace
}  // namespace kova::app
