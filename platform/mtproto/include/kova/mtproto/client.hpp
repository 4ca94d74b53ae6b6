// The MTProto client: encrypted sessions with Telegram's data centres over the TCP intermediate
// transport, remote calls with their answers, and the updates the server pushes. Auth keys and
// the home data centre live in a store the application supplies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/mtproto/crypto.hpp"
#include "kova/mtproto/handshake.hpp"
#include "kova/mtproto/tl_object.hpp"

namespace kova::async {
class CancellationToken;
}

namespace kova::mtproto {

inline constexpr std::int32_t kLayer = 223;

struct DcAddress {
  std::string host;
  std::uint16_t port = 443;
};

// What the client keeps across runs.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual std::int32_t home_dc() = 0;
  virtual void set_home_dc(std::int32_t dc) = 0;
  virtual std::optional<Bytes> auth_key(std::int32_t dc) = 0;
  // None drops the key (the server no longer knows it).
  virtual void set_auth_key(std::int32_t dc, std::optional<Bytes> key) = 0;
};

// A failed call: Telegram's refusal (code, name, and the number a name ended with), or a failure
// of the connection or the protocol.
struct RpcFailure {
  enum class Kind : std::uint8_t { Rpc, Transport };
  Kind kind = Kind::Transport;
  std::int32_t code = 0;
  std::string name;                   // "FLOOD_WAIT" of FLOOD_WAIT_30
  std::optional<std::uint32_t> value;  // 30 of FLOOD_WAIT_30
  std::string detail;                  // for a transport failure

  static RpcFailure rpc(std::int32_t code, std::string_view message);
  static RpcFailure transport(std::string detail);
  bool is_rpc() const { return kind == Kind::Rpc; }
  // "rpc error 420: FLOOD_WAIT_30", or the transport failure's text.
  std::string text() const;
};

struct ClientOptions {
  std::int32_t api_id = 0;
  std::vector<RsaPublicKey> server_keys;  // Telegram's, and a test server's where one is trusted
  std::function<std::optional<DcAddress>(std::int32_t dc)> address;
  RandomFill random;  // empty: OpenSSL's generator
  std::string device_model = "Kova Zirurur";
  std::string system_version = "Linux";
  std::string app_version = "0.1";
  std::string lang_code = "en";
  std::chrono::seconds ping_interval{60};
  // The retry rule: a flood wait of at most this many seconds is slept through once; a transport
  // failure is retried once after transport_retry.
  std::uint32_t max_flood_sleep = 60;
  std::chrono::milliseconds transport_retry{1000};
  // How long a call waits for its answer.
  std::chrono::seconds call_timeout{60};
};

class MtprotoClient {
 public:
  MtprotoClient(ClientOptions options, std::shared_ptr<KeyStore> keys);
  ~MtprotoClient();
  MtprotoClient(const MtprotoClient&) = delete;
  MtprotoClient& operator=(const MtprotoClient&) = delete;

  // A call on the home data centre, following a *_MIGRATE_n there once, with the retry rule.
  async::Task<std::expected<TlObject, RpcFailure>> invoke(TlObject request);
  // A call on another data centre (files), authorised there by export and import on first use.
  async::Task<std::expected<TlObject, RpcFailure>> invoke_on(std::int32_t dc, TlObject request);

  // The next object the home data centre pushed (of the type Updates); a new server session
  // gives an updatesTooLong, so the caller asks the difference. Answers nothing when the
  // deadline passed or the token was cancelled first; nothing taken is lost.
  async::Task<std::optional<std::expected<TlObject, RpcFailure>>> next_update(async::Instant deadline,
                                                                             const async::CancellationToken& stop);
  // Updates queued without reading the connection.
  std::optional<TlObject> queued_update();

  // Closes every connection.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kova::mtproto
