// The one adapter between the command table and the commands' bodies.
//
// Adding a command
// ----------------
// 1. Write the body in the feature's files, `app/src/commands/<feature>.cpp`, and declare it in
//    `app/src/commands/<feature>.hpp` (namespace kova::app::commands):
//
//      // a task row: a coroutine on the runtime
//      async::Task<Result<QuoteAnswer>> get_quote(Context& ctx, const QuoteRequest& request);
//      // an at-once row: a plain function of the same shape
//      Result<bool> unsubscribe_news(Context& ctx, const UnsubscribeNewsInput& input);
//
//    A task row whose later calls must find what an earlier one began (a start that a stop on
//    the next line calls off) is a plain function returning the task: it is called as the call
//    arrives, before any later call is taken, does those steps at once and returns a coroutine
//    for the rest (its references stay valid until the task ends).
//
//    One parameter per argument key of the row, in the row's order. An argument type is a
//    record with a json_record (object or array form), std::string (a text), shell::Channel
//    ("onEvent", "events", "progress") or json::Value (taken as it is). `Result<R>` is
//    std::expected<R, CommandError>; an AppError error type works as well (it goes through the
//    catalogue). R is anything with a JSON codec, `JsonText` (JSON the body wrote itself),
//    `Null` or bool.
// 2. Move the row from `app/src/commands/command_table.cpp` to its area's rows file,
//    `app/src/<area>/rows.cpp` (a new area: a new file and a function in
//    commands/command_rows.hpp, joined in command_table.cpp), replace its `nullptr` by
//    `commands::adapt<&commands::get_quote>()` and include the feature's header. When the
//    command writes a stored thing, name it in the row's last column (`{"workspace"}`); when the
//    thing is one of many (one symbol's drawings, one alert), add a key function of the body's
//    arguments: `adapt<&save_chart_drawings, &drawing_set_key>()` with
//    `std::string drawing_set_key(const SaveChartDrawingsInput&)`.
// 3. Add the command's sample arguments to the table walk in app/tests/commands/command_adapter_test.cpp.
//
// The adapter does, in this order: the widget-window rule, the missing-state answer, the
// arguments by key with the shell's exact invalid-arguments texts (the body never runs after
// one), the place in the write lanes, the shutting-down refusal of refused rows, the body (at
// once on the calling thread, or as a task on the runtime), the answer, and a barrier that turns
// any escaped exception into the internal error. A body therefore never checks the shutdown,
// reads an argument, or answers the call itself. A body never blocks a runtime worker: store
// work goes through `ctx.store_work`, other blocking work (files, synchronous libraries)
// through `ctx.blocking`, waits are runtime timers (`async::sleep_for`), and `block_on` is for
// threads outside the runtime only. GCC 12 destroys the temporary of a conditional (`a ? b :
// c + d`) twice inside a coroutine: in bodies, build such values with if/else into a named
// variable, and name non-trivial arguments before the co_await that uses them.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/write_lanes.hpp"
#include "core/app_error.hpp"
#include "core/command_error.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"
#include "kova/json/value.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app::commands {

template <class R>
using Result = std::expected<R, CommandError>;

// JSON text the body wrote itself.
struct JsonText {
  std::string text;
};
// An answer of JSON null.
struct Null {};

// What a body gets besides its arguments: the row's context and the blocking pool.
class Context {
 public:
  Context(const CommandSpec& row, CommandEnv env, std::string window)
      : row_(&row), env_(std::move(env)), window_(std::move(window)) {}

  // The application state; only for rows whose context names it.
  AppState& state() const;
  // The application handle; only for rows whose context names it (null without a shell).
  shell::Shell* handle() const;
  const CommandEnv& env() const { return env_; }
  const CommandSpec& row() const { return *row_; }
  // The label of the calling window.
  const std::string& window() const { return window_; }

  // Database work on the blocking pool: StorageUnavailable when no store is open (the pool
  // is not touched), `lost` when the work ends by an exception. Rows of the blocking pool only.
  template <class F>
  async::Task<Result<std::invoke_result_t<F&, storage::Store&>>> store_work(
      F work, AppErrorKind lost = AppErrorKind::StorageUnavailable) const {
    using T = std::invoke_result_t<F&, storage::Store&>;
    auto store = open_store();
    if (!store) return refused<T>(std::move(store.error()));
    return blocking([store = std::move(*store), work = std::move(work)]() mutable { return work(*store); }, lost);
  }

