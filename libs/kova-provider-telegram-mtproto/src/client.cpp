// The account layer over the MTProto client.
#include "kova/provider/telegram_mtproto/client.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <system_error>

#include "kova/async/cancellation.hpp"
#include "kova/atomic_file/private_folder.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/mtproto/handshake.hpp"
#include "kova/provider/telegram/telegram.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::telegram_mtproto {

using mtproto::Bytes;
using mtproto::RpcFailure;
using mtproto::TlObject;
using mtproto::TlObjectPtr;
using mtproto::TlValue;
using mtproto::TlVector;

namespace {

// Offset of a channel's key in the session store, where the key is -(1e12 + id): channel 7001 has
// key -1000000007001. It must stay equal to what peer_key uses, or lookups by key miss the cached
// channel.
constexpr std::int64_t kChannelKeyBase = 1'000'000'000'000;
// Size asked for per file request, 524288 bytes. download_photo also takes a part shorter than
// this as the last one.
constexpr std::int32_t kFilePart = 512 * 1024;

// Overwrites the characters with zeros through a volatile pointer, because the compiler may drop
// plain writes to a buffer that is not read again. The length stays as it was.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}
void wipe(Bytes& b) {
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

// The session store as the MTProto client's key store.
class StoreKeys final : public mtproto::KeyStore {
 public:
  // Shares ownership of the store, so the keys stay reachable for as long as the client holds this
  // object.
  explicit StoreKeys(std::shared_ptr<TelegramSessionStore> store) : store_(std::move(store)) {}
  // Falls back to data centre 2, the home of a fresh session, when the store reports an error.
  // download_photo uses the same fallback, so both agree on which centre is home.
  std::int32_t home_dc() override { return store_->home_dc().value_or(2); }
  void set_home_dc(std::int32_t dc) override { (void)store_->set_home_dc(dc); }
  std::optional<Bytes> auth_key(std::int32_t dc) override {
    auto option = store_->dc_option(dc);
    // Two ways to have no key: the store failed (outer), or the data centre is unknown (inner).
    // Both read as no key.
    if (!option || !*option) return std::nullopt;
    return (*option)->auth_key;
  }
  void set_auth_key(std::int32_t dc, std::optional<Bytes> key) override {
    // The row is read first so that its addresses survive a change of key. An unknown data centre
    // gets a new row with empty addresses, and an empty key clears the stored one.
    auto option = store_->dc_option(dc);
    DcOption updated = option && *option ? **option : DcOption{dc, {}, {}, std::nullopt};
    updated.auth_key = std::move(key);
    (void)store_->set_dc_option(std::move(updated));
  }

 private:
  std::shared_ptr<TelegramSessionStore> store_;
};

// Null when the value holds something other than an object, so list loops can skip it. The pointer
// is borrowed from the value and must not outlive it.
const TlObject* object_of(const TlValue& v) {
  return std::holds_alternative<TlObjectPtr>(v.v) ? std::get<TlObjectPtr>(v.v).get() : nullptr;
}

// Caches the users and chats of an answer; a "min" object carries no usable hash.
void cache_peers(TelegramSessionStore& store, const TlObject& answer) {
  if (const auto* users = answer.vector("users")) {
    for (const auto& v : *users) {
      const TlObject* u = object_of(v);
      // Other constructors, such as userEmpty, have no details to store.
      if (u == nullptr || u->name != "user") continue;
      UserPeer peer;
      peer.id = u->i64("id").value_or(0);
      // A min object leaves the hash unset. cache_peer only completes a record, so a hash learned
      // earlier is kept.
      if (!u->flag("min").value_or(false)) peer.access_hash = u->i64("access_hash");
      peer.bot = u->flag("bot").value_or(false);
      peer.is_self = u->flag("self").value_or(false);
      (void)store.cache_peer(peer);
    }
  }
  if (const auto* chats = answer.vector("chats")) {
    for (const auto& v : *chats) {
      const TlObject* c = object_of(v);
      if (c == nullptr) continue;
      // Basic groups are addressed by id alone, so no hash is stored for them.
      if (c->name == "chat" || c->name == "chatForbidden") {
        (void)store.cache_peer(ChatPeer{c->i64("id").value_or(0)});
      } else if (c->name == "channel" || c->name == "channelForbidden") {
        ChannelPeer peer;
        peer.id = c->i64("id").value_or(0);
        if (!c->flag("min").value_or(false)) peer.access_hash = c->i64("access_hash");
        // Gigagroup is tested first and wins if both flags are set; a channel with neither flag
        // counts as Broadcast.
        peer.kind = c->flag("gigagroup").value_or(false)   ? ChannelKind::Gigagroup
                    : c->flag("megagroup").value_or(false) ? ChannelKind::Megagroup
                                                           : ChannelKind::Broadcast;
        (void)store.cache_peer(peer);
      }
    }
  }
}

// A null pointer or any constructor but "user" gives an empty result, with the id kept if there is
// one; account_display_name then falls back to that id.
SignedInUser user_from(const TlObject* u) {
  SignedInUser out;
  if (u == nullptr || u->name != "user") {
    out.empty = true;
    if (u != nullptr) out.id = u->i64("id").value_or(0);
    return out;
  }
  out.id = u->i64("id").value_or(0);
  out.first_name = u->text("first_name");
  out.last_name = u->text("last_name");
  out.username = u->text("username");
  return out;
}

// Unicode white space at either end.
std::string trim(std::string_view s) { return std::string(text::trim(s)); }

// Formats seconds since 1970 as UTC: 1700000000 becomes 2023-11-14T22:13:20+00:00. gmtime_r fills
// a local struct, so concurrent calls share no buffer.
std::string rfc3339_utc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Lets through only message and messageService objects that name their peer; anything else, such
// as messageEmpty, gives none and is dropped by push.
std::optional<IncomingMessage> incoming(const TlValue& value) {
  if (!std::holds_alternative<TlObjectPtr>(value.v)) return std::nullopt;
  const auto& message = std::get<TlObjectPtr>(value.v);
  if (!message || (message->name != "message" && message->name != "messageService")) return std::nullopt;
  const TlObject* peer = message->object("peer_id");
  if (peer == nullptr) return std::nullopt;
  IncomingMessage out;
  out.message = message;
  if (peer->name == "peerChannel") {
    out.chat_id = peer->i64("channel_id").value_or(0);
    out.channel = true;
  } else if (peer->name == "peerUser") {
    out.chat_id = peer->i64("user_id").value_or(0);
  } else {
    // What remains is a basic group. The ids stay positive in all three branches, and `channel`
    // tells a channel from a user or chat with the same number.
    out.chat_id = peer->i64("chat_id").value_or(0);
  }
  return out;
}

TlObject input_channel(std::int64_t id, std::int64_t hash) {
  return TlObject::make("inputChannel").set("channel_id", id).set("access_hash", hash);
}

}  // namespace

std::string sign_in_error_text(const TelegramError& error) {
  switch (error.kind) {
    case TelegramErrorKind::Unreachable: return "Telegram is unreachable: " + error.detail;
    case TelegramErrorKind::ApiCredentialsRefused: return "Telegram refused the API ID or hash";
    case TelegramErrorKind::PhoneRejected: return "Telegram did not accept that phone number";
    case TelegramErrorKind::CodeRejected: return "that login code was not accepted";
    case TelegramErrorKind::PasswordRejected: return "that two-factor password was not accepted";
    case TelegramErrorKind::NoAccount: return "that number has no Telegram account; create one in an official client first";
    case TelegramErrorKind::FloodWait: return "Telegram is rate-limiting for " + std::to_string(error.seconds) + "s";
    case TelegramErrorKind::ChannelNotJoinable: return "@" + error.detail + " could not be joined";
    case TelegramErrorKind::Session: return std::string(session_error_text(error.session));
  }
  // Reached only if kind holds a value outside the enumeration. The switch has no default, so
  // compilers can warn when a new kind lacks its text.
  return "Telegram is unreachable: " + error.detail;
}

// Names are compared only for refusals by Telegram. Transport failures and unlisted names,
// including a plain 401, fall through to Unreachable with their own text, so callers that care
// about one of those must test it before calling this.
TelegramError classify_rpc_error(const RpcFailure& failure) {
  if (failure.is_rpc()) {
    const std::string& n = failure.name;
    if (n == "FLOOD_WAIT" || n == "FLOOD_PREMIUM_WAIT") {
      TelegramError e = TelegramError::of(TelegramErrorKind::FloodWait);
      // FLOOD_WAIT_30 arrives as the name FLOOD_WAIT with value 30, so seconds becomes 30; without
      // a number it is 0.
      e.seconds = failure.value.value_or(0);
      return e;
    }
    if (n == "API_ID_INVALID" || n == "API_ID_PUBLISHED_FLOOD") return TelegramError::of(TelegramErrorKind::ApiCredentialsRefused);
    if (n == "PHONE_NUMBER_INVALID" || n == "PHONE_NUMBER_BANNED") return TelegramError::of(TelegramErrorKind::PhoneRejected);
    if (n == "PHONE_CODE_EMPTY" || n == "PHONE_CODE_INVALID" || n == "PHONE_CODE_EXPIRED")
      return TelegramError::of(TelegramErrorKind::CodeRejected);
    if (n == "PASSWORD_HASH_INVALID") return TelegramError::of(TelegramErrorKind::PasswordRejected);
  }
  return TelegramError::unreachable(failure.text());
}

TelegramError sign_in_error_from(const SignInFailure& failure) {
  if (std::holds_alternative<SignUpRequired>(failure)) return TelegramError::of(TelegramErrorKind::NoAccount);
  if (std::holds_alternative<PasswordOutOfSequence>(failure))
    return TelegramError::unreachable("a password was required out of sequence");
  // With the other two alternatives ruled out, std::get cannot throw. A new alternative in
  // SignInFailure needs its own branch above.
  return classify_rpc_error(std::get<RpcFailure>(failure));
}

std::expected<TelegramConnection, TelegramError> connect_client(const ConnectOptions& options,
                                                                std::optional<std::string_view> session_text) {
  std::shared_ptr<TelegramSessionStore> store;
  if (session_text) {
    auto read = TelegramSessionStore::read_json(*session_text);
    // A text that cannot be read is an error and not a reason to start a fresh session; that
    // happens only when no text is given.
    if (!read) {
      TelegramError e = TelegramError::of(TelegramErrorKind::Session);
      e.session = read.error();
      return std::unexpected(e);
    }
    store = std::make_shared<TelegramSessionStore>(std::move(*read));
  } else {
    store = std::make_shared<TelegramSessionStore>();
  }
  mtproto::ClientOptions o;
  o.api_id = options.api_id;
  o.server_keys = options.server_keys;
  o.transport_retry = options.transport_retry;
  o.call_timeout = options.call_timeout;
  // Called later, whenever the client needs an address, so it holds its own reference to the store
  // and its own copy of the resolver instead of pointing into options.
  o.address = [store, resolve = options.resolve](std::int32_t dc) -> std::optional<mtproto::DcAddress> {
    auto stored = store->dc_option(dc);
    // A store error is treated like a data centre without a stored address; the resolver may still
    // know one.
    std::optional<DcOption> option = stored ? *stored : std::nullopt;
    return resolve ? resolve(dc, option) : std::nullopt;
  };
  TelegramConnection out;
  out.api_id = options.api_id;
  out.store = store;
  // The client's key store, the address lookup and the connection all share one store. A key the
  // client agrees on therefore shows in the next session_to_json without further copying.
  out.client = std::make_shared<mtproto::MtprotoClient>(std::move(o), std::make_shared<StoreKeys>(store));
  return out;
}

async::Task<void> disconnect(TelegramConnection connection) {
  // Closes the client explicitly, because dropping this reference alone would not end it while an
  // update stream still holds another. The resets release only this copy of the connection.
  if (connection.client) connection.client->close();
  connection.client.reset();
  connection.store.reset();
  co_return;
}

std::expected<SessionText, TelegramError> session_to_json(const TelegramSessionStore& store) {
  // The change count travels with the text. Passing it to mark_saved after storing keeps changes
  // made in between marked as unsaved.
  auto text = store.write_json();
  if (!text) {
    TelegramError e = TelegramError::of(TelegramErrorKind::Session);
    e.session = text.error();
    return std::unexpected(e);
  }
  return std::move(*text);
}

bool session_changed(const TelegramSessionStore& store) { return store.changed(); }

async::Task<std::expected<bool, TelegramError>> check_authorised(TelegramConnection& connection) {
  // A local reference keeps the client alive while the coroutine is suspended, even if the
  // connection lets go of it. The other requests here do the same.
  auto client = connection.client;
  auto answer_call = client->invoke(TlObject::make("updates.getState"));
  auto answer = co_await std::move(answer_call);
  if (answer) co_return true;
  // A 401 is an answer, not a failure: the session is not signed in. Network trouble stays an
  // error, so a caller can tell a lost sign-in from a lost connection.
  if (answer.error().is_rpc() && answer.error().code == 401) co_return false;
  co_return std::unexpected(classify_rpc_error(answer.error()));
}

async::Task<std::expected<LoginToken, RpcFailure>> request_login_code(TelegramConnection& connection,
                                                                      std::string phone, std::string api_hash) {
  auto client = connection.client;
  auto request = TlObject::make("auth.sendCode")
                     .set("phone_number", TlValue::text(phone))
                     .set("api_id", connection.api_id)
                     .set("api_hash", TlValue::text(api_hash))
                     .set("settings", TlObject::make("codeSettings"));
  // The hash is taken by value and cleared as soon as the request has been built from it; doing
  // this earlier would send zeros.
  wipe(api_hash);
  auto answer_call = client->invoke(std::move(request));
  auto answer = co_await std::move(answer_call);
  if (!answer) co_return std::unexpected(answer.error());
  auto hash = answer->text("phone_code_hash");
  // Without this hash auth.signIn cannot be sent, so an answer lacking it is a failure here and
  // not at the next step.
  if (!hash) co_return std::unexpected(RpcFailure::transport("Telegram's code answer has no code hash"));
  // The phone number goes back with the hash, since signing in must name both.
  co_return LoginToken{std::move(phone), std::move(*hash)};
}

namespace {

async::Task<std::expected<std::variant<SignedInUser, PasswordStep>, SignInFailure>> authorised_or_password(
    TelegramConnection& connection, std::expected<TlObject, RpcFailure> answer, bool password_expected) {
  using Out = std::expected<std::variant<SignedInUser, PasswordStep>, SignInFailure>;
  // Shared ending of sign_in and check_password. An answer gives the user or SignUpRequired; a
  // refusal asking for a password gives a PasswordStep, provided the caller expects one; other
  // refusals pass through unchanged.
  if (answer) {
    if (answer->name == "auth.authorizationSignUpRequired") co_return Out(std::unexpected(SignInFailure(SignUpRequired{})));
    const TlObject* user = answer->object("user");
    if (user != nullptr && user->name == "user") {
      // Records the account itself with is_self set, so that the store knows which user it belongs
      // to.
      UserPeer self;
      self.id = user->i64("id").value_or(0);
      self.access_hash = user->i64("access_hash");
      self.is_self = true;
      (void)connection.store->cache_peer(self);
    }
    co_return Out(user_from(user));
  }
  const RpcFailure& f = answer.error();
  if (!(f.is_rpc() && f.name == "SESSION_PASSWORD_NEEDED")) co_return Out(std::unexpected(SignInFailure(f)));
  // check_password passes false: being asked for a password again after proving it is an error,
  // not another step.
  if (!password_expected) co_return Out(std::unexpected(SignInFailure(PasswordOutOfSequence{})));
  auto client = connection.client;
  auto password_call = client->invoke(TlObject::make("account.getPassword"));
  auto password = co_await std::move(password_call);
  if (!password) co_return Out(std::unexpected(SignInFailure(password.error())));
  const TlObject* algo = password->object("current_algo");
  // The one password algorithm handled. Another one, or missing SRP values, is refused here,
  // before the user is asked for a password that could not be used.
  if (algo == nullptr || algo->name != "passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow" ||
      password->bytes("srp_B") == nullptr || !password->i64("srp_id"))
    co_return Out(std::unexpected(SignInFailure(RpcFailure::transport("Telegram's password parameters are not usable"))));
  PasswordStep step;
  step.srp_id = *password->i64("srp_id");
  step.salt1 = *algo->bytes("salt1");
  step.salt2 = *algo->bytes("salt2");
  step.p = *algo->bytes("p");
  step.g = static_cast<std::uint32_t>(algo->i32("g").value_or(0));
  step.srp_b = *password->bytes("srp_B");
  step.hint = password->text("hint");
  co_return Out(std::move(step));
}

}  // namespace

async::Task<std::expected<std::variant<SignedInUser, PasswordStep>, SignInFailure>> sign_in(
    TelegramConnection& connection, LoginToken token, std::string code) {
  auto client = connection.client;
  auto request = TlObject::make("auth.signIn")
                     .set("phone_number", TlValue::text(token.phone))
                     .set("phone_code_hash", TlValue::text(token.phone_code_hash))
                     .set("phone_code", TlValue::text(code));
  // The login code is cleared once the request holds it, as the API hash is in request_login_code.
  wipe(code);
  auto answer_call = client->invoke(std::move(request));
  auto answer = co_await std::move(answer_call);
  // True because a password request is a normal second step after the code; its parameters are
  // then fetched and returned as a PasswordStep.
  co_return co_await authorised_or_password(connection, std::move(answer), true);
}

async::Task<std::expected<SignedInUser, SignInFailure>> check_password(TelegramConnection& connection,
                                                                       PasswordStep step, std::string password) {
  using Out = std::expected<SignedInUser, SignInFailure>;
  // The password's group is checked as the key exchange's is.
  if (!mtproto::check_dh_params(step.g, step.p) || !mtproto::check_public_value(step.srp_b, step.p)) {
    // The password is cleared on this early exit too. A new return path above the proof has to do
    // the same.
    wipe(password);
    co_return Out(std::unexpected(SignInFailure(RpcFailure::transport("Telegram's password parameters are not safe"))));
  }
  // The proof takes bytes, so the password is copied once and the string cleared at once; from
  // here only `secret` holds it.
  Bytes secret(password.begin(), password.end());
  wipe(password);
  // The client's private SRP exponent, 256 bytes or 2048 bits, drawn anew for each attempt.
  Bytes a(256);
  RAND_bytes(a.data(), static_cast<int>(a.size()));
  auto proof = mtproto::srp_proof(secret, step.salt1, step.salt2, step.g, step.p, step.srp_b, a);
  // Both secrets are cleared before the proof is tested, so the failure path leaves neither
  // behind.
  wipe(secret);
  wipe(a);
  if (!proof) co_return Out(std::unexpected(SignInFailure(RpcFailure::transport("the password proof could not be made"))));
  // srp_id tells Telegram which srp_B the proof belongs to, so it must come from the same
  // PasswordStep. Only A and M1 are sent, never the password itself.
  auto check = TlObject::make("inputCheckPasswordSRP").set("srp_id", step.srp_id).set("A", proof->a_public).set("M1", proof->m1);
  auto client = connection.client;
  auto answer_call = client->invoke(TlObject::make("auth.checkPassword").set("password", std::move(check)));
  auto answer = co_await std::move(answer_call);
  auto outcome = co_await authorised_or_password(connection, std::move(answer), false);
  if (!outcome) co_return Out(std::unexpected(outcome.error()));
  // With password_expected false no PasswordStep comes back; the test keeps the std::get below
  // from throwing should that change.
  if (!std::holds_alternative<SignedInUser>(*outcome))
    co_return Out(std::unexpected(SignInFailure(PasswordOutOfSequence{})));
  co_return std::get<SignedInUser>(*outcome);
}

async::Task<void> log_out(TelegramConnection& connection) {
  auto client = connection.client;
  auto call = client->invoke(TlObject::make("auth.logOut"));
  (void)co_await std::move(call);
}

// Picks the first usable name: "Ann" and "Lee" give "Ann Lee", a last name alone gives "Lee", a
// username alone gives "@ann", and with none of them user 42 becomes "id 42".
std::pair<std::string, std::int64_t> account_display_name(const SignedInUser& user) {
  std::string joined;
  if (!user.empty) {
    if (user.first_name) joined = *user.first_name;
    if (user.last_name) joined += (joined.empty() ? "" : " ") + *user.last_name;
    // Trimmed before the test for emptiness, so a name made only of blanks falls through to the
    // username.
    joined = trim(joined);
    if (joined.empty() && user.username && !user.username->empty()) joined = "@" + *user.username;
  }
  if (joined.empty()) joined = "id " + std::to_string(user.id);
  return {joined, user.id};
}

std::optional<std::string> password_hint(const PasswordStep& step) { return step.hint; }

async::Task<std::expected<std::optional<ResolvedPeer>, RpcFailure>> resolve_username(TelegramConnection& connection,
                                                                                     std::string username) {
  using Out = std::expected<std::optional<ResolvedPeer>, RpcFailure>;
  auto client = connection.client;
  auto answer_call = client->invoke(TlObject::make("contacts.resolveUsername").set("username", TlValue::text(username)));
  auto answer = co_await std::move(answer_call);
  if (!answer) {
    // An unoccupied name is a normal result without a peer; other refusals remain errors.
    if (answer.error().is_rpc() && answer.error().name == "USERNAME_NOT_OCCUPIED") co_return Out(std::nullopt);
    co_return Out(std::unexpected(answer.error()));
  }
  // Must happen before the caller joins: ResolvedPeer carries no access hash, and join_channel
  // looks it up in the store by key.
  cache_peers(*connection.store, *answer);
  const TlObject* peer = answer->object("peer");
  if (peer == nullptr) co_return Out(std::unexpected(RpcFailure::transport("Telegram's answer names no peer")));
  ResolvedPeer out;
  if (peer->name == "peerChannel" || peer->name == "peerChat") {
    out.channel = peer->name == "peerChannel";
    out.id = peer->i64(out.channel ? "channel_id" : "chat_id").value_or(0);
    // The same keys as peer_key: channel 7001 gives -1000000007001, chat 55 gives -55. Users,
    // below, use their id unchanged.
    out.key = out.channel ? -(kChannelKeyBase + out.id) : -out.id;
    if (const auto* chats = answer->vector("chats")) {
      // The peer itself has only an id; the title comes from the entry of the accompanying list
      // with the same id. An entry without an id does not match.
      for (const auto& v : *chats)
        if (const TlObject* c = object_of(v); c != nullptr && c->i64("id") == out.id) out.title = c->text("title");
    }
  } else {
    out.id = peer->i64("user_id").value_or(0);
    out.key = out.id;
    if (const auto* users = answer->vector("users")) {
      for (const auto& v : *users) {
        if (const TlObject* u = object_of(v); u != nullptr && u->i64("id") == out.id) {
          // Joins the two names and trims, so a missing one leaves no stray blank; with both
          // missing, the title stays none.
          std::string name = trim(u->text("first_name").value_or("") + " " + u->text("last_name").value_or(""));
          if (!name.empty()) out.title = name;
        }
      }
    }
  }
  co_return Out(std::move(out));
}

async::Task<std::expected<void, TelegramError>> join_channel(TelegramConnection& connection, const ResolvedPeer& peer) {
  using Out = std::expected<void, TelegramError>;
  // Looks up the hash cached when the peer was resolved. If the store never met the peer, or holds
  // no hash for it as with a basic group, the call ends below without asking Telegram.
  auto reference = connection.store->peer_reference(peer.key);
  if (!reference) {
    TelegramError e = TelegramError::of(TelegramErrorKind::Session);
    e.session = reference.error();
    co_return Out(std::unexpected(e));
  }
  if (!*reference || !(*reference)->access_hash) co_return Out(std::unexpected(TelegramError::unreachable("the channel has no access hash")));
  auto client = connection.client;
  auto answer_call = client->invoke(
      TlObject::make("channels.joinChannel").set("channel", input_channel(peer.id, *(*reference)->access_hash)));
  auto answer = co_await std::move(answer_call);
  if (!answer) co_return Out(std::unexpected(classify_rpc_error(answer.error())));
  co_return Out();
}

// --- the update stream ---

struct UpdateStream::Impl {
  std::shared_ptr<mtproto::MtprotoClient> client;
  std::shared_ptr<TelegramSessionStore> store;
  // Working copy of the stored state, taken at construction. The setters write pts changes through
  // to the store; seq and date taken from an update container stay here until the next primary
  // write or sync_update_state.
  UpdateState state;
  // False at the start and after a lost connection, which makes next run catch_up before it waits
  // for live updates.
  bool caught_up = false;
  // Messages read but not yet given out. One update or difference can add many; next hands them
  // over one at a time, in order.
  std::deque<IncomingMessage> ready;

