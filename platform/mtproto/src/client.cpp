// The MTProto client: one encrypted session per data centre, driven by its caller. A call sends
// its message and reads the connection until its answer came, handling the service messages and
// queueing the pushed updates on the way; the connection's own coroutines never cut a packet,
// so a caller that gives up loses nothing.
#include "kova/mtproto/client.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/mtproto/tl.hpp"
#include "kova/mtproto/transport.hpp"
#include "link.hpp"

namespace kova::mtproto {
namespace {

// Ids of the service messages this client reads or writes by hand through TlReader and TlWriter,
// without building a TlObject for them.
constexpr std::uint32_t kRpcError = 0x2144ca19;
constexpr std::uint32_t kMsgsAck = 0x62d6b459;
constexpr std::uint32_t kBadMsgNotification = 0xa7eff811;
constexpr std::uint32_t kBadServerSalt = 0xedab447b;
constexpr std::uint32_t kNewSessionCreated = 0x9ec20908;
// Resends of one call refused for our clock before the call fails.
constexpr int kClockRefusals = 3;

// Assembles eight little-endian bytes starting at `at`, so 01 02 00 00 00 00 00 00 gives 0x0201 =
// 513. There is no bounds check: the caller must hold at least at + 8 bytes. The sum is built
// unsigned so that a shift into the top bit stays well defined.
std::int64_t read_i64(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return static_cast<std::int64_t>(v);
}

}  // namespace

RpcFailure RpcFailure::rpc(std::int32_t code, std::string_view message) {
  RpcFailure out;
  out.kind = Kind::Rpc;
  out.code = code;
  // A name ending in "_" and digits carries them as its value (FLOOD_WAIT_30).
  const auto underscore = message.rfind('_');
  // The part from the underscore on may be 10 characters at most, so no more than nine digits are
  // parsed and the value fits 32 bits. "PHONE_MIGRATE_2" becomes name "PHONE_MIGRATE" with value
  // 2. A trailing underscore, a longer number or a non-digit leaves the whole message as the name.
  if (underscore != std::string_view::npos && underscore + 1 < message.size() && message.size() - underscore <= 10 &&
      message.substr(underscore + 1).find_first_not_of("0123456789") == std::string_view::npos) {
    out.name = std::string(message.substr(0, underscore));
    std::uint64_t v = 0;
    for (char c : message.substr(underscore + 1)) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    out.value = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xffffffffu));
  } else {
    out.name = std::string(message);
  }
  return out;
}

RpcFailure RpcFailure::transport(std::string detail) {
  RpcFailure out;
  out.detail = std::move(detail);
  return out;
}

// Joins what rpc() split: code 420, name FLOOD_WAIT and value 30 read "rpc error 420:
// FLOOD_WAIT_30". Leading zeros of the number are not kept.
std::string RpcFailure::text() const {
  if (kind == Kind::Transport) return detail;
  std::string out = "rpc error " + std::to_string(code) + ": " + name;
  if (value) out += "_" + std::to_string(*value);
  return out;
}

// The state behind the client. The public coroutines hold their own shared pointer to it and take
// `mutex` before they touch a connection, so one exchange runs at a time and the methods below
// need no locking of their own. They expect that lock to be held.
struct MtprotoClient::Impl : std::enable_shared_from_this<MtprotoClient::Impl> {
  // What is kept for one data centre. The key, salt, session and sequence outlive a connection;
  // `link` is null while there is none, and callers test it after each read because read_one drops
  // it on failure.
  struct Dc {
    std::int32_t id = 0;
    std::shared_ptr<TcpLink> link;
    std::uint64_t link_number = 0;  // counts the connections opened
    Bytes auth_key;
    // A key loaded from the store comes without its salt, so this stays 0 until the server names
    // one in bad_server_salt or new_session_created. A freshly made key derives its first salt
    // from the nonces.
    std::int64_t salt = 0;
    // 0 means no session yet; ensure_connected starts one when it finds that.
    std::int64_t session_id = 0;
    // Counts the content messages sent in this session; send_message derives the wire sequence
    // number from it.
    std::int32_t seq = 0;
    bool layer_sent = false;
    bool authorised_here = false;  // a file data centre after importAuthorization
    std::set<std::int64_t> seen;   // server message ids of this session
    // The same ids in order of arrival, so that acceptable_id can drop the oldest once the window
    // is full.
    std::deque<std::int64_t> seen_order;
    // Message ids received but not yet acknowledged; flush_acks sends them together after each
    // packet.
    std::vector<std::int64_t> acks;
    // Time of the last encrypted message sent, whatever its kind; next_update measures the ping
    // interval from it.
    async::Instant last_send{};
    // Message ids only have to grow within a session: each session counts from the corrected
    // clock, so ids that ran ahead (a fast local clock) end with the session.
    MessageIds ids;
  };
  struct Pending {
    std::int32_t dc = 0;
    Bytes body;  // the whole request as sent (with its wrappers)
    // Empty while the call waits. handle_message fills it and call_once takes it out.
    std::optional<std::expected<TlObject, RpcFailure>> answer;
    int clock_refusals = 0;  // sent with a time the server would not take
  };

