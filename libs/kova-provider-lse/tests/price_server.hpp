// A loopback price server speaking the stream's frames: greets, signs in (or refuses the
// key), answers subscriptions with an acknowledgement and one tick, and lists its symbols.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::lse::test {

struct PriceServerOptions {
  bool sign_in = true;             // answer "auth" with "authenticated"
  const char* refuse_code = nullptr;  // answer "auth" with an error frame of this code
  bool tick_on_subscribe = true;
};

inline testkit::Frame text_frame(std::string text) { return testkit::Frame{testkit::FrameKind::Text, std::move(text)}; }

inline testkit::WsRoute price_server(PriceServerOptions options = {}) {
  testkit::WsRoute route;
  route.greeting = {text_frame(R"({"type":"welcome"})")};
  route.on_message = [options](const testkit::Frame& frame) -> std::vector<testkit::Frame> {
    auto value = json::parse(frame.data);
    if (!value || !value->is_object()) return {};
    const auto* action = value->find("action");
    if (!action || !action->is_string()) return {};
    const auto& a = action->as_string();
    if (a == "auth") {
      if (options.refuse_code) {
        return {text_frame(std::string(R"({"type":"error","code":")") + options.refuse_code + R"(","message":"no"})")};
      }
      if (options.sign_in) return {text_frame(R"({"type":"authenticated"})")};
      return {};
    }
    if (a == "subscribe") {
      const auto& symbol = value->find("symbol")->as_string();
      std::vector<testkit::Frame> out{
          text_frame(R"({"type":"subscribed","symbol":")" + symbol + R"(","count":1,"max":16})")};
      if (options.tick_on_subscribe) {
        out.push_back(text_frame(R"({"type":"tick","symbol":")" + symbol + R"(","ts":1700000000,"price":"101.25"})"));
      }
      return out;
    }
    if (a == "unsubscribe") {
      return {text_frame(R"({"type":"unsubscribed","symbol":")" + value->find("symbol")->as_string() + R"("})")};
    }
    return {};
  };
  return route;
}

// The client frames the server received, as texts.
inline std::vector<std::string> received_texts(const testkit::FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& f : server.ws_received()) out.push_back(f.data);
  return out;
}

}  // namespace kova::provider::lse::test
