// Bodies of the community chat commands besides the account: subscriptions, history, sending,
// reactions, profiles, direct conversations, groups, blocks, pictures, reports and presence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/chat.hpp"
#include "kova/domain/chat_inputs.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::commands {

async::Task<Result<bool>> subscribe_chat(Context& ctx, const shell::Channel& on_event);
async::Task<Result<domain::ChatMessagesPage>> load_chat_messages(Context& ctx,
                                                                 const domain::ChatMessagesRequest& request);
async::Task<Result<bool>> send_chat_message(Context& ctx, const domain::SendChatMessageInput& input);
async::Task<Result<bool>> edit_chat_message(Context& ctx, const domain::EditChatMessageInput& input);
async::Task<Result<bool>> delete_chat_message(Context& ctx, const domain::ChatMessageRef& input);
async::Task<Result<bool>> report_chat_message(Context& ctx, const domain::ReportChatMessageInput& input);
async::Task<Result<bool>> toggle_chat_reaction(Context& ctx, const domain::ToggleChatReactionInput& input);
async::Task<Result<JsonText>> load_chat_profile(Context& ctx);
async::Task<Result<bool>> save_chat_profile(Context& ctx, const domain::ChatProfileUpdate& input);
async::Task<Result<std::vector<domain::ChatPerson>>> search_chat_people(Context& ctx,
                                                                        const domain::ChatPeopleSearch& input);
async::Task<Result<std::string>> start_chat_dm(Context& ctx, const domain::ChatUserRef& input);
async::Task<Result<bool>> delete_chat_dm(Context& ctx, const domain::ChatConversationRef& input);
async::Task<Result<std::string>> create_chat_group(Context& ctx, const domain::CreateChatGroupInput& input);
async::Task<Result<bool>> edit_chat_group(Context& ctx, const domain::EditChatGroupInput& input);
async::Task<Result<bool>> set_chat_block(Context& ctx, const domain::SetChatBlockInput& input);
async::Task<Result<bool>> set_chat_presence(Context& ctx, const domain::SetChatPresenceInput& input);
async::Task<Result<bool>> mark_all_chat_read(Context& ctx);
async::Task<Result<std::string>> fetch_chat_image(Context& ctx, const domain::ChatImageRequest& input);
async::Task<Result<bool>> attach_chat_image(Context& ctx, const domain::AttachChatImageInput& input);

}  // namespace kova::app::commands

namespace kova::app::chat {

// SipHash-1-3 (zero keys) over the text and one 0xFF byte: the same on every run and machine.
std::uint64_t stable_str_hash(std::string_view text);
// The cached picture of an object path: 16 hex digits of its hash and ".bin".
std::string image_cache_name(std::string_view object_path);
// The first 120 characters that are not control characters, trimmed; "Image" when empty.
std::string chat_image_display_name(std::string_view name);

}  // namespace kova::app::chat
