// The account commands: status, code request, code submission, sign-out. Every sign-in outcome
// is reported in the answered state; only a missing session or local store fails a command.
#include "chat/chat_account.hpp"

#include "chat/chat_reader.hpp"
#include "chat/chat_session.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/chat.hpp"
#include "kova/storage/store.hpp"
#include "kova/text/ascii.hpp"

namespace kova::app::commands {

namespace {

using namespace std::chrono_literals;

CommandError no_session() { return app_error_to_command_error(AppError(AppErrorKind::CredentialVaultUnavailable)); }

}  // namespace

async::Task<Result<domain::ChatAccountStatus>> get_chat_account_status(Context& ctx) {
  auto session = chat::chat_session(ctx.state());
  if (!session) {
    domain::ChatAccountStatus off;
    off.message = std::string(chat::not_configured_sentence);
    co_return off;
  }
  co_await session->wait_ready(10s);
  co_return session->account_state();
}

async::Task<Result<domain::ChatAccountStatus>> request_chat_code(Context& ctx, const domain::ChatEmailInput& input) {
  auto session = chat::chat_session(ctx.state());
  if (!session) co_return std::unexpected(no_session());
  co_await session->request_code(input.email);
  co_return session->account_state();
}

async::Task<Result<domain::ChatAccountStatus>> submit_chat_code(Context& ctx, const domain::ChatCodeInput& input) {
  auto session = chat::chat_session(ctx.state());
  if (!session) co_return std::unexpected(no_session());
  std::optional<std::string_view> email;
  if (input.email) email = *input.email;
  const auto before = session->user_id();
  // With nobody signed in, the local tables are those of the account signed in last and not
  // signed out since (a sign-out empties them): its address tells whether it is this one.
  // Named, not written in the co_await: GCC 12 would destroy the lambda, and drop its hold on the
  // session, twice.
  auto stored_email = [session] { return session->account_email(); };
  std::optional<std::string> earlier_address;
  if (!before) earlier_address = co_await async::run_blocking(stored_email);
  co_await session->submit_code(input.code, email);
  auto reader = chat::chat_reader(ctx.state());
  const auto now = session->user_id();
  if (reader && now) {
    bool same_user = before == now;
    if (!before && earlier_address) {
      const auto address = co_await async::run_blocking(stored_email);
      same_user = address && text::equals_ignoring_ascii_case(*address, *earlier_address);
    }
    // Another user: nothing of the previous one's chat is kept.
    if (!same_user) {
      session->set_profile_names(std::nullopt, std::nullopt);
      reader->clear_session();
      reader->forget_user();
      co_await reader->clear_store();
    }
    chat::spawn_live_updates(reader);
  }
  co_return session->account_state();
}

async::Task<Result<domain::ChatAccountStatus>> sign_out_chat_account(Context& ctx) {
  auto session = chat::chat_session(ctx.state());
  if (!session) co_return std::unexpected(no_session());
  // The live connection ends first, so that nothing more reaches the UI while the vault
  // entries go and the logout request waits for its answer.
  if (auto reader = chat::chat_reader(ctx.state())) reader->clear_session();
  co_await session->sign_out();
  auto state = session->account_state();
  // The local chat tables go with the account; the sign-out itself stands whatever happens here.
  auto cleared = co_await ctx.store_work([](storage::Store& store) { return storage::chat::clear(store); });
  if (!cleared || !*cleared) {
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::StorageUnavailable)));
  }
  co_return state;
}

}  // namespace kova::app::commands
