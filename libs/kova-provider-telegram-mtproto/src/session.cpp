// The session store and its JSON text.
#include "kova/provider/telegram_mtproto/session.hpp"

#include <charconv>

#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"
#include "kova/json/writer.hpp"

namespace kova::provider::telegram_mtproto {
namespace {

constexpr std::int64_t kChannelKeyBase = 1'000'000'000'000;

// The hex text of an auth key is a secret too: overwritten before it is freed.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
}

struct DcAddress {
  std::int32_t id;
  const char* ipv4;
  const char* ipv6;
};
constexpr DcAddress kProduction[] = {
    {1, "149.154.175.53", "2001:b28:f23d:f001::a"},  {2, "149.154.167.51", "2001:67c:4e8:f002::a"},
    {3, "149.154.175.100", "2001:b28:f23d:f003::a"}, {4, "149.154.167.91", "2001:67c:4e8:f004::a"},
    {5, "91.108.56.130", "2001:b28:f23f:f005::a"},
};

std::string_view kind_name(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Broadcast: return "Broadcast";
    case ChannelKind::Megagroup: return "Megagroup";
    case ChannelKind::Gigagroup: return "Gigagroup";
  }
  return "Broadcast";
}

template <class T>
void optional_integer(json::Writer& w, const std::optional<T>& v) {
  if (v) w.integer(*v);
  else w.null();
}
void optional_bool(json::Writer& w, const std::optional<bool>& v) {
  if (v) w.boolean(*v);
  else w.null();
}

// Reading: every helper answers none when the value is missing or of another type.
template <class T>
std::optional<T> integer(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const std::string& text = v->number_text();
  T out{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}
// A nullable value: false when the key is missing or the type is wrong; null leaves `out` empty.
template <class T>
bool nullable_integer(const json::Value* v, std::optional<T>& out) {
  out.reset();
  if (!v) return false;
  if (v->is_null()) return true;
  out = integer<T>(v);
  return out.has_value();
}
bool nullable_bool(const json::Value* v, std::optional<bool>& out) {
  out.reset();
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

std::optional<Peer> read_peer(const json::Value& v) {
  if (!v.is_object() || v.as_object().size() != 1) return std::nullopt;
  if (const auto* user = v.find("User"); user && user->is_object()) {
    UserPeer peer;
    auto id = integer<std::int64_t>(user->find("id"));
    if (!id || !nullable_integer(user->find("auth"), peer.access_hash) || !nullable_bool(user->find("bot"), peer.bot) ||
        !nullable_bool(user->find("is_self"), peer.is_self))
      return std::nullopt;
    peer.id = *id;
    return peer;
  }
  if (const auto* chat = v.find("Chat"); chat && chat->is_object()) {
    auto id = integer<std::int64_t>(chat->find("id"));
    if (!id) return std::nullopt;
    return ChatPeer{*id};
  }
  if (const auto* channel = v.find("Channel"); channel && channel->is_object()) {
    ChannelPeer peer;
    auto id = integer<std::int64_t>(channel->find("id"));
    const auto* kind = channel->find("kind");
    if (!id || !nullable_integer(channel->find("auth"), peer.access_hash) || !kind) return std::nullopt;
    peer.id = *id;
    std::optional<ChannelKind> k;
    if (kind->is_string()) {
      const auto& name = kind->as_string();
      if (name == "Broadcast") k = ChannelKind::Broadcast;
      else if (name == "Megagroup") k = ChannelKind::Megagroup;
      else if (name == "Gigagroup") k = ChannelKind::Gigagroup;
      else return std::nullopt;
    } else if (!kind->is_null()) {
      return std::nullopt;
    }
    peer.kind = k;
    return peer;
  }
  return std::nullopt;
}

}  // namespace

std::string_view session_error_text(SessionError error) {
  return error == SessionError::LockPoisoned ? "the Telegram session lock was poisoned"
                                             : "the stored Telegram session could not be read";
}

std::int64_t peer_key(const Peer& peer) {
  if (const auto* u = std::get_if<UserPeer>(&peer)) return u->id;
  if (const auto* c = std::get_if<ChatPeer>(&peer)) return -c->id;
  return -(kChannelKeyBase + std::get<ChannelPeer>(peer).id);
}

std::vector<DcOption> production_dc_options() {
  std::vector<DcOption> out;
  for (const auto& dc : kProduction)
    out.push_back({dc.id, std::string(dc.ipv4) + ":443", "[" + std::string(dc.ipv6) + "]:443", std::nullopt});
  return out;
}

TelegramSessionStore::TelegramSessionStore() {
  for (auto& option : production_dc_options()) dc_options_.emplace(option.id, std::move(option));
}

TelegramSessionStore::TelegramSessionStore(TelegramSessionStore&& other) noexcept
    : home_dc_(other.home_dc_),
      dc_options_(std::move(other.dc_options_)),
      peers_(std::move(other.peers_)),
      state_(std::move(other.state_)),
      generation_(other.generation_.load()),
      saved_(other.saved_.load()) {}

std::expected<std::int32_t, SessionError> TelegramSessionStore::home_dc() const {
  std::lock_guard lock(mutex_);
  return home_dc_;
}

std::expected<void, SessionError> TelegramSessionStore::set_home_dc(std::int32_t id) {
  {
    std::lock_guard lock(mutex_);
    home_dc_ = id;
  }
  touched();
  return {};
}

std::expected<std::optional<DcOption>, SessionError> TelegramSessionStore::dc_option(std::int32_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = dc_options_.find(id);
  if (it == dc_options_.end()) return std::optional<DcOption>{};
  return std::optional<DcOption>{it->second};
}

std::expected<void, SessionError> TelegramSessionStore::set_dc_option(DcOption option) {
  {
    std::lock_guard lock(mutex_);
    dc_options_[option.id] = std::move(option);
  }
  touched();
  return {};
}

std::expected<std::optional<Peer>, SessionError> TelegramSessionStore::peer(std::int64_t key) const {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(key);
  if (it == peers_.end()) return std::optional<Peer>{};
  return std::optional<Peer>{it->second};
}

std::expected<std::optional<PeerReference>, SessionError> TelegramSessionStore::peer_reference(std::int64_t key) const {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(key);
  if (it == peers_.end()) return std::optional<PeerReference>{};
  if (std::holds_alternative<ChatPeer>(it->second)) return std::optional<PeerReference>{PeerReference{key, std::nullopt}};
  const std::optional<std::int64_t> hash = std::visit(
      [](const auto& p) -> std::optional<std::int64_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, ChatPeer>) return std::nullopt;
        else return p.access_hash;
      },
      it->second);
  if (!hash) return std::optional<PeerReference>{};
  return std::optional<PeerReference>{PeerReference{key, hash}};
}

