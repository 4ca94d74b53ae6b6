// The client against the loopback Telegram server: the key exchange and its checks, calls with
// their wrappers, salts, sessions, packed answers, the data-centre moves and the retry rule.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/mtproto/client.hpp"
#include "kova/mtproto/testing/fake_telegram.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::mtproto {
namespace {

using testing::FakeAccount;
using testing::FakeChannel;
using testing::FakePost;
using testing::FakeTelegram;
using testing::HandshakeFault;

// A key store in memory, shared by the clients of one test. Each override takes mu, because a
// client runs on the runtime's worker threads while the test thread reads the same fields. The
// home starts at 2, the default dc of a FakeAccount, so an account without a dc of its own signs
// in without a move.
struct MemoryKeys final : KeyStore {
  std::mutex mu;
  std::int32_t home = 2;
  std::map<std::int32_t, Bytes> keys;
  std::int32_t home_dc() override {
    std::lock_guard lock(mu);
    return home;
  }
  void set_home_dc(std::int32_t dc) override {
    std::lock_guard lock(mu);
    home = dc;
  }
  std::optional<Bytes> auth_key(std::int32_t dc) override {
    std::lock_guard lock(mu);
    auto it = keys.find(dc);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  // No key means erase, not store an empty one: auth_key() then answers nullopt, which is what the
  // tests look for after a key is refused or dropped.
  void set_auth_key(std::int32_t dc, std::optional<Bytes> key) override {
    std::lock_guard lock(mu);
    if (key) keys[dc] = *key;
    else keys.erase(dc);
  }
};

// Waits (in real time, bounded) until the condition holds.
template <class F>
bool eventually(F condition) {
  // A thousand tries with 10 ms between them give about ten seconds before the last check. The
  // condition runs many times, so it must not change what it tests.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Members are built in the order they stand, and rt reads clock in its initialiser, so clock has
// to stay above it. They go in reverse order, after the clients that a test body holds.
class ClientTest : public ::testing::Test {
 protected:
  // The clock moves by hand but starts at the real time: the fake keeps real time and refuses
  // messages dated too far ahead of it.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
  FakeTelegram fake;
  std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();

  // Three kinds of sign-in: a plain one, one that needs a password after the code, and one that
  // belongs to data centre 4 while the store's home is 2.
  void SetUp() override {
    fake.add_account({.phone = "+15550001", .code = "24680", .user_id = 501, .first_name = "Ada"});
    fake.add_account({.phone = "+15550002", .code = "13579", .password = "kova test password", .hint = "the usual",
                      .user_id = 502, .first_name = "Bo"});
    fake.add_account({.phone = "+15550004", .code = "11111", .user_id = 504, .dc = 4});
    fake.add_channel({.username = "markets", .id = 7001, .access_hash = 99, .title = "Markets"});
  }
  // Runs after each test of this fixture, so a test whose answers were all right still fails if
  // the fake noted a protocol mistake by the client.
  void TearDown() override { EXPECT_EQ(fake.problems(), std::vector<std::string>{}); }

  ClientOptions options() {
    ClientOptions o;
    o.api_id = 12345;
    // The fake makes its RSA key per run, so it has to be handed in here. Telegram's own key
    // stands first, so a client that simply took the first key could not complete the exchange.
    o.server_keys = {telegram_server_key(), fake.public_key()};
    // All data centre numbers lead to the one loopback server. A move to another data centre
    // therefore shows in the stored keys, the home and the calls, not in the address. Host and
    // port are captured by value, so the function does not depend on the fixture.
    o.address = [host = fake.host(), port = fake.port()](std::int32_t) { return DcAddress{host, port}; };
    // Far above what the tests move the clock by (minutes at most), so advancing it does not run a
    // call into its timeout.
    o.call_timeout = std::chrono::hours(1);
    return o;
  }
  std::unique_ptr<MtprotoClient> client() { return std::make_unique<MtprotoClient>(options(), keys); }

  // The outer value() unwraps the task's result; the expected inside it is the call's own outcome.
  // The test thread is blocked meanwhile and cannot advance the clock, so tests in which the
  // client has to sleep spawn the call instead.
  std::expected<TlObject, RpcFailure> call(MtprotoClient& c, TlObject request) {
    return kova::testkit::block_on(rt, c.invoke(std::move(request))).value();
  }

  static TlObject send_code(const std::string& phone) {
    return TlObject::make("auth.sendCode")
        .set("phone_number", TlValue::text(phone))
        .set("api_id", std::int32_t{12345})
        .set("api_hash", TlValue::text("0123456789abcdef"))
        .set("settings", TlObject::make("codeSettings"));
  }
  // The fake's code hash is "hash-" and the phone number, so this can be built without keeping the
  // answer to send_code; the password test checks that form.
  static TlObject sign_in(const std::string& phone, const std::string& code) {
    return TlObject::make("auth.signIn")
        .set("phone_number", TlValue::text(phone))
        .set("phone_code_hash", TlValue::text("hash-" + phone))
        .set("phone_code", TlValue::text(code));
  }
  // Uses the account with no password on the home data centre, so two calls are enough. A failed
  // ASSERT leaves only this helper: the failure is recorded and the calling test goes on.
  void signed_in(MtprotoClient& c) {
    ASSERT_TRUE(call(c, send_code("+15550001")));
    ASSERT_TRUE(call(c, sign_in("+15550001", "24680")));
  }
};

TEST_F(ClientTest, AFreshKeyIsMadeAndTheFirstCallGoesInsideTheLayerWrappers) {
  auto c = client();
  auto state = call(*c, TlObject::make("updates.getState"));
  ASSERT_FALSE(state);
  // An error from the server can only arrive after the key exchange and one encrypted message each
  // way, so this refusal proves the whole path works.
  EXPECT_TRUE(state.error().is_rpc());
  EXPECT_EQ(state.error().code, 401);
  EXPECT_EQ(state.error().name, "AUTH_KEY_UNREGISTERED");
  EXPECT_EQ(fake.key_exchanges(), 1);
  // A 2048-bit key is 256 bytes. With no key stored, value_or makes this fail as size 0 rather
  // than throw.
  EXPECT_EQ(keys->auth_key(2).value_or(Bytes{}).size(), 256u);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"updates.getState"});

