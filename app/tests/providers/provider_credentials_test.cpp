// The provider settings commands through their wrappers: the status list, the checks of a
// value, what reaches the vault and the log, and that values never come back.
#include "providers/provider_credentials.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/invoke.hpp"
#include "startup/change_followers.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  std::string json;
  int count = 0;
};

class ProviderCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    subscribe_change_followers(state_.notices());
    auto keystore = os_keystore::key_file_keystore(root_ / "key");
    auto vault = credential_vault::open(root_, *keystore);
    ASSERT_TRUE(vault);
    vault_ = *vault;
    state_.install_vault(vault_);
  }

  Answer run(std::string_view command, std::string_view args) {
    Answer out;
    shell::Invocation call;
    call.window = "main";
    call.command = std::string(command);
    call.args = *json::parse(args);
    call.reply = shell::Reply([&out](bool ok, std::string json) {
      out.ok = ok;
      out.json = std::move(json);
      ++out.count;
    });
    EXPECT_TRUE(dispatch_command(CommandEnv{&state_, nullptr, {}}, call));
    return out;
  }
  Answer set(std::string_view provider, std::string_view field, std::string_view value_json) {
    return run("set_provider_credential",
               "{\"input\":{\"providerId\":\"" + std::string(provider) + "\",\"fieldId\":\"" +
                   std::string(field) + "\",\"value\":" + std::string(value_json) + "}}");
  }
  Answer remove(std::string_view provider, std::string_view field) {
    return run("delete_provider_credential",
               "{\"input\":{\"providerId\":\"" + std::string(provider) + "\",\"fieldId\":\"" +
                   std::string(field) + "\"}}");
  }
  std::string stored(std::string_view key) {
    auto r = credential_vault::read_secret(*vault_, key);
    return r && r->has_value() ? std::string((*r)->view()) : "<none>";
  }
  std::string status_of(std::string_view provider) {
    auto statuses = get_provider_statuses(state_);
    EXPECT_TRUE(statuses);
    for (const auto& s : *statuses) {
      if (json::enum_name(s.id) == provider) {
        static constexpr std::string_view names[] = {"keyless", "unconfigured", "partiallyConfigured", "configured"};
        return std::string(names[static_cast<int>(s.configuration_status)]);
      }
    }
    return "<absent>";
  }

  test_support::TempDir tmp_{"kova-providers"};
  fs::path root_ = tmp_.path();
  AppState state_{AppConfig{}};
  std::shared_ptr<CredentialVault> vault_;
};

constexpr std::string_view refused =
    R"({"code":"provider_credential_invalid","message":"The provider credential or setting is invalid.","retryable":false})";

TEST_F(ProviderCredentials, FreshInstallationListsNineProvidersWithoutValues) {
  auto answer = run("get_provider_statuses", "{}");
  ASSERT_TRUE(answer.ok);
  auto list = json::parse(answer.json);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->as_array().size(), 9u);
  const char* expected[][2] = {{"londonStrategicEdge", "unconfigured"}, {"yFinance", "keyless"},
                               {"alpaca", "unconfigured"},             {"secEdgar", "unconfigured"},
                               {"fred", "unconfigured"},               {"azureSpeech", "unconfigured"},
                               {"cftc", "keyless"},                    {"doltHub", "keyless"},
                               {"finnhub", "unconfigured"}};
  for (std::size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list->as_array()[i].find("id")->as_string(), expected[i][0]);
    EXPECT_EQ(list->as_array()[i].find("configurationStatus")->as_string(), expected[i][1]);
  }
  EXPECT_TRUE(answer.json.starts_with(
      R"([{"id":"londonStrategicEdge","name":"Deruvo Zodariduv Izod","role":"primaryMarketData",)"
      R"("capabilities":["search","quote","priceHistory","realtimeTrades","optionChain"],)"
      R"("fields":[{"id":"apiKey","label":"API key","kind":"secret","required":true,"configured":false,)"
      R"("placeholder":"Paste LSE API key","helpText":"Used by both the REST and WebSocket market-data connections."}],)"
      R"("configurationStatus":"unconfigured","operationalNote":"Primary quotes, history, live trades, and option-chain source."},)"
      R"({"id":"yFinance","name":"yfinance","role":"keylessFallback",)"))
      << answer.json;
  EXPECT_NE(answer.json.find(R"("fields":[],"configurationStatus":"keyless")"), std::string::npos);
}