std::expected<void, SessionError> TelegramSessionStore::cache_peer(const Peer& peer) {
  {
    std::lock_guard lock(mutex_);
    const std::int64_t key = peer_key(peer);
    auto it = peers_.find(key);
    if (it == peers_.end() || it->second.index() != peer.index()) {
      peers_.insert_or_assign(key, peer);
    } else if (auto* user = std::get_if<UserPeer>(&it->second)) {
      const auto& fresh = std::get<UserPeer>(peer);
      if (!user->access_hash) user->access_hash = fresh.access_hash;
      if (!user->bot) user->bot = fresh.bot;
      if (!user->is_self) user->is_self = fresh.is_self;
    } else if (auto* channel = std::get_if<ChannelPeer>(&it->second)) {
      const auto& fresh = std::get<ChannelPeer>(peer);
      if (!channel->access_hash) channel->access_hash = fresh.access_hash;
      if (!channel->kind) channel->kind = fresh.kind;
    }
  }
  touched();
  return {};
}

std::expected<UpdateState, SessionError> TelegramSessionStore::update_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::expected<void, SessionError> TelegramSessionStore::set_update_state(const StateUpdate& update) {
  {
    std::lock_guard lock(mutex_);
    if (const auto* whole = std::get_if<WholeState>(&update)) {
      state_ = whole->state;
    } else if (const auto* primary = std::get_if<PrimaryUpdate>(&update)) {
      state_.pts = primary->pts;
      state_.date = primary->date;
      state_.seq = primary->seq;
    } else if (const auto* secondary = std::get_if<SecondaryUpdate>(&update)) {
      state_.qts = secondary->qts;
    } else {
      const auto& channel = std::get<ChannelState>(update);
      std::erase_if(state_.channels, [&](const ChannelState& c) { return c.id == channel.id; });
      state_.channels.push_back(channel);
    }
  }
  touched();
  return {};
}

