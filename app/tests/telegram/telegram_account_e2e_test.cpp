// The Telegram account commands through the real executable against the loopback Telegram
// server: the fresh status, credentials refused and stored, code requests refused and rate
// limited, sign-in with code and two-step password, the followed channels with a photo post on
// disk, the session back after a restart on the same data root, sign-out and clearing; the
// channels the account delivers are not read from their public pages while it is connected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kova/domain/settings.hpp"
#include "kova/mtproto/testing/fake_telegram.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using mtproto::testing::FakeTelegram;
using test_support::HeadlessApp;
using test_support::HeadlessOptions;
using test_support::TempDir;

std::string text_of(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  if (f == nullptr) return "<missing>";
  if (f->is_null()) return "<null>";
  return f->is_string() ? f->as_string() : std::string("<not text>");
}

class TelegramEndToEnd : public ::testing::Test {
 protected:
  FakeTelegram fake;
  TempDir files{"kova-telegram-e2e"};
  std::filesystem::path key_file = files.path() / "server-key.pem";

  void SetUp() override {
    std::ofstream(key_file) << fake.public_key_pem();
    fake.add_account({.phone = "+15550002", .code = "13579", .password = "open sesame", .hint = "cave",
                      .user_id = 502, .first_name = "Bo", .last_name = "Lee"});
    fake.add_account({.phone = "+15550001", .code = "24680", .user_id = 501, .first_name = "Ada"});
    // The default settings follow these two; the second is unknown to the server.
    fake.add_channel({.username = "kova_zirurur_news", .id = 7001, .access_hash = 99, .title = "Kova News"});
  }
  void TearDown() override { EXPECT_EQ(fake.problems(), std::vector<std::string>{}); }

  HeadlessOptions options(std::optional<std::filesystem::path> folder = std::nullopt) {
    HeadlessOptions o;
    // The data centres only: the news feed reads the channels' public pages from the group's
    // preview host, which is not this server.
    const std::string server = "tcp://127.0.0.1:" + std::to_string(fake.port());
    o.endpoints = {{"telegram.dc1", server}, {"telegram.dc2", server}, {"telegram.dc3", server},
                   {"telegram.dc4", server}, {"telegram.dc5", server}};
    o.env = {{"KOVA_TELEGRAM_SERVER_KEY_FILE", key_file.string()}};
    o.folder = std::move(folder);
    return o;
  }
};

