// The error catalogue, the display texts and the diagnostic forms of every AppError kind.
#include "core/app_error.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova::app {
namespace {

using K = AppErrorKind;

// One error with everything expected of it. The code, message and retryable flag are compared
// together as a CommandError; the display and diagnostic texts are compared with what the error
// itself returns.
struct Row {
  AppError error;
  std::string code;
  // For kinds that carry a text this is that text unchanged; for the others it is a fixed
  // sentence.
  std::string message;
  bool retryable;
  // Can differ from the message: a news article error puts "the article could not be read: "
  // before its carried text here, but not in the message.
  std::string display;
  // Written like a constructor call: the kind's name alone, or the name with its carried values in
  // parentheses, the text quoted and escaped.
  std::string diagnostic;
};

// One row per kind in declared order, each carried text a sample the raising code might write.
std::vector<Row> catalogue() {
  // A bare kind converts to an error without a text, and an inner pair of braces adds one.
  // Configuration and earnings call errors use their own factories. A new kind needs its row at
  // the same position as in the enum, because the test below compares the two by index.
  return {
      {AppError::configuration("KOVA_LOG_LEVEL must be off"), "configuration_invalid",
       "Kova Zirurur could not load its local configuration.", false,
       "invalid application configuration: KOVA_LOG_LEVEL must be off",
       "Configuration(\"KOVA_LOG_LEVEL must be off\")"},
      {K::ShuttingDown, "application_shutting_down", "Kova Zirurur is shutting down.", true,
       "the application is shutting down", "ShuttingDown"},
      {K::CredentialVaultUnavailable, "credential_vault_unavailable",
       "The secure credential vault is unavailable on this device.", true, "credential vault unavailable",
       "CredentialVaultUnavailable"},
      {{K::TelegramAccount, "That login code was not accepted."}, "telegram_account",
       "That login code was not accepted.", true, "That login code was not accepted.",
       "TelegramAccount(\"That login code was not accepted.\")"},
      {{K::BrokerLink, "TWS is not running."}, "broker_link_failed", "TWS is not running.", false,
       "TWS is not running.", "BrokerLink(\"TWS is not running.\")"},
      {{K::BrokerAction, "Live trading is not armed."}, "broker_action_refused", "Live trading is not armed.",
       false, "Live trading is not armed.", "BrokerAction(\"Live trading is not armed.\")"},
      {K::InvalidProviderCredential, "provider_credential_invalid",
       "The provider credential or setting is invalid.", false, "provider credential request is invalid",
       "InvalidProviderCredential"},
      {K::CredentialOperationFailed, "credential_operation_failed", "The secure credential operation failed.",
       true, "credential operation failed", "CredentialOperationFailed"},
      {K::ProviderUnconfigured, "provider_unconfigured", "Configure the LSE API key in the KEYS widget first.",
       false, "market provider is not configured", "ProviderUnconfigured"},
      {K::InvalidMarketRequest, "market_request_invalid", "The market-data request is invalid.", false,
       "market data request is invalid", "InvalidMarketRequest"},
      {K::InvalidSpeechRequest, "speech_request_invalid", "The speech request is invalid.", false,
       "speech request is invalid", "InvalidSpeechRequest"},
      {K::RealtimeCapacityReached, "realtime_capacity_reached",
       "The realtime subscription capacity has been reached.", false, "realtime subscription capacity reached",
       "RealtimeCapacityReached"},
      {K::StorageUnavailable, "storage_unavailable", "The local workspace database is unavailable.", true,
       "local storage unavailable", "StorageUnavailable"},
      {K::InvalidWorkspace, "workspace_invalid",
       "The dashboard workspace could not be saved because it is invalid.", false,
       "workspace document is invalid", "InvalidWorkspace"},
      {K::InvalidApplicationSettings, "application_settings_invalid",
       "The application settings could not be saved because they are invalid.", false,
       "application settings document is invalid", "InvalidApplicationSettings"},
      {K::InvalidChartDrawings, "chart_drawings_invalid",
       "The chart drawings could not be saved because they are invalid.", false,
       "chart drawings document is invalid", "InvalidChartDrawings"},
      {K::InvalidAiConversation, "ai_conversation_invalid",
       "The conversation could not be saved because it is invalid.", false, "AI conversation is invalid",
       "InvalidAiConversation"},
      {{K::JournalRefused, "That entry could not be saved as it was written."}, "journal_entry_refused",
       "That entry could not be saved as it was written.", false,
       "That entry could not be saved as it was written.",
       "JournalRefused(\"That entry could not be saved as it was written.\")"},
      {{K::ResearchRefused, "Sign in to the community to publish."}, "research_refused",
       "Sign in to the community to publish.", false, "Sign in to the community to publish.",
       "ResearchRefused(\"Sign in to the community to publish.\")"},
      {{K::CommunityUnavailable, "The community is offline."}, "community_unavailable",
       "The community is offline.", true, "The community is offline.",
       "CommunityUnavailable(\"The community is offline.\")"},
      {{K::ExternalLinkRefused, "Only web links can be opened."}, "external_link_refused",
       "Only web links can be opened.", false, "Only web links can be opened.",
       "ExternalLinkRefused(\"Only web links can be opened.\")"},
      {K::InvalidBackup, "backup_invalid", "The selected file is not a valid Kova Zirurur backup.", false,
       "backup document is invalid", "InvalidBackup"},
      {K::UnsupportedBackup, "backup_version_unsupported",
       "This backup was created by an unsupported Kova Zirurur version.", false,
       "backup version is unsupported", "UnsupportedBackup"},
      {K::BackupOperationFailed, "backup_operation_failed",
       "Kova Zirurur could not read or write the selected backup file.", true, "backup file operation failed",
       "BackupOperationFailed"},
      {K::ShutdownFailed, "shutdown_failed", "Kova Zirurur could not finish saving local state before shutdown.",
       false, "graceful shutdown failed", "ShutdownFailed"},
      {K::InstrumentNotFound, "instrument_not_found", "No matching instrument was found.", false,
       "market instrument was not found", "InstrumentNotFound"},
      {K::ProviderRateLimited, "provider_rate_limited",
       "The market-data provider is rate-limiting requests. Try again shortly.", true,
       "market provider rate limit reached", "ProviderRateLimited"},
      {K::ProviderOperationFailed, "provider_unavailable", "Market data is temporarily unavailable.", true,
       "market provider operation failed", "ProviderOperationFailed"},
      {{K::NewsArticleUnavailable, "The site refused the request."}, "news_article_unavailable",
       "The site refused the request.", true, "the article could not be read: The site refused the request.",
       "NewsArticleUnavailable(\"The site refused the request.\")"},
      {{K::LiveStreamUnavailable, "The channel is offline."}, "live_stream_unavailable",
       "The channel is offline.", true, "the channel could not be resolved: The channel is offline.",
       "LiveStreamUnavailable(\"The channel is offline.\")"},
      {AppError::earnings_call_unavailable("No transcript yet.", true), "earnings_call_unavailable",
       "No transcript yet.", true, "the earnings call could not be read: No transcript yet.",
       "EarningsCallUnavailable(\"No transcript yet.\", true)"},
      {K::InvalidExportPath, "export_path_invalid", "That location cannot be written to.", false,
       "export destination is invalid", "InvalidExportPath"},
      {K::ExportOperationFailed, "export_failed", "The file could not be written.", true,
       "export file operation failed", "ExportOperationFailed"},
      {K::UpdateCheckFailed, "update_check_failed", "Kova Zirurur could not reach the update server.", true,
       "update check failed", "UpdateCheckFailed"},
      {K::UpdateDownloadFailed, "update_download_failed",
       "The update could not be downloaded. This copy is unaffected; try again later.", true,
       "update download failed", "UpdateDownloadFailed"},
      {{K::Python, "The kernel stopped."}, "python", "The kernel stopped.", true, "The kernel stopped.",
       "Python(\"The kernel stopped.\")"},
      {{K::Ai, "The assistant is not signed in."}, "ai", "The assistant is not signed in.", true,
       "The assistant is not signed in.", "Ai(\"The assistant is not signed in.\")"},
      {K::UpdateHandoffFailed, "update_handoff_failed",
       "Your workspace was saved, but the installer did not start. Close Kova Zirurur and open it again.",
       false, "update handoff failed", "UpdateHandoffFailed"},
  };
}

TEST(AppError, EveryCatalogueRow) {
  const auto rows = catalogue();
  // Stops the test when a kind was added without a row, or the other way round. The loop alone
  // would not notice a kind missing at the end.
  ASSERT_EQ(rows.size(), app_error_kind_count);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Names the row in each failure message, since the checks below are the same for every row.
    SCOPED_TRACE(row.diagnostic);
    // Relies on the enum counting up from 0 without gaps. A row out of place fails here, even if
    // its texts are right for its own kind.
    EXPECT_EQ(static_cast<std::size_t>(row.error.kind()), i) << "rows follow the declared order";
    EXPECT_EQ(row.error.display_text(), row.display);
    EXPECT_EQ(row.error.diagnostic(), row.diagnostic);
    // Compares the code, message and flag in one step, so a mismatch in any of them fails the row.
    EXPECT_EQ(app_error_to_command_error(row.error), (CommandError{row.code, row.message, row.retryable}));
  }
}