TEST_F(ProviderCredentials, StoresTrimmedValuesLogsNamesOnlyAndCountsConfiguredFields) {
  log::Capture capture;
  auto a = set("alpaca", "apiKeyId", R"("  PKTEST123\n")");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"providerId":"alpaca","fieldId":"apiKeyId","configured":true})");
  EXPECT_EQ(stored("alpaca.apiKeyId"), "PKTEST123");
  EXPECT_EQ(status_of("alpaca"), "partiallyConfigured");
  ASSERT_TRUE(set("alpaca", "secretKey", R"("sk-secret-value")").ok);
  EXPECT_EQ(status_of("alpaca"), "configured");

  ASSERT_TRUE(set("azureSpeech", "region", R"("westeurope")").ok);
  auto lines = capture.lines("kova.credentials");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "event=credential_stored provider=azureSpeech field=region");
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("PKTEST123"), std::string::npos);
    EXPECT_EQ(line.find("sk-secret-value"), std::string::npos);
  }
  auto list = run("get_provider_statuses", "{}");
  EXPECT_EQ(list.json.find("PKTEST123"), std::string::npos);
  EXPECT_EQ(list.json.find("sk-secret-value"), std::string::npos);

  auto d = remove("alpaca", "secretKey");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.json, R"({"providerId":"alpaca","fieldId":"secretKey","configured":false})");
  EXPECT_EQ(status_of("alpaca"), "partiallyConfigured");
  EXPECT_EQ(capture.lines("kova.credentials").back(), "event=credential_deleted provider=alpaca field=secretKey");
  // Deleting what was never set succeeds.
  auto never = remove("fred", "apiKey");
  ASSERT_TRUE(never.ok);
  EXPECT_EQ(never.json, R"({"providerId":"fred","fieldId":"apiKey","configured":false})");
}

TEST_F(ProviderCredentials, RefusesValuesAndPairsTheChecksDoNotPass) {
  const std::string long_ok = "\"" + std::string(4096, 'k') + "\"";
  const std::string too_long = "\"" + std::string(4097, 'k') + "\"";
  struct Case {
    const char* provider;
    const char* field;
    std::string value;
    bool accepted;
  } cases[] = {
      {"finnhub", "apiKey", long_ok, true},
      {"finnhub", "apiKey", "\"  " + std::string(4096, 'k') + " \\n\"", true},
      {"finnhub", "apiKey", too_long, false},
      {"finnhub", "apiKey", R"("   ")", false},
      {"finnhub", "apiKey", R"("")", false},
      {"finnhub", "apiKey", R"("\u3000\u00a0")", false},  // Unicode blanks only
      {"finnhub", "apiKey", R"("ab\ncd")", false},
      {"finnhub", "apiKey", R"("ab\rcd")", false},
      {"finnhub", "apiKey", R"("ab\u0000cd")", false},
      {"finnhub", "apiKey", R"("ab\u001bcd")", false},  // escape: refused (a control character in a key)
      {"finnhub", "apiKey", R"("ab\u007fcd")", false},
      {"finnhub", "apiKey", R"("ab\tcd")", true},
      {"azureSpeech", "region", R"("west-europe2")", true},
      {"azureSpeech", "region", R"("west europe")", false},
      {"azureSpeech", "region", R"("west_europe")", false},
      {"secEdgar", "requestIdentity", R"("Jane jane@example.com")", true},
      {"secEdgar", "requestIdentity", R"("@")", true},
      {"secEdgar", "requestIdentity", R"("jane.example.com")", false},
      {"secEdgar", "apiKey", R"("x@y")", false},
      {"yFinance", "apiKey", R"("x")", false},
      {"interactiveBrokers", "apiKey", R"("x")", false},
      {"alpaca", "apiKey", R"("x")", false},
      {"fred", "region", R"("x")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.field + " " + c.value.substr(0, 30));
    auto a = set(c.provider, c.field, c.value);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, c.accepted) << a.json;
    if (!c.accepted) {
      EXPECT_EQ(a.json, refused);
    }
  }
  EXPECT_EQ(stored("finnhub.apiKey"), "ab\tcd");
  for (const char* p : {"yFinance", "interactiveBrokers"}) {
    auto d = remove(p, "apiKey");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.json, refused);
  }
}