  ClientOptions options;
  std::shared_ptr<KeyStore> keys;
  async::Mutex<> mutex;  // one exchange at a time
  // Coroutines hold a Dc& across suspension points. That works because std::map does not move its
  // elements on insertion and entries are not erased; a container that relocates its elements
  // would break it.
  std::map<std::int32_t, Dc> dcs;
  std::map<std::uint64_t, Pending> calls;        // by a call's own number
  // A resend replaces the entry under the new message id, while the call's own number stays the
  // same.
  std::map<std::int64_t, std::uint64_t> by_msg;  // the message id a call was last sent with
  std::uint64_t next_call = 1;
  // Filled while any call reads its connection, not just by next_update, so updates that arrive
  // during a call wait here for their reader.
  std::deque<TlObject> updates;
  // The connection the update feed was last read from. Pushed updates arrive on one connection
  // only: once it is gone (ended, or replaced by a call that reconnected), the feed reports the
  // loss so that its reader catches up, rather than waiting on a connection that never saw them.
  struct FeedLink {
    std::int32_t dc = 0;
    std::uint64_t link = 0;
    bool operator==(const FeedLink&) const = default;
  };
  std::optional<FeedLink> feed;
  std::int64_t time_offset = 0;  // seconds added to the local clock
  std::int64_t ping_id = 0;

