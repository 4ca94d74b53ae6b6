// The AppError kinds' texts and the error catalogue, one row per kind.
#include "core/app_error.hpp"

#include <array>
#include <cctype>

#include "core/diagnostic.hpp"
#include "kova/http/library.hpp"

namespace kova::app {
namespace {

enum class Carries : std::uint8_t { Nothing, Text, TextAndFlag };
enum class Message : std::uint8_t { Fixed, CarriedText };

struct Row {
  AppErrorKind kind;
  std::string_view name;
  Carries carries;
  // The display text of a kind that carries nothing; the prefix of the carried text otherwise.
  std::string_view display;
  std::string_view code;
  bool retryable;  // EarningsCallUnavailable uses its carried flag instead
  Message message_from;
  std::string_view message;  // the fixed sentence
};

using K = AppErrorKind;
using C = Carries;
constexpr auto Fixed = Message::Fixed;
constexpr auto Carried = Message::CarriedText;

// Codes are literals, never derived from the names: several differ in words or order.
constexpr std::array<Row, app_error_kind_count> rows{{
    {K::Configuration, "Configuration", C::Text, "invalid application configuration: ",
     "configuration_invalid", false, Fixed, "Kova Zirurur could not load its local configuration."},
    {K::ShuttingDown, "ShuttingDown", C::Nothing, "the application is shutting down",
     "application_shutting_down", true, Fixed, "Kova Zirurur is shutting down."},
    {K::CredentialVaultUnavailable, "CredentialVaultUnavailable", C::Nothing,
     "credential vault unavailable", "credential_vault_unavailable", true, Fixed,
     "The secure credential vault is unavailable on this device."},
    {K::TelegramAccount, "TelegramAccount", C::Text, "", "telegram_account", true, Carried, ""},
    {K::BrokerLink, "BrokerLink", C::Text, "", "broker_link_failed", false, Carried, ""},
    {K::BrokerAction, "BrokerAction", C::Text, "", "broker_action_refused", false, Carried, ""},
    {K::InvalidProviderCredential, "InvalidProviderCredential", C::Nothing,
     "provider credential request is invalid", "provider_credential_invalid", false, Fixed,
     "The provider credential or setting is invalid."},
    {K::CredentialOperationFailed, "CredentialOperationFailed", C::Nothing,
     "credential operation failed", "credential_operation_failed", true, Fixed,
     "The secure credential operation failed."},
    {K::ProviderUnconfigured, "ProviderUnconfigured", C::Nothing, "market provider is not configured",
     "provider_unconfigured", false, Fixed, "Configure the LSE API key in the KEYS widget first."},
    {K::InvalidMarketRequest, "InvalidMarketRequest", C::Nothing, "market data request is invalid",
     "market_request_invalid", false, Fixed, "The market-data request is invalid."},
    {K::InvalidSpeechRequest, "InvalidSpeechRequest", C::Nothing, "speech request is invalid",
     "speech_request_invalid", false, Fixed, "The speech request is invalid."},
    {K::RealtimeCapacityReached, "RealtimeCapacityReached", C::Nothing,
     "realtime subscription capacity reached", "realtime_capacity_reached", false, Fixed,
     "The realtime subscription capacity has been reached."},
    {K::StorageUnavailable, "StorageUnavailable", C::Nothing, "local storage unavailable",
     "storage_unavailable", true, Fixed, "The local workspace database is unavailable."},
    {K::InvalidWorkspace, "InvalidWorkspace", C::Nothing, "workspace document is invalid",
     "workspace_invalid", false, Fixed,
     "The dashboard workspace could not be saved because it is invalid."},
    {K::InvalidApplicationSettings, "InvalidApplicationSettings", C::Nothing,
     "application settings document is invalid", "application_settings_invalid", false, Fixed,
     "The application settings could not be saved because they are invalid."},
    {K::InvalidChartDrawings, "InvalidChartDrawings", C::Nothing, "chart drawings document is invalid",
     "chart_drawings_invalid", false, Fixed,
     "The chart drawings could not be saved because they are invalid."},
    {K::InvalidAiConversation, "InvalidAiConversation", C::Nothing, "AI conversation is invalid",
     "ai_conversation_invalid", false, Fixed,
     "The conversation could not be saved because it is invalid."},
    {K::JournalRefused, "JournalRefused", C::Text, "", "journal_entry_refused", false, Carried, ""},
    {K::ResearchRefused, "ResearchRefused", C::Text, "", "research_refused", false, Carried, ""},
    {K::CommunityUnavailable, "CommunityUnavailable", C::Text, "", "community_unavailable", true,
     Carried, ""},
    {K::ExternalLinkRefused, "ExternalLinkRefused", C::Text, "", "external_link_refused", false,
     Carried, ""},
    {K::InvalidBackup, "InvalidBackup", C::Nothing, "backup document is invalid", "backup_invalid",
     false, Fixed, "The selected file is not a valid Kova Zirurur backup."},
    {K::UnsupportedBackup, "UnsupportedBackup", C::Nothing, "backup version is unsupported",
     "backup_version_unsupported", false, Fixed,
     "This backup was created by an unsupported Kova Zirurur version."},
    {K::BackupOperationFailed, "BackupOperationFailed", C::Nothing, "backup file operation failed",
     "backup_operation_failed", true, Fixed,
     "Kova Zirurur could not read or write the selected backup file."},
    {K::ShutdownFailed, "ShutdownFailed", C::Nothing, "graceful shutdown failed", "shutdown_failed",
     false, Fixed, "Kova Zirurur could not finish saving local state before shutdown."},
    {K::InstrumentNotFound, "InstrumentNotFound", C::Nothing, "market instrument was not found",
     "instrument_not_found", false, Fixed, "No matching instrument was found."},
    {K::ProviderRateLimited, "ProviderRateLimited", C::Nothing, "market provider rate limit reached",
     "provider_rate_limited", true, Fixed,
     "The market-data provider is rate-limiting requests. Try again shortly."},
    {K::ProviderOperationFailed, "ProviderOperationFailed", C::Nothing,
     "market provider operation failed", "provider_unavailable", true, Fixed,
     "Market data is temporarily unavailable."},
    {K::NewsArticleUnavailable, "NewsArticleUnavailable", C::Text, "the article could not be read: ",
     "news_article_unavailable", true, Carried, ""},
    {K::LiveStreamUnavailable, "LiveStreamUnavailable", C::Text, "the channel could not be resolved: ",
     "live_stream_unavailable", true, Carried, ""},
    {K::EarningsCallUnavailable, "EarningsCallUnavailable", C::TextAndFlag,
     "the earnings call could not be read: ", "earnings_call_unavailable", false, Carried, ""},
    {K::InvalidExportPath, "InvalidExportPath", C::Nothing, "export destination is invalid",
     "export_path_invalid", false, Fixed, "That location cannot be written to."},
    {K::ExportOperationFailed, "ExportOperationFailed", C::Nothing, "export file operation failed",
     "export_failed", true, Fixed, "The file could not be written."},
    {K::UpdateCheckFailed, "UpdateCheckFailed", C::Nothing, "update check failed",
     "update_check_failed", true, Fixed, "Kova Zirurur could not reach the update server."},
    {K::UpdateDownloadFailed, "UpdateDownloadFailed", C::Nothing, "update download failed",
     "update_download_failed", true, Fixed,
     "The update could not be downloaded. This copy is unaffected; try again later."},
    {K::Python, "Python", C::Text, "", "python", true, Carried, ""},
    {K::Ai, "Ai", C::Text, "", "ai", true, Carried, ""},
    {K::UpdateHandoffFailed, "UpdateHandoffFailed", C::Nothing, "update handoff failed",
     "update_handoff_failed", false, Fixed,
     "Your workspace was saved, but the installer did not start. Close Kova Zirurur and open it "
     "again."},
}};

constexpr bool rows_follow_kinds() {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_follow_kinds(), "catalogue rows must follow the declared kind order");

const Row& row(AppErrorKind kind) { return rows[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view kind_name(AppErrorKind kind) { return row(kind).name; }

bool carries_text(AppErrorKind kind) { return row(kind).carries != Carries::Nothing; }

std::string AppError::display_text() const {
  const Row& r = row(kind_);
  std::string out(r.display);
  if (r.carries != Carries::Nothing) out.append(text_);
  return out;
}

std::string AppError::diagnostic() const {
  const Row& r = row(kind_);
  switch (r.carries) {
    case Carries::Nothing: return std::string(r.name);
    case Carries::Text: return diagnostic_tuple(r.name, {quote_text(text_)});
    case Carries::TextAndFlag:
      return diagnostic_tuple(r.name, {quote_text(text_), retryable_ ? "true" : "false"});
  }
  return std::string(r.name);
}

CommandError app_error_to_command_error(AppError error) {
  const Row& r = row(error.kind_);
  CommandError out;
  out.code = std::string(r.code);
  // The configuration reason is for the log only; it never reaches the UI.
  out.message = r.message_from == Message::CarriedText ? std::move(error.text_) : std::string(r.message);
  out.retryable = r.carries == Carries::TextAndFlag ? error.retryable_ : r.retryable && !error.redirected_;
  // A process that cannot open the HTTP library reaches no market-data service: the failure says
  // so after its own sentence.
  if (r.kind == K::ProviderOperationFailed) {
    if (auto unopened = http::library_failure()) {
      unopened->front() = static_cast<char>(std::toupper(static_cast<unsigned char>(unopened->front())));
      out.message += " " + *unopened;
    }
  }
  return out;
}

}  // namespace kova::app
