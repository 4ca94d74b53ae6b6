// The trade-updates session: its frames, back-off and reconnect loop.
#include "kova/provider/alpaca/trade_updates.hpp"

#include <algorithm>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/ws/client.hpp"

namespace kova::provider::alpaca::trade_updates {

namespace {

constexpr std::string_view kTarget = "kova.broker";

Signal signal_of(const json::Value& message) {
  if (!message.is_object()) return Signal::Other;
  const auto* stream = message.find("stream");
  if (!stream || !stream->is_string()) return Signal::Other;
  const auto& name = stream->as_string();
  if (name == "trade_updates") return Signal::TradeUpdate;
  if (name == "listening") return Signal::Listening;
  if (name == "authorization") {
    const auto* data = message.find("data");
    const auto* status = data && data->is_object() ? data->find("status") : nullptr;
    if (status && status->is_string()) {
      if (status->as_string() == "authorized") return Signal::Authorized;
      if (status->as_string() == "unauthorized") return Signal::Unauthorized;
    }
  }
  return Signal::Other;
}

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

SessionOptions::~SessionOptions() {
  http::wipe(key_id);
  http::wipe(secret);
}

std::vector<Signal> read_frame(std::string_view bytes) {
  std::vector<Signal> out;
  auto value = json::parse(bytes);
  if (!value) return out;
  if (value->is_array()) {
    for (const auto& m : value->as_array()) out.push_back(signal_of(m));
  } else {
    out.push_back(signal_of(*value));
  }
  return out;
}

std::chrono::milliseconds backoff(unsigned attempt) {
  const unsigned shift = std::min(attempt, 5u);
  return std::min(std::chrono::milliseconds(1000) * (1u << shift), std::chrono::milliseconds(30'000));
}

async::Task<SessionEnd> run_session(SessionOptions options, std::function<void()> woken,
                                    async::CancellationToken token) {
  unsigned attempt = 0;
  for (;;) {
    if (token.is_cancelled()) co_return SessionEnd::Cancelled;
    ws::Options o;
    o.url = options.url;
    o.user_agent = "kova-zirurur/0.1";
    o.connect_timeout = options.connect_timeout;
    auto connecting = ws::Connection::connect(std::move(o), token);
    auto connection = co_await std::move(connecting);
    if (!connection && connection.error().redirected) {
      // Named at the answer's head, never followed: the keys go to Alpaca only.
      log::warn(kTarget, "trade_updates_redirected", {{"status", connection.error().status}});
    }
    bool listening = false;
    if (connection) {
      std::string auth = auth_message(options);
      auto authing = connection->send_text(auth);
      auto sent = co_await std::move(authing);
      http::wipe(auth);
      bool unauthorized = false;
      while (sent) {
        auto reading = connection->read(token);
        auto frame = co_await std::move(reading);
        if (!frame) break;
        for (Signal s : read_frame(frame->data)) {
          if (s == Signal::Unauthorized) {
            unauthorized = true;
          } else if (s == Signal::Authorized) {
            std::string listen = R"({"action":"listen","data":{"streams":["trade_updates"]}})";
            auto listening_request = connection->send_text(std::move(listen));
            sent = co_await std::move(listening_request);
          } else if (s == Signal::Listening) {
            if (!listening) log::info(kTarget, "trade_updates_listening");
            listening = true;
            attempt = 0;
          } else if (s == Signal::TradeUpdate && woken) {
            woken();
          }
        }
        if (unauthorized) break;
      }
      if (unauthorized) {
        log::warn(kTarget, "trade_updates_unauthorized");
        (void)co_await connection->close();
        co_return SessionEnd::Unauthorized;
      }
    }
    if (token.is_cancelled()) co_return SessionEnd::Cancelled;
    const auto pause = backoff(attempt);
    log::warn(kTarget, "trade_updates_dropped", {{"retry_ms", pause.count()}});
    if (attempt < 16) ++attempt;
    auto sleeping = async::sleep_for(pause);
    auto slept = co_await token.run_until_cancelled(std::move(sleeping));
    if (!slept) co_return SessionEnd::Cancelled;
  }
}

}  // namespace kova::provider::alpaca::trade_updates