TEST_F(TelegramEndToEnd, CredentialsAndCodeRequests) {
  HeadlessApp kova(options());
  ASSERT_TRUE(kova.wait_ready());
  auto fresh = kova.call("get_telegram_account_status");
  ASSERT_TRUE(fresh.ok) << fresh.line;
  EXPECT_EQ(fresh.line.substr(fresh.line.find("\"ok\":")),
            R"("ok":{"state":"needsApiCredentials","accountName":null,"phone":null,"passwordHint":null,)"
            R"("message":null,"retryAfterSeconds":null,"channels":[]}})");

  auto early = kova.call("request_telegram_login_code", R"({"input":{"phone":"+15550001"}})");
  ASSERT_FALSE(early.ok);
  EXPECT_EQ(text_of(early.result, "code"), "telegram_account");
  EXPECT_EQ(text_of(early.result, "message"), "Add a Telegram API ID and hash before signing in.");

  for (const char* refused : {R"({"input":{"apiId":0,"apiHash":"abc"}})", R"({"input":{"apiId":5,"apiHash":"  "}})"}) {
    auto answer = kova.call("set_telegram_api_credentials", refused);
    ASSERT_FALSE(answer.ok) << refused;
    EXPECT_EQ(text_of(answer.result, "message"), "Enter the API ID and hash from my.telegram.org.");
  }
  auto stored = kova.call("set_telegram_api_credentials", R"({"input":{"apiId":12345,"apiHash":"  0123abcd  "}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  EXPECT_EQ(text_of(stored.result, "state"), "signedOut");

  auto blank = kova.call("request_telegram_login_code", R"({"input":{"phone":" \t "}})");
  ASSERT_FALSE(blank.ok);
  EXPECT_EQ(text_of(blank.result, "message"), "Enter the phone number of the Telegram account.");

  fake.fail("auth.sendCode", 420, "FLOOD_WAIT_61");
  auto limited = kova.call("request_telegram_login_code", R"({"input":{"phone":"+15550001"}})");
  ASSERT_FALSE(limited.ok);
  EXPECT_EQ(text_of(limited.result, "message"), "Telegram is rate-limiting for 61s");
  auto status = kova.call("get_telegram_account_status");
  EXPECT_EQ(status.result.find("retryAfterSeconds")->number_text(), "61");
  EXPECT_EQ(text_of(status.result, "message"), "Telegram is rate-limiting for 61s");
  EXPECT_EQ(text_of(status.result, "state"), "signedOut");

  auto unknown = kova.call("request_telegram_login_code", R"({"input":{"phone":"+19990000"}})");
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(text_of(unknown.result, "message"), "Telegram did not accept that phone number");

  auto no_code = kova.call("submit_telegram_login_code", R"({"input":{"code":"12345"}})");
  ASSERT_FALSE(no_code.ok);
  EXPECT_EQ(text_of(no_code.result, "message"), "Ask Telegram for a new login code first.");

  auto cleared = kova.call("clear_telegram_api_credentials");
  ASSERT_TRUE(cleared.ok) << cleared.line;
  EXPECT_EQ(text_of(cleared.result, "state"), "needsApiCredentials");
  auto after = kova.call("request_telegram_login_code", R"({"input":{"phone":"+15550001"}})");
  EXPECT_EQ(text_of(after.result, "message"), "Add a Telegram API ID and hash before signing in.");
}

TEST_F(TelegramEndToEnd, SignInFollowRestartAndSignOut) {
  TempDir folder("kova-telegram-run");
  {
    HeadlessApp kova(options(folder.path()));
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_TRUE(kova.call("set_telegram_api_credentials", R"({"input":{"apiId":12345,"apiHash":"0123abcd"}})").ok);
    auto code = kova.call("request_telegram_login_code", R"({"input":{"phone":" +15550002 "}})");
    ASSERT_TRUE(code.ok) << code.line;
    EXPECT_EQ(text_of(code.result, "state"), "awaitingCode");
    EXPECT_EQ(text_of(code.result, "phone"), "+15550002");

    auto wrong = kova.call("submit_telegram_login_code", R"({"input":{"code":"00000"}})");
    ASSERT_FALSE(wrong.ok);
    EXPECT_EQ(text_of(wrong.result, "message"), "that login code was not accepted");
    auto password = kova.call("submit_telegram_login_code", R"({"input":{"code":" 13579 "}})");
    ASSERT_TRUE(password.ok) << password.line;
    EXPECT_EQ(text_of(password.result, "state"), "awaitingPassword");
    EXPECT_EQ(text_of(password.result, "passwordHint"), "cave");

    auto connected = kova.call("submit_telegram_password", R"({"input":{"password":"open sesame"}})", "main",
                               std::chrono::seconds(30));
    ASSERT_TRUE(connected.ok) << connected.line;
    EXPECT_EQ(text_of(connected.result, "state"), "connected");
    EXPECT_EQ(text_of(connected.result, "accountName"), "Bo Lee");
    const auto& channels = connected.result.find("channels")->as_array();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(text_of(channels[0], "username"), "kova_zirurur_news");
    EXPECT_EQ(text_of(channels[0], "title"), "Kova News");
    EXPECT_TRUE(channels[0].find("pushed")->as_bool());
    EXPECT_EQ(text_of(channels[1], "problem"), "@earnings_pulse_us could not be joined");
    EXPECT_FALSE(channels[1].find("pushed")->as_bool());

    // A post with a photo reaches the photo folder.
    ASSERT_TRUE(testkit::wait_until([&] { return fake.count("updates.getState") >= 1; }, std::chrono::seconds(20)));
    fake.publish({.channel = "kova_zirurur_news", .id = 1234, .text = "Chart of the day", .photo = true});
    const auto photo = kova.data_root() / "telegram-photos" / "kova_zirurur_news-1234.jpg";
    EXPECT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(photo); }, std::chrono::seconds(20)));
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
  {
    HeadlessApp again(options(folder.path()));
    ASSERT_TRUE(again.wait_ready());
    std::string state;
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          state = text_of(again.call("get_telegram_account_status").result, "state");
          return state == "connected";
        },
        std::chrono::seconds(20)))
        << state;
    auto status = again.call("get_telegram_account_status");
    EXPECT_EQ(text_of(status.result, "accountName"), "+15550002");

    auto signed_out = again.call("sign_out_telegram_account", "{}", "main", std::chrono::seconds(30));
    ASSERT_TRUE(signed_out.ok) << signed_out.line;
    EXPECT_EQ(text_of(signed_out.result, "state"), "signedOut");
    EXPECT_EQ(signed_out.result.find("channels")->as_array().size(), 0u);
    EXPECT_GE(fake.count("auth.logOut"), 1);
  }
  {
    // Signed out for good: the next start stays signed out.
    HeadlessApp third(options(folder.path()));
    ASSERT_TRUE(third.wait_ready());
    EXPECT_EQ(text_of(third.call("get_telegram_account_status").result, "state"), "signedOut");
  }
}