TEST_F(ProviderCredentials, ArgumentErrorsShuttingDownAndNoVault) {
  auto bad = run("set_provider_credential",
                 R"({"input":{"providerId":"lse","fieldId":"apiKey","value":"x"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.json.starts_with("\"invalid args `input` for command `set_provider_credential`: unknown variant `lse`"))
      << bad.json;
  auto missing = run("delete_provider_credential", "{}");
  EXPECT_EQ(missing.json,
            "\"invalid args `input` for command `delete_provider_credential`: command delete_provider_credential "
            "missing required key input\"");
  auto array_form = run("set_provider_credential",
                        R"({"input":["fred","apiKey","  fred-key "]})");
  EXPECT_TRUE(array_form.ok) << array_form.json;
  EXPECT_EQ(stored("fred.apiKey"), "fred-key");

  AppState no_vault{AppConfig{}};
  EXPECT_EQ(get_provider_statuses(no_vault).error().kind(), AppErrorKind::CredentialVaultUnavailable);
  domain::SetProviderCredentialInput in{domain::ProviderId::Fred, domain::CredentialFieldId::ApiKey, "k"};
  EXPECT_EQ(set_provider_credential(no_vault, in).error().kind(), AppErrorKind::CredentialVaultUnavailable);
  EXPECT_EQ(in.value, std::string(1, '\0'));  // the command's copy is wiped on every path

  state_.store_phase(ShutdownPhase::Finishing);
  auto late = set("fred", "apiKey", R"("k")");
  EXPECT_FALSE(late.ok);
  EXPECT_NE(late.json.find("application_shutting_down"), std::string::npos);
}

TEST_F(ProviderCredentials, AVaultThatCannotCommitAnswersCredentialOperationFailed) {
  fs::remove(root_ / "credentials.hold");
  fs::create_directories(root_ / "credentials.hold" / "blocker");
  auto a = set("finnhub", "apiKey", R"("abc")");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json,
            R"({"code":"credential_operation_failed","message":"The secure credential operation failed.","retryable":true})");
  EXPECT_EQ(stored("finnhub.apiKey"), "<none>");
}

TEST_F(ProviderCredentials, SettingTheLseKeyStopsTheStreamHubAndFinnhubRestartsNothing) {
  int stops = 0;
  test_support::observe_stream_hub_stops(state_, [&] { ++stops; });
  ASSERT_TRUE(set("finnhub", "apiKey", R"("f")").ok);
  EXPECT_EQ(stops, 0);
  ASSERT_TRUE(set("londonStrategicEdge", "apiKey", R"("l")").ok);
  EXPECT_EQ(stops, 1);
  ASSERT_TRUE(remove("londonStrategicEdge", "apiKey").ok);
  EXPECT_EQ(stops, 2);
}

TEST_F(ProviderCredentials, APoisonedProviderRegistryFailsTheChangeAfterTheVaultWrite) {
  state_.provider_registry().mark_poisoned();
  auto a = set("finnhub", "apiKey", R"("kept")");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.json.starts_with(R"({"code":"provider_unavailable",)")) << a.json;
  EXPECT_EQ(stored("finnhub.apiKey"), "kept");  // the vault keeps the change
  EXPECT_FALSE(remove("finnhub", "apiKey").ok);
  EXPECT_EQ(stored("finnhub.apiKey"), "<none>");
}

}  // namespace
}  // namespace kova::app
