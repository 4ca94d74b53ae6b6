// The Telegram account service.
#include "telegram/telegram_account.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/config.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/async/backoff.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/mtproto/handshake.hpp"
#include "kova/text/utf8.hpp"
#include "telegram/telegram_post_queue.hpp"
#include "settings/settings_reads.hpp"

namespace kova::app::telegram {

namespace {

// Keeps one Telegram account signed in and feeds the posts of its followed channels into a queue.
// Credentials, phone and session live in the vault under the keys below; the status shown to
// callers lives in a locked cell of the service. Both the restore at start and activate_session go
// through follow_channels and hand over to one background task that pumps updates, saves the
// session and reconnects. That task is reached through a token, a done signal and a log-out flag,
// all guarded by task_mu. sign_out cancels it and waits for its end before it resets the status.
constexpr std::string_view kApiId = "telegram.api_id";
constexpr std::string_view kApiHash = "telegram.api_hash";
constexpr std::string_view kPhone = "telegram.phone";
constexpr std::string_view kSession = "telegram.session";
// The developer site where the user registers an application for the API ID and hash.
constexpr std::string_view kDeveloperSite = "my.telegram.org";

// Indexed by data centre number minus one, so DC 1 is entry 0. The resolver checks the range 1 to
// 5 before it indexes.
constexpr EndpointName kDcRows[] = {"telegram.dc1", "telegram.dc2", "telegram.dc3", "telegram.dc4", "telegram.dc5"};

AppError account_error(std::string text) { return AppError(AppErrorKind::TelegramAccount, std::move(text)); }

// White space at both ends, the Unicode White_Space characters included.
std::string_view trim_white(std::string_view s) { return text::trim(s); }

// The result has two layers: an error when the vault could not be read, an empty optional when
// nothing is stored under the key. Callers have to test both, since an absent key is normal before
// the first sign-in.
std::expected<std::optional<secret_store::SecretBytes>, AppError> read_key(TelegramAccountService& service,
                                                                          std::string_view key) {
  auto value = credential_vault::read_secret(*service.vault, key);
  if (!value) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  return std::move(*value);
}

bool write_key(TelegramAccountService& service, std::string_view key, std::string_view value) {
  return credential_vault::write_secret(*service.vault, key, secret_store::SecretBytes::copy_of(value)).has_value();
}

// Runs the change with the status lock held, so readers see all of it or none. The change must not
// call status_snapshot or another setter, because they lock the same cell.
template <class F>
void with_status(TelegramAccountService& service, F change) {
  auto guard = service.status.lock();
  if (!guard) return;  // a broken cell is left alone
  change(**guard);
}

// Splitting at the last colon leaves the colons inside a bracketed IPv6 host alone; the brackets
// are then taken off. Text without a colon, or with port 0 or a port above 65535, gives no
// address.
std::optional<mtproto::DcAddress> parse_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  const auto digits = text.substr(colon + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc() || port == 0 || port > 65535)
    return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return mtproto::DcAddress{std::move(host), static_cast<std::uint16_t>(port)};
}

// The session store's record of the connection, written to the vault; the changed flag is
// cleared only once the write succeeded.
bool store_session(TelegramAccountService& service, tgm::TelegramSessionStore& store) {
  auto text = tgm::session_to_json(store);
  if (!text) return false;
  SecretText json(std::move(text->json));
  if (!write_key(service, kSession, json.get())) return false;
  // The generation passed is the one taken together with the JSON, not whatever the store has
  // reached by now.
  store.mark_saved(text->generation);
  return true;
}

}  // namespace

// The old text is overwritten before the new one moves in, otherwise its bytes could stay behind
// in released memory. The standard leaves a moved-from string with unspecified content, so the
// source is cleared explicitly.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  wipe();
  text_ = std::move(other.text_);
  other.text_.clear();
  return *this;
}

// The zeros go through a volatile pointer so that the compiler has to keep the writes, although
// the text is cleared right after them.
void SecretText::wipe() {
  volatile char* p = text_.data();
  for (std::size_t i = 0; i < text_.capacity() && i < text_.size(); ++i) p[i] = 0;
  text_.clear();
}