TEST_F(TelegramEndToEnd, ChannelsTheAccountDeliversAreNotReadFromTheirPages) {
  fake.add_channel({.username = "markets", .id = 7002, .access_hash = 98, .title = "Markets"});
  testkit::FakeServer preview;
  preview.route("GET", "/s/*", testkit::Reply::text("<html></html>", "text/html"));
  auto o = options();
  o.endpoints["telegram.preview"] = preview.base_url();
  HeadlessApp kova(o);
  ASSERT_TRUE(kova.wait_ready());
  const auto asked = [&](std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : preview.requests()) n += r.path == path;
    return n;
  };
  // "Markets" as the user wrote it; "quiet" is unknown to the account and read from its page.
  auto settings = domain::ApplicationSettings::make_default();
  settings.news_alerts.channels = {
      {"Markets", "Markets", domain::NewsDelivery::FeedAndToast, domain::ChannelImpactMode::Keyword},
      {"quiet", "Quiet", domain::NewsDelivery::FeedOnly, domain::ChannelImpactMode::Keyword},
  };
  auto saved = kova.call("save_application_settings",
                         R"({"input":{"settings":)" + domain::serialize_application_settings(settings) + "}}");
  ASSERT_TRUE(saved.ok) << saved.line;
  ASSERT_TRUE(testkit::wait_until([&] { return asked("/s/Markets") >= 1; }, std::chrono::seconds(20)));

  ASSERT_TRUE(kova.call("set_telegram_api_credentials", R"({"input":{"apiId":12345,"apiHash":"0123abcd"}})").ok);
  ASSERT_TRUE(kova.call("request_telegram_login_code", R"({"input":{"phone":"+15550001"}})").ok);
  auto connected = kova.call("submit_telegram_login_code", R"({"input":{"code":"24680"}})", "main",
                             std::chrono::seconds(30));
  ASSERT_TRUE(connected.ok) << connected.line;
  ASSERT_EQ(text_of(connected.result, "state"), "connected");
  const auto& channels = connected.result.find("channels")->as_array();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_TRUE(channels[0].find("pushed")->as_bool());
  EXPECT_FALSE(channels[1].find("pushed")->as_bool());

  // A cycle that began before the sign-in has asked for both by the time it reads "quiet".
  const auto quiet = asked("/s/quiet");
  ASSERT_TRUE(testkit::wait_until([&] { return asked("/s/quiet") > quiet; }, std::chrono::seconds(25)));
  const auto markets = asked("/s/Markets");
  const auto later = asked("/s/quiet");
  ASSERT_TRUE(testkit::wait_until([&] { return asked("/s/quiet") >= later + 2; }, std::chrono::seconds(35)));
  EXPECT_EQ(asked("/s/Markets"), markets);

  // Signed out, the next cycle reads its page again.
  auto signed_out = kova.call("sign_out_telegram_account", "{}", "main", std::chrono::seconds(30));
  ASSERT_TRUE(signed_out.ok) << signed_out.line;
  EXPECT_TRUE(testkit::wait_until([&] { return asked("/s/Markets") > markets; }, std::chrono::seconds(25)));
}

}  // namespace
}  // namespace kova::app