  // None means the channel has no known position, which the callers treat differently from
  // position 0.
  std::optional<std::int32_t> channel_pts(std::int64_t id) const {
    for (const auto& c : state.channels)
      if (c.id == id) return c.pts;
    return std::nullopt;
  }
  void set_channel_pts(std::int64_t id, std::int32_t pts) {
    // Erase and append keep one entry per channel, but move it to the end and invalidate
    // iterators. No loop over state.channels may call this, directly or through
    // channel_difference.
    std::erase_if(state.channels, [&](const ChannelState& c) { return c.id == id; });
    state.channels.push_back({id, pts});
    (void)store->set_update_state(ChannelState{id, pts});
  }
  void set_primary(std::int32_t pts) {
    // Date and seq are written along with pts, since a primary update carries all three.
    state.pts = pts;
    (void)store->set_update_state(PrimaryUpdate{state.pts, state.date, state.seq});
  }

  void push(const TlValue& message) {
    if (auto m = incoming(message)) ready.push_back(std::move(*m));
  }

  async::Task<std::expected<void, RpcFailure>> difference() {
    // Each slice moves the state on, and the next round asks from there. The limit of 100 rounds
    // bounds the loop if slices keep coming; the position reached by then is kept.
    for (int round = 0; round < 100; ++round) {
      auto request = TlObject::make("updates.getDifference")
                         .set("pts", state.pts)
                         .set("date", state.date)
                         .set("qts", state.qts);
      auto answer_call = client->invoke(std::move(request));
      auto answer = co_await std::move(answer_call);
      if (!answer) co_return std::unexpected(answer.error());
      cache_peers(*store, *answer);
      // Nothing was missed: this form brings only a date and seq, so pts stays.
      if (answer->name == "updates.differenceEmpty") {
        state.date = answer->i32("date").value_or(state.date);
        state.seq = answer->i32("seq").value_or(state.seq);
        (void)store->set_update_state(PrimaryUpdate{state.pts, state.date, state.seq});
        co_return std::expected<void, RpcFailure>{};
      }
      // The gap is too large to be listed. The position jumps to the pts given and the next round
      // asks from there, so the messages in between are not delivered.
      if (answer->name == "updates.differenceTooLong") {
        set_primary(answer->i32("pts").value_or(state.pts));
        continue;
      }
      if (const auto* messages = answer->vector("new_messages"))
        for (const auto& m : *messages) push(m);
      // Applied with the sequence checks off: the state still stands at the start of the
      // difference, so a check could take these updates for a gap and ask for the same difference
      // again.
      if (const auto* others = answer->vector("other_updates"))
        for (const auto& u : *others)
          if (const TlObject* o = object_of(u)) co_await apply(*o, false);
      // A slice means more follows and names its state differently. Either state is taken over
      // only after the round's messages are queued, and it overrides the positions set by the
      // updates above.
      const bool slice = answer->name == "updates.differenceSlice";
      const TlObject* s = answer->object(slice ? "intermediate_state" : "state");
      if (s != nullptr) {
        state.pts = s->i32("pts").value_or(state.pts);
        state.qts = s->i32("qts").value_or(state.qts);
        state.date = s->i32("date").value_or(state.date);
        state.seq = s->i32("seq").value_or(state.seq);
        (void)store->set_update_state(PrimaryUpdate{state.pts, state.date, state.seq});
        (void)store->set_update_state(SecondaryUpdate{state.qts});
      }
      if (!slice) co_return std::expected<void, RpcFailure>{};
    }
    co_return std::expected<void, RpcFailure>{};
  }

