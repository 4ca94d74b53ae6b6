// The trade-updates session: its frames, back-off and reconnect loop.
#include "kova/provider/alpaca/trade_updates.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kova/async/backoff.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/ws/client.hpp"

namespace kova::provider::alpaca::trade_updates {

namespace {

// Keeps one trade-updates connection alive: run_session connects, sends the keys, asks for the
// stream once authorized, and calls the owner back for each update. Frames pass through
// read_frame, which turns their JSON into signals token by token, and the session acts on those
// signals alone. A dropped connection leads to a pause and a new connect with a fresh
// authorization. The loop ends only on cancellation or refused keys.
constexpr std::string_view kTarget = "kova.broker";
// An order update is a few kilobytes; this leaves room for the longest of them many times over.
constexpr std::size_t kMaxMessageBytes = 256 * 1024;

using json::Token;
using Step = std::expected<void, json::Error>;

// Passes over the rest of a value whose first token was `first`.
Step skip_rest(json::Tokenizer& tok, Token first) {
  // A scalar is complete in its first token, so nothing more may be consumed here; reading on
  // would swallow the next key.
  if (first != Token::begin_object && first != Token::begin_array) return {};
  // Depth counts the containers still open, the first included: for [1,{"a":2}] it goes 1, 2, 1, 0
  // and stops right after the outer bracket.
  for (std::size_t depth = 1; depth > 0;) {
    auto t = tok.next();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == Token::begin_object || *t == Token::begin_array) ++depth;
    if (*t == Token::end_object || *t == Token::end_array) --depth;
  }
  return {};
}

// Passes over the next value.
Step skip_next(json::Tokenizer& tok) {
  auto t = tok.next();
  if (!t) return std::unexpected(std::move(t.error()));
  return skip_rest(tok, *t);
}

// The text of a value that is a string, none for any other value (passed over).
std::expected<std::optional<std::string>, json::Error> string_or_none(json::Tokenizer& tok) {
  auto t = tok.next();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t == Token::string) return std::string(tok.text());
  // A null, number or container must still be consumed whole, so that the caller's next token is a
  // key or the end of the object.
  if (auto skipped = skip_rest(tok, *t); !skipped) return std::unexpected(std::move(skipped.error()));
  return std::nullopt;
}

// One message, from its first token: only "stream" and "data"."status" are kept, each the last
// of its key as in a parsed object; everything else is passed over as it comes.
std::expected<Signal, json::Error> read_message(json::Tokenizer& tok, Token first) {
  if (first != Token::begin_object) {
    if (auto skipped = skip_rest(tok, first); !skipped) return std::unexpected(std::move(skipped.error()));
    return Signal::Other;
  }
  std::optional<std::string> stream;
  std::optional<std::string> status;
  for (;;) {
    auto t = tok.next();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == Token::end_object) break;
    if (tok.text() == "stream") {
      auto v = string_or_none(tok);
      if (!v) return std::unexpected(std::move(v.error()));
      stream = std::move(*v);
    } else if (tok.text() == "data") {
      // A repeated "data" replaces the earlier one whole, so its status is forgotten even when the
      // new value has none: after {"status":"authorized"}, a second "data" of {} leaves no status.
      status.reset();
      auto d = tok.next();
      if (!d) return std::unexpected(std::move(d.error()));
      if (*d != Token::begin_object) {
        if (auto skipped = skip_rest(tok, *d); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      for (;;) {
        auto k = tok.next();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k == Token::end_object) break;
        if (tok.text() == "status") {
          auto v = string_or_none(tok);
          if (!v) return std::unexpected(std::move(v.error()));
          status = std::move(*v);
        } else if (auto skipped = skip_next(tok); !skipped) {
          return std::unexpected(std::move(skipped.error()));
        }
      }
    } else if (auto skipped = skip_next(tok); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
  }
  // The stream is judged only after the whole object is read, since "data" may come before
  // "stream" and a later duplicate wins.
  if (!stream) return Signal::Other;
  if (*stream == "trade_updates") return Signal::TradeUpdate;
  if (*stream == "listening") return Signal::Listening;
  // An authorization without a string status, or with an unfamiliar one, falls through to Other,
  // and the session simply reads on.
  if (*stream == "authorization" && status) {
    if (*status == "authorized") return Signal::Authorized;
    if (*status == "unauthorized") return Signal::Unauthorized;
  }
  return Signal::Other;
}

// The signals of a frame, read from its tokens one message at a time: what a frame costs is its
// own bytes and one signal per message, never a tree of it.
std::expected<std::vector<Signal>, json::Error> read_signals(std::string_view bytes) {
  json::Tokenizer tok(bytes);
  std::vector<Signal> out;
  auto first = tok.next();
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first == Token::begin_array) {
    for (;;) {
      auto t = tok.next();
      if (!t) return std::unexpected(std::move(t.error()));
      if (*t == Token::end_array) break;
      auto signal = read_message(tok, *t);
      if (!signal) return std::unexpected(std::move(signal.error()));
      out.push_back(*signal);
    }
  } else {
    auto signal = read_message(tok, *first);
    if (!signal) return std::unexpected(std::move(signal.error()));
    out.push_back(*signal);
  }
  // One more token is asked for after the value, so an error found there fails the whole frame,
  // signals already collected included.
  auto end = tok.next();
  if (!end) return std::unexpected(std::move(end.error()));
  return out;
}

