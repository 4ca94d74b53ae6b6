// The loopback Telegram server of the tests.
#include "kova/mtproto/testing/fake_telegram.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "kova/mtproto/tl.hpp"
#include "kova/mtproto/tl_object.hpp"
#include "kova/mtproto/transport.hpp"
#include "kova/testkit/tcp_fake.hpp"

namespace kova::mtproto::testing {
namespace {

// Used as the modulus twice: for the Diffie-Hellman exchange that makes the auth key, and as p in
// the password check. Both sides of each calculation must use the same value, so the client gets
// it from the server in the answers.
constexpr std::string_view kPrimeHex =
    "C71CAEB9C6B1C9048E6C522F70F13F73980D40238E3E21C14934D037563D930F48198A0AA7C14058229493D22530F4DBFA336F6E0AC9251395"
    "43AED44CCE7C3720FD51F69458705AC68CD4FE6B6B13ABDC9746512969328454F18FAF8C595F642477FE96BB2A941D5BCD1D4AC8CC49880708"
    "FA9B378E3C4F3A9060BEE67CF9A4A4A695811051907E162753B56B0F6B410DBA74D8A84B2A14B3144E0EF1284754FD17ED950D5965B4B9DD4658"
    "2DB1178D169C6BC465B0D6FF9CA3928FEF5B9AE4E418FC15E83EBEA0F87FA9FF5EED70050DED2849F47BF959D956850CE929851F0D8115F635B1"
    "05EE2E4E15D04B2454BF6F4FADF034B10403119CD8E3B92FCC5B";

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the first eight bytes as a TL long. Input too short for that gives 0 instead of an error.
std::int64_t read_i64(ByteView b) {
  TlReader r(b);
  return r.i64().value_or(0);
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// BIGNUM helpers for the password check.
struct Bn {
  BIGNUM* b;
  Bn() : b(BN_new()) {}
  // BN_bin2bn reads big-endian bytes, the order in which padded writes them back.
  explicit Bn(ByteView bytes) : b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)) {}
  ~Bn() { BN_clear_free(b); }
  // Each Bn owns its BIGNUM and frees it, so a copy would free the same number twice.
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  // Writes the number big-endian with zeros in front up to n bytes. The fixed width matters
  // because these bytes are hashed by both sides: a value that happens to start with a zero byte
  // must not come out shorter.
  Bytes padded(std::size_t n) const {
    Bytes out(n);
    BN_bn2binpad(b, out.data(), static_cast<int>(n));
    return out;
  }
};

TlObject peer_channel(std::int64_t id) { return TlObject::make("peerChannel").set("channel_id", id); }

TlObject channel_object(const FakeChannel& c) {
  return TlObject::make("channel")
      .set("broadcast", true)
      .set("id", c.id)
      .set("access_hash", c.access_hash)
      .set("title", TlValue::text(c.title))
      .set("username", TlValue::text(c.username))
      .set("photo", TlObject::make("chatPhotoEmpty"))
      .set("date", std::int32_t{1700000000});
}

// The access hash is derived from the id, so 5 gives 35, and stays the same from answer to answer.
// Empty names are left out of the object instead of being sent as empty strings.
TlObject user_object(const FakeAccount& a, bool self) {
  auto u = TlObject::make("user").set("id", a.user_id).set("access_hash", std::int64_t{a.user_id * 7});
  if (self) u.set("self", true);
  if (!a.first_name.empty()) u.set("first_name", TlValue::text(a.first_name));
  if (!a.last_name.empty()) u.set("last_name", TlValue::text(a.last_name));
  if (!a.username.empty()) u.set("username", TlValue::text(a.username));
  return u;
}

}  // namespace

// Holds all state of the server, guarded by mu. Bytes enter through on_data, which cuts them into
// packets and passes them to handshake (no key yet) or encrypted; encrypted checks the envelope
// and gives the request to answer, which ends in reply or error. These inner methods expect mu to
// be held already and do not lock it, so calling a public method of FakeTelegram from them would
// deadlock.
struct FakeTelegram::Impl {
  // Lives longer than a connection: a client that reconnects with the same key finds its salt, its
  // sessions and its sign-in again.
  struct Key {
    Bytes auth_key;
    std::int32_t dc = 0;
    std::int64_t salt = 0;
    // Has three states: empty is signed out, the phone followed by a newline means that the code
    // passed and the password is awaited, and the bare phone is signed in.
    std::optional<std::string> phone;  // the account signed in with this key
    std::set<std::int64_t> sessions;
  };
  // What one connection's key exchange must remember between its requests. The secret exponent a
  // is drawn when the server sends g_a and is needed again when g_b arrives.
  struct Handshake {
    Bytes nonce, server_nonce, new_nonce, a;
    std::int32_t dc = 0;
    bool retried = false;
  };
  struct Conn {
    bool tagged = false;
    PacketReader reader;
    Handshake hs;
    // Set by the last client message that opened, and used by send_encrypted to pick the key. It
    // stays empty until then, so nothing encrypted can be sent before the client has spoken.
    Bytes key_id;  // of the key this connection speaks with
    std::int64_t session_id = 0;
    // Counts only the content messages sent in the current session; the seqno on the wire is made
    // from it.
    std::int32_t seq = 0;
    std::int64_t last_msg_id = 0;
    // Set once the client asks for updates.getState or updates.getDifference and cleared by
    // auth.logOut. publish passes over connections without it.
    bool takes_updates = false;
  };
  struct Photo {
    std::int64_t id = 0, access_hash = 0;
    Bytes bytes;
  };
  struct Stored {
    FakePost post;
    std::int64_t channel_id = 0;
    // Place in the channel's own count for a channel post, or in common_pts for a private one. It
    // stays 0 for an edit in a channel.
    std::int32_t pts = 0;
  };

  mutable std::mutex mu;
  std::unique_ptr<testkit::TcpFake> tcp;
  RsaPublicKey pub;
  Bytes d;  // the private exponent
  std::string pem;
  Bytes prime = from_hex(kPrimeHex);

  std::map<Bytes, Key> keys;  // by auth key id
  std::map<std::size_t, Conn> conns;
  std::map<std::string, FakeAccount> accounts;  // by phone
  std::map<std::string, FakeChannel> channels;  // by username
  // Planned errors by method name, used up from the front, one for each call.
  std::map<std::string, std::deque<std::pair<std::int32_t, std::string>>> failures;
  HandshakeFault fault = HandshakeFault::None;
  std::int32_t photo_dc = 2;
  bool gzip_answers = false, containers = false, forget_next = false;
  std::vector<std::string> calls;
  std::vector<std::string> problems;
  int exchanges = 0;
  // Shared by all connections, so message ids rise over the whole server and not just within one
  // session.
  std::int64_t last_server_msg_id = 0;
  std::int32_t common_pts = 1;
  std::map<std::int64_t, std::int32_t> channel_pts;
  std::vector<Stored> history;
  // Filled by message_object, so upload.getFile can find a photo only after its message has been
  // built for a client.
  std::map<std::int64_t, Photo> photos;
  // The password's SRP state of the last account.getPassword, by srp_id.
  struct Srp {
    std::string phone;
    // b is the server's secret exponent and g_b the public value B sent to the client. Both are
    // needed again to check the client's proof.
    Bytes salt1, salt2, b, g_b;
  };
  std::map<std::int64_t, Srp> srps;
  std::map<std::int64_t, Bytes> exported;  // auth.exportAuthorization id -> bytes

