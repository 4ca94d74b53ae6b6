// The earnings-call commands: the URL argument checked and trimmed, the service taken, its
// failures turned into earnings_call_unavailable.
#include "earnings/earnings_calls_commands.hpp"

#include "earnings/earnings_calls.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/marketbeat/parse.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::commands {

namespace {

// Carries the service's message and retry flag over unchanged, so the text made by the service is
// what the command reports.
CommandError failure_error(const EarningsCallFailure& failure) {
  return app_error_to_command_error(AppError::earnings_call_unavailable(failure.message, failure.retryable));
}

// The trimmed URL of a request, or InvalidMarketRequest for one longer than 2,048 bytes as
// received or empty once trimmed.
std::expected<std::string, CommandError> request_url(const std::string& url) {
  // Trimming decides only emptiness and the returned text. The length test below measures the URL
  // as received.
  const auto trimmed = kova::text::trim(url);
  // Exactly 2,048 bytes pass. An address of 2,040 bytes with ten spaces after it is refused, since
  // 2,050 bytes arrived, even though its trimmed form would fit.
  if (url.size() > kMaxRequestUrlBytes || trimmed.empty()) {
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::InvalidMarketRequest)));
  }
  return std::string(trimmed);
}

// Hands back a shared pointer that each command keeps in its coroutine frame, so the service stays
// alive while the command is suspended on it.
std::expected<std::shared_ptr<EarningsCallService>, CommandError> service_of(Context& ctx) {
  auto service = earnings_call_client(ctx.state());
  if (!service) return std::unexpected(app_error_to_command_error(service.error()));
  return std::move(*service);
}

}  // namespace

async::Task<Result<domain::EarningsCallsBoard>> get_earnings_calls_board(Context& ctx) {
  // With no argument to check, taking the service is the first step that can fail.
  auto service = service_of(ctx);
  if (!service) co_return std::unexpected(service.error());
  auto board = co_await (*service)->board();
  if (!board) co_return std::unexpected(failure_error(board.error()));
  co_return std::move(*board);
}

async::Task<Result<domain::EarningsCallDetail>> get_earnings_call_detail(Context& ctx,
                                                                        const domain::EarningsCallDetailRequest& request) {
  // The URL is checked before the service is taken, so a malformed request answers
  // InvalidMarketRequest even when the service cannot be had.
  auto url = request_url(request.report_url);
  if (!url) co_return std::unexpected(url.error());
  auto service = service_of(ctx);
  if (!service) co_return std::unexpected(service.error());
  // Read from the URL as received, not the trimmed copy, as detail() expects. A URL without a date
  // gives "" and is no failure.
  const std::string event_date = provider::marketbeat::event_date_from_report_url(request.report_url).value_or("");
  const std::string key = std::move(*url);
  auto detail = co_await (*service)->detail(key, event_date);
  if (!detail) co_return std::unexpected(failure_error(detail.error()));
  co_return std::move(*detail);
}

async::Task<Result<domain::EarningsCallTranscript>> get_earnings_call_transcript(
    Context& ctx, const domain::EarningsCallTranscriptRequest& request) {
  auto url = request_url(request.transcript_url);
  if (!url) co_return std::unexpected(url.error());
  auto service = service_of(ctx);
  if (!service) co_return std::unexpected(service.error());
  const std::string key = std::move(*url);
  // The trimmed URL is what the service gets, so addresses that differ only in outer spaces reach
  // it as the same text.
  auto transcript = co_await (*service)->transcript(key);
  if (!transcript) co_return std::unexpected(failure_error(transcript.error()));
  co_return std::move(*transcript);
}

async::Task<Result<std::string>> fetch_earnings_call_document(Context& ctx,
                                                              const domain::EarningsCallDeckRequest& request) {
  auto url = request_url(request.document_url);
  if (!url) co_return std::unexpected(url.error());
  auto service = service_of(ctx);
  if (!service) co_return std::unexpected(service.error());
  const std::string key = std::move(*url);
  // A success here is text, the path of a file, and not the document's bytes.
  auto path = co_await (*service)->document(key);
  if (!path) co_return std::unexpected(failure_error(path.error()));
  co_return std::move(*path);
}

}  // namespace kova::app::commands