  // Other blocking work (files, synchronous libraries) on the blocking pool; an exception
  // becomes `lost`. Rows of the blocking pool only.
  template <class F>
  async::Task<Result<std::invoke_result_t<F&>>> blocking(F work, AppErrorKind lost) const {
    using T = std::invoke_result_t<F&>;
    check_pool();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await async::run_blocking(std::move(work));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) co_return std::unexpected(lost_work(lost, failure));
      co_return Result<void>{};
    } else {
      std::optional<T> out;
      try {
        out.emplace(co_await async::run_blocking(std::move(work)));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) co_return std::unexpected(lost_work(lost, failure));
      co_return Result<T>(std::move(*out));
    }
  }

  // Starts work that outlives the call (follow-ups of a save) on the blocking pool.
  void spawn_detached(std::function<void()> fn) const;

 private:
  template <class T>
  static async::Task<Result<T>> refused(CommandError error) {
    co_return std::unexpected(std::move(error));
  }
  std::expected<std::shared_ptr<storage::Store>, CommandError> open_store() const;
  void check_pool() const;
  CommandError lost_work(AppErrorKind lost, std::exception_ptr failure) const;

  const CommandSpec* row_;
  CommandEnv env_;
  std::string window_;
};

// The task of an answer known as the call arrives: the early refusal of a body that does its
// opening steps at intake (see "Adding a command").
template <class T, class E>
async::Task<std::expected<T, E>> answer_now(std::expected<T, E> answer) {
  co_return answer;
}

// Starts fn detached: the environment's spawner, else a blocking-pool task of the runtime
// (whose shutdown waits for it), else a thread of its own.
void spawn_detached(const CommandEnv& env, std::function<void()> fn);

// The internal error answered for an exception that escaped a body.
CommandError internal_command_error();