  // --- sending ---

  std::int64_t server_msg_id(bool answer) {
    // The Unix time goes into the upper 32 bits, and the low two bits tell the kind: 1 for an
    // answer, 3 for other messages.
    std::int64_t id = (now_seconds() << 32) | (answer ? 1 : 3);
    // Several ids within one second would be equal, so the next multiple of four after the last id
    // is taken. If the last id was T+1, with T the shifted time, the next answer gets T+4+1 = T+5
    // and the one after it T+9.
    if (id <= last_server_msg_id) id = (last_server_msg_id & ~std::int64_t{3}) + 4 + (answer ? 1 : 3);
    last_server_msg_id = id;
    return id;
  }

  // Sends without encryption, as the key exchange must while there is no shared key.
  void send_plain(testkit::TcpConnection& c, const Bytes& body) {
    const Bytes message = plain_message(server_msg_id(true), body);
    const Bytes framed = frame_packet(message);
    c.send(std::string(framed.begin(), framed.end()));
  }

  void send_encrypted(testkit::TcpConnection& c, Conn& conn, const Bytes& body, bool content) {
    auto it = keys.find(conn.key_id);
    // The key may be gone after forget_keys; the message is then dropped silently.
    if (it == keys.end()) return;
    // Content messages get odd numbers and move the count on; others get even ones and leave it.
    // From seq 0, a content message gets 1, a service message after it 2, and the next content
    // message 3.
    const std::int32_t seqno = content ? conn.seq++ * 2 + 1 : conn.seq * 2;
    TlWriter w;
    w.i64(it->second.salt).i64(conn.session_id).i64(server_msg_id(true)).i32(seqno);
    w.u32(static_cast<std::uint32_t>(body.size())).raw(body);
    Bytes plain = w.take();
    // Gives at least 12 random bytes and fills the total up to a multiple of 16 for AES. A
    // plaintext of 52 bytes gets 12 and becomes 64; one of 56 gets 12 + 12 = 24 and becomes 80.
    // The result lies between 12 and 27.
    const std::size_t padding = 12 + (16 - (plain.size() + 12) % 16) % 16;
    const Bytes pad = random_bytes(padding);
    plain.insert(plain.end(), pad.begin(), pad.end());
    const Bytes sealed = seal_message(it->second.auth_key, plain, Direction::ServerToClient);
    const Bytes framed = frame_packet(sealed);
    c.send(std::string(framed.begin(), framed.end()));
  }

  // Sends a packet of length 4 that holds just the code. It goes out unencrypted because it is
  // used when there is no key to encrypt with.
  void send_transport_error(testkit::TcpConnection& c, std::int32_t code) {
    TlWriter w;
    w.u32(4).i32(code);
    const Bytes b = w.take();
    c.send(std::string(b.begin(), b.end()));
  }

  // --- the key exchange ---

