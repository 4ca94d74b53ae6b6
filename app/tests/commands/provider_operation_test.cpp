// The provider-operation wrapper: outcomes, log lines, the kind table and the deadline.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/provider_operation.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"

namespace kova::app::commands {
namespace {

using namespace std::chrono_literals;
using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderResult;
using provider::ProviderId;

// Runs run_provider_operation on a two-worker runtime whose clock moves only when a test advances
// it, then checks the returned result together with the log events it left. The task handed in
// plays the provider: answer completes with a fixed result, never_answers holds until its token is
// cancelled. The fixture and the runtime share one clock, which is declared first because rt's
// initialiser reads it. As time stands still unless advanced, the elapsed_ms values can be matched
// exactly.
struct ProviderOperation : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
  log::Capture capture;
};

async::Task<ProviderResult<int>> answer(ProviderResult<int> r) { co_return r; }

// Has no way to finish except cancellation of its token. The Cancelled error it then returns lets
// the deadline test tell a timeout from an ordinary provider failure.
async::Task<ProviderResult<int>> never_answers(async::CancellationToken token) {
  co_await token.cancelled();
  co_return std::unexpected(ProviderError{false, ProviderId::LondonStrategicEdge, ProviderErrorKind::Cancelled});
}

TEST_F(ProviderOperation, AnswerPassesThrough) {
  log::set_level(log::Level::Debug);
  auto r = rt.block_on(run_provider_operation<int>(30s, "chart_history", async::CancellationToken{}, answer(7)));
  // Two layers are checked in order: r for the outcome of block_on, then *r for the operation's
  // own result, which may be read only once r holds a value.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 7);
  ASSERT_EQ(capture.events("provider_operation_succeeded").size(), 1u);
  EXPECT_EQ(capture.events("provider_operation_succeeded")[0].line,
            "event=provider_operation_succeeded operation=chart_history elapsed_ms=0");
  log::set_level(log::Level::Info);
}

TEST_F(ProviderOperation, ProviderErrorsFollowTheKindTable) {
  struct Case {
    ProviderErrorKind kind;
    std::string_view code;
  };
  const Case cases[] = {
      {ProviderErrorKind::Cancelled, "provider_unavailable"},
      {ProviderErrorKind::Unavailable, "provider_unavailable"},
      {ProviderErrorKind::Unauthorized, "provider_credential_invalid"},
      {ProviderErrorKind::RateLimited, "provider_rate_limited"},
      {ProviderErrorKind::InvalidRequest, "market_request_invalid"},
      {ProviderErrorKind::InstrumentNotFound, "instrument_not_found"},
      {ProviderErrorKind::MalformedResponse, "provider_unavailable"},
      {ProviderErrorKind::CapabilityUnavailable, "provider_unavailable"},
      {ProviderErrorKind::DuplicateRegistration, "provider_unavailable"},
      {ProviderErrorKind::Internal, "provider_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider::kind_name(c.kind)));
    // Drops the events of earlier cases, so the count of one below belongs to this kind alone. The
    // lines are also copied out before the second run logs its own failure.
    capture.clear();
    ProviderResult<int> failed = std::unexpected(ProviderError{false, ProviderId::YFinance, c.kind});
    auto r = rt.block_on(run_provider_operation<int>(30s, "price_export", async::CancellationToken{}, answer(failed)));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(app_error_to_command_error(r->error()).code, c.code);
    const auto lines = capture.events("provider_operation_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "kova.market");
    EXPECT_EQ(lines[0].line, "event=provider_operation_failed operation=price_export provider=YFinance kind=" +
                                 std::string(provider::kind_name(c.kind)) + " elapsed_ms=0");
    // A redirect that was not followed keeps the kind's code and is never worth asking again.
    ProviderResult<int> redirected = std::unexpected(ProviderError{true, ProviderId::YFinance, c.kind, true});
    auto moved =
        rt.block_on(run_provider_operation<int>(30s, "price_export", async::CancellationToken{}, answer(redirected)));
    ASSERT_TRUE(moved && !*moved);
    const auto said = app_error_to_command_error(moved->error());
    EXPECT_EQ(said.code, c.code);
    // Holds for every kind in the table, although the error was built with both of its flags true.
    EXPECT_FALSE(said.retryable);
    EXPECT_EQ(said.message, app_error_to_command_error(r->error()).message);
  }
}

TEST_F(ProviderOperation, DeadlineCancelsTheTokenAndAnswersUnavailable) {
  async::CancellationToken token;
  auto load_token = token.child_token();
  auto h = rt.spawn(run_provider_operation<int>(30s, "chart_history", token, never_answers(load_token)));
  // The deadline must already be sleeping before time moves. Were the clock advanced by 29s first,
  // a sleep begun afterwards would end at 59s and the later 1s step would not reach it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(29s);
  EXPECT_FALSE(h.is_finished());
  clock->advance(1s);
  auto r = h.join_blocking();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind(), AppErrorKind::ProviderOperationFailed);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(load_token.is_cancelled());
  const auto lines = capture.events("provider_operation_timed_out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, "event=provider_operation_timed_out operation=chart_history elapsed_ms=30000");
  // The cancelled load ends in a provider error of its own, yet the operation is logged once, as a
  // timeout.
  EXPECT_TRUE(capture.events("provider_operation_failed").empty());
}

}  // namespace
}  // namespace kova::app::commands
