// The research library's way to the community library: the one client of the run, the signed-in
// user's access token for one command, and a failed request as the command's error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/research/rest.hpp"

namespace kova::app {
class AppState;
struct CommandError;
}  // namespace kova::app

namespace kova::app::research {

using provider::research::CommunityErrorKind;
using provider::research::ResearchPublisher;

// The client, built on first use from the community endpoint and the research folder and then
// kept; a failed build keeps nothing. No usable endpoint or HTTP client: CredentialVaultUnavailable;
// no research folder: StorageUnavailable.
std::expected<std::shared_ptr<ResearchPublisher>, AppError> research_publisher(AppState& state);

// The signed-in user's access token for one command; its bytes are wiped when it goes.
class CommunityToken {
 public:
  explicit CommunityToken(std::string text) : text_(std::move(text)) {}
  CommunityToken(CommunityToken&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  CommunityToken& operator=(CommunityToken&&) = delete;
  CommunityToken(const CommunityToken&) = delete;
  CommunityToken& operator=(const CommunityToken&) = delete;
  ~CommunityToken() { wipe(); }

  const std::string& text() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

// The access token of one command; a token that expires within a minute is refreshed first.
// Without one: an empty text when there is no chat session or nobody is signed in (the command
// asks for a sign-in), else the sentence of the renewal that failed, which the command says instead.
using TokenResult = std::expected<CommunityToken, std::string>;
async::Task<TokenResult> community_token(AppState& state);

// What a command that needs the token says without one: the renewal's failure, or its own
// sign-in sentence.
std::string without_token(const TokenResult& token, std::string_view sign_in);

// The command error of a failed community request: research_refused with the kind's sentence.
CommandError community_error_text(CommunityErrorKind kind);

}  // namespace kova::app::research