  void handshake(testkit::TcpConnection& c, Conn& conn, ByteView body) {
    // The exchange takes three requests in a fixed order, and each uses what the one before left
    // in conn.hs. A mismatch is recorded in problems and the connection is closed, so a test sees
    // both the reason and the effect.
    TlReader r(body);
    const auto id = r.u32();
    if (id == kReqPqMulti) {
      // A new first request drops everything of an earlier exchange on this connection, including
      // the mark that a retry was already asked for.
      conn.hs = Handshake{};
      conn.hs.nonce = r.raw(16).value_or(Bytes{});
      conn.hs.server_nonce = random_bytes(16);
      TlWriter w;
      w.u32(kResPq).raw(conn.hs.nonce).raw(conn.hs.server_nonce);
      // pq = 1229739323 * 1402015859, two primes below 2^31.
      const std::uint64_t pq = 1229739323ull * 1402015859ull;
      // Writes pq big-endian without leading zero bytes: a zero byte is skipped only while nothing
      // has been written yet, so zeros further in are kept.
      Bytes pq_bytes;
      for (int shift = 56; shift >= 0; shift -= 8)
        if (!pq_bytes.empty() || ((pq >> shift) & 0xff)) pq_bytes.push_back(static_cast<std::uint8_t>(pq >> shift));
      // Offers a single fingerprint, that of this server's own RSA key. The client must know the
      // key from public_key or public_key_pem, and has to send the same fingerprint back.
      w.bytes(pq_bytes).vector_header(1).u64(key_fingerprint(pub));
      send_plain(c, w.take());
      return;
    }
    if (id == kReqDhParams) {
      auto nonce = r.raw(16), server_nonce = r.raw(16);
      auto p = r.bytes(), q = r.bytes();
      auto fingerprint = r.u64();
      auto encrypted = r.bytes();
      if (!encrypted || fingerprint != key_fingerprint(pub) || nonce != conn.hs.nonce ||
          server_nonce != conn.hs.server_nonce) {
        problems.push_back("req_DH_params does not match the resPQ");
        c.close();
        return;
      }
      // RSA_PAD, undone: the RSA power, the temporary key, AES-IGE, the reversed data and its hash.
      const Bytes m = mod_pow(*encrypted, d, pub.n);
      // The 256-byte block is the masked temporary key (32 bytes) followed by the AES ciphertext
      // (224 bytes).
      const ByteView key_xor(m.data(), 32), aes(m.data() + 32, 224);
      const Bytes aes_hash = sha256(aes);
      // The client masked the key with the hash of the ciphertext; the same XOR takes the mask off
      // again. The ciphertext must therefore be hashed before it is decrypted.
      Bytes temp_key(32);
      for (std::size_t i = 0; i < 32; ++i) temp_key[i] = key_xor[i] ^ aes_hash[i];
      const Bytes with_hash = aes_ige_decrypt(temp_key, Bytes(32, 0), aes);
      // The 224 decrypted bytes are 192 bytes of padded data in reverse order and a 32-byte hash.
      // The hash covers the temporary key and the data in its right order, so the data is reversed
      // back before it is checked.
      Bytes data(with_hash.begin(), with_hash.begin() + 192);
      std::reverse(data.begin(), data.end());
      const Bytes check = sha256(concat({temp_key, data}));
      if (!std::equal(check.begin(), check.end(), with_hash.begin() + 192)) {
        problems.push_back("RSA_PAD hash does not match");
        c.close();
        return;
      }
      TlReader inner(data);
      if (inner.u32() != kPQInnerDataDc) {
        problems.push_back("the inner data is not p_q_inner_data_dc");
        c.close();
        return;
      }
      // Steps over pq itself. The factors after it are compared with those sent in the open part
      // of the request.
      inner.bytes();
      auto ip = inner.bytes(), iq = inner.bytes();
      auto n1 = inner.raw(16), n2 = inner.raw(16), new_nonce = inner.raw(32);
      auto dc = inner.i32();
      if (!dc || ip != p || iq != q || n1 != conn.hs.nonce || n2 != conn.hs.server_nonce) {
        problems.push_back("p_q_inner_data_dc does not match");
        c.close();
        return;
      }
      conn.hs.new_nonce = *new_nonce;
      // The server plays any data centre: the number the client names is taken as it is and later
      // becomes key.dc, which auth.sendCode and upload.getFile compare with the account's or the
      // photo's.
      conn.hs.dc = *dc;
      conn.hs.a = random_bytes(256);
      Bytes dh_prime = prime;
      if (fault == HandshakeFault::BadPrime) dh_prime.back() ^= 0x02;  // even: no prime
      const Bytes g{3};
      const Bytes g_a = mod_pow(g, conn.hs.a, prime);
      TlWriter iw;
      // With WrongNonce only the nonce inside the encrypted part is random. The outer one below
      // stays right, so the client can notice the fault only by checking the inner data.
      iw.u32(kServerDhInnerData).raw(fault == HandshakeFault::WrongNonce ? random_bytes(16) : conn.hs.nonce);
      iw.raw(conn.hs.server_nonce).u32(3).bytes(dh_prime).bytes(g_a).i32(static_cast<std::int32_t>(now_seconds()));
      const Bytes inner_data = iw.take();
      // The hash covers the inner data without padding, since the padding is added after it.
      // Flipping one bit for BadHash leaves the data readable, so just the hash comparison can
      // fail.
      Bytes answer = concat({sha1(inner_data), inner_data});
      if (fault == HandshakeFault::BadHash) answer[0] ^= 1;
      // Adds 0 to 15 bytes to reach a multiple of 16. With a g_a of 256 bytes the inner data takes
      // 564 bytes, the hash makes it 584, and 8 bytes of padding give 592.
      const Bytes pad = random_bytes((16 - answer.size() % 16) % 16);
      answer.insert(answer.end(), pad.begin(), pad.end());
      // Both sides derive this key from the two nonces. The new nonce reached the server only
      // inside the RSA block, so it never crossed the wire in the clear.
      const AesKeyIv tmp = temporary_key(conn.hs.new_nonce, conn.hs.server_nonce);
      TlWriter w;
      w.u32(kServerDhParamsOk).raw(conn.hs.nonce).raw(conn.hs.server_nonce).bytes(aes_ige_encrypt(tmp.key, tmp.iv, answer));
      send_plain(c, w.take());
      return;
    }
    if (id == kSetClientDhParams) {
      r.raw(16);
      r.raw(16);
      auto encrypted = r.bytes();
      const AesKeyIv tmp = temporary_key(conn.hs.new_nonce, conn.hs.server_nonce);
      const Bytes plain = aes_ige_decrypt(tmp.key, tmp.iv, encrypted.value_or(Bytes{}));
      // Fewer than 20 bytes cannot even hold the SHA-1 hash in front of the data, and the subspan
      // below would start past the end.
      if (plain.size() < 20) {
        c.close();
        return;
      }
      // The length of the data is not sent, and random padding follows it. So the object is read
      // first, and the reader's position then tells how many bytes the hash covers.
      TlReader inner(ByteView(plain).subspan(20));
      inner.u32();
      inner.raw(16);
      inner.raw(16);
      inner.i64();
      auto g_b = inner.bytes();
      const Bytes hash = sha1(ByteView(plain).subspan(20, inner.position()));
      if (!g_b || !std::equal(hash.begin(), hash.end(), plain.begin())) {
        problems.push_back("client_DH_inner_data's hash does not match");
        c.close();
        return;
      }
      const Bytes auth_key = mod_pow(*g_b, conn.hs.a, prime);
      TlWriter w;
      // Asks for another g_b without storing a key. The secret exponent and the nonces stay, so
      // the client only repeats this last request. The nonce hash carries the number 2 here and 1
      // on success, which lets the client tell that the two answers are genuine and distinct.
      if (fault == HandshakeFault::RetryOnce && !conn.hs.retried) {
        conn.hs.retried = true;
        w.u32(kDhGenRetry).raw(conn.hs.nonce).raw(conn.hs.server_nonce).raw(new_nonce_hash(conn.hs.new_nonce, 2, auth_key));
        send_plain(c, w.take());
        return;
      }
      Key key;
      key.auth_key = auth_key;
      key.dc = conn.hs.dc;
      // Both sides work out the first salt from the nonces, so it is not sent.
      key.salt = read_i64(first_salt(conn.hs.new_nonce, conn.hs.server_nonce));
      // From here on encrypted accepts messages with this key, on this or another connection.
      // exchanges rises only now, so broken or retried attempts are not counted.
      keys[auth_key_id(auth_key)] = std::move(key);
      ++exchanges;
      w.u32(kDhGenOk).raw(conn.hs.nonce).raw(conn.hs.server_nonce).raw(new_nonce_hash(conn.hs.new_nonce, 1, auth_key));
      send_plain(c, w.take());
      return;
    }
    problems.push_back("an unknown plain message");
  }

  // --- encrypted messages ---

