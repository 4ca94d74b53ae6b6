// The adapter's checks, answers and barrier: everything that does not depend on a body's types.
#include "commands/adapter.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <thread>

#include "commands/args.hpp"
#include "commands/command_limits.hpp"
#include "core/memory.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/access.hpp"

namespace kova::app::commands {

namespace {
constexpr std::string_view kIpc = "kova.ipc";

async::Task<void> on_blocking_pool(std::function<void()> fn) { co_await async::run_blocking(std::move(fn)); }
}  // namespace

CommandError internal_command_error() {
  return CommandError{"internal_error", "Kova Zirurur could not finish this request because of an internal error.",
                      true};
}

AppState& Context::state() const {
  if ((row_->context & kContextState) == 0 || env_.state == nullptr)
    throw std::logic_error("the row of " + std::string(row_->name) + " hands over no application state");
  return *env_.state;
}

shell::Shell* Context::handle() const {
  if ((row_->context & kContextHandle) == 0)
    throw std::logic_error("the row of " + std::string(row_->name) + " hands over no application handle");
  return env_.shell;
}

void Context::check_pool() const {
  if (row_->pool != Pool::BlockingPool || row_->runs != Runs::Task)
    throw std::logic_error("the row of " + std::string(row_->name) + " does not use the blocking pool");
}

std::expected<std::shared_ptr<storage::Store>, CommandError> Context::open_store() const {
  check_pool();
  auto store = state().store();
  if (!store) return std::unexpected(app_error_to_command_error(store.error()));
  return *store;
}

CommandError Context::lost_work(AppErrorKind lost, std::exception_ptr failure) const {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error(kIpc, "blocking_work_failed", {{"command", row_->name}, {"error", what}});
  return app_error_to_command_error(lost);
}

void Context::spawn_detached(std::function<void()> fn) const { commands::spawn_detached(env_, std::move(fn)); }

void spawn_detached(const CommandEnv& env, std::function<void()> fn) {
  if (env.spawn_detached) return env.spawn_detached(std::move(fn));
  async::Runtime* runtime = env.runtime != nullptr ? env.runtime : async::Runtime::current();
  if (runtime != nullptr) {
    runtime->spawn(on_blocking_pool(std::move(fn)));
    return;
  }
  std::thread(std::move(fn)).detach();
}

namespace detail {

std::expected<const json::Value*, std::string> argument_value(const shell::Invocation& call, std::string_view key) {
  return argument(call, key);
}

std::string invalid_args(const shell::Invocation& call, std::string_view key, std::string_view reason) {
  return json::invalid_args_text(key, call.command, reason);
}

std::expected<shell::Channel, std::string> read_channel(const shell::Invocation& call, std::string_view key) {
  return channel_argument(call, key);
}

// The freed memory is looked at before the answer goes, so that the answer stays the last
// thing a call does before its lanes are left.
void reply_ok(const shell::Invocation& call, std::string json) {
  memory::give_back_freed_memory();
  call.reply.ok(std::move(json));
}

void reply_error(const shell::Invocation& call, const CommandError& error) {
  memory::give_back_freed_memory();
  call.reply.error(command_error_json(error));
}

bool admit(const CommandSpec& row, const CommandEnv& env, const shell::Invocation& call) {
  // The shell checks the access rule first; this keeps a main-only body from ever running for
  // a widget page, whatever path the call took.
  const bool allowed = call.window == "main" || (row.widget_allowed && call.window.starts_with("widget-"));
  if (!allowed) {
    call.reply.error_text(shell::not_allowed_text(call.command));
    return false;
  }
  if ((row.context & kContextState) != 0 && env.state == nullptr) {
    call.reply.error_text("state not managed for field `state` on command `" + call.command +
                          "`. You must call `.manage()` before using this command");
    return false;
  }
  return true;
}

std::optional<CommandError> shutdown_refusal(const CommandSpec& row, const CommandEnv& env) {
  if (!row.refused_while_shutting_down || env.state == nullptr) return std::nullopt;
  if (auto accepting = env.state->ensure_accepting_commands(); !accepting)
    return app_error_to_command_error(accepting.error());
  return std::nullopt;
}

LaneTickets enter_lanes(const CommandSpec& row, const CommandEnv& env, const std::string* key) {
  if ((!row.writes_anything() && !row.reads_anything()) || env.state == nullptr) return {};
  std::vector<std::string> lanes;
  for (std::string_view thing : row.writes) {
    if (thing.empty()) break;
    std::string lane(thing);
    if (key != nullptr) {
      lane += '\x1f';  // a separator no key text is compared across
      lane += *key;
    }
    lanes.push_back(std::move(lane));
  }
  std::vector<std::string> read;
  for (std::string_view thing : row.reads)
    if (!thing.empty()) read.emplace_back(thing);
  return write_lanes(*env.state).enter(lanes, read);
}

async::Runtime* task_runtime(const CommandEnv& env, const shell::Invocation& call) {
  async::Runtime* runtime = env.runtime != nullptr ? env.runtime : async::Runtime::current();
  if (runtime == nullptr) {
    log::error(kIpc, "command_without_runtime", {{"command", call.command}});
    reply_error(call, internal_command_error());
  }
  return runtime;
}

std::optional<async::Duration> network_time_limit(const CommandSpec& row) {
  const auto limit = network_limit(row.name);
  if (!limit) return std::nullopt;
  return std::chrono::duration_cast<async::Duration>(*limit);
}

void answer_time_limit_passed(const CommandSpec& row, const shell::Invocation& call) {
  const auto limit = network_limit(row.name);
  log::warn(kIpc, "command_time_limit_passed",
            {{"command", row.name}, {"limit_seconds", static_cast<long long>(limit ? limit->count() : 0)}});
  reply_error(call, network_limit_error(row.name));
}

void answer_escaped(const CommandSpec& row, const shell::Invocation& call, std::exception_ptr failure) noexcept {
  try {
    std::string what = "unknown failure";
    bool cancelled = false;
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == boost::asio::error::operation_aborted;
      what = e.what();
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (cancelled) {
      // The runtime is stopping: the task was cancelled at a wait.
      reply_error(call, app_error_to_command_error(AppErrorKind::ShuttingDown));
      return;
    }
    log::error(kIpc, "command_failed", {{"command", row.name}, {"error", what}});
    reply_error(call, internal_command_error());
  } catch (...) {
    // Nothing may leave the barrier; the reply handle answers on its own when dropped.
  }
}

void answer_erased(const shell::Invocation& call, const ErasedAnswer& answer) {
  if (answer) return reply_ok(call, *answer);
  reply_error(call, answer.error());
}

async::Task<void> run_task(const CommandSpec& row, CommandEnv env, shell::Invocation call,
                           async::Task<ErasedAnswer> body, LaneTickets tickets) {
  try {
    co_await tickets.wait_turn();
    if (auto refused = shutdown_refusal(row, env)) {
      reply_error(call, *refused);
      co_return;
    }
    if (const auto limit = network_time_limit(row)) {
      // Past the limit the body is stopped at its current wait, whatever it chains.
      auto limited = co_await async::with_timeout(std::move(body), *limit);
      tickets.leave();
      if (!limited) {
        answer_time_limit_passed(row, call);
        co_return;
      }
      answer_erased(call, *limited);
      co_return;
    }
    auto answer = co_await std::move(body);
    // The write has taken effect: the next call of the lane may go before this one is answered.
    tickets.leave();
    answer_erased(call, answer);
  } catch (...) {
    answer_escaped(row, call, std::current_exception());
  }
}

}  // namespace detail

}  // namespace kova::app::commands
