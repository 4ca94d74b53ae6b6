// The account service: reading the stored API ID, the status moves, and the session task against
// the loopback Telegram server on a manual clock (posts onto the queue with their photos, a lost
// connection and the reconnect, a closed queue, sign-out with its log-out).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/credential_vault.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/mtproto/testing/fake_telegram.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/testkit/fake_server.hpp"
#include "telegram/telegram_account.hpp"
#include "test_support.hpp"

namespace kova::app::telegram {
namespace {

using domain::TelegramAccountState;
using mtproto::testing::FakeTelegram;
using secret_store::SecretBytes;

class MemoryKeystore : public os_keystore::Keystore {
 public:
  std::optional<std::vector<std::uint8_t>> secret;
  std::expected<std::optional<SecretBytes>, os_keystore::KeystoreError> read() override {
    if (!secret) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes::copy_of(*secret));
  }
  std::expected<void, os_keystore::KeystoreError> store(std::span<const std::uint8_t> s) override {
    secret.emplace(s.begin(), s.end());
    return {};
  }
  std::string_view kind() const override { return "memory"; }
};

class AccountServiceTest : public ::testing::Test {
 protected:
  test_support::TempDir root{"kova-telegram-service"};
  MemoryKeystore keystore;
  std::shared_ptr<CredentialVault> vault = credential_vault::open(root.path(), keystore).value();
  FakeTelegram fake;
  std::shared_ptr<TelegramAccountService> service;
  std::optional<PostReceiver> receiver;

  void SetUp() override {
    ConnectSettings connect;
    connect.server_keys = {fake.public_key()};
    connect.resolve = [host = fake.host(), port = fake.port()](std::int32_t, const std::optional<tgm::DcOption>&) {
      return mtproto::DcAddress{host, port};
    };
    connect.transport_retry = std::chrono::milliseconds(0);
    auto [tx, rx] = async::mpsc::unbounded_channel<QueuedPost>();
    service = new_state(vault, root.path() / "telegram-photos", std::move(connect), std::move(tx));
    receiver.emplace(std::move(rx));
  }
  void TearDown() override { EXPECT_EQ(fake.problems(), std::vector<std::string>{}); }

  void write(std::string_view key, std::string_view value) {
    ASSERT_TRUE(credential_vault::write_secret(*vault, key, SecretBytes::copy_of(value)));
  }
  std::optional<std::string> stored(std::string_view key) {
    auto v = credential_vault::read_secret(*vault, key).value();
    if (!v) return std::nullopt;
    return std::string(v->view());
  }
};

TEST_F(AccountServiceTest, TheStoredApiIdReadsAsASigned32BitNumber) {
  struct Case {
    std::string stored;
    std::optional<std::int32_t> id;
  } cases[] = {{"12345", 12345}, {" 12 ", 12}, {"+123", 123}, {"-5", -5}, {"0", 0},
               {"12a", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
               {"2147483648", std::nullopt}, {"1 2", std::nullopt}};
  write("telegram.api_hash", "hash");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write("telegram.api_id", c.stored);
    auto read = read_api_credentials(*service);
    if (c.id) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->api_id, *c.id);
      EXPECT_EQ(read->api_hash.get(), "hash");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), "Add a Telegram API ID and hash before signing in.");
    }
  }
  write("telegram.api_id", "12a");
  load_stored_credentials(*service);
  EXPECT_EQ(status_snapshot(*service).state, TelegramAccountState::NeedsApiCredentials);
  write("telegram.api_id", " 7 ");
  write("telegram.phone", "+1555");
  load_stored_credentials(*service);
  EXPECT_EQ(status_snapshot(*service).state, TelegramAccountState::SignedOut);
  EXPECT_EQ(status_snapshot(*service).phone, "+1555");
}