// A configured PEM key is added to the default server key and does not replace it. A PEM that
// cannot be parsed is skipped without an error.
ConnectSettings connect_settings(const AppConfig& config) {
  ConnectSettings out;
  out.server_keys.push_back(mtproto::telegram_server_key());
  if (config.telegram_server_key_pem) {
    if (auto key = mtproto::rsa_public_key_from_pem(*config.telegram_server_key_pem)) out.server_keys.push_back(*key);
  }
  const bool test = config.environment == AppEnvironment::Test;
  const Endpoints endpoints = config.endpoints;
  // The resolver is kept in the service and outlives this call, so it captures copies and no
  // reference to config.
  out.resolve = [test, endpoints](std::int32_t dc, const std::optional<tgm::DcOption>& stored) -> std::optional<mtproto::DcAddress> {
    if (dc < 1 || dc > 5) return std::nullopt;
    const EndpointName row = kDcRows[dc - 1];
    // In the test environment only a replaced row is dialled, and it wins over the session.
    if (test) {
      if (!endpoints.overridden(row)) return std::nullopt;
      return mtproto::DcAddress{tcp_host(endpoints.base_url(row)), tcp_port(endpoints.base_url(row))};
    }
    // Outside the test environment the address stored with the session wins over the table. A
    // stored text that does not parse falls through to the table row.
    if (stored && !stored->ipv4.empty()) {
      if (auto address = parse_address(stored->ipv4)) return address;
    }
    return mtproto::DcAddress{tcp_host(endpoints.base_url(row)), tcp_port(endpoints.base_url(row))};
  };
  return out;
}

std::shared_ptr<TelegramAccountService> new_state(std::shared_ptr<CredentialVault> vault, std::filesystem::path photo_folder,
                                                  ConnectSettings connect, async::mpsc::UnboundedSender<QueuedPost> posts) {
  return std::make_shared<TelegramAccountService>(std::move(vault), std::move(photo_folder), std::move(connect),
                                                  std::move(posts));
}

// An ID that is not a whole number counts as a missing one. Both keys are read before that is
// judged, so a vault failure on either is reported as such and not as missing credentials.
std::expected<ApiCredentials, AppError> read_api_credentials(TelegramAccountService& service) {
  auto id_value = read_key(service, kApiId);
  if (!id_value) return std::unexpected(id_value.error());
  std::optional<std::int32_t> id;
  if (*id_value) {
    std::string_view text = trim_white((*id_value)->view());
    // from_chars does not accept a leading plus sign, so it is removed by hand: " +123 " is
    // trimmed, loses the plus and parses as 123.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int32_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The parse must use up the whole text: "12a" stops at "a" and is refused. 2147483648 does not
    // fit 32 bits, gives an error code and is refused too.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && (text.front() != '-' || text.size() > 1))
      id = parsed;
  }
  auto hash = read_key(service, kApiHash);
  if (!hash) return std::unexpected(hash.error());
  if (!id || !*hash) return std::unexpected(account_error("Add a Telegram API ID and hash before signing in."));
  return ApiCredentials{*id, SecretText(std::string((*hash)->view()))};
}

// An empty optional means that nobody is signed in, which is not an error here; follow_channels
// turns it into one, while restore_session just stops.
std::expected<std::optional<SecretText>, AppError> read_stored_session(TelegramAccountService& service) {
  auto value = read_key(service, kSession);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<SecretText>();
  return std::optional<SecretText>(SecretText(std::string((*value)->view())));
}

// A failed read gives the same answer as an absent phone, so callers have no error to handle for
// it.
std::optional<std::string> read_stored_phone(TelegramAccountService& service) {
  auto value = read_key(service, kPhone);
  if (!value || !*value) return std::nullopt;
  return std::string((*value)->view());
}

