// Stored AI conversations: the records they travel in, the conversation check and the
// ai_conversations / ai_messages rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/drawing_keys.hpp"
#include "kova/domain/enums/ai.hpp"
#include "kova/json/read.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
class Connection;
}  // namespace kova::storage

namespace kova::storage::ai {

using kova::domain::AiMessageRole;
using kova::domain::AiProvider;

struct AiStoredMessage {
  std::string id;
  AiMessageRole role = AiMessageRole::User;
  std::string text;
  std::string tools_json;
  std::optional<std::string> error;
  std::string scripts_json{kova::domain::default_json_array_text()};
  bool operator==(const AiStoredMessage&) const = default;
};

struct AiConversationRecord {
  std::string id;
  AiProvider provider = AiProvider::Claude;
  std::string model;
  std::optional<std::string> session_id;
  std::optional<std::string> resolved_model;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::vector<AiStoredMessage> messages;
  bool operator==(const AiConversationRecord&) const = default;
};

// The save input: a record without its two timestamps.
struct AiConversationDraft {
  std::string id;
  AiProvider provider = AiProvider::Claude;
  std::string model;
  std::optional<std::string> session_id;
  std::optional<std::string> resolved_model;
  std::string title;
  std::vector<AiStoredMessage> messages;
  bool operator==(const AiConversationDraft&) const = default;

  static AiConversationDraft from_record(const AiConversationRecord& record);
};

// One entry of the conversation list.
struct AiConversationSummary {
  std::string id;
  AiProvider provider = AiProvider::Claude;
  std::string model;
  std::string title;
  std::uint32_t message_count = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const AiConversationSummary&) const = default;
};

const kova::json::Record<AiStoredMessage>& json_record(std::type_identity<AiStoredMessage>);
const kova::json::Record<AiConversationRecord>& json_record(std::type_identity<AiConversationRecord>);
const kova::json::Record<AiConversationDraft>& json_record(std::type_identity<AiConversationDraft>);
const kova::json::Record<AiConversationSummary>& json_record(std::type_identity<AiConversationSummary>);

inline constexpr std::size_t max_messages = 200;
inline constexpr std::size_t max_listed = 200;

// 1 to 64 bytes of ASCII letters, digits, "_" and "-".
bool valid_conversation_id(std::string_view id);

// Trimmed; blank becomes none; otherwise at most max characters and no U+0000.
std::expected<std::optional<std::string>, StorageError> clean_optional_text(const std::optional<std::string>& text,
                                                                            std::size_t max_chars);
// One JSON array of at most 65,536 bytes, written back compact and canonical.
std::expected<std::string, StorageError> normalize_json_array(std::string_view text);

// The checked conversation (trimmed, cleaned, normalised), or InvalidAiConversation.
std::expected<AiConversationDraft, StorageError> check_conversation(const AiConversationDraft& draft);

// Checks, stamps and writes a draft in one transaction; answers the stored record (its row read
// back inside the transaction, its messages as they were written, the draft's texts moved in).
std::expected<AiConversationRecord, StorageError> save_draft(Store& store, AiConversationDraft draft);

// Writes a checked conversation inside the caller's transaction with the given timestamps
// (created_at of an existing row is kept by the statement).
std::expected<void, StorageError> save_conversation(Connection& c, const AiConversationDraft& checked,
                                                    std::string_view created_at, std::string_view updated_at);

std::expected<std::optional<AiConversationRecord>, StorageError> load_conversation(Store& store, std::string_view id);
std::expected<std::vector<AiConversationSummary>, StorageError> list_conversations(Store& store);
// Every conversation with its messages, oldest first (then by id).
std::expected<std::vector<AiConversationRecord>, StorageError> all_conversations(Store& store);
std::expected<bool, StorageError> delete_conversation(Store& store, std::string_view id);

// Inside the caller's transaction: every stored conversation replaced by these, each checked
// and written with its own timestamps.
std::expected<void, StorageError> restore_ai_conversations(Connection& c,
                                                           const std::vector<AiConversationRecord>& conversations);

}  // namespace kova::storage::ai