  // A second client with the stored key makes none.
  auto again = client();
  EXPECT_FALSE(call(*again, TlObject::make("updates.getState")));
  EXPECT_EQ(fake.key_exchanges(), 1);
}

TEST_F(ClientTest, TheKeyExchangeRefusesABadServerAndFollowsARetry) {
  // An empty text marks the case in which the exchange must succeed in the end.
  struct Case {
    HandshakeFault fault;
    std::string text;
  } cases[] = {
      {HandshakeFault::BadPrime, "the server's prime is not a safe 2048-bit prime"},
      {HandshakeFault::WrongNonce, "the key exchange answer is for another nonce"},
      {HandshakeFault::BadHash, "the key exchange answer's hash is wrong"},
      {HandshakeFault::RetryOnce, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake.set_handshake_fault(c.fault);
    // Each case has to begin without a key: with one stored, the client would skip the exchange
    // and the fault would never come up.
    keys->keys.clear();
    auto opts = options();
    // The wait before a retry runs on the manual clock, which nothing moves while call() blocks;
    // at zero, a retry can go on at once.
    opts.transport_retry = std::chrono::milliseconds(0);
    MtprotoClient fresh(opts, keys);
    auto answer = call(fresh, TlObject::make("updates.getState"));
    ASSERT_FALSE(answer);
    if (c.text.empty()) {
      EXPECT_EQ(answer.error().name, "AUTH_KEY_UNREGISTERED");
      EXPECT_TRUE(keys->auth_key(2));
    } else {
      // The client itself refused the exchange, so this is no error from the server, and the
      // half-made key must not reach the store.
      EXPECT_FALSE(answer.error().is_rpc());
      EXPECT_EQ(answer.error().text(), c.text);
      EXPECT_FALSE(keys->auth_key(2));
    }
  }
}

TEST_F(ClientTest, SignInWithTheTwoStepPassword) {
  auto c = client();
  auto sent = call(*c, send_code("+15550002"));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->name, "auth.sentCode");
  EXPECT_EQ(sent->text("phone_code_hash"), "hash-+15550002");

  auto wrong = call(*c, sign_in("+15550002", "00000"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().name, "PHONE_CODE_INVALID");
  // The right code is not enough for this account: it gets 401 in place of a user, and the same
  // key must then pass the password check.
  auto needed = call(*c, sign_in("+15550002", "13579"));
  ASSERT_FALSE(needed);
  EXPECT_EQ(needed.error().code, 401);
  EXPECT_EQ(needed.error().name, "SESSION_PASSWORD_NEEDED");

  auto password = call(*c, TlObject::make("account.getPassword"));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->text("hint"), "the usual");
  const TlObject* algo = password->object("current_algo");
  ASSERT_NE(algo, nullptr);
  const std::string secret = "kova test password";
  // A fixed secret exponent instead of a random one, so that the proof depends only on what the
  // server sent.
  const Bytes a(256, 0x42);
  auto proof = srp_proof(Bytes(secret.begin(), secret.end()), *algo->bytes("salt1"), *algo->bytes("salt2"),
                         static_cast<std::uint32_t>(*algo->i32("g")), *algo->bytes("p"), *password->bytes("srp_B"), a);
  ASSERT_TRUE(proof);
  // srp_id goes back as it came, since it tells the server which srp_B the proof was computed
  // against.
  auto check = TlObject::make("inputCheckPasswordSRP")
                   .set("srp_id", *password->i64("srp_id"))
                   .set("A", proof->a_public)
                   .set("M1", proof->m1);
  auto authorised = call(*c, TlObject::make("auth.checkPassword").set("password", std::move(check)));
  ASSERT_TRUE(authorised) << authorised.error().text();
  ASSERT_NE(authorised->object("user"), nullptr);
  EXPECT_EQ(authorised->object("user")->text("first_name"), "Bo");
  // The same call answers 401 on a key that is not signed in, so success here shows that the
  // password step finished the sign-in.
  EXPECT_TRUE(call(*c, TlObject::make("updates.getState")));
}

TEST_F(ClientTest, APhoneOnAnotherDataCentreMovesTheHomeThere) {
  auto c = client();
  auto sent = call(*c, send_code("+15550004"));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(keys->home_dc(), 4);
  EXPECT_TRUE(keys->auth_key(2));
  EXPECT_TRUE(keys->auth_key(4));
  // Each data centre has a key exchange of its own; copying the key of 2 to 4 would fail here.
  EXPECT_NE(*keys->auth_key(2), *keys->auth_key(4));
  // One call refused on data centre 2 with PHONE_MIGRATE_4, and its repeat on 4. The caller sees
  // only the second answer.
  EXPECT_EQ(fake.count("auth.sendCode"), 2);
}

TEST_F(ClientTest, SaltsSessionsAndPackedAnswers) {
  auto c = client();
  signed_in(*c);
  // Done after the sign-in, so the client holds a salt that has just gone stale: its next message
  // gets bad_server_salt and has to be sent again. The answer to the repeat comes gzipped inside a
  // container, which tests both unpackings in one call.
  fake.rotate_salts();
  fake.set_packed_answers(true, true);
  auto state = call(*c, TlObject::make("updates.getState"));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->name, "updates.state");