  Impl(ClientOptions o, std::shared_ptr<KeyStore> k) : options(std::move(o)), keys(std::move(k)) {
    if (!options.random) {
      options.random = [](std::span<std::uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); };
    }
  }

  Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    options.random(out);
    return out;
  }
  std::int64_t random_i64() {
    const Bytes b = random_bytes(8);
    return read_i64(b, 0);
  }

  std::int64_t unix_nanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(async::wall_now().time_since_epoch()).count() +
           time_offset * 1'000'000'000;
  }

  // --- the connection and its key ---

  async::Task<std::expected<void, RpcFailure>> ensure_connected(Dc& dc) {
    // A live connection is used as it is. Otherwise this opens one, finds or makes the key and
    // makes sure a session exists, in that order, since each step needs the one before.
    if (dc.link && !dc.link->ended()) co_return std::expected<void, RpcFailure>{};
    const auto address = options.address ? options.address(dc.id) : std::nullopt;
    if (!address) co_return std::unexpected(RpcFailure::transport("no address for data centre " + std::to_string(dc.id)));
    auto opened = co_await TcpLink::open(address->host, address->port);
    if (!opened) co_return std::unexpected(RpcFailure::transport("cannot connect to Telegram: " + opened.error()));
    dc.link = std::move(*opened);
    ++dc.link_number;
    // Only the receiving side's records start afresh. The session id, sequence, salt and message
    // ids are kept, so the session continues over the new connection.
    dc.seen.clear();
    dc.seen_order.clear();
    dc.acks.clear();
    // A stored key of any length but 256 bytes counts as missing, and a new one is negotiated.
    if (dc.auth_key.empty()) {
      if (auto stored = keys->auth_key(dc.id); stored && stored->size() == 256) dc.auth_key = std::move(*stored);
    }
    if (dc.auth_key.empty()) {
      auto made = co_await create_key(dc);
      if (!made) {
        // A connection left halfway through the key exchange is not reused: dropping it makes the
        // next attempt open a new one and begin from the first step.
        dc.link->close();
        dc.link.reset();
        co_return std::unexpected(made.error());
      }
    }
    // Reached without a session when the key came from the store; create_key has already started
    // one for a new key.
    if (dc.session_id == 0) new_session(dc);
    co_return std::expected<void, RpcFailure>{};
  }

  // The message ids and the sequence restart together because both only have to grow within one
  // session. Clearing layer_sent makes the next request carry the layer and connection wrappers
  // again. The key, salt and pending acknowledgements are untouched.
  void new_session(Dc& dc) {
    dc.session_id = random_i64();
    dc.seq = 0;
    dc.ids = MessageIds{};
    dc.layer_sent = false;
    dc.seen.clear();
    dc.seen_order.clear();
  }

  // One step of the key exchange: a single unencrypted message out, then the next item from the
  // connection taken as its answer. The 30 seconds apply to each step, not to the whole exchange.
  // Needs an open link.
  async::Task<std::expected<Bytes, RpcFailure>> plain_exchange(Dc& dc, const Bytes& body) {
    dc.link->send(plain_message(dc.ids.next(unix_nanos()), body));
    auto item = co_await async::with_timeout(dc.link->next(), std::chrono::seconds(30));
    if (!item) co_return std::unexpected(RpcFailure::transport("the key exchange timed out"));
    if (auto* end = std::get_if<LinkEnd>(&*item)) co_return std::unexpected(RpcFailure::transport(end->reason));
    const auto& packet = std::get<Packet>(*item);
    if (const auto* error = std::get_if<TransportError>(&packet))
      co_return std::unexpected(RpcFailure::transport("transport error " + std::to_string(error->code)));
    if (!std::holds_alternative<Bytes>(packet)) co_return std::unexpected(RpcFailure::transport("broken packet"));
    auto plain = read_plain_message(std::get<Bytes>(packet));
    if (!plain) co_return std::unexpected(RpcFailure::transport("the key exchange answer is not a plain message"));
    co_return std::move(plain->body);
  }

  // Three round trips: agree on nonces and factor pq, send new_nonce under the server's RSA key to
  // get the Diffie-Hellman parameters, then send g_b. dc.auth_key is set only after the last
  // answer's hash has been checked, so a failure at any step leaves it empty.
  async::Task<std::expected<void, RpcFailure>> create_key(Dc& dc) {
    const auto failed = [](HandshakeError e) {
      return std::unexpected(RpcFailure::transport(std::string(handshake_error_text(e))));
    };
    const Bytes nonce = random_bytes(16);
    auto answer = co_await plain_exchange(dc, req_pq_multi(nonce));
    if (!answer) co_return std::unexpected(answer.error());
    auto res_pq = read_res_pq(*answer);
    if (!res_pq) co_return failed(HandshakeError::Unreadable);
    // Ties the answer to this request. The later answers get the same comparison inside
    // read_server_dh_params and read_dh_gen.
    if (res_pq->nonce != nonce) co_return failed(HandshakeError::NonceMismatch);
    const RsaPublicKey* key = nullptr;
    std::uint64_t fingerprint = 0;
    // Takes the first of the client's own keys that the server also lists, so the order of
    // options.server_keys decides. `key` points into that vector, which must not change during the
    // exchange.
    for (const auto& k : options.server_keys) {
      const auto f = key_fingerprint(k);
      if (std::find(res_pq->fingerprints.begin(), res_pq->fingerprints.end(), f) != res_pq->fingerprints.end()) {
        key = &k;
        fingerprint = f;
        break;
      }
    }
    if (key == nullptr) co_return std::unexpected(RpcFailure::transport("the server offered no key this client trusts"));
    auto factors = factor_pq(res_pq->pq);
    if (!factors) co_return failed(HandshakeError::Unreadable);
    const Bytes new_nonce = random_bytes(32);
    const Bytes inner = p_q_inner_data_dc(res_pq->pq, factors->first, factors->second, nonce, res_pq->server_nonce,
                                          new_nonce, dc.id);
    auto encrypted = rsa_pad_encrypt(inner, *key, options.random);
    if (!encrypted) co_return failed(HandshakeError::Unreadable);
    answer = co_await plain_exchange(dc, req_dh_params(nonce, res_pq->server_nonce, factors->first, factors->second,
                                                       fingerprint, *encrypted));
    if (!answer) co_return std::unexpected(answer.error());
    auto dh = read_server_dh_params(*answer, nonce, res_pq->server_nonce, new_nonce);
    if (!dh) co_return failed(dh.error());
    // The group and the server's value are checked before they enter any power, because the
    // secrecy of the shared key depends on them.
    if (auto ok = check_dh_params(dh->g, dh->dh_prime); !ok) co_return failed(ok.error());
    if (auto ok = check_public_value(dh->g_a, dh->dh_prime); !ok) co_return failed(ok.error());
    // Replaces the offset outright, while a clock notice later adds to it. It is shared by all
    // data centres and shifts every message id made from here on.
    time_offset = dh->server_time - async::wall_now().time_since_epoch().count() / 1'000'000'000;
    const AesKeyIv tmp = temporary_key(new_nonce, res_pq->server_nonce);
    // One byte is enough as a big-endian number, since check_dh_params has limited g to 2..7.
    const Bytes g{static_cast<std::uint8_t>(dh->g)};
    std::int64_t retry_id = 0;
    // A g_b out of range and a dh_gen_retry each use up one of the five attempts, and each time a
    // new secret b is drawn.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const Bytes b = random_bytes(256);
      const Bytes g_b = mod_pow(g, b, dh->dh_prime);
      if (auto ok = check_public_value(g_b, dh->dh_prime); !ok) continue;
      const Bytes auth_key = mod_pow(dh->g_a, b, dh->dh_prime);
      answer = co_await plain_exchange(
          dc, set_client_dh_params(nonce, res_pq->server_nonce,
                                   client_dh_inner_data(nonce, res_pq->server_nonce, retry_id, g_b), tmp, options.random));
      if (!answer) co_return std::unexpected(answer.error());
      auto gen = read_dh_gen(*answer, nonce, res_pq->server_nonce, new_nonce, auth_key);
      if (!gen) co_return failed(gen.error());
      if (*gen == DhGen::Retry) {
        // The retry names the refused key by its auxiliary hash; the first attempt sends 0.
        retry_id = read_i64(auth_key_aux_hash(auth_key), 0);
        continue;
      }
      dc.auth_key = auth_key;
      dc.salt = read_i64(first_salt(new_nonce, res_pq->server_nonce), 0);
      keys->set_auth_key(dc.id, auth_key);
      // The key exchange drew its plain message ids from dc.ids, so the encrypted session starts
      // with a fresh counter and its own id.
      new_session(dc);
      co_return std::expected<void, RpcFailure>{};
    }
    co_return failed(HandshakeError::Failed);
  }

  // --- sending ---

  std::int64_t send_message(Dc& dc, const Bytes& body, bool content) {
    const std::int64_t msg_id = dc.ids.next(unix_nanos());
    // Content messages get odd numbers and advance the count; others get the even number after
    // them. Three requests are numbered 1, 3 and 5, and an acknowledgement sent next gets 6.
    const std::int32_t seqno = content ? dc.seq++ * 2 + 1 : dc.seq * 2;
    TlWriter w;
    // The header is 32 bytes: salt, session, message id (8 each), sequence number and body length
    // (4 each). The length excludes the padding, which is how the receiver tells the two apart.
    w.i64(dc.salt).i64(dc.session_id).i64(msg_id).i32(seqno).u32(static_cast<std::uint32_t>(body.size())).raw(body);
    Bytes plain = w.take();
    // 12 to 1024 padding bytes, ending on a 16-byte block.
    const Bytes r = random_bytes(1);
    // A 20-byte body makes 52 bytes with the header; 12 of padding bring it to 64, already whole
    // blocks. An 8-byte body makes 40, which needs 12 + 12 = 24 to reach 64. Zero to three more
    // random blocks make the length vary for equal bodies.
    std::size_t padding = 12 + (16 - (plain.size() + 12) % 16) % 16 + 16 * (r[0] % 4);
    const std::size_t at = plain.size();
    plain.resize(at + padding);
    options.random(std::span<std::uint8_t>(plain).subspan(at));
    dc.link->send(seal_message(dc.auth_key, plain, Direction::ClientToServer));
    dc.last_send = async::now();
    return msg_id;
  }

  // Sent as a non-content message, so the acknowledgement does not advance the sequence. Without a
  // connection the ids stay queued.
  void flush_acks(Dc& dc) {
    if (dc.acks.empty() || !dc.link) return;
    TlWriter w;
    w.u32(kMsgsAck).vector_header(static_cast<std::uint32_t>(dc.acks.size()));
    for (auto id : dc.acks) w.i64(id);
    dc.acks.clear();
    send_message(dc, w.take(), false);
  }

  // Nests the query as invokeWithLayer(initConnection(query)). The query is the last field and
  // goes in raw, with no length prefix. The zero after initConnection's id is its flags field: no
  // optional fields follow.
  Bytes wrap_first(const Bytes& query) {
    TlWriter w;
    w.u32(schema_id("invokeWithLayer")).i32(kLayer);
    w.u32(schema_id("initConnection")).u32(0).i32(options.api_id);
    w.string(options.device_model).string(options.system_version).string(options.app_version);
    w.string(options.lang_code).string("").string(options.lang_code);
    w.raw(query);
    return w.take();
  }

  // Returns the call's own number instead of the message id, since a resend changes the latter.
  // Nothing is awaited between sending and registering, so no answer can be handled before the
  // call is known.
  std::uint64_t send_request(Dc& dc, const Bytes& query) {
    Bytes body = dc.layer_sent ? query : wrap_first(query);
    dc.layer_sent = true;
    const std::int64_t msg_id = send_message(dc, body, true);
    const std::uint64_t call = next_call++;
    // Keeps the body with its wrappers, so that a resend repeats exactly what was sent.
    calls[call] = Pending{dc.id, std::move(body), std::nullopt};
    by_msg[msg_id] = call;
    return call;
  }

  Pending* pending_of(std::int64_t msg_id) {
    const auto it = by_msg.find(msg_id);
    if (it == by_msg.end()) return nullptr;
    const auto call = calls.find(it->second);
    return call == calls.end() ? nullptr : &call->second;
  }

  // Sends the same body under a new message id and sequence number and with the current salt, so a
  // changed salt or clock must be stored before this is called. The old id is removed, and a later
  // answer to it finds no call. Ids that belong to no call, such as those of acknowledgements, are
  // ignored.
  void resend(Dc& dc, std::int64_t old_id) {
    const auto it = by_msg.find(old_id);
    if (it == by_msg.end()) return;
    const std::uint64_t call = it->second;
    by_msg.erase(it);
    const auto found = calls.find(call);
    if (found == calls.end()) return;
    const std::int64_t msg_id = send_message(dc, found->second.body, true);
    by_msg[msg_id] = call;
  }

  // A new session on a data centre: what the server says in the old one is no longer read, so
  // every call still waiting there goes again in the new one.
  void restart_session(Dc& dc) {
    new_session(dc);
    // The ids are collected first because resend erases from and inserts into by_msg, which must
    // not happen while iterating over it.
    std::vector<std::int64_t> waiting;
    for (const auto& [msg_id, call] : by_msg) {
      const auto found = calls.find(call);
      if (found != calls.end() && found->second.dc == dc.id && !found->second.answer) waiting.push_back(msg_id);
    }
    for (const auto msg_id : waiting) resend(dc, msg_id);
  }

  // by_msg is keyed by message id, so the call's entry there is found by its value.
  void forget(std::uint64_t call) {
    calls.erase(call);
    std::erase_if(by_msg, [&](const auto& entry) { return entry.second == call; });
  }

  // --- receiving ---

  enum class Read : std::uint8_t { Handled, Timeout, Stopped };

  // Reads and handles one packet of the data centre.
  async::Task<std::expected<Read, RpcFailure>> read_one(Dc& dc, async::Instant deadline,
                                                        const async::CancellationToken* stop) {
    // Waits for a packet, the deadline and, if given, cancellation, whichever comes first. The
    // packet is looked at first, so one that arrives together with the deadline is still handled.
    std::optional<LinkItem> item;
    std::optional<bool> timed_out, stopped;
    std::vector<async::Task<void>> waits;
    waits.push_back(async::into(dc.link->next(), item));
    waits.push_back(async::into(async::sleep_until(deadline), timed_out));
    if (stop != nullptr) waits.push_back(async::into(stop->cancelled(), stopped));
    co_await async::first_of(std::move(waits));
    if (!item) co_return stopped ? Read::Stopped : Read::Timeout;
    if (auto* end = std::get_if<LinkEnd>(&*item)) {
      dc.link.reset();
      co_return std::unexpected(RpcFailure::transport("Telegram closed the connection: " + end->reason));
    }
    auto& packet = std::get<Packet>(*item);
    if (const auto* error = std::get_if<TransportError>(&packet)) {
      if (error->code == -404) {
        // The server does not know the key: drop it; the next connection makes a new one.
        dc.auth_key.clear();
        // Without a session id, ensure_connected starts a new session along with the new key.
        dc.session_id = 0;
        keys->set_auth_key(dc.id, std::nullopt);
      }
      dc.link->close();
      dc.link.reset();
      co_return std::unexpected(RpcFailure::transport("transport error " + std::to_string(error->code)));
    }
    if (!std::holds_alternative<Bytes>(packet)) {
      dc.link.reset();
      co_return std::unexpected(RpcFailure::transport("broken packet"));
    }
    auto plain = open_message(dc.auth_key, std::get<Bytes>(packet), Direction::ServerToClient);
    if (!plain) co_return Read::Handled;  // not ours: dropped
    TlReader r(*plain);
    r.skip(8);  // the salt
    const auto session = r.i64();
    const auto msg_id = r.i64();
    const auto seqno = r.i32();
    const auto length = r.u32();
    // The length is compared with what remains before the subtraction, which would wrap around
    // otherwise. Of 64 decrypted bytes 32 are left after the header: a body of 20 leaves 12 of
    // padding and is accepted, one of 24 leaves 8 and is dropped.
    if (!session || !msg_id || !seqno || !length || *length > r.remaining() || *length % 4 != 0 ||
        r.remaining() - *length < 12 || r.remaining() - *length > 1024)
      co_return Read::Handled;
    // Messages still addressed to the session before a restart end here; the calls waiting in it
    // have been sent again.
    if (*session != dc.session_id) co_return Read::Handled;
    auto body = r.raw(*length);
    handle_message(dc, *msg_id, *seqno, *body, true);
    flush_acks(dc);
    co_return Read::Handled;
  }

  // Accepting an id also records it, so a second check of the same message fails as a repeat.
  bool acceptable_id(Dc& dc, std::int64_t msg_id) {
    if ((msg_id & 1) == 0) return false;  // a server's ids are odd
    // The upper 32 bits of a message id are unix seconds. Ids more than 300 seconds old or more
    // than 30 ahead of the corrected clock are refused.
    const std::int64_t server_seconds = msg_id >> 32;
    const std::int64_t now = unix_nanos() / 1'000'000'000;
    if (server_seconds < now - 300 || server_seconds > now + 30) return false;
    if (!dc.seen.insert(msg_id).second) return false;  // a repeat
    dc.seen_order.push_back(msg_id);
    if (dc.seen_order.size() > 4096) {
      dc.seen.erase(dc.seen_order.front());
      dc.seen_order.pop_front();
    }
    return true;
  }

  // Handles one message and calls itself for the contents of containers and gzip. `top` is false
  // inside a container, so a container within a container is not unpacked. Unreadable bodies are
  // dropped without ending the connection.
  void handle_message(Dc& dc, std::int64_t msg_id, std::int32_t seqno, ByteView body, bool top) {
    // A clock correction comes from outside our time window by its nature; it only acts on a
    // message of ours that is still waiting.
    const bool clock_notice = body.size() >= 4 && TlReader(body).u32() == kBadMsgNotification;
    if (!clock_notice && !acceptable_id(dc, msg_id)) return;
    // An odd sequence number marks a message that the server expects to be acknowledged.
    if (seqno & 1) dc.acks.push_back(msg_id);
    TlReader r(body);
    const auto id = r.u32();
    if (!id) return;
    if (*id == kMsgContainer && top) {
      auto count = r.u32();
      // Each entry's length cuts out its body, so an entry that cannot be understood does not
      // disturb the next. A truncated entry ends the loop, and those before it remain handled.
      for (std::uint32_t i = 0; count && i < *count; ++i) {
        auto inner_id = r.i64();
        auto inner_seq = r.i32();
        auto length = r.u32();
        if (!inner_id || !inner_seq || !length) return;
        auto inner = r.raw(*length);
        if (!inner) return;
        handle_message(dc, *inner_id, *inner_seq, *inner, false);
      }
      return;
    }
    if (*id == kGzipPacked) {
      auto packed = r.bytes();
      if (!packed) return;
      auto unpacked = gunzip(*packed);
      if (!unpacked) return;
      // The unpacked body passes through under the same message id, which the repeat check would
      // refuse if it stayed recorded. Clearing the low bit of the sequence number (7 becomes 6)
      // prevents a second acknowledgement.
      dc.seen.erase(msg_id);
      handle_message(dc, msg_id, seqno & ~1, *unpacked, top);
      return;
    }
    if (*id == kRpcResult) {
      auto req = r.i64();
      if (!req) return;
      Pending* call = pending_of(*req);
      if (call == nullptr) return;
      // A separate reader looks at the result's id, leaving `r` at the start of the result so that
      // the full read below can begin at that id.
      TlReader peek(body.subspan(r.position()));
      const auto result_id = peek.u32();
      if (result_id == kRpcError) {
        auto code = peek.i32();
        auto message = peek.string();
        call->answer = std::unexpected(RpcFailure::rpc(code.value_or(0), message.value_or("")));
        return;
      }
      TlReader result(body.subspan(r.position()));
      auto object = read_tl_object(result);
      if (object) {
        call->answer = std::move(*object);
      } else {
        call->answer = std::unexpected(RpcFailure::transport("Telegram's answer could not be read"));
      }
      return;
    }
    if (*id == kBadServerSalt) {
      auto bad_id = r.i64();
      r.i32();
      r.i32();
      auto salt = r.i64();
      if (!bad_id || !salt) return;
      // The salt is stored before the resend, which writes it into the new header. The two
      // integers skipped above are the refused message's sequence number and the error code.
      dc.salt = *salt;
      resend(dc, *bad_id);
      return;
    }
    if (*id == kBadMsgNotification) {
      auto bad_id = r.i64();
      r.i32();
      auto code = r.i32();
      if (!bad_id || !code) return;
      // Code 16 says our message id was too low, 17 that it was too high.
      if (*code == 16 || *code == 17) {
        // Our clock is off: take the server's time from its message id.
        time_offset += (msg_id >> 32) - unix_nanos() / 1'000'000'000;
        // A server whose time keeps moving away from ours ends the call instead of a resend loop.
        Pending* call = pending_of(*bad_id);
        // Counts refusals over the whole call: the first three lead to another send, the fourth
        // fails it.
        if (call && ++call->clock_refusals > kClockRefusals) {
          call->answer = std::unexpected(RpcFailure::transport("Telegram refused a message, code " + std::to_string(*code)));
          return;
        }
        // Too high: this session's ids cannot come back down to the corrected clock.
        if (*code == 17) {
          restart_session(dc);
        } else {
          // Too low needs no new session, since ids may jump forward to the corrected clock.
          resend(dc, *bad_id);
        }
      } else if (*code == 32 || *code == 33) {
        // 32 and 33 report a sequence number too low or too high. A new session counts from zero
        // again, which brings both sides back in step.
        restart_session(dc);
      } else if (Pending* call = pending_of(*bad_id)) {
        call->answer = std::unexpected(RpcFailure::transport("Telegram refused a message, code " + std::to_string(*code)));
      }
      return;
    }
    if (*id == kNewSessionCreated) {
      r.i64();
      r.i64();
      auto salt = r.i64();
      if (salt) dc.salt = *salt;
      // Updates may have been missed between the sessions: the reader asks the difference.
      if (dc.id == keys->home_dc()) updates.push_back(TlObject::make("updatesTooLong"));
      return;
    }
    // Objects outside the schema are skipped. Of the others, only those of type Updates from the
    // home data centre are queued; a ping's answer, for example, is dropped here.
    if (schema_name(*id).empty()) return;
    auto object = read_tl_object(body);
    if (object && object->type() == "Updates" && dc.id == keys->home_dc()) updates.push_back(std::move(*object));
  }

  // --- calls ---

  Dc& dc_state(std::int32_t id) {
    auto& dc = dcs[id];
    dc.id = id;
    return dc;
  }

  // Sends once and reads packets until this call's answer is in. Resends for salt, clock or
  // session happen inside handle_message and share the one deadline.
  async::Task<std::expected<TlObject, RpcFailure>> call_once(std::int32_t dc_id, const Bytes& query) {
    Dc& dc = dc_state(dc_id);
    if (auto ok = co_await ensure_connected(dc); !ok) co_return std::unexpected(ok.error());
    const std::uint64_t call = send_request(dc, query);
    // Set after connecting, so the time for opening the link and making a key is not taken from
    // the call's timeout.
    const auto deadline = async::now() + options.call_timeout;
    for (;;) {
      // The call's message id changes when it is sent again (salt, clock, session).
      auto& mine = calls[call];
      if (mine.answer) {
        // Moved out before forget(), which destroys the entry that `mine` refers to.
        auto answer = std::move(*mine.answer);
        forget(call);
        co_return answer;
      }
      if (!dc.link) {
        forget(call);
        co_return std::unexpected(RpcFailure::transport("the connection to Telegram was lost"));
      }
      auto read = co_await read_one(dc, deadline, nullptr);
      if (!read) {
        forget(call);
        co_return std::unexpected(read.error());
      }
      // The connection stays open after a timeout; a late answer finds no pending call and is
      // dropped.
      if (*read == Read::Timeout) {
        forget(call);
        co_return std::unexpected(RpcFailure::transport("Telegram did not answer in time"));
      }
    }
  }

  // The retry rule over one data centre.
  async::Task<std::expected<TlObject, RpcFailure>> call(std::int32_t dc_id, const Bytes& query) {
    auto first = co_await call_once(dc_id, query);
    if (first) co_return first;
    const RpcFailure& f = first.error();
    // A flood wait within the limit is slept through and the call made once more; a longer one
    // goes to the caller. The client's mutex stays held meanwhile, so other calls wait too.
    if (f.is_rpc() && f.code == 420 && f.value && *f.value <= options.max_flood_sleep) {
      co_await async::sleep_for(std::chrono::seconds(*f.value));
    } else if (!f.is_rpc()) {
      co_await async::sleep_for(options.transport_retry);
    } else {
      co_return first;
    }
    // The second try is a new call with its own timeout, reconnecting if needed. Its result is
    // final, whether answer or failure.
    co_return co_await call_once(dc_id, query);
  }
};

