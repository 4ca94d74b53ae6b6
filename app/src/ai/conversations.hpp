// Bodies of the stored AI conversation commands: list, load, save and delete.
#pragma once

#include "commands/adapter.hpp"
#include "kova/storage/ai_conversations.hpp"

namespace kova::app::commands {

async::Task<Result<JsonText>> ai_list_conversations(Context& ctx);
async::Task<Result<JsonText>> ai_load_conversation(Context& ctx, const std::string& id);
// The draft's texts move into the answer.
async::Task<Result<JsonText>> ai_save_conversation(Context& ctx, storage::ai::AiConversationDraft& draft);
async::Task<Result<JsonText>> ai_delete_conversation(Context& ctx, const std::string& id);

}  // namespace kova::app::commands