  void encrypted(testkit::TcpConnection& c, Conn& conn, ByteView packet) {
    // The packet opens with the id of its key. on_data passes only packets of 24 bytes or more, so
    // these eight bytes are there.
    const Bytes key_id(packet.begin(), packet.begin() + 8);
    auto it = keys.find(key_id);
    // With forget_next set, even a known key is answered as unknown. The keys themselves are
    // cleared by on_data after this method returns, because references into the map are in use
    // here.
    if (it == keys.end() || forget_next) {
      send_transport_error(c, -404);
      return;
    }
    Key& key = it->second;
    auto plain = open_message(key.auth_key, packet, Direction::ClientToServer);
    if (!plain) {
      problems.push_back(std::string("a client message does not open: ") + std::string(open_error_text(plain.error())));
      return;
    }
    TlReader r(*plain);
    const auto salt = r.i64(), session = r.i64(), msg_id = r.i64();
    const auto seqno = r.i32();
    const auto length = r.u32();
    // A failed read leaves its optional empty, so one test covers every cut header field. The
    // length is also held against what is left, which makes the read of the body below succeed.
    if (!salt || !session || !msg_id || !seqno || !length || *length > r.remaining()) {
      problems.push_back("a client message is cut");
      return;
    }
    const std::size_t padding = r.remaining() - *length;
    // This and the next two checks only note the problem and go on, so a test can still finish its
    // exchange and find the complaint in problems afterwards.
    if (padding < 12 || padding > 1024) problems.push_back("padding of " + std::to_string(padding) + " bytes");
    if (*msg_id % 4 != 0) problems.push_back("a client msg_id not divisible by 4");
    // Ids are compared only within one session; a new session may start from a lower one.
    if (*msg_id <= conn.last_msg_id && conn.session_id == *session) problems.push_back("a client msg_id went back");
    conn.last_msg_id = *msg_id;
    const Bytes body = *r.raw(*length);
    // Must be set before anything is sent below, as send_encrypted looks its key up by this id and
    // takes the session from conn as well.
    conn.key_id = key_id;
    // A new session counts its seqno from zero again.
    if (conn.session_id != *session) {
      conn.session_id = *session;
      conn.seq = 0;
    }
    // The upper half of a message id is the client's clock. Up to 300 seconds behind or 30 ahead
    // is accepted; beyond that the code is 16 for a clock that is slow and 17 for one that is
    // fast. The request is not carried out, and the client has to send it again with a new id.
    const std::int64_t client_seconds = *msg_id >> 32;
    if (client_seconds < now_seconds() - 300 || client_seconds > now_seconds() + 30) {
      TlWriter w;
      w.u32(0xa7eff811).i64(*msg_id).i32(*seqno).i32(client_seconds < now_seconds() ? 16 : 17);
      send_encrypted(c, conn, w.take(), false);
      return;
    }
    // Happens after rotate_salts. The answer carries the current salt, with which the client must
    // repeat the request; this attempt does not show up in calls.
    if (*salt != key.salt) {
      TlWriter w;
      w.u32(0xedab447b).i64(*msg_id).i32(*seqno).i32(48).i64(key.salt);
      send_encrypted(c, conn, w.take(), false);
      return;
    }
    // insert reports true only the first time this key sees the session, so the notice goes out
    // once for each session and before the answer to its first request.
    if (key.sessions.insert(*session).second) {
      TlWriter w;
      w.u32(0x9ec20908).i64(*msg_id).i64(read_i64(random_bytes(8))).i64(key.salt);
      send_encrypted(c, conn, w.take(), true);
    }
    TlReader b(body);
    const auto id = b.u32();
    const bool is_ack = id == 0x62d6b459u;
    // An acknowledgement needs no answer and must have an even seqno; everything else counts as
    // content and must have an odd one.
    if (is_ack != ((*seqno & 1) == 0)) problems.push_back(is_ack ? "an ack with an odd seqno" : "content with an even seqno");
    if (is_ack) return;
    // Answered here, before calls is touched, so the client's keep-alive does not disturb the
    // counts of a test.
    if (id == schema_id("ping_delay_disconnect")) {
      TlWriter w;
      w.u32(0x347773c5).i64(*msg_id).i64(b.i64().value_or(0));
      send_encrypted(c, conn, w.take(), true);
      return;
    }
    auto request = read_tl_object(body);
    if (!request) {
      problems.push_back("a request does not read");
      return;
    }
    // The wrappers of a session's first request.
    while (request->name == "invokeWithLayer" || request->name == "initConnection") {
      // A wrong layer is noted but the request is still served. The loop peels one wrapper each
      // turn, so they may be nested in either order.
      if (request->name == "invokeWithLayer" && request->i32("layer") != 223) problems.push_back("another layer");
      const TlObject* inner = request->object("query");
      if (inner == nullptr) {
        problems.push_back("a wrapper without its query");
        return;
      }
      // inner points into request, so it is copied out first; assigning it directly would destroy
      // the source while it is being read.
      TlObject copy = *inner;
      request = std::move(copy);
    }
    // Records the inner method's name and not the wrapper's. It comes before the answer, so calls
    // that end in an error are counted too.
    calls.emplace_back(request->name);
    answer(c, conn, key, *msg_id, *request);
  }

  void reply(testkit::TcpConnection& c, Conn& conn, std::int64_t req, const Bytes& result) {
    TlWriter w;
    w.u32(kRpcResult).i64(req);
    // Only the result is packed; the id of the request stays readable in front of it.
    if (gzip_answers) {
      w.u32(kGzipPacked).bytes(gzip(result));
    } else {
      w.raw(result);
    }
    Bytes body = w.take();
    // Puts an acknowledgement and the answer into one container. With seq 0 the acknowledgement
    // gets seqno 0, the answer 1 and the container 2. The answer has already moved the count,
    // which is why the container is sent as non-content. Its message id is drawn last and so is
    // higher than those inside.
    if (containers) {
      TlWriter ack;
      ack.u32(0x62d6b459).vector_header(1).i64(req);
      const Bytes ack_body = ack.take();
      TlWriter box;
      box.u32(kMsgContainer).u32(2);
      box.i64(server_msg_id(true)).i32(conn.seq * 2).u32(static_cast<std::uint32_t>(ack_body.size())).raw(ack_body);
      box.i64(server_msg_id(true)).i32(conn.seq++ * 2 + 1).u32(static_cast<std::uint32_t>(body.size())).raw(body);
      send_encrypted(c, conn, box.take(), false);
      return;
    }
    send_encrypted(c, conn, body, true);
  }

  // Goes through reply, so errors are packed and put into containers in the same way as results.
  void error(testkit::TcpConnection& c, Conn& conn, std::int64_t req, std::int32_t code, const std::string& message) {
    TlWriter w;
    w.u32(0x2144ca19).i32(code).string(message);
    reply(c, conn, req, w.take());
  }

  // Gives null for a key that is signed out, and also for one that awaits its password, because
  // the phone with its newline matches no account. The methods behind the sign-in therefore refuse
  // both.
  const FakeAccount* account_of(const Key& key) const {
    if (!key.phone) return nullptr;
    auto it = accounts.find(*key.phone);
    return it == accounts.end() ? nullptr : &it->second;
  }

