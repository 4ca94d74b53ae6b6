// Store and chat errors to CommandError. The Database kind's underlying failure is dropped
// unread: its details belong in the store's log, never in the UI.
#include "core/error_conversions.hpp"

#include <string>
#include <utility>

#include "core/app_error.hpp"
#include "kova/storage/backup.hpp"

namespace kova::app {
namespace {

using storage::StorageError;
using storage::StorageErrorKind;

// Takes a whole AppError or a bare AppErrorKind, which converts to one at the call, so every
// StorageError mapping in this file ends in app_error_to_command_error.
CommandError through_catalogue(AppError error) { return app_error_to_command_error(std::move(error)); }

// Shared by the workspace, settings and drawings conversions, so the three stay alike. The kind
// alone decides, not the area that asked: InvalidChartDrawings coming out of a settings call is
// still reported as invalid drawings.
CommandError document_error(const StorageError& error) {
  switch (error.kind()) {
    case StorageErrorKind::InvalidWorkspace: return through_catalogue(AppErrorKind::InvalidWorkspace);
    case StorageErrorKind::InvalidApplicationSettings:
      return through_catalogue(AppErrorKind::InvalidApplicationSettings);
    case StorageErrorKind::InvalidChartDrawings:
      return through_catalogue(AppErrorKind::InvalidChartDrawings);
    // Kinds that belong to other areas land here too: InvalidPriceAlert, for example, becomes
    // StorageUnavailable. A kind added later does the same until it gets a case of its own.
    default: return through_catalogue(AppErrorKind::StorageUnavailable);
  }
}

}  // namespace

CommandError workspace_storage_error_to_command_error(StorageError error) { return document_error(error); }
CommandError settings_storage_error_to_command_error(StorageError error) { return document_error(error); }
CommandError drawings_storage_error_to_command_error(StorageError error) { return document_error(error); }

CommandError ai_storage_error_to_command_error(StorageError error) {
  // Narrower than document_error: InvalidWorkspace arriving here becomes StorageUnavailable, since
  // only the conversation kind keeps its meaning.
  if (error.kind() == StorageErrorKind::InvalidAiConversation) {
    return through_catalogue(AppErrorKind::InvalidAiConversation);
  }
  return through_catalogue(AppErrorKind::StorageUnavailable);
}

CommandError research_storage_error_to_command_error(StorageError error) {
  if (error.kind() == StorageErrorKind::InvalidResearchReport) {
    // The sentence is fixed and takes nothing from the StorageError, so no detail of the store
    // reaches the UI through it.
    return research_refused("That report could not be saved as it was described.");
  }
  return through_catalogue(AppErrorKind::StorageUnavailable);
}

// The text is copied into the AppError, so the caller's view has to stay valid only for this call.
CommandError research_refused(std::string_view text) {
  return through_catalogue(AppError(AppErrorKind::ResearchRefused, std::string(text)));
}

CommandError journal_storage_error_to_command_error(StorageError error) {
  if (error.kind() == StorageErrorKind::InvalidJournalEntry) {
    return journal_refused("That entry could not be saved as it was written.");
  }
  return through_catalogue(AppErrorKind::StorageUnavailable);
}

// Differs from research_refused only in the kind, which keeps refusals of the two areas apart.
CommandError journal_refused(std::string_view text) {
  return through_catalogue(AppError(AppErrorKind::JournalRefused, std::string(text)));
}

CommandError paper_storage_error_to_command_error(StorageError error) {
  // Has to come before the switch, which maps InvalidPaperFill without asking beyond_range(). An
  // InvalidPaperFill within range skips this branch and keeps the catalogue's message.
  if (error.kind() == StorageErrorKind::InvalidPaperFill && error.beyond_range()) {
    // Built from the catalogue first, then only the message is replaced, so the other fields stay
    // those of any InvalidMarketRequest.
    CommandError refused = through_catalogue(AppErrorKind::InvalidMarketRequest);
    refused.message = std::string(kFillBeyondRange);
    return refused;
  }
  switch (error.kind()) {
    case StorageErrorKind::InvalidPaperFill:
    case StorageErrorKind::InvalidPaperAccount: return through_catalogue(AppErrorKind::InvalidMarketRequest);
    default: return through_catalogue(AppErrorKind::StorageUnavailable);
  }
}

CommandError backup_storage_error_to_command_error(StorageError error) {
  // No default: a new storage kind must be placed in one of the three rows.
  switch (error.kind()) {
    case StorageErrorKind::InvalidWorkspace:
    case StorageErrorKind::InvalidApplicationSettings:
    case StorageErrorKind::InvalidChartDrawings:
    case StorageErrorKind::InvalidSavedNews:
    case StorageErrorKind::InvalidPriceAlert:
    case StorageErrorKind::TooManyPriceAlerts:
    case StorageErrorKind::InvalidPaperFill:
    case StorageErrorKind::InvalidPaperAccount:
    case StorageErrorKind::InvalidJournalEntry:
    case StorageErrorKind::InvalidPaperOrder:
    case StorageErrorKind::InvalidBackup:
    case StorageErrorKind::InvalidResearchReport:
    // An invalid record of any area makes the backup itself invalid: InvalidJournalEntry gives
    // InvalidBackup here, while the journal conversion turns it into a JournalRefused.
    case StorageErrorKind::InvalidAiConversation: return through_catalogue(AppErrorKind::InvalidBackup);
    // A store closed while the backup's work ran fails the operation; a store that was never
    // open is refused before the work, as storage unavailable.
    case StorageErrorKind::Database:
    case StorageErrorKind::BackupIo:
    case StorageErrorKind::Closed: return through_catalogue(AppErrorKind::BackupOperationFailed);
    case StorageErrorKind::UnsupportedSchema:
    case StorageErrorKind::UnsupportedBackup: return through_catalogue(AppErrorKind::UnsupportedBackup);
  }
  // Reached only by a value outside the cases above; the function still has to return something,
  // and a failed operation is the general answer for backups.
  return through_catalogue(AppErrorKind::BackupOperationFailed);
}

// The parameter has no name because the kind plays no part in the answer.
CommandError storage_error_to_command_error(StorageError) {
  return through_catalogue(AppErrorKind::StorageUnavailable);
}

CommandError chat_error_to_command_error(provider::chat::ChatError error) {
  using provider::chat::ChatErrorKind;
  // The start value is the answer for the five kinds that merely break below. Each code is a
  // string literal, so the view stays valid until it is copied at the end.
  std::string_view code = "chat_unavailable";
  switch (error.kind) {
    case ChatErrorKind::Server: code = "chat_server_error"; break;
    case ChatErrorKind::SignedOut: code = "chat_signed_out"; break;
    case ChatErrorKind::RateLimited: code = "chat_rate_limited"; break;
    case ChatErrorKind::Blocked: code = "chat_blocked"; break;
    case ChatErrorKind::MessageTooLong: code = "chat_message_too_long"; break;
    case ChatErrorKind::UsernameTaken: code = "chat_username_taken"; break;
    case ChatErrorKind::UsernameInvalid: code = "chat_username_invalid"; break;
    case ChatErrorKind::Unreachable:
    case ChatErrorKind::Unconfirmed:
    case ChatErrorKind::Redirected:
    case ChatErrorKind::Refused:
    case ChatErrorKind::Unreadable: break;
  }
  // Message and retry flag come from the error itself, so Unreachable and Refused share the code
  // chat_unavailable yet can differ in both.
  return CommandError{std::string(code), error.text(), error.retryable()};
}

}  // namespace kova::app