// Judges by the vault alone, without a connection. SignedOut therefore means only that the API
// credentials are present, even when a session is stored; restore_session corrects the state once
// it has asked Telegram.
void load_stored_credentials(TelegramAccountService& service) {
  set_state(service, read_api_credentials(service) ? TelegramAccountState::SignedOut : TelegramAccountState::NeedsApiCredentials);
  set_phone(service, read_stored_phone(service));
}

std::expected<TelegramAccountStatus, AppError> set_api_credentials(TelegramAccountService& service, std::int32_t api_id,
                                                                   std::string_view api_hash) {
  SecretText hash{std::string(trim_white(api_hash))};
  // The hash is judged after trimming, so white space alone counts as empty. Nothing has been
  // written yet, and refused input leaves the vault as it was.
  if (api_id <= 0 || hash.get().empty())
    return std::unexpected(account_error("Enter the API ID and hash from " + std::string(kDeveloperSite) + "."));
  if (!write_key(service, kApiId, std::to_string(api_id))) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  if (!write_key(service, kApiHash, hash.get())) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  set_state(service, TelegramAccountState::SignedOut);
  set_phone(service, std::nullopt);
  return status_snapshot(service);
}

// Returns a copy, which does not follow later changes. A broken cell gives a default status
// instead of an error.
TelegramAccountStatus status_snapshot(TelegramAccountService& service) {
  auto guard = service.status.lock();
  if (!guard) return TelegramAccountStatus{};
  return **guard;
}

// The message belongs to the state being left and goes with it. Any new state but Connected also
// empties the channel list, while phone, account name, retry time and password hint stay.
void set_state(TelegramAccountService& service, TelegramAccountState state) {
  with_status(service, [&](TelegramAccountStatus& s) {
    s.state = state;
    s.message.reset();
    if (state != TelegramAccountState::Connected) s.channels.clear();
  });
}

// State, name and channels change under one lock, so no reader sees Connected beside an old
// channel list. An empty name keeps the one already there: the reconnect loop passes none.
void set_connected(TelegramAccountService& service, std::optional<std::string> account_name,
                   std::vector<TelegramChannelStatus> channels) {
  with_status(service, [&](TelegramAccountStatus& s) {
    s.state = TelegramAccountState::Connected;
    if (account_name) s.account_name = std::move(account_name);
    s.channels = std::move(channels);
    s.message.reset();
    s.retry_after_seconds.reset();
    s.password_hint.reset();
  });
}

void set_phone(TelegramAccountService& service, std::optional<std::string> phone) {
  with_status(service, [&](TelegramAccountStatus& s) { s.phone = std::move(phone); });
}

void set_password_hint(TelegramAccountService& service, std::optional<std::string> hint) {
  with_status(service, [&](TelegramAccountStatus& s) { s.password_hint = std::move(hint); });
}

// Stores the text for the status and returns the same text as the command's error; the state
// itself does not change. The waiting time is kept for a flood wait only and cleared for other
// errors, so an old one is not shown beside a new message.
AppError record_error(TelegramAccountService& service, const tgm::TelegramError& error) {
  const std::string text = tgm::sign_in_error_text(error);
  with_status(service, [&](TelegramAccountStatus& s) {
    s.message = text;
    if (error.kind == tgm::TelegramErrorKind::FloodWait) s.retry_after_seconds = error.seconds;
    else s.retry_after_seconds.reset();
  });
  return account_error(text);
}

// Unlike record_error, this leaves the status untouched.
AppError telegram_text_to_string(const tgm::TelegramError& error) { return account_error(tgm::sign_in_error_text(error)); }

// Starts from an empty status, so phone, account name and hints go as well, which set_state would
// keep.
void reset_status(TelegramAccountService& service, TelegramAccountState state) {
  with_status(service, [&](TelegramAccountStatus& s) {
    s = TelegramAccountStatus{};
    s.state = state;
  });
}