  // Besides building the object it stores the post's photo in photos, so mu must be held. A date
  // of 0 stands for the present moment, which means that such a post can carry another date each
  // time it is built.
  TlObject message_object(const Stored& s) {
    const FakePost& p = s.post;
    const std::int32_t date = p.date != 0 ? p.date : static_cast<std::int32_t>(now_seconds());
    const TlObject peer = p.private_chat ? TlObject::make("peerUser").set("user_id", std::int64_t{77}) : peer_channel(s.channel_id);
    if (p.service) {
      return TlObject::make("messageService")
          .set("post", true)
          .set("id", p.id)
          .set("peer_id", peer)
          .set("date", date)
          .set("action", TlObject::make("messageActionChatEditTitle").set("title", TlValue::text(p.text)));
    }
    auto m = TlObject::make("message").set("post", !p.private_chat).set("id", p.id).set("peer_id", peer);
    m.set("date", date).set("message", TlValue::text(p.text));
    if (!p.text.empty()) {
      TlVector entities;
      entities.emplace_back(TlObject::make("messageEntityBold").set("offset", std::int32_t{0}).set("length", std::int32_t{1}));
      m.set("entities", std::move(entities));
    }
    if (p.photo) {
      // The id is made from channel and post: channel 42 and post 7 give 4200007, with the access
      // hash 12600021. Building the same post again overwrites the entry, so an edited post can
      // bring new bytes.
      Photo& photo = photos[s.channel_id * 100000 + p.id];
      photo.id = s.channel_id * 100000 + p.id;
      photo.access_hash = photo.id * 3;
      photo.bytes = p.photo_bytes;
      if (photo.bytes.empty()) {
        // More than one 512 KiB part, so a download takes several requests.
        photo.bytes.assign(600 * 1024, 0x5a);
        photo.bytes[0] = 0xff;
        photo.bytes[1] = 0xd8;
      }
      TlVector sizes;
      sizes.emplace_back(TlObject::make("photoSize").set("type", TlValue::text("m")).set("w", std::int32_t{320}).set("h", std::int32_t{240}).set("size", std::int32_t{1000}));
      // This size states the true byte count of the stored photo, which upload.getFile hands out
      // in parts.
      sizes.emplace_back(TlObject::make("photoSize").set("type", TlValue::text("y")).set("w", std::int32_t{1280}).set("h", std::int32_t{960}).set("size", static_cast<std::int32_t>(photo.bytes.size())));
      auto ph = TlObject::make("photo").set("id", photo.id).set("access_hash", photo.access_hash);
      ph.set("file_reference", Bytes{1, 2, 3}).set("date", date).set("sizes", std::move(sizes)).set("dc_id", photo_dc);
      m.set("media", TlObject::make("messageMediaPhoto").set("photo", std::move(ph)));
    }
    return m;
  }

