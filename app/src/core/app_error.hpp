// Every failure inside the application component, and the one catalogue that turns it
// into the CommandError the UI receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/command_error.hpp"

namespace kova::app {

// Declared order is fixed (the catalogue table follows it).
enum class AppErrorKind : std::uint8_t {
  Configuration,               // the start-up environment is invalid (carries the reason)
  ShuttingDown,                // a command arrived after shutdown began
  CredentialVaultUnavailable,  // the vault is not open
  TelegramAccount,             // Telegram sign-in or account failure (carries the user's text)
  BrokerLink,                  // a broker link could not be made (text)
  BrokerAction,                // a broker refused an action (text)
  InvalidProviderCredential,   // a credential request names an unknown provider or field
  CredentialOperationFailed,   // the vault could not read or write
  ProviderUnconfigured,        // the market provider has no API key
  InvalidMarketRequest,        // a market-data request failed its checks
  InvalidSpeechRequest,        // a speech request failed its checks
  RealtimeCapacityReached,     // too many live subscriptions
  StorageUnavailable,          // the database is absent or failed
  InvalidWorkspace,            // the workspace document failed its checks
  InvalidApplicationSettings,  // the settings document failed its checks
  InvalidChartDrawings,        // a chart drawings document failed its checks
  InvalidAiConversation,       // an AI conversation failed its checks
  JournalRefused,              // the journal refused an entry (text)
  ResearchRefused,             // the research library refused a report (text)
  CommunityUnavailable,        // the community backend cannot be used now (text)
  ExternalLinkRefused,         // a link the UI asked to open was refused (text)
  InvalidBackup,               // the selected file is not a valid backup
  UnsupportedBackup,           // the backup comes from an unsupported version
  BackupOperationFailed,       // reading or writing the backup file failed
  ShutdownFailed,              // the graceful shutdown could not save local state
  InstrumentNotFound,          // no instrument matched the request
  ProviderRateLimited,         // the market provider is rate-limiting
  ProviderOperationFailed,     // the market provider failed
  NewsArticleUnavailable,      // an article could not be read (text)
  LiveStreamUnavailable,       // a TV channel could not be resolved (text)
  EarningsCallUnavailable,     // an earnings call could not be read (text and retry flag)
  InvalidExportPath,           // an export destination cannot be written to
  ExportOperationFailed,       // writing an export file failed
  UpdateCheckFailed,           // the update server could not be reached
  UpdateDownloadFailed,        // the update could not be downloaded or verified
  Python,                      // the Python runtime or a kernel failed (text)
  Ai,                          // an AI assistant failed (text)
  UpdateHandoffFailed,         // the installer did not start after the state was saved
};

inline constexpr std::size_t app_error_kind_count = 38;

// The kind's name as declared, e.g. "ProviderOperationFailed".
std::string_view kind_name(AppErrorKind kind);
// True for the kinds that carry a text (Configuration and EarningsCallUnavailable included).
bool carries_text(AppErrorKind kind);

class AppError {
 public:
  // A kind; for the kinds that carry a text, the text is empty.
  AppError(AppErrorKind kind) : kind_(kind) {}  // NOLINT: implicit, errors are returned by kind
  // A kind that carries a text: the words the user will read (the reason for Configuration).
  AppError(AppErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static AppError configuration(std::string reason) {
    return AppError(AppErrorKind::Configuration, std::move(reason));
  }
  static AppError earnings_call_unavailable(std::string text, bool retryable) {
    AppError error(AppErrorKind::EarningsCallUnavailable, std::move(text));
    error.retryable_ = retryable;
    return error;
  }

  // The kind, not worth asking again whatever the catalogue says of it: a service answered with
  // a redirect that was not followed, and asking again leads there again.
  static AppError redirected(AppErrorKind kind) {
    AppError error(kind);
    error.redirected_ = true;
    return error;
  }

  AppErrorKind kind() const { return kind_; }
  // The carried text; empty for the kinds that carry none.
  const std::string& text() const { return text_; }
  // The carried retry flag of EarningsCallUnavailable; false for every other kind.
  bool carried_retryable() const { return retryable_; }
  bool redirected() const { return redirected_; }

  // Short lower-case phrase for logs and the start-up failure message.
  std::string display_text() const;
  // The kind's name; carried values follow in parentheses: BrokerLink("..."),
  // EarningsCallUnavailable("...", true).
  std::string diagnostic() const;

  bool operator==(const AppError&) const = default;

 private:
  friend CommandError app_error_to_command_error(AppError error);

  AppErrorKind kind_;
  std::string text_;
  bool retryable_ = false;
  bool redirected_ = false;
};

// The catalogue: the one place that knows each kind's code, message and retry flag.
CommandError app_error_to_command_error(AppError error);

}  // namespace kova::app
