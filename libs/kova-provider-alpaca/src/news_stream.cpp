// The news stream's connection steps: the key pair frame and the waits for "connected" and
// "authenticated".
#include <chrono>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/provider/alpaca/option_stream.hpp"
#include "stage_wait.hpp"

namespace kova::provider::alpaca::news {

namespace {

// A refused key or subscription (401, 402, 408, 409: Unauthorized) is not worth trying again
// with the same credentials; every other failure is.
ProviderError news_error(ProviderErrorKind kind) {
  return ProviderError{kind != ProviderErrorKind::Unauthorized, ProviderId::Alpaca, kind};
}

async::Task<ProviderResult<void>> await_stage(const ws::Connection& socket, std::string_view stage,
                                              async::CancellationToken limit) {
  for (;;) {
    auto reading = socket.read(limit);
    auto received = co_await std::move(reading);
    if (limit.is_cancelled()) co_return std::unexpected(news_error(ProviderErrorKind::Unavailable));
    if (!received && ws::message_refused(received.error())) {
      log::warn("kova.news", "alpaca_news_message_refused", {{"detail", received.error().detail}});
      continue;
    }
    auto payload = frame_payload(std::move(received));
    if (!payload) co_return std::unexpected(payload.error());
    auto reader = NewsFrameReader::open(*payload);
    if (!reader) co_return std::unexpected(reader.error());
    while (auto m = reader->next()) {
      if (m->type == "success" && m->msg && *m->msg == stage) co_return ProviderResult<void>{};
      if (m->type == "error") {
        log::warn("kova.news", "alpaca_news_handshake_error", {{"stage", stage}, {"code", m->code.value_or(0)}});
        co_return std::unexpected(news_error(error_kind_for_code(m->code)));
      }
    }
  }
}

}  // namespace

std::string auth_frame(const NewsStreamClient& client) {
  std::string out;
  // Room for the longest escaping up front: a regrown buffer would leave a copy of the secret
  // behind in freed memory.
  const std::size_t secret_bytes = client.secret ? client.secret->size() : 0;
  out.reserve(64 + 6 * (client.key_id.size() + secret_bytes));
  json::Writer w(out);
  w.begin_object().key("action").string("auth").key("key").string(client.key_id);
  w.key("secret").string(client.secret ? client.secret->view() : std::string_view()).end_object();
  return out;
}

async::Task<ProviderResult<void>> handshake(const ws::Connection& socket, std::string_view stage) {
  return wait_stage_within_limit(socket, stage, &await_stage);
}

}  // namespace kova::provider::alpaca::news
