// The community library client of the run and the access token of one command.
#include "research/research_publisher.hpp"

#include <sodium.h>

#include "chat/chat_reader.hpp"
#include "chat/chat_session.hpp"
#include "core/command_error.hpp"
#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"

namespace kova::app::research {

std::expected<std::shared_ptr<ResearchPublisher>, AppError> research_publisher(AppState& state) {
  if (const auto* held = state.research_publisher_slot().get()) return *held;
  auto endpoint = chat::endpoint_from_env(state.config(), read_process_env);
  if (!endpoint) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  const auto* folder = state.research_dir();
  if (folder == nullptr) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  auto client = http::Client::create(http::ClientOptions{});
  if (!client) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  provider::research::PublisherOptions options;
  options.base_url = endpoint->base_url;
  options.anon_key = endpoint->anon_key;
  options.research_folder = *folder;
  return state.research_publisher_slot().offer(
      std::make_shared<ResearchPublisher>(std::move(*client), std::move(options)));
}

void CommunityToken::wipe() noexcept {
  if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
  text_.clear();
}

async::Task<TokenResult> community_token(AppState& state) {
  auto session = chat::chat_session(state);
  if (!session) co_return std::unexpected(std::string());
  auto fresh = co_await session->fresh_access_token(60);
  if (!fresh) {
    // Still signed in, but the token ran out and could not be renewed: said as the chat says it.
    const auto failure = chat::token_failure(fresh.error());
    co_return std::unexpected(failure.renewal ? chat::chat_error_sentence(failure) : std::string());
  }
  // The session's copy in guarded memory is wiped when `fresh` goes.
  co_return CommunityToken(std::string(fresh->token.view()));
}

std::string without_token(const TokenResult& token, std::string_view sign_in) {
  if (!token && !token.error().empty()) return token.error();
  return std::string(sign_in);
}

CommandError community_error_text(CommunityErrorKind kind) {
  return research_refused(provider::research::community_error_message(kind));
}

}  // namespace kova::app::research