// Empties the slot under the lock, so a second call finds nothing to cancel and returns null. The
// returned signal fires when the task has ended; waiting for it is left to the caller.
std::shared_ptr<async::CancellationToken> cancel_session_task(TelegramAccountService& service, bool log_out) {
  std::optional<async::CancellationToken> token;
  std::shared_ptr<async::CancellationToken> done;
  {
    std::lock_guard lock(service.task_mu);
    token = std::move(service.task_token);
    service.task_token.reset();
    done = std::move(service.task_done);
    // The flag has to be set before the token is cancelled. The task reads it after it notices the
    // stop, and in the other order it could end without logging out.
    if (service.task_log_out) service.task_log_out->store(log_out);
    service.task_log_out.reset();
  }
  // Cancelled after task_mu is released, so nothing that this wakes can run into the held lock.
  if (token) token->cancel();
  return done;
}

std::expected<tgm::TelegramConnection, tgm::TelegramError> connect(TelegramAccountService& service, std::int32_t api_id,
                                                                  std::optional<std::string_view> session) {
  tgm::ConnectOptions options;
  options.api_id = api_id;
  options.server_keys = service.connect.server_keys;
  options.resolve = service.connect.resolve;
  options.transport_retry = service.connect.transport_retry;
  return tgm::connect_client(options, session);
}

std::string trim_text(std::string_view text) { return std::string(trim_white(text)); }

