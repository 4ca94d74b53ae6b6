// Errors of the store and of the community chat client turned into the CommandError of
// the UI, one conversion per command area.
#pragma once

#include <string_view>

#include "core/command_error.hpp"
#include "kova/provider/chat/chat_error.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::app {

// Workspace, settings and chart drawings (also graceful shutdown and update install):
// their three refusals keep their kind, everything else is storage_unavailable.
CommandError workspace_storage_error_to_command_error(storage::StorageError error);
CommandError settings_storage_error_to_command_error(storage::StorageError error);
CommandError drawings_storage_error_to_command_error(storage::StorageError error);

// Stored AI conversations.
CommandError ai_storage_error_to_command_error(storage::StorageError error);

// Research library: an invalid report is refused with a sentence of its own.
CommandError research_storage_error_to_command_error(storage::StorageError error);
CommandError research_refused(std::string_view text);

// Trade journal: an invalid entry is refused with a sentence of its own.
CommandError journal_storage_error_to_command_error(storage::StorageError error);
CommandError journal_refused(std::string_view text);

// Paper fills and account, journal view and export, portfolio. A fill refused for figures
// beyond the decimal range keeps the invalid-request code and says so in its message.
inline constexpr std::string_view kFillBeyondRange = "This fill's figures lie beyond the range of exact decimals.";
CommandError paper_storage_error_to_command_error(storage::StorageError error);

// Backup creation and restore: every kind maps to a backup failure, none to storage_unavailable.
CommandError backup_storage_error_to_command_error(storage::StorageError error);

// Every other command area: storage_unavailable.
CommandError storage_error_to_command_error(storage::StorageError error);

// Community chat: the chat client's own phrase is the message.
CommandError chat_error_to_command_error(provider::chat::ChatError error);

}  // namespace kova::app
