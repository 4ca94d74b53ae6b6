// A loopback Alpaca option stream speaking MessagePack: greets, authenticates (or answers an
// error code), acknowledges subscription changes and sends one quote per newly subscribed
// contract. Frames are built here from the message tables, never recorded from the service.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "kova/msgpack/msgpack.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::alpaca::test {

struct AlpacaServerOptions {
  bool welcome = true;                        // greet with success "connected"
  std::optional<std::int64_t> welcome_error;  // greet with this error instead
  bool authenticate = true;                   // answer "auth" with success "authenticated"
  std::optional<std::int64_t> auth_error;     // answer "auth" with an error of this code
  bool auth_error_without_code = false;       // answer "auth" with an error carrying no code
  bool auth_text_frame = false;               // answer "auth" with a text frame
  bool quote_on_subscribe = true;
  // When set, the server stops reading (and so stops answering pings) at the first
  // subscription until the future is ready: a half-open connection.
  std::shared_future<void> hang_on_subscribe;
};

inline testkit::Frame binary(std::string bytes) { return testkit::Frame{testkit::FrameKind::Binary, std::move(bytes)}; }

inline std::string success(std::string_view msg) {
  return msgpack::Writer().array_header(1).map_header(2).string("T").string("success").string("msg").string(msg).take();
}

inline std::string error_frame(std::optional<std::int64_t> code) {
  msgpack::Writer w;
  w.array_header(1).map_header(code ? 3 : 2).string("T").string("error").string("msg").string("refused");
  if (code) w.string("code").integer(*code);
  return w.take();
}

// A quote with bid 0 (not usable) and ask 1.05, sizes 5 and 7.
inline std::string quote_frame(std::string_view symbol, double bid = 0.0, double ask = 1.05) {
  return msgpack::Writer()
      .array_header(1)
      .map_header(7)
      .string("T").string("q")
      .string("S").string(symbol)
      .string("bp").float64(bid)
      .string("ap").float64(ask)
      .string("bs").integer(5)
      .string("as").integer(7)
      .string("t").string("2025-01-10T15:30:00Z")
      .take();
}

// One client frame as the server read it.
struct ClientFrame {
  std::string action;
  std::vector<std::string> quotes;
  std::string key, secret;
  bool operator==(const ClientFrame&) const = default;
};

inline std::optional<ClientFrame> read_client_frame(const testkit::Frame& frame) {
  if (frame.kind != testkit::FrameKind::Binary) return std::nullopt;
  auto decoded = msgpack::decode(frame.data);
  if (!decoded) return std::nullopt;
  const auto& v = decoded->value;
  ClientFrame out;
  if (const auto* a = v.find("action"); a && a->as_string()) out.action = *a->as_string();
  if (const auto* k = v.find("key"); k && k->as_string()) out.key = *k->as_string();
  if (const auto* s = v.find("secret"); s && s->as_string()) out.secret = *s->as_string();
  if (const auto* q = v.find("quotes"); q && q->as_array()) {
    for (const auto& item : *q->as_array())
      if (item.as_string()) out.quotes.push_back(*item.as_string());
  }
  return out;
}

inline std::vector<ClientFrame> client_frames(const testkit::FakeServer& server) {
  std::vector<ClientFrame> out;
  for (const auto& f : server.ws_received())
    if (auto c = read_client_frame(f)) out.push_back(std::move(*c));
  return out;
}

inline ClientFrame contracts_frame(std::string action, std::vector<std::string> quotes) {
  ClientFrame f;
  f.action = std::move(action);
  f.quotes = std::move(quotes);
  return f;
}

inline testkit::WsRoute alpaca_server(AlpacaServerOptions options = {}) {
  testkit::WsRoute route;
  if (options.welcome_error) {
    route.greeting = {binary(error_frame(options.welcome_error))};
  } else if (options.welcome) {
    route.greeting = {binary(success("connected"))};
  }
  route.on_message = [options](const testkit::Frame& frame) -> std::vector<testkit::Frame> {
    auto client = read_client_frame(frame);
    if (!client) return {};
    if (client->action == "auth") {
      if (options.auth_text_frame) return {testkit::Frame{testkit::FrameKind::Text, "{}"}};
      if (options.auth_error) return {binary(error_frame(options.auth_error))};
      if (options.auth_error_without_code) return {binary(error_frame(std::nullopt))};
      if (options.authenticate) return {binary(success("authenticated"))};
      return {};
    }
    if (client->action == "subscribe" && options.hang_on_subscribe.valid()) options.hang_on_subscribe.wait();
    msgpack::Writer ack;
    ack.array_header(1).map_header(2).string("T").string("subscription").string("quotes");
    ack.array_header(static_cast<std::uint32_t>(client->quotes.size()));
    for (const auto& q : client->quotes) ack.string(q);
    std::vector<testkit::Frame> out{binary(ack.take())};
    if (client->action == "subscribe" && options.quote_on_subscribe) {
      for (const auto& q : client->quotes) out.push_back(binary(quote_frame(q)));
    }
    return out;
  };
  return route;
}

}  // namespace kova::provider::alpaca::test