TEST_F(AccountServiceTest, StatusMoves) {
  EXPECT_FALSE(set_api_credentials(*service, 0, "h"));
  EXPECT_FALSE(set_api_credentials(*service, 5, " \t "));
  EXPECT_FALSE(stored("telegram.api_id"));
  ASSERT_TRUE(set_api_credentials(*service, 42, "  secret  "));
  EXPECT_EQ(stored("telegram.api_id"), "42");
  EXPECT_EQ(stored("telegram.api_hash"), "secret");

  set_connected(*service, "Ada", {{"markets", "Markets", true, std::nullopt}});
  set_password_hint(*service, "hint");
  tgm::TelegramError flood = tgm::TelegramError::of(tgm::TelegramErrorKind::FloodWait);
  flood.seconds = 30;
  EXPECT_EQ(record_error(*service, flood).text(), "Telegram is rate-limiting for 30s");
  auto s = status_snapshot(*service);
  EXPECT_EQ(s.state, TelegramAccountState::Connected);
  EXPECT_EQ(s.retry_after_seconds, 30u);
  EXPECT_EQ(s.channels.size(), 1u);

  set_state(*service, TelegramAccountState::Reconnecting);
  s = status_snapshot(*service);
  EXPECT_TRUE(s.channels.empty());
  EXPECT_FALSE(s.message);
  EXPECT_EQ(s.retry_after_seconds, 30u);  // kept until another error, a connect or a reset
  set_connected(*service, std::nullopt, {});
  s = status_snapshot(*service);
  EXPECT_EQ(s.account_name, "Ada");
  EXPECT_FALSE(s.retry_after_seconds);
  EXPECT_FALSE(s.password_hint);

  set_phone(*service, "+1555");
  set_password_hint(*service, "hint");
  ASSERT_TRUE(set_api_credentials(*service, 43, "other"));
  s = status_snapshot(*service);
  EXPECT_EQ(s.state, TelegramAccountState::SignedOut);
  EXPECT_FALSE(s.phone);
  EXPECT_EQ(s.account_name, "Ada");
  EXPECT_EQ(s.password_hint, "hint");

  EXPECT_EQ(normalise_username("  @@Markets "), "Markets");
  EXPECT_EQ(asset_url_for_path("/data files/telegram-photos/markets-1234.jpg"),
            "asset://localhost/data%20files/telegram-photos/markets-1234.jpg");
  EXPECT_EQ(asset_url_for_path(std::string("/a/\xff.jpg")), std::nullopt);
}

class SessionTaskTest : public AccountServiceTest {
 protected:
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};

  void SetUp() override {
    AccountServiceTest::SetUp();
    fake.add_account({.phone = "+15550001", .code = "24680", .user_id = 501, .first_name = "Ada"});
    fake.add_channel({.username = "markets", .id = 7001, .access_hash = 99, .title = "Markets"});
    ASSERT_TRUE(set_api_credentials(*service, 12345, "hash"));
    set_phone(*service, "+15550001");
  }

  // Signs in on the server and activates the session with the channel list.
  void activate(std::vector<domain::TelegramChannel> channels) {
    auto c = connect(*service, 12345, std::nullopt).value();
    auto token = rt.block_on(tgm::request_login_code(c, "+15550001", "hash")).value().value();
    ASSERT_TRUE(rt.block_on(tgm::sign_in(c, token, "24680")).value());
    auto status = rt.block_on(activate_session("Ada", service, std::move(c), std::move(channels))).value();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->state, TelegramAccountState::Connected);
  }
  std::optional<QueuedPost> next_post() {
    auto r = rt.block_on(async::with_timeout(receiver->recv(), std::chrono::hours(1))).value();
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
};