namespace detail {

// --- reading arguments with the shell's texts ---

std::expected<const json::Value*, std::string> argument_value(const shell::Invocation& call, std::string_view key);
std::string invalid_args(const shell::Invocation& call, std::string_view key, std::string_view reason);
std::expected<shell::Channel, std::string> read_channel(const shell::Invocation& call, std::string_view key);

template <class T>
std::expected<T, std::string> read_one(const shell::Invocation& call, std::string_view key) {
  if constexpr (std::is_same_v<T, shell::Channel>) {
    return read_channel(call, key);
  } else {
    auto v = argument_value(call, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if constexpr (std::is_same_v<T, json::Value>) {
      return **v;
    } else {
      // Texts and records alike: the value road's reader, so a number is "number" in both.
      auto read = json::read<T>(**v);
      if (!read) return std::unexpected(invalid_args(call, key, read.error().text()));
      return std::move(*read);
    }
  }
}

template <class Tuple, std::size_t... I>
std::expected<Tuple, std::string> read_all(const CommandSpec& row, const shell::Invocation& call,
                                           std::index_sequence<I...>) {
  Tuple out;
  std::optional<std::string> failure;
  // Keys in the row's order; the first failure stops the reading.
  (
      [&] {
        if (failure) return;
        auto v = read_one<std::tuple_element_t<I, Tuple>>(call, row.keys[I]);
        if (!v) failure = std::move(v.error());
        else std::get<I>(out) = std::move(*v);
      }(),
      ...);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// --- the body's signature ---

template <class T>
struct TaskResult {
  static constexpr bool is_task = false;
};
template <class T, class Executor>
struct TaskResult<boost::asio::awaitable<T, Executor>> {
  static constexpr bool is_task = true;
  using type = T;
};

template <class F>
struct BodyTraits;
template <class Ret, class... A>
struct BodyTraits<Ret (*)(Context&, A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr bool task = TaskResult<Ret>::is_task;
  static constexpr std::size_t arity = sizeof...(A);
};

// --- the answer ---

inline CommandError to_command_error(CommandError e) { return e; }
inline CommandError to_command_error(AppError e) { return app_error_to_command_error(std::move(e)); }

template <class R>
std::string result_json(const R& r) {
  if constexpr (std::is_same_v<R, JsonText>) {
    return r.text;
  } else if constexpr (std::is_same_v<R, Null>) {
    return "null";
  } else if constexpr (std::is_same_v<R, bool>) {
    return r ? "true" : "false";
  } else {
    return json::to_json(r);
  }
}

void reply_ok(const shell::Invocation& call, std::string json);
void reply_error(const shell::Invocation& call, const CommandError& error);

template <class R, class E>
void answer(const shell::Invocation& call, std::expected<R, E>& result) {
  if (!result) return reply_error(call, to_command_error(std::move(result.error())));
  if constexpr (std::is_void_v<R>) {
    reply_ok(call, "null");
  } else {
    reply_ok(call, result_json(*result));
  }
}

// The widget-window rule and the missing state; false when the call has been answered.
bool admit(const CommandSpec& row, const CommandEnv& env, const shell::Invocation& call);
// ShuttingDown for a refused row once the shutdown has begun.
std::optional<CommandError> shutdown_refusal(const CommandSpec& row, const CommandEnv& env);
// The lanes of the row's written things, split by the key when there is one.
LaneTickets enter_lanes(const CommandSpec& row, const CommandEnv& env, const std::string* key);
// The runtime of task rows; null answers the call with the internal error.
async::Runtime* task_runtime(const CommandEnv& env, const shell::Invocation& call);
// The barrier: logs the escaped exception and answers the internal error (ShuttingDown for a
// task that the runtime's shutdown cancelled).
void answer_escaped(const CommandSpec& row, const shell::Invocation& call, std::exception_ptr failure) noexcept;

// A body's answer with its type taken away: the JSON of the value, or the error.
using ErasedAnswer = std::expected<std::string, CommandError>;

template <class R, class E>
ErasedAnswer erase_answer(std::expected<R, E>& result) {
  if (!result) return std::unexpected(to_command_error(std::move(result.error())));
  if constexpr (std::is_void_v<R>) {
    return std::string("null");
  } else {
    return result_json(*result);
  }
}

// What a task body's references point at, kept on the heap from the call's intake to its end.
template <class Args>
struct BodyParts {
  Context ctx;
  Args args;
};

// A task body called at intake, with its parts; the task goes before the parts it refers to.
template <class Args, class T>
struct CalledBody {
  std::unique_ptr<BodyParts<Args>> parts;
  async::Task<T> task;
};

// The one part of a task row that knows the body's types: the body's task awaited and its answer
// turned into JSON. It starts only when run_task awaits it.
template <class Args, class T>
async::Task<ErasedAnswer> erased_body(CalledBody<Args, T> called) {
  auto result = co_await std::move(called.task);
  co_return erase_answer(result);
}

// A task row's body is called on the calling thread, in the order the calls arrive; a coroutine
// body runs nothing before the runtime awaits it, while a plain function returning a task does its
// opening steps now (a start noted before a later call can look for it), then hands over the task.
template <auto Body, class Args>
auto call_body(Context ctx, Args args) {
  auto parts = std::make_unique<BodyParts<Args>>(BodyParts<Args>{std::move(ctx), std::move(args)});
  auto task = std::apply([&](auto&... a) { return Body(parts->ctx, a...); }, parts->args);
  using T = typename TaskResult<decltype(task)>::type;
  return erased_body<Args, T>(CalledBody<Args, T>{std::move(parts), std::move(task)});
}

// Everything else of a task row, compiled once: the turn in the write lanes, the shutdown
// refusal, the overall time limit, the answer and the barrier.
async::Task<void> run_task(const CommandSpec& row, CommandEnv env, shell::Invocation call,
                           async::Task<ErasedAnswer> body, LaneTickets tickets);

template <auto Body, auto Key, auto Prologue>
void entry(const CommandSpec& row, const CommandEnv& env, shell::Invocation& call) {
  using Traits = BodyTraits<decltype(Body)>;
  using Args = typename Traits::Args;
  try {
    const bool admitted = admit(row, env, call);
    std::expected<Args, std::string> args = std::unexpected(std::string());
    if (admitted) args = read_all<Args>(row, call, std::make_index_sequence<Traits::arity>{});
    if constexpr (!std::is_null_pointer_v<decltype(Prologue)>) Prologue(call);
    if (!admitted) return;
    if (!args) {
      call.reply.error_text(args.error());
      return;
    }
    LaneTickets tickets;
    if constexpr (std::is_null_pointer_v<decltype(Key)>) {
      tickets = enter_lanes(row, env, nullptr);
    } else {
      const std::string key = std::apply(Key, std::as_const(*args));
      tickets = enter_lanes(row, env, &key);
    }
    Context ctx(row, env, call.window);
    if constexpr (Traits::task) {
      async::Runtime* runtime = task_runtime(env, call);
      if (runtime == nullptr) return;
      auto body = call_body<Body, Args>(std::move(ctx), std::move(*args));
      runtime->spawn(run_task(row, env, std::move(call), std::move(body), std::move(tickets)));
    } else {
      tickets.wait_turn_blocking();
      if (auto refused = shutdown_refusal(row, env)) return reply_error(call, *refused);
      auto result = std::apply([&](auto&... a) { return Body(ctx, a...); }, *args);
      tickets.leave();
      answer(call, result);
    }
  } catch (...) {
    answer_escaped(row, call, std::current_exception());
  }
}

}  // namespace detail

// The handler of a table row: the body; optionally the key function that splits the row's
// written things per key (same parameters as the body, without the context); optionally a
// prologue `void(shell::Invocation&)` that runs once the arguments are read, before any check
// and whatever the reading gave (a debug record, wiping a secret out of the call).
template <auto Body, auto Key = nullptr, auto Prologue = nullptr>
constexpr Handler adapt() {
  using Traits = detail::BodyTraits<decltype(Body)>;
  static_assert(Traits::arity <= 4, "a row reads at most four argument keys");
  return Handler(&detail::entry<Body, Key, Prologue>, Traits::task, static_cast<std::uint8_t>(Traits::arity),
                 !std::is_null_pointer_v<decltype(Key)>);
}

}  // namespace kova::app::commands