  async::Task<std::expected<void, RpcFailure>> channel_difference(std::int64_t id) {
    auto reference = store->peer_reference(-(kChannelKeyBase + id));
    const auto pts = channel_pts(id);
    // Without a stored position or a hash there is nothing to catch up from.
    if (!reference || !*reference || !(*reference)->access_hash || !pts) co_return std::expected<void, RpcFailure>{};
    // Works like difference, but along the channel's own pts sequence, up to 100 rounds.
    for (int round = 0; round < 100; ++round) {
      // The position is read again in each round because the previous answer moved it; using `pts`
      // from above would fetch the same messages again.
      auto request = TlObject::make("updates.getChannelDifference")
                         .set("channel", input_channel(id, *(*reference)->access_hash))
                         .set("filter", TlObject::make("channelMessagesFilterEmpty"))
                         .set("pts", *channel_pts(id))
                         .set("limit", std::int32_t{100});
      auto answer_call = client->invoke(std::move(request));
      auto answer = co_await std::move(answer_call);
      if (!answer) co_return std::unexpected(answer.error());
      cache_peers(*store, *answer);
      // A normal difference lists new_messages. The too-long form has `messages` instead, the
      // latest ones only. Both are queued.
      if (const auto* messages = answer->vector("new_messages"))
        for (const auto& m : *messages) push(m);
      if (const auto* messages = answer->vector("messages"))
        for (const auto& m : *messages) push(m);
      if (auto next = answer->i32("pts")) set_channel_pts(id, *next);
      // The too-long form keeps its pts inside the dialog. Without this step the channel would
      // stay at the old position and run into the same gap again.
      if (const TlObject* dialog = answer->object("dialog"); dialog != nullptr && dialog->i32("pts"))
        set_channel_pts(id, *dialog->i32("pts"));
      // Only a channelDifference not marked final has more to fetch; the empty and too-long forms
      // end the loop.
      if (answer->flag("final").value_or(false) || answer->name != "updates.channelDifference")
        co_return std::expected<void, RpcFailure>{};
    }
    co_return std::expected<void, RpcFailure>{};
  }