  // Finds the method by its name. The order matters: planned failures come first, then the methods
  // that work without a sign-in, then the check for one, then the rest.
  void answer(testkit::TcpConnection& c, Conn& conn, Key& key, std::int64_t req, const TlObject& request) {
    const std::string name(request.name);
    if (auto f = failures.find(name); f != failures.end() && !f->second.empty()) {
      // Copied out of the queue before pop_front destroys the entry. A planned failure wins over
      // every other check and has no effect on the sign-in.
      auto [code, message] = f->second.front();
      f->second.pop_front();
      error(c, conn, req, code, message);
      return;
    }
    const FakeAccount* me = account_of(key);
    if (name == "updates.getState") {
      if (me == nullptr) return error(c, conn, req, 401, "AUTH_KEY_UNREGISTERED");
      // From now on publish also pushes new posts over this connection.
      conn.takes_updates = true;
      auto state = TlObject::make("updates.state").set("pts", common_pts).set("qts", std::int32_t{0});
      state.set("date", static_cast<std::int32_t>(now_seconds())).set("seq", std::int32_t{0}).set("unread_count", std::int32_t{0});
      return reply(c, conn, req, tl_bytes(state));
    }
    if (name == "auth.sendCode") {
      if (request.i32("api_id").value_or(0) <= 0) return error(c, conn, req, 400, "API_ID_INVALID");
      const auto phone = request.text("phone_number").value_or("");
      auto it = accounts.find(phone);
      if (it == accounts.end()) return error(c, conn, req, 400, "PHONE_NUMBER_INVALID");
      // A key belongs to one data centre. An account on 4 asked for with a key of 2 gives
      // PHONE_MIGRATE_4, and the client must start again there with another key.
      if (it->second.dc != key.dc) return error(c, conn, req, 303, "PHONE_MIGRATE_" + std::to_string(it->second.dc));
      auto sent = TlObject::make("auth.sentCode").set("type", TlObject::make("auth.sentCodeTypeApp").set("length", std::int32_t{5}));
      // Derived from the phone, so auth.signIn can check it without any state kept from this call.
      sent.set("phone_code_hash", TlValue::text("hash-" + phone));
      return reply(c, conn, req, tl_bytes(sent));
    }
    if (name == "auth.signIn") {
      const auto phone = request.text("phone_number").value_or("");
      auto it = accounts.find(phone);
      if (it == accounts.end()) return error(c, conn, req, 400, "PHONE_NUMBER_INVALID");
      if (request.text("phone_code_hash") != "hash-" + phone) return error(c, conn, req, 400, "PHONE_CODE_EXPIRED");
      if (request.text("phone_code") != it->second.code) return error(c, conn, req, 400, "PHONE_CODE_INVALID");
      // A right code is not enough for an account with a password. The newline added to the phone
      // keeps the key out of account_of while account.getPassword can still tell whose password is
      // awaited.
      if (it->second.password) {
        key.phone = phone + "\n";  // the code passed; the password is awaited
        return error(c, conn, req, 401, "SESSION_PASSWORD_NEEDED");
      }
      key.phone = phone;
      return reply(c, conn, req, tl_bytes(TlObject::make("auth.authorization").set("user", user_object(it->second, true))));
    }
    if (name == "account.getPassword") {
      if (!key.phone || !key.phone->ends_with('\n')) return error(c, conn, req, 401, "AUTH_KEY_UNREGISTERED");
      const std::string phone = key.phone->substr(0, key.phone->size() - 1);
      const FakeAccount& a = accounts.at(phone);
      // Salts and secret are drawn anew for each call, so a proof made for one srp_id does not fit
      // another.
      Srp srp{phone, random_bytes(40), random_bytes(16), random_bytes(256), {}};
      // B = k v + g^b mod p
      const Bytes x = srp_ph2(as_bytes(*a.password), srp.salt1, srp.salt2);
      const Bytes g{3};
      // The generator is widened to 256 bytes, 255 zeros and the 3, because the hashes are taken
      // over numbers of the same width as the prime.
      const Bytes g_padded = concat({Bytes(255, 0), g});
      // v is the verifier g^x, with x made from the password and both salts, and k the hash of the
      // prime and the padded generator. Mixing k v into B ties the server's value to the password.
      Bn p(prime), v(mod_pow(g, x, prime)), k(sha256(concat({prime, g_padded}))), gb(mod_pow(g, srp.b, prime)), kv, sum;
      BN_CTX* ctx = BN_CTX_new();
      BN_mod_mul(kv.b, k.b, v.b, p.b, ctx);
      BN_mod_add(sum.b, kv.b, gb.b, p.b, ctx);
      BN_CTX_free(ctx);
      srp.g_b = sum.padded(256);
      const std::int64_t srp_id = read_i64(random_bytes(8));
      auto algo = TlObject::make("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow")
                      .set("salt1", srp.salt1).set("salt2", srp.salt2).set("g", std::int32_t{3}).set("p", prime);
      auto password = TlObject::make("account.password").set("has_password", true).set("current_algo", std::move(algo));
      password.set("srp_B", srp.g_b).set("srp_id", srp_id);
      if (a.hint) password.set("hint", TlValue::text(*a.hint));
      password.set("new_algo", TlObject::make("passwordKdfAlgoUnknown"));
      password.set("new_secure_algo", TlObject::make("securePasswordKdfAlgoUnknown")).set("secure_random", random_bytes(32));
      // Moved only after the last use of srp above, as its fields are empty afterwards.
      srps[srp_id] = std::move(srp);
      return reply(c, conn, req, tl_bytes(password));
    }
    if (name == "auth.checkPassword") {
      const TlObject* check = request.object("password");
      const auto srp_id = check != nullptr ? check->i64("srp_id") : std::nullopt;
      auto it = srp_id ? srps.find(*srp_id) : srps.end();
      // Without a password object the iterator is already the end, so check is not touched when it
      // is null.
      if (it == srps.end() || check->bytes("A") == nullptr || check->bytes("M1") == nullptr)
        return error(c, conn, req, 400, "SRP_ID_INVALID");
      // Copied before the entry is erased. Each srp_id serves for one try: after a wrong password
      // the client must call account.getPassword again.
      const Srp srp = it->second;
      srps.erase(it);
      const FakeAccount& a = accounts.at(srp.phone);
      // The server's side: S = (A v^u)^b, K = H(S), M1 = H(H(p) xor H(g), H(s1), H(s2), A, B, K).
      const Bytes& a_pub = *check->bytes("A");
      const Bytes x = srp_ph2(as_bytes(*a.password), srp.salt1, srp.salt2);
      const Bytes g{3};
      const Bytes g_padded = concat({Bytes(255, 0), g});
      // u depends on both public values, so the hash must run over exactly the bytes that were
      // sent, in the order A, B.
      const Bytes u_bytes = sha256(concat({a_pub, srp.g_b}));
      Bn p(prime), av(a_pub), v(mod_pow(g, x, prime)), u(u_bytes), vu, base;
      BN_CTX* ctx = BN_CTX_new();
      // Computes v^u, then A v^u, and raises it to b below. The client reaches the same number
      // from its own secret and the password: both get g^(b(a + u x)), and with another password
      // the two differ.
      BN_mod_exp(vu.b, v.b, u.b, p.b, ctx);
      BN_mod_mul(base.b, av.b, vu.b, p.b, ctx);
      BN_CTX_free(ctx);
      const Bytes s = mod_pow(base.padded(256), srp.b, prime);
      const Bytes k_a = sha256(s);
      const Bytes hp = sha256(prime), hg = sha256(g_padded);
      Bytes hpg(32);
      for (std::size_t i = 0; i < 32; ++i) hpg[i] = hp[i] ^ hg[i];
      const Bytes m1 = sha256(concat({hpg, sha256(srp.salt1), sha256(srp.salt2), a_pub, srp.g_b, k_a}));
      // On a mismatch the key keeps its newline mark, so the client may ask for new parameters and
      // try again without a new code.
      if (m1 != *check->bytes("M1")) return error(c, conn, req, 400, "PASSWORD_HASH_INVALID");
      // Stores the phone without the newline, which completes the sign-in.
      key.phone = srp.phone;
      return reply(c, conn, req, tl_bytes(TlObject::make("auth.authorization").set("user", user_object(a, true))));
    }
    if (name == "auth.logOut") {
      // The key itself stays valid and can sign in again without a new exchange. Other connections
      // on this key get no more posts either, because publish checks the phone.
      key.phone.reset();
      conn.takes_updates = false;
      return reply(c, conn, req, tl_bytes(TlObject::make("auth.loggedOut")));
    }
    // Everything below may rely on key.phone being set. auth.importAuthorization is let through
    // because it is the way a key without a sign-in gets one.
    if (me == nullptr && name != "auth.importAuthorization") return error(c, conn, req, 401, "AUTH_KEY_UNREGISTERED");
    if (name == "contacts.resolveUsername") {
      const auto username = request.text("username").value_or("");
      // As Telegram does, a username is found whatever the case of its letters.
      const auto lower = [](std::string_view t) {
        std::string out(t);
        for (char& ch : out) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        return out;
      };
      // The map is keyed by the exact spelling, so a plain find would miss other cases; all
      // entries are compared in lower case instead. Only the letters A to Z are folded.
      auto it = std::find_if(channels.begin(), channels.end(),
                             [&](const auto& entry) { return lower(entry.first) == lower(username); });
      if (it == channels.end()) return error(c, conn, req, 400, "USERNAME_NOT_OCCUPIED");
      auto resolved = TlObject::make("contacts.resolvedPeer");
      TlVector chats, users;
      // An entry may stand for a person. It is then answered as a user with a peerUser, so a
      // client can be tested on a name that is no channel.
      if (it->second.is_user) {
        FakeAccount u;
        u.user_id = it->second.id;
        u.first_name = it->second.title;
        u.username = it->second.username;
        resolved.set("peer", TlObject::make("peerUser").set("user_id", it->second.id));
        users.emplace_back(user_object(u, false));
      } else {
        resolved.set("peer", peer_channel(it->second.id));
        chats.emplace_back(channel_object(it->second));
      }
      resolved.set("chats", std::move(chats)).set("users", std::move(users));
      return reply(c, conn, req, tl_bytes(resolved));
    }
    // Needs both the id and the access hash that resolveUsername handed out. Joining is not
    // remembered: publish sends a post whether or not the client joined its channel.
    if (name == "channels.joinChannel") {
      const TlObject* input = request.object("channel");
      const FakeChannel* found = nullptr;
      for (const auto& [u, ch] : channels)
        if (input != nullptr && input->i64("channel_id") == ch.id && input->i64("access_hash") == ch.access_hash) found = &ch;
      if (found == nullptr) return error(c, conn, req, 400, "CHANNEL_INVALID");
      TlVector chats;
      chats.emplace_back(channel_object(*found));
      auto updates = TlObject::make("updates").set("updates", TlVector{}).set("users", TlVector{}).set("chats", std::move(chats));
      updates.set("date", static_cast<std::int32_t>(now_seconds())).set("seq", std::int32_t{0});
      return reply(c, conn, req, tl_bytes(updates));
    }
    // Returns the private messages after the client's pts. common_pts starts at 1, so two private
    // posts get 2 and 3; a client that reports 2 receives just the second, and one that reports 3
    // gets the empty difference. Edits are left out.
    if (name == "updates.getDifference") {
      conn.takes_updates = true;
      const std::int32_t pts = request.i32("pts").value_or(0);
      if (pts >= common_pts) {
        auto empty = TlObject::make("updates.differenceEmpty").set("date", static_cast<std::int32_t>(now_seconds()));
        empty.set("seq", std::int32_t{0});
        return reply(c, conn, req, tl_bytes(empty));
      }
      TlVector messages;
      for (const auto& s : history)
        if (s.post.private_chat && s.pts > pts && !s.post.edit) messages.emplace_back(message_object(s));
      auto state = TlObject::make("updates.state").set("pts", common_pts).set("qts", std::int32_t{0});
      state.set("date", static_cast<std::int32_t>(now_seconds())).set("seq", std::int32_t{0}).set("unread_count", std::int32_t{0});
      auto diff = TlObject::make("updates.difference").set("new_messages", std::move(messages));
      diff.set("new_encrypted_messages", TlVector{}).set("other_updates", TlVector{}).set("chats", TlVector{});
      diff.set("users", TlVector{}).set("state", std::move(state));
      return reply(c, conn, req, tl_bytes(diff));
    }
    if (name == "updates.getChannelDifference") {
      const TlObject* input = request.object("channel");
      const std::int64_t channel_id = input != nullptr ? input->i64("channel_id").value_or(0) : 0;
      const std::int32_t pts = request.i32("pts").value_or(0);
      if (request.i32("limit").value_or(0) != 100) problems.push_back("getChannelDifference without limit 100");
      // A channel without posts gets a count of 0 here, so any client value of 0 or more gives the
      // empty difference.
      const std::int32_t now_pts = channel_pts[channel_id];
      if (pts >= now_pts) {
        // Answers with the larger of the two values, so the client's count is not set back when it
        // is ahead.
        auto empty = TlObject::make("updates.channelDifferenceEmpty").set("final", true).set("pts", std::max(pts, now_pts));
        return reply(c, conn, req, tl_bytes(empty));
      }
      TlVector messages;
      for (const auto& s : history)
        if (s.channel_id == channel_id && s.pts > pts && !s.post.edit) messages.emplace_back(message_object(s));
      TlVector chats;
      for (const auto& [u, ch] : channels)
        if (ch.id == channel_id) chats.emplace_back(channel_object(ch));
      auto diff = TlObject::make("updates.channelDifference").set("final", true).set("pts", now_pts);
      diff.set("new_messages", std::move(messages)).set("other_updates", TlVector{}).set("chats", std::move(chats)).set("users", TlVector{});
      return reply(c, conn, req, tl_bytes(diff));
    }
    if (name == "auth.exportAuthorization") {
      const std::int64_t id = read_i64(random_bytes(8));
      // The exported bytes are simply the phone of the signed-in account, and the check for a
      // sign-in above makes sure there is one.
      exported[id] = as_bytes(*key.phone);
      return reply(c, conn, req, tl_bytes(TlObject::make("auth.exportedAuthorization").set("id", id).set("bytes", exported[id])));
    }
    if (name == "auth.importAuthorization") {
      // Carries a sign-in over to another key, such as one for the photos' data centre. Id and
      // bytes must both match, and the entry stays, so one export can serve several keys.
      auto it = exported.find(request.i64("id").value_or(0));
      if (it == exported.end() || request.bytes("bytes") == nullptr || *request.bytes("bytes") != it->second)
        return error(c, conn, req, 400, "AUTH_BYTES_INVALID");
      key.phone = std::string(it->second.begin(), it->second.end());
      return reply(c, conn, req, tl_bytes(TlObject::make("auth.authorization").set("user", user_object(accounts.at(*key.phone), true))));
    }
    if (name == "upload.getFile") {
      // Compares the key's data centre with the photos' current one. The client has to fetch from
      // there, with a key of that data centre and an imported sign-in.
      if (key.dc != photo_dc) return error(c, conn, req, 303, "FILE_MIGRATE_" + std::to_string(photo_dc));
      const TlObject* location = request.object("location");
      auto it = location != nullptr ? photos.find(location->i64("id").value_or(0)) : photos.end();
      if (it == photos.end() || location->i64("access_hash") != it->second.access_hash)
        return error(c, conn, req, 400, "FILE_REFERENCE_INVALID");
      const std::int64_t offset = request.i64("offset").value_or(0);
      const std::int32_t limit = request.i32("limit").value_or(0);
      // Offsets must be multiples of 4096 and a part may have at most 524288 bytes; an absent
      // limit counts as 0 and is refused.
      if (offset % (4 * 1024) != 0 || limit <= 0 || limit > 512 * 1024) return error(c, conn, req, 400, "LIMIT_INVALID");
      const auto& all = it->second.bytes;
      // Both ends are held within the photo. The default photo of 614400 bytes gives 524288 bytes
      // at offset 0 and 90112 at offset 524288; an offset at the end gives an empty part and no
      // error.
      const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(offset), all.size());
      const std::size_t to = std::min<std::size_t>(from + static_cast<std::size_t>(limit), all.size());
      auto file = TlObject::make("upload.file").set("type", TlObject::make("storage.fileJpeg")).set("mtime", std::int32_t{0});
      file.set("bytes", Bytes(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)));
      return reply(c, conn, req, tl_bytes(file));
    }
    error(c, conn, req, 400, "METHOD_NOT_FAKED");
  }

  // Holds mu for the whole chunk, so packets from different connections are handled one after
  // another and the methods below see steady state.
  void on_data(testkit::TcpConnection& c, std::string_view data) {
    std::lock_guard lock(mu);
    Conn& conn = conns[c.id()];
    ByteView bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (!conn.tagged) {
      // The first chunk of a connection must contain the whole four-byte tag; with less, the
      // connection is closed.
      if (bytes.size() < 4 || !std::equal(kIntermediateTag.begin(), kIntermediateTag.end(), bytes.begin())) {
        problems.push_back("a connection without the intermediate tag");
        c.close();
        return;
      }
      conn.tagged = true;
      // Packets may follow the tag in the same chunk, so the rest goes on to the reader.
      bytes = bytes.subspan(4);
    }
    for (auto& packet : conn.reader.feed(bytes)) {
      if (!std::holds_alternative<Bytes>(packet)) {
        problems.push_back("a broken client packet");
        c.close();
        return;
      }
      const Bytes& p = std::get<Bytes>(packet);
      // Eight zero bytes in place of a key id mark an unencrypted message, which here can only
      // belong to the key exchange.
      if (p.size() >= 8 && std::all_of(p.begin(), p.begin() + 8, [](std::uint8_t b) { return b == 0; })) {
        auto plain = read_plain_message(p);
        if (!plain) {
          problems.push_back("a plain message does not read");
          continue;
        }
        handshake(c, conn, plain->body);
      } else if (p.size() >= 24) {
        // 24 bytes are the key id and the 16-byte message key, the least that encrypted needs.
        // Shorter packets are ignored.
        encrypted(c, conn, p);
        // Runs after the packet has been answered with the transport error. All keys go at once,
        // for every connection, and the flag falls so that new exchanges work again.
        if (forget_next) {
          forget_next = false;
          keys.clear();
        }
      }
    }
  }
};