  // A new client on the stored key opens a new server session, which asks for a difference.
  c.reset();
  auto next = client();
  ASSERT_TRUE(call(*next, TlObject::make("updates.getState")));
  // Read straight after the answer, with no wait: the notice must already be queued when the call
  // returns.
  auto update = next->queued_update();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->name, "updatesTooLong");
}

TEST_F(ClientTest, PushedPostsArriveAsUpdates) {
  auto c = client();
  signed_in(*c);
  ASSERT_TRUE(call(*c, TlObject::make("updates.getState")));
  // Updates left from the sign-in would otherwise be returned by next_update ahead of the post.
  while (c->queued_update()) {
  }
  fake.publish({.channel = "markets", .id = 42, .text = "Stocks rally"});
  async::CancellationToken stop;
  auto update = rt.block_on(c->next_update(clock->now() + std::chrono::hours(1), stop)).value();
  // Two layers: the outer one is empty when the wait ended with nothing, the inner one holds
  // either an update or a failure.
  ASSERT_TRUE(update && *update);
  ASSERT_EQ((*update)->name, "updates");
  const auto* list = (*update)->vector("updates");
  ASSERT_TRUE(list && list->size() == 1);
  const auto& first = *std::get<TlObjectPtr>((*list)[0].v);
  EXPECT_EQ(first.name, "updateNewChannelMessage");
  EXPECT_EQ(first.object("message")->text("message"), "Stocks rally");
  EXPECT_EQ(first.object("message")->i32("id"), 42);

  // A stop ends the wait without an update.
  stop.cancel();
  // The token is cancelled before the read begins and the deadline is an hour off on a clock that
  // stands still, so only the stop can end this wait.
  auto none = rt.block_on(c->next_update(clock->now() + std::chrono::hours(1), stop)).value();
  EXPECT_FALSE(none);
}

