// The channels the signed-in Telegram account delivers itself.
#include "kova/domain/telegram_account.hpp"

#include <gtest/gtest.h>

namespace kova::domain {
namespace {

TEST(PushedChannelUsernames, PushedRowsInOrderOnlyWhileConnected) {
  TelegramAccountStatus status;
  status.channels = {
      {"Markets", "Markets", true, std::nullopt},
      {"quiet", std::nullopt, false, "not found"},
      {"alpha", std::nullopt, true, std::nullopt},
  };
  struct Case {
    TelegramAccountState state;
    std::vector<std::string> pushed;
  };
  const Case cases[] = {
      {TelegramAccountState::Connected, {"Markets", "alpha"}},
      {TelegramAccountState::Reconnecting, {}},
      {TelegramAccountState::SignedOut, {}},
      {TelegramAccountState::AwaitingCode, {}},
      {TelegramAccountState::NeedsApiCredentials, {}},
  };
  for (const auto& c : cases) {
    status.state = c.state;
    EXPECT_EQ(pushed_channel_usernames(status), c.pushed) << telegram_account_state_name(c.state);
  }
  status.state = TelegramAccountState::Connected;
  status.channels.clear();
  EXPECT_TRUE(pushed_channel_usernames(status).empty());
}

}  // namespace
}  // namespace kova::domain