  async::Task<std::expected<void, RpcFailure>> catch_up() {
    // A pts of 0 is the state of a session that has not followed updates yet.
    if (state.pts == 0) {
      // A fresh session starts from now: no history is asked for.
      auto answer_call = client->invoke(TlObject::make("updates.getState"));
      auto answer = co_await std::move(answer_call);
      if (!answer) co_return std::unexpected(answer.error());
      state.pts = answer->i32("pts").value_or(0);
      state.qts = answer->i32("qts").value_or(0);
      state.date = answer->i32("date").value_or(0);
      state.seq = answer->i32("seq").value_or(0);
      (void)store->set_update_state(WholeState{state});
    } else {
      auto done = co_await difference();
      if (!done) co_return done;
    }
    // The ids are copied first, because channel_difference reorders state.channels through
    // set_channel_pts while this loop is running.
    std::vector<std::int64_t> channels;
    for (const auto& c : state.channels) channels.push_back(c.id);
    for (auto id : channels) {
      auto done = co_await channel_difference(id);
      // The first failure ends the catch-up. Channels already done keep their new positions, so a
      // later run resumes from there, and messages already queued stay queued.
      if (!done) co_return done;
    }
    co_return std::expected<void, RpcFailure>{};
  }

  // One update; `live` applies the sequence checks (a difference's own updates are in order).
  async::Task<std::expected<void, RpcFailure>> apply(const TlObject& u, bool live) {
    // pts is the position after the update and pts_count how many steps it takes. With a local pts
    // of 10 and a count of 2, pts 12 fits and is applied, pts 15 shows a gap, and pts 11 has been
    // seen.
    const auto pts = u.i32("pts");
    const auto count = u.i32("pts_count");
    const TlObject* message = u.object("message");
    const bool new_message = u.name == "updateNewChannelMessage" || u.name == "updateNewMessage";
    std::optional<std::int64_t> channel;
    if (u.name == "updateChannelTooLong") {
      const std::int64_t id = u.i64("channel_id").value_or(0);
      // A channel without a position starts from the one in the update. If there is neither,
      // channel_difference returns at once.
      if (!channel_pts(id) && u.i32("pts")) set_channel_pts(id, *u.i32("pts"));
      co_return co_await channel_difference(id);
    }
    if (message != nullptr) {
      // The channel is named either by the peer of the update's message or by a channel_id field
      // of its own.
      if (const TlObject* peer = message->object("peer_id"); peer != nullptr && peer->name == "peerChannel")
        channel = peer->i64("channel_id");
    } else if (u.has("channel_id")) {
      channel = u.i64("channel_id");
    }
    // Updates outside the pts sequences, such as typing notices, are dropped here.
    if (!pts || !count) co_return std::expected<void, RpcFailure>{};
    // Channel updates count in their channel's own sequence and the rest in the common one;
    // comparing against the wrong one would show false gaps. An update therefore needs both a
    // channel id and a channel kind of name to take this branch.
    if (channel && (u.name.find("Channel") != std::string_view::npos)) {
      const auto local = channel_pts(*channel);
      if (live && local && *local + *count < *pts) {
        // A gap: updates still on their way get half a second, then the difference fills it.
        co_await async::sleep_for(std::chrono::milliseconds(500));
        // The update at hand is neither queued nor counted: the difference starts at the old
        // position and brings it again, so pushing it here would deliver it twice.
        co_return co_await channel_difference(*channel);
      }
      if (live && local && *local + *count > *pts) co_return std::expected<void, RpcFailure>{};  // seen
      // Also reached when the channel has no position yet: its first update is accepted as it is
      // and sets the starting point below.
      if (new_message && u.get("message") != nullptr) push(*u.get("message"));
      set_channel_pts(*channel, *pts);
      co_return std::expected<void, RpcFailure>{};
    }
    // The same three-way test against the common pts, with the same half-second wait before the
    // gap is filled.
    if (live && state.pts + *count < *pts) {
      co_await async::sleep_for(std::chrono::milliseconds(500));
      co_return co_await difference();
    }
    if (live && state.pts + *count > *pts) co_return std::expected<void, RpcFailure>{};
    if (new_message && u.get("message") != nullptr) push(*u.get("message"));
    set_primary(*pts);
    co_return std::expected<void, RpcFailure>{};
  }