TEST_F(ClientTest, ALostConnectionEndsTheUpdateFeedEvenWhenACallReconnectedFirst) {
  auto c = client();
  signed_in(*c);
  async::CancellationToken stop;
  const auto feed = [&] {
    return testkit::block_on(rt, c->next_update(clock->now() + std::chrono::hours(1), stop)).value();
  };
  while (c->queued_update()) {
  }
  // The feed is read from the signed-in connection.
  EXPECT_FALSE(testkit::block_on(rt, c->next_update(clock->now(), stop)).value());
  fake.cut_connections();
  // Waits until the fake has no connection left, so that the next call cannot still be served on
  // the old one.
  ASSERT_TRUE(eventually([&] { return fake.open_connections() == 0; }));
  // A call finds the connection gone and goes again on a new one, after the retry's second.
  auto job = rt.spawn(c->invoke(TlObject::make("updates.getState")));
  // Each turn moves the clock one second, then gives the workers real time to act on it. The
  // result of eventually() is ignored here, since an unfinished job just means another turn.
  for (int i = 0; i < 30 && !job.is_finished(); ++i) {
    clock->advance(std::chrono::seconds(1));
    eventually([&] { return job.is_finished(); });
  }
  ASSERT_TRUE(job.is_finished());
  ASSERT_TRUE(job.join_blocking().value());
  // What was pushed while no connection stood is not on the new one: the feed says so once.
  auto lost = feed();
  ASSERT_TRUE(lost);
  // The outer layer has a value and the inner one is a failure: a lost connection is reported,
  // unlike a deadline or a stop, which give an empty outer layer.
  ASSERT_FALSE(*lost);
  EXPECT_EQ(lost->error().text(), "the connection to Telegram was lost");
  // The next read goes on with the new connection (a new server session may say so first).
  fake.publish({.channel = "markets", .id = 43, .text = "After the cut"});
  auto update = feed();
  if (update && *update && (*update)->name == "updatesTooLong") update = feed();
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->name, "updates");
}