// Makes a fresh RSA key for each server, so a client must take the public key from this instance.
// The lookups allocate n, e and d, which is why they are freed below.
FakeTelegram::FakeTelegram() : impl_(std::make_shared<Impl>()) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
  // A size of 0 means as many bytes as the number needs, which suits the short public exponent.
  // The modulus and the private exponent are kept at the full 256 bytes.
  const auto to_bytes = [](const BIGNUM* b, std::size_t size) {
    Bytes out(size == 0 ? static_cast<std::size_t>(BN_num_bytes(b)) : size);
    BN_bn2binpad(b, out.data(), static_cast<int>(out.size()));
    return out;
  };
  impl_->pub.n = to_bytes(n, 256);
  impl_->pub.e = to_bytes(e, 0);
  impl_->d = to_bytes(d, 256);
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text must be copied before BIO_free.
  impl_->pem.assign(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  // impl_ owns the TCP server and the server owns these handlers. A shared pointer in them would
  // close a circle, and neither would ever be freed.
  std::weak_ptr<Impl> weak = impl_;
  testkit::TcpHandlers handlers;
  handlers.on_data = [weak](testkit::TcpConnection& c, std::string_view data) {
    if (auto impl = weak.lock()) impl->on_data(c, data);
  };
  handlers.on_close = [weak](testkit::TcpConnection& c) {
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mu);
      // Only the connection's state goes. Its key stays in keys, so the client can come back
      // without a new exchange.
      impl->conns.erase(c.id());
    }
  };
  // Comes last because the handlers use the RSA key filled in above.
  impl_->tcp = std::make_unique<testkit::TcpFake>(std::move(handlers));
}

