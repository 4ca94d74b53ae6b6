// The session of the signed-in account: home data centre, data-centre addresses with their auth
// keys, the peers met with their access hashes, and the update state. Kept in memory behind one
// lock while connected and stored whole as JSON text in the credential vault.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/mtproto/crypto.hpp"

namespace kova::provider::telegram_mtproto {

enum class SessionError : std::uint8_t {
  LockPoisoned,  // "the Telegram session lock was poisoned"
  Unreadable,    // "the stored Telegram session could not be read"
};
std::string_view session_error_text(SessionError error);

struct DcOption {
  std::int32_t id = 0;
  std::string ipv4;  // "149.154.167.51:443"
  std::string ipv6;  // "[2001:67c:4e8:f002::a]:443"
  std::optional<mtproto::Bytes> auth_key;  // 256 bytes, a secret

  bool operator==(const DcOption&) const = default;
};

enum class ChannelKind : std::uint8_t { Broadcast, Megagroup, Gigagroup };

struct UserPeer {
  std::int64_t id = 0;
  std::optional<std::int64_t> access_hash;
  std::optional<bool> bot;
  std::optional<bool> is_self;
  bool operator==(const UserPeer&) const = default;
};
struct ChatPeer {
  std::int64_t id = 0;
  bool operator==(const ChatPeer&) const = default;
};
struct ChannelPeer {
  std::int64_t id = 0;
  std::optional<std::int64_t> access_hash;
  std::optional<ChannelKind> kind;
  bool operator==(const ChannelPeer&) const = default;
};
using Peer = std::variant<UserPeer, ChatPeer, ChannelPeer>;

// A user's key is its id, a chat's the negated id, a channel's -(1e12 + id).
std::int64_t peer_key(const Peer& peer);

struct ChannelState {
  std::int64_t id = 0;
  std::int32_t pts = 0;
  bool operator==(const ChannelState&) const = default;
};
struct UpdateState {
  std::int32_t pts = 0, qts = 0, date = 0, seq = 0;
  std::vector<ChannelState> channels;
  bool operator==(const UpdateState&) const = default;
};

struct PeerReference {
  std::int64_t key = 0;
  std::optional<std::int64_t> access_hash;  // none for a chat
  bool operator==(const PeerReference&) const = default;
};

// One update of the state: all of it, a primary (pts, date, seq), a secondary (qts) or one channel.
struct WholeState {
  UpdateState state;
};
struct PrimaryUpdate {
  std::int32_t pts = 0, date = 0, seq = 0;
};
struct SecondaryUpdate {
  std::int32_t qts = 0;
};
using StateUpdate = std::variant<WholeState, PrimaryUpdate, SecondaryUpdate, ChannelState>;

// The production data centres of a fresh session.
std::vector<DcOption> production_dc_options();

// The text of a session and the change count it was taken at (see mark_saved).
struct SessionText {
  std::string json;
  std::uint64_t generation = 0;
};

class TelegramSessionStore {
 public:
  // A fresh session: home data centre 2, the production data centres, no peers, zero state.
  TelegramSessionStore();

  std::expected<std::int32_t, SessionError> home_dc() const;
  std::expected<void, SessionError> set_home_dc(std::int32_t id);
  std::expected<std::optional<DcOption>, SessionError> dc_option(std::int32_t id) const;
  std::expected<void, SessionError> set_dc_option(DcOption option);
  std::expected<std::optional<Peer>, SessionError> peer(std::int64_t key) const;
  std::expected<std::optional<PeerReference>, SessionError> peer_reference(std::int64_t key) const;
  // Completes a known record, never overwriting what it already knows.
  std::expected<void, SessionError> cache_peer(const Peer& peer);
  std::expected<UpdateState, SessionError> update_state() const;
  std::expected<void, SessionError> set_update_state(const StateUpdate& update);

  // The session text. It does not clear the changed flag: the caller does with mark_saved once
  // the text is stored, so a failed store is retried at the next save.
  std::expected<SessionText, SessionError> write_json() const;
  // Clears the changed flag unless something changed after the text of `generation` was taken.
  void mark_saved(std::uint64_t generation);
  bool changed() const { return saved_.load() != generation_.load(); }

  static std::expected<TelegramSessionStore, SessionError> read_json(std::string_view text);

  TelegramSessionStore(TelegramSessionStore&& other) noexcept;
  TelegramSessionStore& operator=(TelegramSessionStore&&) = delete;

 private:
  void touched() { generation_.fetch_add(1); }

  mutable std::mutex mutex_;
  std::int32_t home_dc_ = 2;
  std::map<std::int32_t, DcOption> dc_options_;
  std::map<std::int64_t, Peer> peers_;
  UpdateState state_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> saved_{0};
};

}  // namespace kova::provider::telegram_mtproto