// The returned text holds both keys in the clear; the caller has to wipe it once it is sent.
std::string auth_message(const SessionOptions& o) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("action");
  w.string("auth");
  w.key("key");
  w.string(o.key_id);
  w.key("secret");
  w.string(o.secret);
  w.end_object();
  return out;
}

}  // namespace

// run_session takes its options by value, so its own copy of the keys is wiped when that parameter
// is destroyed.
SessionOptions::~SessionOptions() {
  http::wipe(key_id);
  http::wipe(secret);
}

// An unreadable frame gives the same empty list as an empty array, so one bad frame neither ends
// the session nor yields part of its signals.
std::vector<Signal> read_frame(std::string_view bytes) {
  auto signals = read_signals(bytes);
  if (!signals) return {};
  return std::move(*signals);
}

std::chrono::milliseconds backoff(unsigned attempt) {
  // Attempts count from 0 here and from 1 in the schedule, so attempt 0 asks for base(1). The
  // largest 32-bit value is passed unchanged, as adding 1 could wrap it to 0.
  const auto n = attempt >= std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(async::BackoffSchedule{}.base(n));
}

async::Task<SessionEnd> run_session(SessionOptions options, std::function<void()> woken,
                                    async::CancellationToken token) {
  // Lives outside the loop so that its state carries over from one connection to the next.
  async::Backoff backoff(options.reconnect);
  for (;;) {
    if (token.is_cancelled()) co_return SessionEnd::Cancelled;
    ws::Options o;
    o.url = options.url;
    o.user_agent = "kova-zirurur/0.1";
    o.connect_timeout = options.connect_timeout;
    o.max_message_bytes = kMaxMessageBytes;
    auto connecting = ws::Connection::connect(std::move(o), token);
    auto connection = co_await std::move(connecting);
    if (!connection && connection.error().redirected) {
      // Named at the answer's head, never followed: the keys go to Alpaca only.
      log::warn(kTarget, "trade_updates_redirected", {{"status", connection.error().status}});
    }
    // Reset for each connection, so the log line appears once per connection even if the server
    // repeats its answer.
    bool listening = false;
    if (connection) {
      std::string auth = auth_message(options);
      auto authing = connection->send_text(auth);
      auto sent = co_await std::move(authing);
      http::wipe(auth);
      bool unauthorized = false;
      // A failed send, of the keys here or of the listen request below, ends the reading and leads
      // to the pause and reconnect.
      while (sent) {
        auto reading = connection->read(token);
        auto frame = co_await std::move(reading);
        // An oversized message costs only itself while the connection stays open; any other read
        // error drops the connection.
        if (!frame && frame.error().kind == ws::ErrorKind::TooLarge && connection->is_open()) {
          log::warn(kTarget, "trade_updates_message_refused", {{"detail", frame.error().detail}});
          continue;
        }
        if (!frame) break;
        for (Signal s : read_frame(frame->data)) {
          if (s == Signal::Unauthorized) {
            // Only noted here: the remaining signals of the frame are still handled, and the loop
            // is left after them.
            unauthorized = true;
          } else if (s == Signal::Authorized) {
            std::string listen = R"({"action":"listen","data":{"streams":["trade_updates"]}})";
            auto listening_request = connection->send_text(std::move(listen));
            sent = co_await std::move(listening_request);
          } else if (s == Signal::Listening) {
            if (!listening) log::info(kTarget, "trade_updates_listening");
            listening = true;
            // Reported at the listening answer, not at connect or authorization, so a connection
            // lost before that never counts as up.
            backoff.up();
          } else if (s == Signal::TradeUpdate) {
            if (log::enabled(log::Level::Debug)) log::debug(kTarget, "trade_update_received");
            // Runs inline between two reads, so a slow callback holds up the next frame. It gets
            // no details of the update, and may be empty.
            if (woken) woken();
          }
        }
        if (unauthorized) break;
      }
      // Ends the session without a retry, since another round would send the same keys.
      if (unauthorized) {
        log::warn(kTarget, "trade_updates_unauthorized");
        (void)co_await connection->close();
        co_return SessionEnd::Unauthorized;
      }
    }
    // A read ended by cancellation arrives here like a drop; checking first avoids a false warning
    // and a needless pause.
    if (token.is_cancelled()) co_return SessionEnd::Cancelled;
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(backoff.dropped());
    log::warn(kTarget, "trade_updates_dropped", {{"retry_ms", pause.count()}});
    auto sleeping = async::sleep_for(pause);
    // An empty result means that the token cut the pause short.
    auto slept = co_await token.run_until_cancelled(std::move(sleeping));
    if (!slept) co_return SessionEnd::Cancelled;
  }
}

}  // namespace kova::provider::alpaca::trade_updates