TEST(AppError, CodesAreDistinctAndSnakeCase) {
  std::set<std::string> codes;
  for (const auto& row : catalogue()) {
    SCOPED_TRACE(row.code);
    // insert() reports false in its second member when the code is already in the set, so two
    // kinds that share a code fail at the later one.
    EXPECT_TRUE(codes.insert(row.code).second);
    // Digits are refused as well as capitals, dashes and spaces, so a code such as "http_429"
    // would fail.
    for (char c : row.code) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_');
  }
}

// The reason is split between two audiences: the display text carries it in full, while the
// command error gets a fixed sentence. A reason may name local settings, as it does here.
TEST(AppError, ConfigurationReasonNeverReachesTheUi) {
  auto error = AppError::configuration("KOVA_DATA_DIR must be an absolute path");
  EXPECT_EQ(error.display_text(), "invalid application configuration: KOVA_DATA_DIR must be an absolute path");
  auto command = app_error_to_command_error(error);
  EXPECT_EQ(command.message, "Kova Zirurur could not load its local configuration.");
  // Repeats the point apart from the exact wording, so it still holds if the fixed sentence above
  // is changed together with its expected text.
  EXPECT_EQ(command.message.find("KOVA_DATA_DIR"), std::string::npos);
}

// Covers the kinds whose text goes straight into the message. Configuration is left out because
// its message is fixed, and the earnings call error because it carries a flag too and has its own
// test.
TEST(AppError, CarriedTextsPassUnchanged) {
  // An empty text stays empty: no fallback sentence is substituted.
  for (auto kind : {K::TelegramAccount, K::BrokerLink, K::BrokerAction, K::JournalRefused, K::ResearchRefused,
                    K::CommunityUnavailable, K::ExternalLinkRefused, K::NewsArticleUnavailable,
                    K::LiveStreamUnavailable, K::Python, K::Ai}) {
    SCOPED_TRACE(kind_name(kind));
    // carries_text() has to agree with the conversion below: a kind that it reports as carrying a
    // text must also pass that text on.
    EXPECT_TRUE(carries_text(kind));
    EXPECT_EQ(app_error_to_command_error(AppError(kind, "")).message, "");
    // No display prefix reaches the message.
    EXPECT_EQ(app_error_to_command_error(AppError(kind, "Try later.")).message, "Try later.");
  }
  // The opposite case, a kind with a fixed sentence, without which a carries_text() that returned
  // true for everything would pass.
  EXPECT_FALSE(carries_text(K::StorageUnavailable));
}