// Both "@news" and " @@news " become "news".
std::string normalise_username(std::string_view username) {
  std::string_view s = trim_white(username);
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

// Percent-encodes a path byte by byte behind the asset prefix. The prefix already ends in a slash,
// so the path's own first slash is dropped: "/a/b c.jpg" adds "a/b%20c.jpg".
std::optional<std::string> asset_url_for_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  // Only valid UTF-8 paths have an address.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes, and 0xE2 >> 4
    // is 14, so three. A continuation byte in lead position, such as 0x80, gets 0 and the path is
    // refused.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return std::nullopt;
    i += n;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "asset://localhost/";
  std::string_view rest = text;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    // isalnum depends on the locale and may accept bytes from 0x80 up, so these are excluded and
    // end up escaped: é, the bytes C3 A9, becomes "%C3%A9".
    if (std::isalnum(c) != 0 && c < 0x80) out.push_back(ch);
    else if (std::string_view("-./:\\_~").find(ch) != std::string_view::npos) out.push_back(ch);
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool is_saved_photo_address(std::string_view address, const std::filesystem::path& photos_dir) {
  // Joining with an empty name adds the closing separator. Without it, an address in a folder
  // "photos2" would pass as one in "photos".
  const auto folder = asset_url_for_path(photos_dir / "");
  if (!folder || !address.starts_with(*folder)) return false;
  const std::string_view name = address.substr(folder->size());
  // One file of the folder: no further folder, no step up, and nothing but what the address of
  // a file name holds.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return false;
  // Building the address again from the name catches escapes that the checks above do not see.
  // "%2E%2E" holds no slash, but its percent signs are encoded once more to "%252E%252E", which
  // differs from the given address. A plain name such as "1.jpg" comes back unchanged.
  return asset_url_for_path(photos_dir / std::string(name)) == address;
}

// --- following ---

async::Task<std::expected<FollowedChannels, AppError>> follow_channels(std::shared_ptr<TelegramAccountService> service,
                                                                       std::vector<domain::TelegramChannel> channels) {
  using Out = std::expected<FollowedChannels, AppError>;
  // The whole call fails only for credentials, session or connection. A channel that cannot be
  // followed gets a status with its reason, and the loop goes on with the next.
  auto credentials = read_api_credentials(*service);
  if (!credentials) co_return Out(std::unexpected(credentials.error()));
  auto session = read_stored_session(*service);
  if (!session) co_return Out(std::unexpected(session.error()));
  if (!*session) co_return Out(std::unexpected(account_error("Sign in to Telegram before following channels.")));
  auto connection = connect(*service, credentials->api_id, (*session)->get());
  // The view given to connect points into this text, so the text may be dropped only after that
  // call has returned.
  session->reset();
  if (!connection) co_return Out(std::unexpected(telegram_text_to_string(connection.error())));
  FollowedChannels out;
  std::vector<std::pair<std::int64_t, std::string>> joined;
  for (const auto& channel : channels) {
    // A channel with delivery off is neither joined nor listed in the statuses.
    if (channel.route == domain::NewsDelivery::Off) continue;
    const std::string username = normalise_username(channel.username);
    std::optional<tgm::TelegramError> failure;
    std::optional<tgm::ResolvedPeer> peer;
    auto resolved = co_await tgm::resolve_username(*connection, username);
    if (!resolved) {
      failure = tgm::classify_rpc_error(resolved.error());
    } else if (!*resolved) {
      failure = tgm::TelegramError{tgm::TelegramErrorKind::ChannelNotJoinable, username};
    } else {
      peer = **resolved;
      // A resolved name is not enough: the connection's store must also hold a reference for the
      // peer, otherwise the channel is reported as failed.
      auto reference = connection->store->peer_reference(peer->key);
      if (!reference) failure = tgm::TelegramError::unreachable(std::string(tgm::session_error_text(reference.error())));
      else if (!*reference) failure = tgm::TelegramError{tgm::TelegramErrorKind::ChannelNotJoinable, username};
    }
    if (failure) {
      out.statuses.push_back({channel.username, std::nullopt, false, tgm::sign_in_error_text(*failure)});
      continue;
    }
    // The answer is not looked at: a member already, a user or a group go on the same way.
    if (peer->channel) (void)co_await tgm::join_channel(*connection, *peer);
    joined.emplace_back(peer->id, username);
    out.statuses.push_back({username, peer->title, true, std::nullopt});
  }
  // The map is keyed by peer ID, so when two entries resolve to the same peer the later username
  // is the one kept.
  for (auto& [id, username] : joined) out.followed[id] = username;
  // Has to be made before the connection is moved into the result below.
  out.stream = std::make_shared<tgm::UpdateStream>(*connection);
  out.photo_folder = service->photo_folder;
  out.connection = std::move(*connection);
  co_return Out(std::move(out));
}

// --- the session task ---

namespace {

struct SessionEnd {};

// One session: posts onto the queue, a save every 30 s when the store changed, until the pump
// fails or the token is cancelled. A stopped task writes nothing more.
async::Task<void> run_session(std::shared_ptr<TelegramAccountService> service, FollowedChannels& current,
                              async::CancellationToken stop, std::shared_ptr<std::atomic<bool>> log_out_on_stop) {
  // An absolute time, so posts that arrive in between do not push the next save back.
  auto next_tick = async::now() + std::chrono::seconds(30);
  bool warned = false;
  for (;;) {
    if (stop.is_cancelled()) break;
    auto pumped = co_await tgm::run_update_pump(*current.stream, current.connection, current.followed,
                                                current.photo_folder, next_tick, stop);
    // The pump has three outcomes. No value means it came back without a post, for a stop, for the
    // save time or for neither, and then pumping resumes; an empty optional means the connection
    // failed; anything else is a post.
    if (!pumped) {
      if (stop.is_cancelled()) break;
      if (async::now() >= next_tick) {
        (void)current.stream->sync_update_state();
        if (tgm::session_changed(*current.connection.store) && !stop.is_cancelled())
          (void)store_session(*service, *current.connection.store);
        next_tick = async::now() + std::chrono::seconds(30);
      }
      continue;
    }
    if (!*pumped) break;  // the connection failed: the task reconnects
    tgm::PumpedPost post = std::move(**pumped);
    // A photo path that is not valid UTF-8 has no address, and the post is sent without one.
    if (post.photo) post.post.photo_url = asset_url_for_path(*post.photo);
    if (!service->posts.send(QueuedPost{post.username, std::move(post.post)})) {
      // Nobody reads the queue any more: the post is dropped, the session goes on.
      if (!warned) log::warn("kova.telegram", "post_queue_closed", {{"effect", "posts are dropped"}});
      warned = true;
    }
  }
  (void)current.stream->sync_update_state();
  // After a stop the vault is left alone: sign_out deletes the session key, and a late write would
  // bring it back.
  if (!stop.is_cancelled()) (void)store_session(*service, *current.connection.store);
  // A task that was merely replaced by a newer one finds the flag false and leaves the
  // authorisation valid.
  if (stop.is_cancelled() && log_out_on_stop->load()) {
    // Signed out: the authorisation ends with the session, so it cannot come back.
    co_await tgm::log_out(current.connection);
  }
  // The connection is moved away and the stream dropped, so current must be given a new
  // FollowedChannels before the next session.
  co_await tgm::disconnect(std::move(current.connection));
  current.stream.reset();
}

// Without a first session (a restore that could not reach Telegram) it starts in the reconnect
// wait.
async::Task<void> run_session_task(std::shared_ptr<TelegramAccountService> service,
                                   std::optional<FollowedChannels> followed,
                                   std::vector<domain::TelegramChannel> channels, async::CancellationToken stop,
                                   std::shared_ptr<async::CancellationToken> done,
                                   std::shared_ptr<std::atomic<bool>> log_out_on_stop) {
  // 2 s after a drop, doubling to a minute while following fails; from 2 s again only after a
  // session that stayed up a while.
  async::Backoff backoff({.first = std::chrono::seconds(2), .cap = std::chrono::seconds(60)});
  FollowedChannels current;
  // The outer loop runs one session after another; the inner one waits and follows again until
  // that succeeds. Without a first session the flag is false for the first pass only, which goes
  // straight to the wait.
  bool in_session = followed.has_value();
  if (followed) current = std::move(*followed);
  for (;;) {
    if (in_session) {
      auto session = run_session(service, current, stop, log_out_on_stop);
      co_await std::move(session);
      // Tested before the state is set, so that a stopped task does not write Reconnecting over
      // the status of whoever stopped it.
      if (stop.is_cancelled()) break;
      set_state(*service, TelegramAccountState::Reconnecting);
    }
    in_session = true;
    bool following = true;
    while (following) {
      // A cancel cuts the sleep short and gives no value, so a sign-out does not have to sit
      // through a delay of up to a minute.
      auto wait = stop.run_until_cancelled(async::sleep_for(backoff.dropped()));
      auto waited = co_await std::move(wait);
      if (!waited) break;
      auto follow = follow_channels(service, channels);
      auto next = co_await std::move(follow);
      // The error is not shown: the state stays Reconnecting and the next pass waits again, for
      // longer until the cap is reached.
      if (!next) continue;
      // The stop may have come while the channels were being followed. The fresh connection is
      // then closed and never announced as Connected.
      if (stop.is_cancelled()) {
        co_await tgm::disconnect(std::move(next->connection));
        break;
      }
      set_connected(*service, std::nullopt, next->statuses);
      current = std::move(*next);
      backoff.up();
      following = false;
    }
    // Still true here only when a stop ended the inner loop, so the task ends as well.
    if (following) break;
  }
  // Here a cancellation token serves as a one-shot signal, the one sign_out waits for. It must
  // come last, after the task's final write to the status or the vault.
  done->cancel();
}

// Puts a new token into the slot (cancelling the one it replaces) and starts the task.
void start_session_task(const std::shared_ptr<TelegramAccountService>& service, std::optional<FollowedChannels> followed,
                        std::vector<domain::TelegramChannel> channels) {
  async::CancellationToken token;
  auto done = std::make_shared<async::CancellationToken>();
  auto log_out = std::make_shared<std::atomic<bool>>(false);
  std::optional<async::CancellationToken> replaced;
  {
    // Token, done signal and flag are exchanged together, so cancel_session_task gets three that
    // belong to the same task.
    std::lock_guard lock(service->task_mu);
    replaced = std::move(service->task_token);
    service->task_token = token;
    service->task_done = done;
    service->task_log_out = log_out;
  }
  // The replaced task is told to stop but not waited for, so it may still be closing its
  // connection when the new one starts.
  if (replaced) replaced->cancel();
  async::spawn(run_session_task(service, std::move(followed), std::move(channels), token, done, log_out));
}

}  // namespace

async::Task<std::vector<domain::TelegramChannel>> stored_channels(AppState& state) {
  // No store, or settings that cannot be read, gives an empty list, so a restore still goes ahead,
  // just without channels.
  if (!state.has_store()) co_return std::vector<domain::TelegramChannel>{};
  auto store = state.store();
  if (!store) co_return std::vector<domain::TelegramChannel>{};
  auto loading = load_service_settings(*store);
  auto settings = co_await std::move(loading);
  if (!settings) co_return std::vector<domain::TelegramChannel>{};
  co_return std::move(settings->news_alerts.channels);
}

namespace {

// Runs on the runtime with a plain reference, so state has to outlive this coroutine.
async::Task<void> restore_with_stored_channels(AppState& state, std::shared_ptr<TelegramAccountService> service) {
  auto reading = stored_channels(state);
  auto channels = co_await std::move(reading);
  auto restoring = restore_session(std::move(service), std::move(channels));
  co_await std::move(restoring);
}

}  // namespace

// Takes over a signed-in connection only to save its session. That connection is closed, and
// follow_channels opens another from the vault, which is why a failed session write ends the call
// here.
async::Task<std::expected<TelegramAccountStatus, AppError>> activate_session(
    std::optional<std::string> account_name, std::shared_ptr<TelegramAccountService> service,
    tgm::TelegramConnection connection, std::vector<domain::TelegramChannel> channels) {
  using Out = std::expected<TelegramAccountStatus, AppError>;
  auto text = tgm::session_to_json(*connection.store);
  if (!text) co_return Out(std::unexpected(telegram_text_to_string(text.error())));
  SecretText json(std::move(text->json));
  if (!write_key(*service, kSession, json.get())) co_return Out(std::unexpected(AppError(AppErrorKind::CredentialOperationFailed)));
  connection.store->mark_saved(text->generation);
  if (auto phone = status_snapshot(*service).phone) (void)write_key(*service, kPhone, *phone);
  co_await tgm::disconnect(std::move(connection));
  auto follow = follow_channels(service, channels);
  auto followed = co_await std::move(follow);
  // The session is already stored at this point, so the next start can restore it although no task
  // runs now.
  if (!followed) co_return Out(std::unexpected(followed.error()));
  // Copied out first, because followed is moved into the task below.
  auto statuses = followed->statuses;
  // Set before the task starts. The task may report Reconnecting as soon as it runs, and a later
  // call here would cover that up.
  set_connected(*service, std::move(account_name), std::move(statuses));
  start_session_task(service, std::move(*followed), std::move(channels));
  co_return status_snapshot(*service);
}

// Has no caller to answer to, so its outcome shows in the status alone. Without credentials or a
// stored session it returns at once and leaves the state that load_stored_credentials set.
async::Task<void> restore_session(std::shared_ptr<TelegramAccountService> service,
                                  std::vector<domain::TelegramChannel> channels) {
  auto credentials = read_api_credentials(*service);
  auto session = read_stored_session(*service);
  if (!credentials || !session || !*session) co_return;
  auto connection = connect(*service, credentials->api_id, (*session)->get());
  session->reset();
  if (!connection) co_return;
  auto check = tgm::check_authorised(*connection);
  auto authorised = co_await std::move(check);
  // Telegram answered that the session is not authorised. Only this answer deletes the stored
  // session; a check that failed, handled next, keeps it, as the connection alone may be at fault.
  if (authorised && !*authorised) {
    (void)credential_vault::delete_secret(*service->vault, kSession);
    co_await tgm::disconnect(std::move(*connection));
    set_state(*service, TelegramAccountState::SignedOut);
    co_return;
  }
  if (!authorised) {
    co_await tgm::disconnect(std::move(*connection));
    set_state(*service, TelegramAccountState::Reconnecting);
    // Nothing would reconnect by itself: the session task's reconnect loop takes over.
    start_session_task(service, std::nullopt, std::move(channels));
    co_return;
  }
  // The stored phone stands in for the account name, or the word "Telegram" when there is none.
  const std::string name = read_stored_phone(*service).value_or("Telegram");
  if (!store_session(*service, *connection->store)) co_return;
  if (auto phone = status_snapshot(*service).phone) (void)write_key(*service, kPhone, *phone);
  co_await tgm::disconnect(std::move(*connection));
  auto follow = follow_channels(service, channels);
  auto followed = co_await std::move(follow);
  if (!followed) co_return;
  auto statuses = followed->statuses;
  set_connected(*service, name, std::move(statuses));
  start_session_task(service, std::move(*followed), std::move(channels));
}

// The order matters: first the session task is told to stop, then a half-finished sign-in is
// closed, then the task's end is awaited, and only after that are the stored session and the
// status removed.
async::Task<std::expected<TelegramAccountStatus, AppError>> sign_out(std::shared_ptr<TelegramAccountService> service) {
  auto done = cancel_session_task(*service, true);
  {
    // The lock is held across the log-out, so whoever else takes it finds either the whole pending
    // sign-in or an empty one. It is released before the wait for the task.
    auto pending = co_await service->pending.lock();
    if (pending->connection) {
      co_await tgm::log_out(*pending->connection);
      co_await tgm::disconnect(std::move(*pending->connection));
    }
    *pending = PendingSignIn{};
  }
  // The stopped task logs its session out and closes it; its end is awaited (at most 5 s) so
  // that nothing it does comes after the reset below.
  if (done) {
    // A task that has not ended in time does not hold up the sign-out, since the result of the
    // wait is ignored.
    auto ended = done->cancelled();
    (void)co_await async::with_timeout(std::move(ended), std::chrono::seconds(5));
  }
  // A session that stays stored would come back at the next start: that failure is answered.
  const bool session_deleted = credential_vault::delete_secret(*service->vault, kSession).has_value();
  (void)credential_vault::delete_secret(*service->vault, kPhone);
  // Reset before the failure is answered, so the status reads SignedOut even when the session key
  // could not be deleted.
  reset_status(*service, TelegramAccountState::SignedOut);
  if (!session_deleted) co_return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  co_return status_snapshot(*service);
}

// A failed sign-out does not stop the removal of the API ID and hash; its error is kept and
// returned at the end.
async::Task<std::expected<TelegramAccountStatus, AppError>> clear_credentials(std::shared_ptr<TelegramAccountService> service) {
  auto signing_out = sign_out(service);
  auto signed_out = co_await std::move(signing_out);
  (void)credential_vault::delete_secret(*service->vault, kApiId);
  (void)credential_vault::delete_secret(*service->vault, kApiHash);
  // Replaces the SignedOut that sign_out has just set, since without an ID and hash the next step
  // is to enter them.
  reset_status(*service, TelegramAccountState::NeedsApiCredentials);
  if (!signed_out) co_return std::unexpected(signed_out.error());
  co_return status_snapshot(*service);
}

// Null as long as start_telegram_account has not filled the slot, so callers must test the result.
std::shared_ptr<TelegramAccountService> telegram_account(AppState& state) {
  const auto* held = state.telegram_account_slot().get();
  return held ? *held : nullptr;
}

void start_telegram_account(AppState& state, async::Runtime& runtime) {
  auto vault = state.vault();
  const auto* photos = state.telegram_photos_dir();
  // Without a vault or a photo folder no service is made, and telegram_account() goes on returning
  // null.
  if (!vault || photos == nullptr) return;
  auto service = new_state(vault, *photos, connect_settings(state.config()), open_telegram_post_queue(state));
  // Loading comes before the slot is filled and the restore is started. The first status query
  // then finds a state that matches the vault, and the result of the restore is not overwritten by
  // the load.
  load_stored_credentials(*service);
  state.telegram_account_slot().set(service);
  runtime.spawn(restore_with_stored_channels(state, service));
}

}  // namespace kova::app::telegram
