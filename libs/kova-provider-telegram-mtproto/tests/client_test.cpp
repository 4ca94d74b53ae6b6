// The account layer against the loopback Telegram server: error texts and classification,
// display names, post records, sign-in with code and password, following, the update stream with
// its catch-up after a restart, and the pump with its photo downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <source_location>
#include <thread>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/mtproto/testing/fake_telegram.hpp"
#include "kova/provider/telegram_mtproto/client.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::telegram_mtproto {
namespace {

using mtproto::RpcFailure;
using mtproto::TlObject;
using mtproto::TlValue;
using mtproto::testing::FakeTelegram;

// Every row goes the same way: a failure is built from its name, classified into a TelegramError,
// and turned into the sentence the user reads.
TEST(TelegramErrors, ClassificationAndTexts) {
  struct Case {
    std::string name;
    // The number a failure carries beside its name. A flood wait of 30 reads "30s", and one that
    // arrives without a number reads "0s" instead of failing.
    std::optional<std::uint32_t> value;
    std::string text;
  } cases[] = {
      {"FLOOD_WAIT", 30u, "Telegram is rate-limiting for 30s"},
      {"FLOOD_WAIT", std::nullopt, "Telegram is rate-limiting for 0s"},
      {"FLOOD_PREMIUM_WAIT", 5u, "Telegram is rate-limiting for 5s"},
      {"API_ID_INVALID", std::nullopt, "Telegram refused the API ID or hash"},
      {"API_ID_PUBLISHED_FLOOD", std::nullopt, "Telegram refused the API ID or hash"},
      {"PHONE_NUMBER_INVALID", std::nullopt, "Telegram did not accept that phone number"},
      {"PHONE_NUMBER_BANNED", std::nullopt, "Telegram did not accept that phone number"},
      {"PHONE_CODE_EMPTY", std::nullopt, "that login code was not accepted"},
      {"PHONE_CODE_INVALID", std::nullopt, "that login code was not accepted"},
      {"PHONE_CODE_EXPIRED", std::nullopt, "that login code was not accepted"},
      {"PASSWORD_HASH_INVALID", std::nullopt, "that two-factor password was not accepted"},
      {"PHONE_CODE_HASH_EMPTY", std::nullopt, "Telegram is unreachable: rpc error 400: PHONE_CODE_HASH_EMPTY"},
  };
  for (const auto& c : cases) {
    // The code is 400 in every row, so the name alone must pick the text. PHONE_CODE_HASH_EMPTY
    // guards against matching on the start of a name: it begins like the three rejected-code rows,
    // yet must come out as unreachable with code and name spelled out.
    RpcFailure f = RpcFailure::rpc(400, c.name);
    f.value = c.value;
    EXPECT_EQ(sign_in_error_text(classify_rpc_error(f)), c.text) << c.name;
  }
  // A transport failure has no RPC code, so its message follows the prefix directly, without "rpc
  // error".
  EXPECT_EQ(sign_in_error_text(classify_rpc_error(RpcFailure::transport("connection refused"))),
            "Telegram is unreachable: connection refused");
  EXPECT_EQ(sign_in_error_text(sign_in_error_from(SignUpRequired{})),
            "that number has no Telegram account; create one in an official client first");
  EXPECT_EQ(sign_in_error_text(sign_in_error_from(PasswordOutOfSequence{})),
            "Telegram is unreachable: a password was required out of sequence");
  // The detail holds the bare channel name; the text adds the @ itself.
  TelegramError join = TelegramError::of(TelegramErrorKind::ChannelNotJoinable);
  join.detail = "markets";
  EXPECT_EQ(sign_in_error_text(join), "@markets could not be joined");
}

TEST(TelegramRecords, DisplayNamesAndPosts) {
  struct Case {
    SignedInUser user;
    std::string name;
  } cases[] = {
      {{.id = 1, .first_name = "Ada"}, "Ada"},
      {{.id = 2, .first_name = "Ada", .last_name = "Lovelace"}, "Ada Lovelace"},
      {{.id = 3, .username = "ada"}, "@ada"},
      {{.id = 4, .first_name = " ", .last_name = "  ", .username = "ada"}, "@ada"},
      {{.id = 5}, "id 5"},
      {{.id = 6, .username = "x", .empty = true}, "id 6"},
  };
  // The first half of the pair is the name, the second the account id. A name of nothing but
  // spaces counts as absent, so row 4 falls back to the username, and an account marked empty
  // shows its id even though row 6 has a username.
  for (const auto& c : cases) EXPECT_EQ(account_display_name(c.user).first, c.name);

  auto message = TlObject::make("message")
                     .set("id", std::int32_t{42})
                     .set("peer_id", TlObject::make("peerChannel").set("channel_id", std::int64_t{1}))
                     .set("date", std::int32_t{1700000000})
                     .set("message", TlValue::text("  Rates unchanged \n"));
  // The address is built from the username passed in and the message id, giving "markets/42"; the
  // channel id 1 inside peer_id does not appear in it.
  const auto post = channel_post_from_message("markets", message);
  EXPECT_EQ(post.data_post, "markets/42");
  // 1700000000 seconds after the Unix epoch, written in UTC with an explicit offset.
  EXPECT_EQ(post.published_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(post.text, "Rates unchanged");
  EXPECT_FALSE(post.photo_url);
}

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

// Fixture that gives each test its own server, runtime and folder, so accounts, request counts and
// published posts never carry over from one test to the next.
class AccountTest : public ::testing::Test {
 protected:
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  // Must stay declared after the clock: members are initialised in declaration order, and this one
  // copies the clock pointer. Sharing it puts the deadlines that tests compute from clock->now()
  // on the runtime's own time line.
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
  FakeTelegram fake;
  // Only a path is made here, nothing on disk. The random suffix keeps test processes that run
  // side by side out of each other's downloads.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("kova-telegram-" + std::to_string(std::random_device()()));

  void SetUp() override {
    // The first account signs in with a code alone. The second also needs a password, and has just
    // a last name, which is why its display name is later "Bo".
    fake.add_account({.phone = "+15550001", .code = "24680", .user_id = 501, .first_name = "Ada"});
    fake.add_account({.phone = "+15550002", .code = "13579", .password = "open sesame", .hint = "cave",
                      .user_id = 502, .last_name = "Bo"});
    fake.add_channel({.username = "markets", .id = 7001, .access_hash = 99, .title = "Markets"});
    fake.add_channel({.username = "macro", .id = 7002, .access_hash = 98, .title = "Macro"});
    // A person's username, not a channel's, for the case where a name resolves to something that
    // cannot be followed.
    fake.add_channel({.username = "someone", .id = 88, .title = "Some One", .is_user = true});
  }
  void TearDown() override {
    // Runs after every test of the fixture, so a problem recorded by the server fails a test whose
    // own checks all passed.
    EXPECT_EQ(fake.problems(), std::vector<std::string>{});
    std::error_code ec;
    // The error_code overload does not throw, and a folder that no test created is not an error.
    std::filesystem::remove_all(folder, ec);
  }

  ConnectOptions options() {
    ConnectOptions o;
    o.api_id = 12345;
    o.server_keys = {fake.public_key()};
    // Both arguments are ignored, so whichever data centre the client asks for, it is led to the
    // one loopback server.
    o.resolve = [host = fake.host(), port = fake.port()](std::int32_t, const std::optional<DcOption>&) {
      return mtproto::DcAddress{host, port};
    };
    o.call_timeout = std::chrono::hours(1);
    return o;
  }

  // Drives one task to its end on the fixture's runtime. The value() here unwraps the result of
  // block_on; when T is itself a result, the caller needs a second value() for the Telegram
  // outcome. The default source location is taken at the call, so it names the test's line and not
  // this helper's.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    return testkit::block_on(rt, std::move(task), where).value();
  }

  // Connects and signs in with the account that has no password, so sign_in answers with the user
  // in one step. The check is an EXPECT because the ASSERT macros cannot be used in a function
  // that returns a value.
  TelegramConnection signed_in(std::optional<std::string> session = std::nullopt) {
    auto c = connect_client(options(), session).value();
    auto token = run(request_login_code(c, "+15550001", "hash")).value();
    auto user = run(sign_in(c, token, "24680")).value();
    EXPECT_TRUE(std::holds_alternative<SignedInUser>(user));
    return c;
  }
};

TEST_F(AccountTest, ACodeSignInAndAPasswordSignIn) {
  auto c = connect_client(options(), std::nullopt).value();
  auto refused = run(request_login_code(c, "+19999999", "hash"));
  ASSERT_FALSE(refused);
  // Asking for a code fails with a plain RPC failure, which goes through classify_rpc_error; the
  // later steps have error types of their own and go through sign_in_error_from.
  EXPECT_EQ(classify_rpc_error(refused.error()).kind, TelegramErrorKind::PhoneRejected);

  auto token = run(request_login_code(c, "+15550002", "hash")).value();
  // A wrong code does not use up the token: the same one is accepted with the right code just
  // below.
  auto wrong = run(sign_in(c, token, "11111"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(sign_in_error_from(wrong.error()).kind, TelegramErrorKind::CodeRejected);
  // The code is right, but this account has a password, so success here means a PasswordStep and
  // not yet a user.
  auto step = run(sign_in(c, token, "13579")).value();
  ASSERT_TRUE(std::holds_alternative<PasswordStep>(step));
  EXPECT_EQ(password_hint(std::get<PasswordStep>(step)), "cave");
  // The trailing space is the point: a client that trimmed the password would be let in, and this
  // check would fail.
  auto bad = run(check_password(c, std::get<PasswordStep>(step), "open sesame "));
  ASSERT_FALSE(bad);
  EXPECT_EQ(sign_in_error_from(bad.error()).kind, TelegramErrorKind::PasswordRejected);

  // The second attempt signs in again with the same token and code to get a new PasswordStep, and
  // leaves the one spent on the wrong password alone.
  auto again = run(sign_in(c, token, "13579")).value();
  auto user = run(check_password(c, std::get<PasswordStep>(again), "open sesame")).value();
  EXPECT_EQ(account_display_name(user), (std::pair<std::string, std::int64_t>{"Bo", 502}));
  EXPECT_EQ(run(check_authorised(c)), true);
  run(log_out(c));
  // Being signed out is an ordinary false, not an error, and the connection still answers after
  // log_out.
  EXPECT_EQ(run(check_authorised(c)), false);
}

TEST_F(AccountTest, ResolvingAndJoining) {
  auto c = signed_in();
  auto markets = run(resolve_username(c, "markets")).value();
  ASSERT_TRUE(markets);
  EXPECT_EQ(markets->id, 7001);
  EXPECT_EQ(markets->title, "Markets");
  EXPECT_TRUE(markets->channel);
  EXPECT_TRUE(run(join_channel(c, *markets)));
  // An unknown username is a successful lookup with an empty result; value() would fail here if it
  // were reported as an error.
  EXPECT_EQ(run(resolve_username(c, "nobody")).value(), std::nullopt);
  auto user = run(resolve_username(c, "someone")).value();
  ASSERT_TRUE(user);
  // A person resolves just as a channel does, so callers must look at this flag before they treat
  // the result as a channel.
  EXPECT_FALSE(user->channel);
  EXPECT_EQ(user->title, "Some One");
  // The channel's hash is in the session text, so a restart can address it.
  auto text = session_to_json(*c.store).value();
  EXPECT_NE(text.json.find("7001"), std::string::npos);
}

TEST_F(AccountTest, PostsOfFollowedChannelsWithPhotosAndCatchUpAfterARestart) {
  auto c = signed_in();
  auto markets = run(resolve_username(c, "markets")).value().value();
  ASSERT_TRUE(run(join_channel(c, markets)));
  // Maps a channel id to its username. The id decides whether a post is reported, and the username
  // goes into its address and photo file name.
  FollowedMap followed{{7001, "markets"}};
  UpdateStream stream(c);
  async::CancellationToken stop;
  const auto far = [&] { return clock->now() + std::chrono::hours(1); };

  // Nothing yet: the catch-up of a fresh session asks only the state.
  auto nothing = run(run_update_pump(stream, c, followed, folder, clock->now(), stop));
  // The deadline had already come, so the result is empty. The pump has three outcomes: empty when
  // time runs out, an error when the stream ends, and a post otherwise.
  EXPECT_FALSE(nothing);
  EXPECT_EQ(fake.count("updates.getState"), 1);

  // The first four publications must be passed over within one pump call: a channel that is not
  // followed, a blank text, a service message and a private chat. The fifth is what the call
  // returns.
  fake.publish({.channel = "macro", .id = 5, .text = "not followed"});
  fake.publish({.channel = "markets", .id = 6, .text = "   "});
  fake.publish({.channel = "markets", .id = 7, .text = "", .service = true});
  fake.publish({.id = 8, .text = "hello", .private_chat = true});
  fake.publish({.channel = "markets", .id = 1234, .text = "Chart of the day", .photo = true});
  auto pumped = run(run_update_pump(stream, c, followed, folder, far(), stop));
  // The outer test is for an answer before the deadline, the inner one for a post and not an
  // error; both are needed before the double dereference.
  ASSERT_TRUE(pumped && *pumped);
  EXPECT_EQ((*pumped)->username, "markets");
  EXPECT_EQ((*pumped)->post.data_post, "markets/1234");
  EXPECT_EQ((*pumped)->post.text, "Chart of the day");
  ASSERT_TRUE((*pumped)->photo);
  EXPECT_EQ((*pumped)->photo->filename(), "markets-1234.jpg");
  EXPECT_EQ(std::filesystem::file_size(*(*pumped)->photo), 600u * 1024);
  // The 614,400 bytes took two requests, so the file on disk is joined from parts.
  EXPECT_EQ(fake.count("upload.getFile"), 2);

  // An edit is no post.
  fake.publish({.channel = "markets", .id = 1234, .text = "Chart of the day (edited)", .edit = true});
  // Published after the edit, so if the edit counted as a post, the next pump would return 1234
  // again instead of 1235.
  fake.publish({.channel = "markets", .id = 1235, .text = "Second"});
  auto second = run(run_update_pump(stream, c, followed, folder, far(), stop));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->post.data_post, "markets/1235");
  // Has to come before the session text is taken, since the restart below resumes from the
  // position saved in that text.
  ASSERT_TRUE(stream.sync_update_state());
  const std::string saved = session_to_json(*c.store).value().json;
  // The connection is moved away and c must not be used afterwards. Closing it first is what
  // leaves post 1236 without a listener.
  run(disconnect(std::move(c)));

  // Posted while nobody listens: the next stream's catch-up delivers it.
  fake.publish({.channel = "markets", .id = 1236, .text = "While you were away"});
  auto back = connect_client(options(), saved).value();
  UpdateStream resumed(back);
  auto caught = run(run_update_pump(resumed, back, followed, folder, far(), stop));
  ASSERT_TRUE(caught && *caught);
  // Getting 1236, and not 1234 or 1235 again, shows that the saved position lay behind the posts
  // already delivered.
  EXPECT_EQ((*caught)->post.data_post, "markets/1236");
  EXPECT_GE(fake.count("updates.getChannelDifference"), 1);
  // Still one exchange after two connections: the second reused the key from the saved text, and
  // needed no new sign-in either.
  EXPECT_EQ(fake.key_exchanges(), 1);
}

TEST_F(AccountTest, ALostConnectionEndsTheStream) {
  auto c = signed_in();
  UpdateStream stream(c);
  async::CancellationToken stop;
  // Lets the stream start on a working connection and come back empty, so the failure below can be
  // put down to the cut.
  EXPECT_FALSE(run(run_update_pump(stream, c, {}, folder, clock->now(), stop)));
  fake.cut_connections();
  // The deadline is an hour off, so an answer here means the loss itself ended the wait.
  auto failed = run(run_update_pump(stream, c, {}, folder, clock->now() + std::chrono::hours(1), stop));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind, TelegramErrorKind::Unreachable);
}

TEST_F(AccountTest, AStoredTextThatDoesNotReadFailsToConnect) {
  // A text that cannot be read is an error and does not quietly become a fresh session; a caller
  // who wants a fresh one passes nullopt, as below.
  auto bad = connect_client(options(), std::string_view("not json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(sign_in_error_text(bad.error()), "the stored Telegram session could not be read");
  EXPECT_TRUE(connect_client(options(), std::nullopt));
}

}  // namespace
}  // namespace kova::provider::telegram_mtproto