MtprotoClient::MtprotoClient(ClientOptions options, std::shared_ptr<KeyStore> keys)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(keys))) {}

MtprotoClient::~MtprotoClient() { close(); }

async::Task<std::expected<TlObject, RpcFailure>> MtprotoClient::invoke(TlObject request) {
  // A copy of the shared pointer keeps the state alive while the coroutine is suspended, even if
  // the client object is destroyed.
  auto impl = impl_;
  auto guard = co_await impl->mutex.lock();
  const Bytes query = tl_bytes(request);
  if (query.empty()) co_return std::unexpected(RpcFailure::transport("the request could not be written"));
  // At most one move: after following a migration, the second answer is returned whatever it says.
  for (int hop = 0;; ++hop) {
    auto answer = co_await impl->call(impl->keys->home_dc(), query);
    if (answer || hop > 0) co_return answer;
    const RpcFailure& f = answer.error();
    // A *_MIGRATE_n moves the account's home to that data centre; the call is made there again.
    if (!(f.is_rpc() && f.code == 303 && f.value && f.name.ends_with("_MIGRATE") && f.name != "FILE_MIGRATE"))
      co_return answer;
    // After PHONE_MIGRATE_2 the home is data centre 2. The key store holds it, so later calls go
    // there directly.
    impl->keys->set_home_dc(static_cast<std::int32_t>(*f.value));
  }
}