TEST_F(ClientTest, AFloodWaitOfUpToSixtySecondsIsSleptThroughOnce) {
  auto c = client();
  signed_in(*c);
  // Two refusals in a row: the first is slept out, the second has to come back to the caller.
  fake.fail("updates.getState", 420, "FLOOD_WAIT_30", 2);
  const auto asked = clock->now();
  auto job = rt.spawn(c->invoke(TlObject::make("updates.getState")));
  ASSERT_TRUE(eventually([&] { return fake.count("updates.getState") == 1; }));
  // The clock moves once, when the client sleeps out the wait: the fake keeps real time, and a
  // clock moved further would run ahead of it.
  ASSERT_TRUE(eventually([&] {
    const auto next = clock->next_deadline();
    // Picks the flood sleep out of the clock's timers: with the clock still at asked, a 30-second
    // wait falls due at asked + 30, inside the window, while the call timeout of an hour lies far
    // outside it. Advancing before this sleep is registered would leave it waiting for time that
    // has already been spent.
    return next && *next >= asked + std::chrono::seconds(30) && *next < asked + std::chrono::seconds(40);
  }));
  clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return job.is_finished(); }));
  auto answer = job.join_blocking().value();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().name, "FLOOD_WAIT");
  EXPECT_EQ(answer.error().value, 30u);
  EXPECT_EQ(fake.count("updates.getState"), 2);

  // One second over the limit, so the error comes back without a sleep: call() can be used, and
  // the count rises by one only.
  fake.fail("updates.getState", 420, "FLOOD_WAIT_61");
  auto long_wait = call(*c, TlObject::make("updates.getState"));
  ASSERT_FALSE(long_wait);
  EXPECT_EQ(long_wait.error().value, 61u);
  EXPECT_EQ(fake.count("updates.getState"), 3);
}

TEST_F(ClientTest, AFastClockIsCorrectedByTheKeyExchangeAndByARefusedMessage) {
  // Two minutes fast before the key is made: the exchange gives the server's time, and the
  // session's message ids follow the corrected clock, not the exchange's fast ones.
  clock->advance(std::chrono::minutes(2));
  auto c = client();
  signed_in(*c);
  EXPECT_TRUE(call(*c, TlObject::make("updates.getState")));
  // Five minutes ahead once signed in: the server refuses the message as too far ahead, and the
  // call goes again, in a new session counting from the corrected clock.
  clock->advance(std::chrono::minutes(5));
  auto state = call(*c, TlObject::make("updates.getState"));
  ASSERT_TRUE(state) << state.error().text();
  // One call before the jump and one after it. The message refused for its time never reached the
  // method, so it is not counted.
  EXPECT_EQ(fake.count("updates.getState"), 2);
}

TEST_F(ClientTest, AnUnknownKeyIsDroppedAndTheCallRetriedAfterASecond) {
  auto c = client();
  signed_in(*c);
  fake.forget_keys();
  auto job = rt.spawn(c->invoke(TlObject::make("updates.getState")));
  // The key leaving the store shows that the client has handled the -404. Only then is the clock
  // moved, towards the end of the retry's wait.
  ASSERT_TRUE(eventually([&] { return !keys->auth_key(2).has_value(); }));
  while (!job.is_finished()) {
    clock->advance(std::chrono::seconds(1));
    eventually([&] { return job.is_finished(); });
  }
  auto answer = job.join_blocking().value();
  // The new key is not signed in.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().name, "AUTH_KEY_UNREGISTERED");
  // The first exchange and the one that replaced the forgotten key.
  EXPECT_EQ(fake.key_exchanges(), 2);
  EXPECT_TRUE(keys->auth_key(2));
}

// Only digits after the last underscore are split off as the number. "FLOOD_WAIT_" has none and
// stays whole; "2FA_CONFIRM_WAIT_0" keeps its leading 2 and gives 0, which is a value and not the
// same as having none.
TEST(TlObjects, RpcErrorNamesCarryTheirNumber) {
  struct Case {
    std::string message, name;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"FLOOD_WAIT_30", "FLOOD_WAIT", 30u},
      {"PHONE_MIGRATE_4", "PHONE_MIGRATE", 4u},
      {"PHONE_CODE_INVALID", "PHONE_CODE_INVALID", std::nullopt},
      {"FLOOD_WAIT_", "FLOOD_WAIT_", std::nullopt},
      {"2FA_CONFIRM_WAIT_0", "2FA_CONFIRM_WAIT", 0u},
  };
  for (const auto& c : cases) {
    const auto f = RpcFailure::rpc(420, c.message);
    EXPECT_EQ(f.name, c.name) << c.message;
    EXPECT_EQ(f.value, c.value) << c.message;
  }
}

}  // namespace
}  // namespace kova::mtproto
