// A loopback Telegram server for tests, written from Telegram's protocol documentation apart
// from the client: its own RSA key per run, the key exchange with the known prime and g = 3, the
// encrypted messages of MTProto 2.0, and a scripted account world (accounts with codes and
// passwords, channels, posts, errors). It checks every client message and keeps what it saw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/mtproto/crypto.hpp"
#include "kova/mtproto/handshake.hpp"

namespace kova::mtproto::testing {

struct FakeAccount {
  std::string phone;
  std::string code = "12345";
  std::optional<std::string> password;
  std::optional<std::string> hint;
  std::int64_t user_id = 1000;
  std::string first_name;
  std::string last_name;
  std::string username;
  std::int32_t dc = 2;  // a sign-in on another data centre is sent there (PHONE_MIGRATE_n)
};

struct FakeChannel {
  std::string username;
  std::int64_t id = 0;
  std::int64_t access_hash = 0;
  std::string title;
  bool is_user = false;  // the username names a user, not a channel
};

struct FakePost {
  std::string channel;  // a channel's username, or "" with private_chat
  std::int32_t id = 0;
  std::string text;
  std::int32_t date = 0;  // 0: now
  bool photo = false;     // a photo kept on photo_dc, with the text as its caption
  bool service = false;   // a service message (a title change)
  bool edit = false;      // an edit of an earlier post, not a new one
  bool private_chat = false;
  std::vector<std::uint8_t> photo_bytes;  // empty: a small JPEG-like body
};

enum class HandshakeFault : std::uint8_t { None, BadPrime, WrongNonce, BadHash, RetryOnce };

class FakeTelegram {
 public:
  FakeTelegram();
  ~FakeTelegram();
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;

  std::string host() const;  // "127.0.0.1"
  std::uint16_t port() const;
  const RsaPublicKey& public_key() const;
  std::string public_key_pem() const;  // SubjectPublicKeyInfo

  void add_account(FakeAccount account);
  void add_channel(FakeChannel channel);
  // The next `times` calls of a method answer this error instead ("FLOOD_WAIT_30", 420).
  void fail(const std::string& method, std::int32_t code, const std::string& message, int times = 1);
  void set_handshake_fault(HandshakeFault fault);
  // The data centre that keeps photos (downloads elsewhere answer FILE_MIGRATE_n).
  void set_photo_dc(std::int32_t dc);
  // Answers go inside gzip_packed, and each in a msg_container with a msgs_ack beside it.
  void set_packed_answers(bool gzip, bool containers);
  // The next message of every connection is answered by a transport error -404 (key unknown);
  // the keys are forgotten.
  void forget_keys();
  // Changes every key's salt: the next message of each is answered bad_server_salt.
  void rotate_salts();
  // Closes every open connection.
  void cut_connections();

  // Publishes a post: pushed to every signed-in connection that takes updates, and kept for the
  // differences.
  void publish(const FakePost& post);

  std::vector<std::string> calls() const;     // method names, in order (wrappers unpacked)
  std::vector<std::string> problems() const;  // what a client did wrong
  int count(const std::string& method) const;
  int key_exchanges() const;                   // completed
  std::size_t open_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kova::mtproto::testing