async::Task<std::expected<TlObject, RpcFailure>> MtprotoClient::invoke_on(std::int32_t dc, TlObject request) {
  auto impl = impl_;
  auto guard = co_await impl->mutex.lock();
  const Bytes query = tl_bytes(request);
  if (query.empty()) co_return std::unexpected(RpcFailure::transport("the request could not be written"));
  const std::int32_t home = impl->keys->home_dc();
  // An authorisation belongs to one data centre's key. The first request elsewhere therefore
  // exports it from home and imports it there, all under the same lock.
  if (dc != home && !impl->dc_state(dc).authorised_here) {
    const Bytes export_query = tl_bytes(TlObject::make("auth.exportAuthorization").set("dc_id", dc));
    auto exported = co_await impl->call(home, export_query);
    if (!exported) co_return std::unexpected(exported.error());
    auto imported = TlObject::make("auth.importAuthorization");
    imported.set("id", exported->i64("id").value_or(0));
    if (const auto* b = exported->bytes("bytes")) imported.set("bytes", *b);
    const Bytes import_query = tl_bytes(imported);
    auto done = co_await impl->call(dc, import_query);
    if (!done) co_return std::unexpected(done.error());
    // Set only once the import has succeeded, so a failed one is tried again by the next request.
    impl->dc_state(dc).authorised_here = true;
  }
  co_return co_await impl->call(dc, query);
}