  async::Task<std::expected<void, RpcFailure>> handle(const TlObject& updates) {
    const std::string_view name = updates.name;
    // Telegram sends this in place of updates when too many have piled up, so the common sequence
    // and each known channel are brought up to date.
    if (name == "updatesTooLong") co_return co_await catch_up();
    if (name == "updateShort") {
      if (const TlObject* u = updates.object("update")) co_return co_await apply(*u, true);
      co_return std::expected<void, RpcFailure>{};
    }
    if (name == "updates" || name == "updatesCombined") {
      // Done before the updates are applied, because one of them may call channel_difference,
      // which needs the channel's hash from the store.
      cache_peers(*store, updates);
      if (const auto* list = updates.vector("updates")) {
        for (const auto& v : *list) {
          if (const TlObject* u = object_of(v)) {
            auto done = co_await apply(*u, true);
            // Stops at the first failure, so later updates do not move the positions past one that
            // was not handled.
            if (!done) co_return done;
          }
        }
      }
      // A seq of 0 marks a container outside the seq order; the known seq and date must then stay
      // as they are.
      if (updates.i32("seq").value_or(0) != 0) {
        state.seq = *updates.i32("seq");
        state.date = updates.i32("date").value_or(state.date);
      }
      co_return std::expected<void, RpcFailure>{};
    }
    // Short private and group messages move the common sequence only.
    if (const auto pts = updates.i32("pts"); pts && updates.i32("pts_count")) {
      // These forms hold the message inline and nothing is queued from them. At pts 50, a message
      // with pts 51 and count 1 just moves the position to 51; pts 53 shows a gap and fetches the
      // difference; anything lower has been seen.
      if (state.pts + *updates.i32("pts_count") < *pts) co_return co_await difference();
      if (state.pts + *updates.i32("pts_count") == *pts) set_primary(*pts);
    }
    co_return std::expected<void, RpcFailure>{};
  }
};

UpdateStream::UpdateStream(TelegramConnection& connection) : impl_(std::make_shared<Impl>()) {
  impl_->client = connection.client;
  impl_->store = connection.store;
  // Marks the update receiver as taken, since two streams over one client would compete for the
  // same updates.
  connection.update_receiver = false;
  // If the state cannot be read it stays zero, and catch_up then starts from now.
  if (auto state = connection.store->update_state()) impl_->state = *state;
}

async::Task<std::optional<std::expected<IncomingMessage, TelegramError>>> UpdateStream::next(
    async::Instant deadline, const async::CancellationToken& stop) {
  using Out = std::optional<std::expected<IncomingMessage, TelegramError>>;
  // The coroutine keeps its own reference to the state and its own copy of the token, so it does
  // not depend on the stream object or the caller's token while suspended.
  auto impl = impl_;
  auto token = stop;
  for (;;) {
    // Queued messages go out before anything else, even when the deadline has already passed.
    if (!impl->ready.empty()) {
      IncomingMessage m = std::move(impl->ready.front());
      impl->ready.pop_front();
      co_return Out(std::move(m));
    }
    // Only next_update below is given the deadline and the token; a catch-up, once begun, runs to
    // its end.
    if (!impl->caught_up) {
      auto done = co_await impl->catch_up();
      if (!done) co_return Out(std::unexpected(TelegramError::unreachable(done.error().text())));
      impl->caught_up = true;
      // Back to the top, so that messages found by the catch-up are given out before live updates
      // are awaited.
      continue;
    }
    auto update = co_await impl->client->next_update(deadline, token);
    // The outer level is empty when the wait ended by deadline or cancellation; an error on the
    // inner level means the connection failed.
    if (!update) co_return Out(std::nullopt);
    if (!*update) {
      // What was pushed while the connection was down comes by catch-up, should the stream go on.
      impl->caught_up = false;
      co_return Out(std::unexpected(TelegramError::unreachable(update->error().text())));
    }
    // An update may queue no message at all, in which case the loop goes on waiting under the same
    // deadline.
    auto done = co_await impl->handle(**update);
    if (!done) co_return Out(std::unexpected(TelegramError::unreachable(done.error().text())));
  }
}

std::expected<void, std::string> UpdateStream::sync_update_state() {
  // Written whole, which also brings over the seq and date that handle changes in memory only.
  auto done = impl_->store->set_update_state(WholeState{impl_->state});
  if (!done) return std::unexpected(std::string(session_error_text(done.error())));
  return {};
}

// --- photos and posts ---

bool has_photo(const TlObject& message) {
  const TlObject* media = message.object("media");
  // The inner name matters too: a photo that is gone arrives as photoEmpty, which has nothing to
  // download.
  return media != nullptr && media->name == "messageMediaPhoto" && media->object("photo") != nullptr &&
         media->object("photo")->name == "photo";
}

async::Task<std::expected<void, std::string>> download_photo(TelegramConnection& connection, const TlObject& message,
                                                             std::filesystem::path path) {
  using Out = std::expected<void, std::string>;
  if (!has_photo(message)) co_return Out(std::unexpected(std::string("the message has no photo")));
  const TlObject& photo = *message.object("media")->object("photo");
  std::string best_type;
  // Starts at -1, the same value given to kinds of size not handled below, so these never win the
  // strict comparison.
  std::int64_t best_size = -1;
  if (const auto* sizes = photo.vector("sizes")) {
    for (const auto& v : *sizes) {
      const TlObject* s = object_of(v);
      if (s == nullptr) continue;
      std::int64_t size = -1;
      // A progressive size lists growing byte counts, the last being the whole file. A plain size
      // of 90000 thus loses to a progressive one ending in 120000.
      if (s->name == "photoSize") size = s->i32("size").value_or(0);
      else if (s->name == "photoSizeProgressive" && s->vector("sizes") && !s->vector("sizes")->empty())
        size = std::get<std::int32_t>(s->vector("sizes")->back().v);
      if (size > best_size) {
        best_size = size;
        best_type = s->text("type").value_or("");
      }
    }
  }
  if (best_size < 0) co_return Out(std::unexpected(std::string("the photo has no downloadable size")));
  // A missing data centre reads as 0 and is treated as the home one below.
  const std::int32_t dc = photo.i32("dc_id").value_or(0);
  auto location = TlObject::make("inputPhotoFileLocation")
                      .set("id", photo.i64("id").value_or(0))
                      .set("access_hash", photo.i64("access_hash").value_or(0))
                      .set("file_reference", photo.bytes("file_reference") ? *photo.bytes("file_reference") : Bytes{})
                      .set("thumb_size", TlValue::text(best_type));
  auto client = connection.client;
  const std::int32_t home = connection.store->home_dc().value_or(2);
  Bytes all;
  // Each part is appended in order, so the offset always equals the bytes received so far. A photo
  // of 90000 bytes takes one request; one of exactly 524288 bytes takes a second, which comes back
  // empty and ends the loop.
  for (std::int64_t offset = 0;; offset += kFilePart) {
    auto request = TlObject::make("upload.getFile").set("location", location).set("offset", offset).set("limit", kFilePart);
    // A placeholder that both branches below replace.
    std::expected<TlObject, RpcFailure> part = std::unexpected(RpcFailure::transport("not asked"));
    if (dc == home || dc == 0) {
      auto call = client->invoke(std::move(request));
      part = co_await std::move(call);
    } else {
      // Files are served by the data centre that stores them, so a photo from elsewhere goes
      // through a connection to that centre.
      auto call = client->invoke_on(dc, std::move(request));
      part = co_await std::move(call);
    }
    if (!part) co_return Out(std::unexpected(part.error().text()));
    const Bytes* bytes = part->bytes("bytes");
    if (bytes == nullptr) co_return Out(std::unexpected(std::string("Telegram's file part has no bytes")));
    all.insert(all.end(), bytes->begin(), bytes->end());
    // A short part is the last one. The limit of 64 MiB bounds the memory held, as the file is
    // collected whole before it is written.
    if (bytes->size() < static_cast<std::size_t>(kFilePart) || all.size() > 64u * 1024 * 1024) break;
  }
  // Written beside the final name, then moved over it, so a reader never sees half a file.
  const std::string_view contents(reinterpret_cast<const char*>(all.data()), all.size());
  // Mode 0600 gives access to the owner alone. The prefix carries the photo's own name,
  // "markets-12.jpg." for example, which ties a temporary file to its photo.
  const kova::atomic_file::ReplaceOptions options{
      .mode = 0600, .prefix = path.filename().string() + ".", .suffix = ".partial", .sync = false, .owner_marked = true};
  (void)kova::atomic_file::remove_leftover_temporaries(path, options);
  auto written = kova::atomic_file::replace_file(path, contents, options);
  if (!written) co_return Out(std::unexpected(std::string("the photo file could not be written")));
  co_return Out();
}

TelegramChannelPost channel_post_from_message(std::string_view username, const TlObject& message) {
  TelegramChannelPost post;
  // Channel name and message number, such as "markets/12".
  post.data_post = std::string(username) + "/" + std::to_string(message.i32("id").value_or(0));
  post.published_at = rfc3339_utc(message.i32("date").value_or(0));
  // Trimmed before it is split, so blank lines at either end do not become lines of the post. A
  // message without text gives an empty one.
  post.text = telegram::split_lines(trim(message.text("message").value_or("")));
  return post;
}

async::Task<std::optional<std::expected<PumpedPost, TelegramError>>> run_update_pump(
    UpdateStream& stream, TelegramConnection& connection, const FollowedMap& followed,
    const std::filesystem::path& photo_folder, async::Instant deadline, const async::CancellationToken& stop) {
  using Out = std::optional<std::expected<PumpedPost, TelegramError>>;
  // The token is copied, but the stream, connection, map and folder are used by reference
  // throughout and must outlive the task.
  auto token = stop;
  for (;;) {
    auto next = co_await stream.next(deadline, token);
    if (!next) co_return Out(std::nullopt);
    if (!*next) co_return Out(std::unexpected(next->error()));
    // Refers into `next`, which lives until the end of this round, so the message stays valid
    // during the download below.
    const IncomingMessage& m = **next;
    // Service messages, such as a changed title, and messages from users or groups are taken and
    // passed over. The deadline is not restarted for the next one.
    if (!m.channel || m.message->name != "message") continue;
    const auto found = followed.find(m.chat_id);
    if (found == followed.end()) continue;
    const std::string username = found->second;
    // Applies to photos as well: one without a caption is skipped before any download.
    if (trim(m.message->text("message").value_or("")).empty()) continue;
    PumpedPost out;
    out.username = username;
    if (has_photo(*m.message)) {
      // Trouble with the photo never costs the post: if the folder, the download or the time limit
      // fails, the post goes out with no photo path.
      if (kova::atomic_file::create_private_folders(photo_folder)) {
        const auto path = photo_folder / (username + "-" + std::to_string(m.message->i32("id").value_or(0)) + ".jpg");
        auto download = download_photo(connection, *m.message, path);
        auto done = co_await async::with_timeout(std::move(download), std::chrono::seconds(30));
        // The outer test is for the time limit and the inner one for the download itself; the path
        // is given only when both succeeded, so it names a file that was written.
        if (done && *done) out.photo = path;
      }
    }
    out.post = channel_post_from_message(username, *m.message);
    co_return Out(std::move(out));
  }
}

}  // namespace kova::provider::telegram_mtproto
