// The stored AI conversations. The UI owns a conversation and saves it whole; the store checks,
// stamps and keeps it. An unusable id or draft is the one invalid-conversation error.
#include "ai/conversations.hpp"

#include "core/error_conversions.hpp"
#include "core/web_address.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"

namespace kova::app::commands {

namespace ai = storage::ai;

async::Task<Result<JsonText>> ai_list_conversations(Context& ctx) {
  auto listed = co_await ctx.store_work([](storage::Store& s) { return ai::list_conversations(s); });
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (!*listed) co_return std::unexpected(ai_storage_error_to_command_error(listed->error()));
  co_return JsonText{json::to_json(**listed)};
}

async::Task<Result<JsonText>> ai_load_conversation(Context& ctx, const std::string& id) {
  const std::string trimmed(trim_unicode_space(id));
  auto loaded = co_await ctx.store_work([&trimmed](storage::Store& s) { return ai::load_conversation(s, trimmed); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(ai_storage_error_to_command_error(loaded->error()));
  if (!**loaded) co_return JsonText{"null"};
  co_return JsonText{json::to_json(***loaded)};
}

async::Task<Result<JsonText>> ai_save_conversation(Context& ctx, ai::AiConversationDraft& draft) {
  auto saved = co_await ctx.store_work([&draft](storage::Store& s) { return ai::save_draft(s, std::move(draft)); });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (!*saved) co_return std::unexpected(ai_storage_error_to_command_error(saved->error()));
  co_return JsonText{json::to_json(**saved)};
}

async::Task<Result<JsonText>> ai_delete_conversation(Context& ctx, const std::string& id) {
  const std::string trimmed(trim_unicode_space(id));
  auto deleted = co_await ctx.store_work([&trimmed](storage::Store& s) { return ai::delete_conversation(s, trimmed); });
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  if (!*deleted) co_return std::unexpected(ai_storage_error_to_command_error(deleted->error()));
  co_return JsonText{**deleted ? "true" : "false"};
}

}  // namespace kova::app::commands