// Takes what earlier reads have queued, without using the connection. None means the queue is
// empty, not that the feed has ended.
std::optional<TlObject> MtprotoClient::queued_update() {
  if (impl_->updates.empty()) return std::nullopt;
  TlObject out = std::move(impl_->updates.front());
  impl_->updates.pop_front();
  return out;
}

// Gives an update, a failure when the feed's connection is lost, or none on deadline or
// cancellation.
async::Task<std::optional<std::expected<TlObject, RpcFailure>>> MtprotoClient::next_update(
    async::Instant deadline, const async::CancellationToken& stop) {
  using Out = std::optional<std::expected<TlObject, RpcFailure>>;
  auto impl = impl_;
  // A coroutine may outlive its reference parameters, and read_one is given a pointer to the
  // token, so it needs a copy that lives in this frame.
  auto token = stop;
  auto guard = co_await impl->mutex.lock();
  const auto failed = [&](RpcFailure f) {
    // Forgetting the feed makes each loss be reported once; the next call may then connect and
    // start a new one.
    impl->feed.reset();
    return Out(std::unexpected(std::move(f)));
  };
  for (;;) {
    // Updates already queued are handed out before a lost connection is reported.
    if (!impl->updates.empty()) {
      TlObject out = std::move(impl->updates.front());
      impl->updates.pop_front();
      co_return Out(std::move(out));
    }
    auto& dc = impl->dc_state(impl->keys->home_dc());
    // A lost connection ends the feed: what was pushed meanwhile is fetched by the caller's
    // catch-up on a new one, not silently skipped by a reconnect here.
    const bool ended = dc.link && dc.link->ended();
    if (ended) dc.link.reset();
    // If the feed was on connection 1 and a call has since opened connection 2, the numbers differ
    // and the loss is reported although the link is up. A change of the home data centre shows in
    // the same way.
    if (ended || (impl->feed && (!dc.link || *impl->feed != Impl::FeedLink{dc.id, dc.link_number})))
      co_return failed(RpcFailure::transport("the connection to Telegram was lost"));
    if (dc.link) impl->feed = Impl::FeedLink{dc.id, dc.link_number};
    // Checked after the loss, so that it is reported even past the deadline, and before
    // connecting, so that a cancelled reader opens nothing.
    if (token.is_cancelled() || async::now() >= deadline) co_return std::nullopt;
    if (!dc.link) {
      if (auto ok = co_await impl->ensure_connected(dc); !ok) co_return failed(ok.error());
      impl->feed = Impl::FeedLink{dc.id, dc.link_number};
    }
    // The server drops a silent connection: a ping now and then, which it answers.
    const auto ping_due = dc.last_send + impl->options.ping_interval;
    if (async::now() >= ping_due) {
      TlWriter w;
      w.u32(schema_id("ping_delay_disconnect")).i64(++impl->ping_id);
      // Asks the server to hang up if no further ping comes in time. With an interval of 60
      // seconds the limit is 75, which leaves 15 seconds of slack.
      w.i32(static_cast<std::int32_t>(impl->options.ping_interval.count() + 15));
      impl->send_message(dc, w.take(), true);
      // Sending has renewed last_send, so the next pass gets beyond this point.
      continue;
    }
    // Wakes for the ping even when the deadline is later. A timeout just goes round the loop,
    // which then pings or ends at the deadline.
    const auto until = std::min(deadline, ping_due);
    auto read = co_await impl->read_one(dc, until, &token);
    if (!read) co_return failed(read.error());
    if (*read == Impl::Read::Stopped) co_return std::nullopt;
  }
}

// Ends the connections only. Keys, sessions and queued updates stay, and a later call would open a
// new link.
void MtprotoClient::close() {
  for (auto& [id, dc] : impl_->dcs) {
    if (dc.link) dc.link->close();
    dc.link.reset();
  }
}

}  // namespace kova::mtproto