std::expected<SessionText, SessionError> TelegramSessionStore::write_json() const {
  std::int32_t home = 0;
  std::vector<DcOption> options;
  std::vector<Peer> peers;
  UpdateState state;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // The count is read with the copy: a change after it makes the store changed again.
    generation = generation_.load();
    home = home_dc_;
    for (const auto& [id, option] : dc_options_) options.push_back(option);
    for (const auto& [key, peer] : peers_) peers.push_back(peer);
    state = state_;
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("home_dc").integer(home).key("dc_options").begin_array();
  for (const auto& option : options) {
    w.begin_object().key("id").integer(option.id).key("ipv4").string(option.ipv4).key("ipv6").string(option.ipv6);
    w.key("auth_key");
    if (option.auth_key) {
      std::string hex = mtproto::to_hex(*option.auth_key);
      for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      w.string(hex);
      wipe(hex);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array().key("peer_infos").begin_array();
  for (const auto& peer : peers) {
    w.begin_object();
    if (const auto* u = std::get_if<UserPeer>(&peer)) {
      w.key("User").begin_object().key("id").integer(u->id).key("auth");
      optional_integer(w, u->access_hash);
      w.key("bot");
      optional_bool(w, u->bot);
      w.key("is_self");
      optional_bool(w, u->is_self);
      w.end_object();
    } else if (const auto* c = std::get_if<ChatPeer>(&peer)) {
      w.key("Chat").begin_object().key("id").integer(c->id).end_object();
    } else {
      const auto& ch = std::get<ChannelPeer>(peer);
      w.key("Channel").begin_object().key("id").integer(ch.id).key("auth");
      optional_integer(w, ch.access_hash);
      w.key("kind");
      if (ch.kind) w.string(kind_name(*ch.kind));
      else w.null();
      w.end_object();
    }
    w.end_object();
  }
  w.end_array().key("updates_state").begin_object();
  w.key("pts").integer(state.pts).key("qts").integer(state.qts).key("date").integer(state.date).key("seq").integer(state.seq);
  w.key("channels").begin_array();
  for (const auto& c : state.channels) w.begin_object().key("id").integer(c.id).key("pts").integer(c.pts).end_object();
  w.end_array().end_object().end_object();
  return SessionText{std::move(out), generation};
}

void TelegramSessionStore::mark_saved(std::uint64_t generation) {
  std::uint64_t saved = saved_.load();
  while (saved < generation && !saved_.compare_exchange_weak(saved, generation)) {
  }
}

std::expected<TelegramSessionStore, SessionError> TelegramSessionStore::read_json(std::string_view text) {
  const auto unreadable = std::unexpected(SessionError::Unreadable);
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return unreadable;
  const json::Value& doc = *parsed;
  auto home = integer<std::int32_t>(doc.find("home_dc"));
  const auto* options = doc.find("dc_options");
  const auto* peers = doc.find("peer_infos");
  const auto* state = doc.find("updates_state");
  if (!home || !options || !options->is_array() || !peers || !peers->is_array() || !state || !state->is_object())
    return unreadable;
  TelegramSessionStore store;
  store.dc_options_.clear();
  store.home_dc_ = *home;
  for (const auto& v : options->as_array()) {
    auto id = integer<std::int32_t>(v.find("id"));
    const auto* v4 = v.find("ipv4");
    const auto* v6 = v.find("ipv6");
    const auto* key = v.find("auth_key");
    if (!id || !v4 || !v4->is_string() || !v6 || !v6->is_string() || !key) return unreadable;
    DcOption option{*id, v4->as_string(), v6->as_string(), std::nullopt};
    if (key->is_string()) {
      auto bytes = mtproto::from_hex(key->as_string());
      if (bytes.size() != 256) return unreadable;
      option.auth_key = std::move(bytes);
    } else if (!key->is_null()) {
      return unreadable;
    }
    store.dc_options_.insert_or_assign(option.id, std::move(option));
  }
  for (const auto& v : peers->as_array()) {
    auto peer = read_peer(v);
    if (!peer) return unreadable;
    store.peers_.insert_or_assign(peer_key(*peer), std::move(*peer));
  }
  auto pts = integer<std::int32_t>(state->find("pts"));
  auto qts = integer<std::int32_t>(state->find("qts"));
  auto date = integer<std::int32_t>(state->find("date"));
  auto seq = integer<std::int32_t>(state->find("seq"));
  const auto* channels = state->find("channels");
  if (!pts || !qts || !date || !seq || !channels || !channels->is_array()) return unreadable;
  store.state_ = UpdateState{*pts, *qts, *date, *seq, {}};
  for (const auto& c : channels->as_array()) {
    auto id = integer<std::int64_t>(c.find("id"));
    auto channel_pts = integer<std::int32_t>(c.find("pts"));
    if (!id || !channel_pts) return unreadable;
    store.state_.channels.push_back({*id, *channel_pts});
  }
  return store;
}

}  // namespace kova::provider::telegram_mtproto