// Stops the server here and now, instead of leaving it to whoever drops the last reference to
// Impl, since a running handler or publish may hold one for a while.
FakeTelegram::~FakeTelegram() { impl_->tcp.reset(); }

std::string FakeTelegram::host() const { return impl_->tcp->address(); }
std::uint16_t FakeTelegram::port() const { return impl_->tcp->port(); }
// Set in the constructor and not changed afterwards, so this and the PEM text are read without the
// lock.
const RsaPublicKey& FakeTelegram::public_key() const { return impl_->pub; }
std::string FakeTelegram::public_key_pem() const { return impl_->pem; }

void FakeTelegram::add_account(FakeAccount account) {
  std::lock_guard lock(impl_->mu);
  // std::move is only a cast, so the phone is still whole when the entry is looked up. An account
  // with the same phone is replaced.
  impl_->accounts[account.phone] = std::move(account);
}

void FakeTelegram::add_channel(FakeChannel channel) {
  std::lock_guard lock(impl_->mu);
  impl_->channels[channel.username] = std::move(channel);
}

// Adds to what is already queued for the method, so different errors can be lined up in sequence.
// With times 0 or less nothing is added.
void FakeTelegram::fail(const std::string& method, std::int32_t code, const std::string& message, int times) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->failures[method].emplace_back(code, message);
}

// Stays in force for later exchanges until it is set again.
void FakeTelegram::set_handshake_fault(HandshakeFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = fault;
}

void FakeTelegram::set_photo_dc(std::int32_t dc) {
  std::lock_guard lock(impl_->mu);
  impl_->photo_dc = dc;
}

void FakeTelegram::set_packed_answers(bool gzip, bool containers) {
  std::lock_guard lock(impl_->mu);
  impl_->gzip_answers = gzip;
  impl_->containers = containers;
}

// Only raises a flag. The next encrypted packet is answered with the transport error, and the keys
// are dropped after it.
void FakeTelegram::forget_keys() {
  std::lock_guard lock(impl_->mu);
  impl_->forget_next = true;
}

// Clients are not told. They learn the new salt from the refusal of their next message.
void FakeTelegram::rotate_salts() {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, key] : impl_->keys) key.salt = read_i64(random_bytes(8));
}

// mu is not taken here, because on_close locks it and a std::mutex cannot be locked twice by one
// thread.
void FakeTelegram::cut_connections() {
  impl_->tcp->each_connection([](testkit::TcpConnection& c) { c.reset(); });
}

// Works in two steps: the post is numbered and stored under the lock, then sent to each
// connection. Clients that are away find it later through the difference methods.
void FakeTelegram::publish(const FakePost& post) {
  auto impl = impl_;
  Impl::Stored stored;
  {
    std::lock_guard lock(impl->mu);
    stored.post = post;
    if (!post.private_chat) {
      auto it = impl->channels.find(post.channel);
      // A post to an unknown channel is dropped without a trace.
      if (it == impl->channels.end()) return;
      stored.channel_id = it->second.id;
      // An edit does not move the channel's count, because it brings no new message.
      if (!post.edit) stored.pts = ++impl->channel_pts[stored.channel_id];
    } else {
      stored.pts = ++impl->common_pts;
    }
    impl->history.push_back(stored);
  }
  impl->tcp->each_connection([impl, stored](testkit::TcpConnection& c) {
    // Locked anew for each connection, after the first lock was released; holding it across
    // each_connection would block here.
    std::lock_guard lock(impl->mu);
    auto it = impl->conns.find(c.id());
    if (it == impl->conns.end() || !it->second.takes_updates) return;
    Impl::Conn& conn = it->second;
    auto key = impl->keys.find(conn.key_id);
    if (key == impl->keys.end() || !key->second.phone) return;
    const char* kind = stored.post.private_chat ? "updateNewMessage"
                       : stored.post.edit       ? "updateEditChannelMessage"
                                                : "updateNewChannelMessage";
    // An edit in a channel carries the current count with a pts_count of 0, and a new post its own
    // number with 1. In both cases the client's old count plus pts_count equals pts, so it sees no
    // gap.
    const std::int32_t pts = stored.post.edit ? impl->channel_pts[stored.channel_id] : stored.pts;
    auto update = TlObject::make(kind).set("message", impl->message_object(stored)).set("pts", pts);
    update.set("pts_count", std::int32_t{stored.post.edit ? 0 : 1});
    TlVector list;
    list.emplace_back(std::move(update));
    TlVector chats;
    for (const auto& [u, ch] : impl->channels)
      if (ch.id == stored.channel_id) chats.emplace_back(channel_object(ch));
    auto updates = TlObject::make("updates").set("updates", std::move(list)).set("users", TlVector{});
    updates.set("chats", std::move(chats)).set("date", static_cast<std::int32_t>(now_seconds())).set("seq", std::int32_t{0});
    impl->send_encrypted(c, conn, tl_bytes(updates), true);
  });
}

std::vector<std::string> FakeTelegram::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<std::string> FakeTelegram::problems() const {
  std::lock_guard lock(impl_->mu);
  return impl_->problems;
}

// Counts the calls by their inner name, including those answered with an error.
int FakeTelegram::count(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count(impl_->calls.begin(), impl_->calls.end(), method));
}

int FakeTelegram::key_exchanges() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exchanges;
}

std::size_t FakeTelegram::open_connections() const { return impl_->tcp->open_connections(); }

}  // namespace kova::mtproto::testing