TEST_F(SessionTaskTest, PostsReachTheQueueAndTheSessionReconnects) {
  activate({{"@markets", "Markets", domain::NewsDelivery::FeedAndToast, domain::ChannelImpactMode::Keyword},
            {"nothing_here", "", domain::NewsDelivery::FeedOnly, domain::ChannelImpactMode::Keyword},
            {"off_one", "", domain::NewsDelivery::Off, domain::ChannelImpactMode::Keyword}});
  auto s = status_snapshot(*service);
  ASSERT_EQ(s.channels.size(), 2u);
  EXPECT_EQ(s.channels[0].username, "markets");
  EXPECT_TRUE(s.channels[0].pushed);
  EXPECT_EQ(s.channels[1].problem, "@nothing_here could not be joined");
  EXPECT_EQ(stored("telegram.phone"), "+15550001");
  ASSERT_TRUE(stored("telegram.session"));

  ASSERT_TRUE(testkit::wait_until([&] { return fake.count("updates.getState") >= 1; }));
  fake.publish({.channel = "markets", .id = 1234, .text = "Chart", .photo = true});
  auto post = next_post();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->username, "markets");
  EXPECT_EQ(post->post.data_post, "markets/1234");
  ASSERT_TRUE(post->post.photo_url);
  EXPECT_TRUE(post->post.photo_url->ends_with("/telegram-photos/markets-1234.jpg")) << *post->post.photo_url;
  EXPECT_TRUE(std::filesystem::exists(root.path() / "telegram-photos" / "markets-1234.jpg"));

  // The connection is lost: reconnecting, then after 2 s (and a jitter of under a quarter of a
  // second) a new follow and connected again.
  fake.cut_connections();
  ASSERT_TRUE(testkit::wait_until([&] { return status_snapshot(*service).state == TelegramAccountState::Reconnecting; }));
  EXPECT_TRUE(status_snapshot(*service).channels.empty());
  const int resolves = fake.count("contacts.resolveUsername");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(2250));
  ASSERT_TRUE(testkit::wait_until([&] { return status_snapshot(*service).state == TelegramAccountState::Connected; }));
  EXPECT_GT(fake.count("contacts.resolveUsername"), resolves);
  EXPECT_EQ(status_snapshot(*service).account_name, "Ada");

  // A post published while nobody listened arrives, then live ones again.
  fake.publish({.channel = "markets", .id = 1235, .text = "Again"});
  post = next_post();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->post.data_post, "markets/1235");

  // Nobody reads the queue any more: posts are dropped, the session stays.
  receiver.reset();
  fake.publish({.channel = "markets", .id = 1236, .text = "Unread"});
  fake.publish({.channel = "markets", .id = 1237, .text = "Unread too"});
  EXPECT_EQ(status_snapshot(*service).state, TelegramAccountState::Connected);

  // Sign-out stops the task, which logs its session out; the session is forgotten.
  auto out = rt.block_on(sign_out(service)).value();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, TelegramAccountState::SignedOut);
  EXPECT_EQ(fake.count("auth.logOut"), 1);
  EXPECT_FALSE(stored("telegram.session"));
  EXPECT_FALSE(stored("telegram.phone"));
}

TEST_F(SessionTaskTest, ARestoreThatCannotReachTelegramKeepsTryingAndARevokedOneSignsOut) {
  activate({});
  const std::string session = stored("telegram.session").value();
  (void)rt.block_on(sign_out(service)).value();
  EXPECT_EQ(fake.count("auth.logOut"), 1);

  // The stored session of another run, whose authorisation was logged out: signed out and gone.
  write("telegram.session", session);
  rt.block_on(restore_session(service, {})).value();
  EXPECT_EQ(status_snapshot(*service).state, TelegramAccountState::SignedOut);
  EXPECT_FALSE(stored("telegram.session"));

  // Not reachable: reconnecting, and the session task's reconnect loop follows anew after 2 s
  // (and its jitter).
  write("telegram.session", session);
  fake.fail("updates.getState", 500, "INTERNAL_SERVER_ERROR");
  rt.block_on(restore_session(service, {})).value();
  EXPECT_EQ(status_snapshot(*service).state, TelegramAccountState::Reconnecting);
  EXPECT_FALSE(status_snapshot(*service).message);
  const int asked = fake.count("updates.getState");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(2250));
  // The new session's catch-up asks the server again.
  EXPECT_TRUE(testkit::wait_until([&] { return fake.count("updates.getState") > asked; }));
  (void)rt.block_on(sign_out(service)).value();
}

}  // namespace
}  // namespace kova::app::telegram
