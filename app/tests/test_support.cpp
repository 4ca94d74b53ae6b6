// Helpers shared by the application's tests.
#include "test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/state.hpp"
#include "kova/storage/store.hpp"
#include "news/telegram_tier.hpp"
#include "realtime/stream_hub_slot.hpp"

namespace kova::app::test_support {

namespace fs = std::filesystem;

// The code and message go in as they are, with no JSON escaping, so neither may hold a quote, a
// backslash or a line break. For example ("a", "b", true) gives
// {"code":"a","message":"b","retryable":true}. The constants in the header call this during static
// initialisation, so it must not come to depend on other globals.
std::string command_error_text(std::string_view code, std::string_view message, bool retryable) {
  return std::string("{\"code\":\"") + std::string(code) + "\",\"message\":\"" + std::string(message) +
         "\",\"retryable\":" + (retryable ? "true" : "false") + "}";
}

std::shared_ptr<storage::Store> open_test_store(const fs::path& dir) {
  auto opened = storage::open(dir / "kova-zirurur.sqlite3");
  if (!opened) throw std::runtime_error("opening the test database failed");
  return std::make_shared<storage::Store>(std::move(*opened));
}

namespace {

class ObservedStreamHub final : public realtime::StreamHubService {
 public:
  explicit ObservedStreamHub(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}
  void stop() override {
    // The callback runs first and the real stop still follows, so a test sees the stop without
    // changing what it does.
    on_stop_();
    StreamHubService::stop();
  }

 private:
  std::function<void()> on_stop_;
};

class ScriptedTelegramTier final : public TelegramTier {
 public:
  explicit ScriptedTelegramTier(std::function<std::expected<void, AppError>()> start) : start_(std::move(start)) {}
  // The script runs again on each call, so a test can answer differently the second time.
  std::expected<void, AppError> start() override { return start_(); }

 private:
  std::function<std::expected<void, AppError>()> start_;
};

}  // namespace

// The state keeps the hub after this returns, so whatever `on_stop` captures by reference must
// live as long as a stop can still come.
void observe_stream_hub_stops(AppState& state, std::function<void()> on_stop) {
  state.stream_hub_service_slot().offer(std::make_shared<ObservedStreamHub>(std::move(on_stop)));
}

void offer_telegram_tier(AppState& state, std::function<std::expected<void, AppError>()> start) {
  state.telegram_tier_slot().offer(std::make_shared<ScriptedTelegramTier>(std::move(start)));
}

std::string connect_alpaca_paper(HeadlessApp& kova) {
  // Both keys are stored before the connect call, and the first refusal ends the sequence.
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    if (!stored.ok) return stored.line;
  }
  auto connected = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  return connected.ok ? std::string() : connected.line;
}

}  // namespace kova::app::test_support