TEST(AppError, EarningsCallUsesItsCarriedFlag) {
  for (bool flag : {false, true}) {
    // The flag comes from the error itself and not from its kind, so the same kind and text give a
    // retryable and a final command error.
    auto command = app_error_to_command_error(AppError::earnings_call_unavailable("gone", flag));
    EXPECT_EQ(command, (CommandError{"earnings_call_unavailable", "gone", flag}));
  }
  // The diagnostic shows the flag after the text, so the two variants can be told apart there as
  // well.
  EXPECT_EQ(AppError::earnings_call_unavailable("x", false).diagnostic(), "EarningsCallUnavailable(\"x\", false)");
}

// A provider's redirect that was not followed keeps its kind's code and sentence, and is not
// worth asking again.
TEST(AppError, ARedirectIsNeverRetryable) {
  // The first two kinds are retryable when built plainly and the third is not, so the redirect has
  // to clear the flag in some cases and leave it false in another.
  for (const auto kind : {K::ProviderOperationFailed, K::ProviderRateLimited, K::InvalidMarketRequest}) {
    SCOPED_TRACE(kind_name(kind));
    // The plain error supplies the expected code and message, so this test keeps working when a
    // sentence in the catalogue changes.
    auto plain = app_error_to_command_error(AppError(kind));
    auto redirected = app_error_to_command_error(AppError::redirected(kind));
    EXPECT_EQ(redirected, (CommandError{plain.code, plain.message, false}));
  }
  // Shows that the flag was really cleared: if this kind were never retryable, the false expected
  // above would prove nothing.
  EXPECT_TRUE(app_error_to_command_error(AppError(K::ProviderOperationFailed)).retryable);
}

TEST(AppError, DiagnosticEscapesTheCarriedText) {
  // The carried text holds quotes, a backslash and a real line break. Each comes out as an escape
  // sequence, so the diagnostic stays on one line and its closing quote can be told from those
  // inside.
  EXPECT_EQ(AppError(K::BrokerLink, "say \"hi\"\\now\n").diagnostic(), R"(BrokerLink("say \"hi\"\\now\n"))");
}

TEST(CommandError, JsonHasExactlyTheThreeKeysInOrder) {
  // The comparison is on the whole string, so an extra key, another order or added white space
  // would fail it.
  EXPECT_EQ(command_error_json({"storage_unavailable", "The local workspace database is unavailable.", true}),
            R"({"code":"storage_unavailable","message":"The local workspace database is unavailable.","retryable":true})");
  // An empty message is still written as an empty string; the key is not left out.
  EXPECT_EQ(command_error_json({"x", "", false}), R"({"code":"x","message":"","retryable":false})");
  EXPECT_EQ(command_error_json({"x", "a \"b\" \\ \n\t\x01 é", false}),
            "{\"code\":\"x\",\"message\":\"a \\\"b\\\" \\\\ \\n\\t\\u0001 é\",\"retryable\":false}");
}

}  // namespace
}  // namespace kova::app
