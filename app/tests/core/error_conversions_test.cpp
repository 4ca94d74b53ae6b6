// Store and chat errors as the UI receives them, per command area.
#include "core/error_conversions.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova::app {
namespace {

using storage::StorageError;
using storage::StorageErrorKind;
using S = StorageErrorKind;

// Checks how storage and chat errors become the CommandError (code, message, retryable flag) that
// the UI receives. For storage, a table pairs each area's conversion function with one expected
// result per error kind, and a loop walks the kinds by number, so the order of a row is its
// meaning. Most kinds fall back to one general error, and an area gives a specific one only for
// the kinds it names. Further tests cover hidden database details, oversized backups, refusal
// texts and the chat errors.
const CommandError unavailable{"storage_unavailable", "The local workspace database is unavailable.", true};
const CommandError workspace_invalid{"workspace_invalid",
                                     "The dashboard workspace could not be saved because it is invalid.", false};
const CommandError settings_invalid{"application_settings_invalid",
                                    "The application settings could not be saved because they are invalid.", false};
const CommandError drawings_invalid{"chart_drawings_invalid",
                                    "The chart drawings could not be saved because they are invalid.", false};
const CommandError conversation_invalid{"ai_conversation_invalid",
                                        "The conversation could not be saved because it is invalid.", false};
const CommandError report_refused{"research_refused", "That report could not be saved as it was described.", false};
const CommandError entry_refused{"journal_entry_refused", "That entry could not be saved as it was written.", false};
// Expected in the paper area for both an invalid fill and an invalid account; an invalid paper
// order still gets the general storage error there.
const CommandError market_invalid{"market_request_invalid", "The market-data request is invalid.", false};
const CommandError backup_invalid{"backup_invalid", "The selected file is not a valid Kova Zirurur backup.", false};
// Besides the general storage error, the only one of these constants that is retryable. The backup
// area expects it for Database, BackupIo and Closed.
const CommandError backup_failed{"backup_operation_failed",
                                 "Kova Zirurur could not read or write the selected backup file.", true};
const CommandError backup_unsupported{"backup_version_unsupported",
                                      "This backup was created by an unsupported Kova Zirurur version.", false};

// Builds a sample error for a kind. Database goes through its own factory because it carries a
// message and a code; the other kinds need no more than the kind itself.
StorageError make(StorageErrorKind kind) {
  if (kind == S::Database) return StorageError::database({"disk I/O error", 10});
  return StorageError(kind);
}

using Conversion = std::function<CommandError(StorageError)>;

// One row of the table: a conversion and what it must return. The name serves only to label
// failures.
struct Area {
  std::string name;
  Conversion convert;
  // The expected result for each of the 18 kinds, in declared order.
  std::vector<CommandError> expected;
};

TEST(StorageConversions, EveryKindInEveryArea) {
  const auto& u = unavailable;
  // Kinds: Database, UnsupportedSchema, InvalidWorkspace, InvalidApplicationSettings,
  // InvalidChartDrawings, InvalidSavedNews, InvalidPriceAlert, TooManyPriceAlerts, InvalidPaperFill,
  // InvalidPaperAccount, InvalidJournalEntry, InvalidPaperOrder, InvalidBackup, UnsupportedBackup,
  // BackupIo, InvalidResearchReport, InvalidAiConversation, Closed.
  const std::vector<CommandError> documents = {u, u, workspace_invalid, settings_invalid, drawings_invalid,
                                               u, u, u, u, u, u, u, u, u, u, u, u, u};
  // A position in a row is the number of the kind. In "ai", sixteen general errors fill 0 to 15,
  // so conversation_invalid sits at 16, InvalidAiConversation, and Closed at 17 is general again.
  // A kind inserted in the middle of the enum shifts every later entry, so all rows must change
  // with it.
  const std::vector<Area> areas = {
      {"workspace", workspace_storage_error_to_command_error, documents},
      {"settings", settings_storage_error_to_command_error, documents},
      {"drawings", drawings_storage_error_to_command_error, documents},
      {"ai", ai_storage_error_to_command_error, {u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, conversation_invalid, u}},
      {"research", research_storage_error_to_command_error, {u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, report_refused, u, u}},
      {"journal", journal_storage_error_to_command_error, {u, u, u, u, u, u, u, u, u, u, entry_refused, u, u, u, u, u, u, u}},
      {"paper", paper_storage_error_to_command_error,
       {u, u, u, u, u, u, u, u, market_invalid, market_invalid, u, u, u, u, u, u, u, u}},
      {"backup", backup_storage_error_to_command_error,
       {backup_failed, backup_unsupported, backup_invalid, backup_invalid, backup_invalid, backup_invalid,
        backup_invalid, backup_invalid, backup_invalid, backup_invalid, backup_invalid, backup_invalid,
        backup_invalid, backup_unsupported, backup_failed, backup_invalid, backup_invalid, backup_failed}},
      {"other", storage_error_to_command_error, std::vector<CommandError>(18, u)},
  };
  for (const auto& area : areas) {
    // Stops the whole test on a mismatch, since the loop below is bounded by the row and not by
    // the enum: a short row would leave the last kinds untested, and a long one would cast numbers
    // that name no kind.
    ASSERT_EQ(area.expected.size(), storage::storage_error_kind_count) << area.name;
    for (std::size_t i = 0; i < area.expected.size(); ++i) {
      // Relies on the enumerators being numbered from 0 without gaps.
      const auto kind = static_cast<StorageErrorKind>(i);
      SCOPED_TRACE(area.name + " " + std::string(storage::kind_name(kind)));
      EXPECT_EQ(area.convert(make(kind)), area.expected[i]);
    }
  }
}

TEST(StorageConversions, DatabaseDetailsNeverReachTheUi) {
  auto error = StorageError::database({"SQLITE_CORRUPT at /home/user/secret.sqlite3", 11});
  // Both conversions get the same error, passed without a move so that the second still sees the
  // full details. One is a document area with the general error, the other has its own text for
  // database failures.
  for (auto convert : {workspace_storage_error_to_command_error, backup_storage_error_to_command_error}) {
    auto command = convert(error);
    EXPECT_EQ(command.message.find("secret"), std::string::npos);
    EXPECT_EQ(command.message.find("SQLITE"), std::string::npos);
  }
}

// A backup over the size limit is an invalid backup, in the catalogue's own words.
TEST(StorageConversions, BackupTooLargeIsAnInvalidBackup) {
  // The size given must not show up in the message: the whole result has to equal the fixed error.
  EXPECT_EQ(backup_storage_error_to_command_error(StorageError::backup_too_large(17000001)), backup_invalid);
}

TEST(StorageConversions, RefusalsKeepTheirTextUnchanged) {
  EXPECT_EQ(journal_refused("That file could not be read. It may have been moved or renamed."),
            (CommandError{"journal_entry_refused", "That file could not be read. It may have been moved or renamed.",
                          false}));
  EXPECT_EQ(research_refused("Sign in to the community to publish."),
            (CommandError{"research_refused", "Sign in to the community to publish.", false}));
  // An empty text stays empty and is not replaced by a default message.
  EXPECT_EQ(research_refused(""), (CommandError{"research_refused", "", false}));
}

TEST(ChatConversion, EveryKind) {
  using provider::chat::ChatError;
  using provider::chat::ChatErrorKind;
  using C = ChatErrorKind;
  struct Case {
    ChatError error;
    CommandError expected;
  };
  // Unreachable, Refused and Unreadable share the code chat_unavailable, so only the message and
  // the retryable flag tell them apart; of the three, only Unreachable may be retried. The server
  // error puts its status into the text, 503 giving "(503)". The loop runs over the listed rows
  // alone, so a new kind needs a row of its own here.
  const Case cases[] = {
      {{C::Unreachable}, {"chat_unavailable", "the community could not be reached", true}},
      {ChatError::server(503), {"chat_server_error", "the community returned an error (503)", true}},
      {{C::SignedOut}, {"chat_signed_out", "not signed in", false}},
      {{C::RateLimited}, {"chat_rate_limited", "you are sending messages too quickly", false}},
      {{C::Blocked}, {"chat_blocked", "this conversation is blocked", false}},
      {{C::MessageTooLong}, {"chat_message_too_long", "that message is too long", false}},
      {{C::UsernameTaken}, {"chat_username_taken", "that username is already taken", false}},
      {{C::UsernameInvalid}, {"chat_username_invalid", "that username is not allowed", false}},
      {{C::Refused}, {"chat_unavailable", "the community refused that", false}},
      {{C::Unreadable}, {"chat_unavailable", "the community sent something unreadable", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(provider::chat::kind_name(c.error.kind));
    EXPECT_EQ(chat_error_to_command_error(c.error), c.expected);
  }
}

}  // namespace
}  // namespace kova::app
