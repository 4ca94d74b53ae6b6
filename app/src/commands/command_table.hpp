// The command table: one entry per command of the UI, fixed at build time. How to add a
// command: see commands/adapter.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kova::async {
class Runtime;
}
namespace kova::shell {
class Shell;
struct Invocation;
}  // namespace kova::shell

namespace kova::app {

class AppState;

// What the adapter takes from the shell besides the page's arguments.
struct CommandEnv {
  AppState* state = nullptr;      // the one application state
  shell::Shell* shell = nullptr;  // the application handle: windows, events, paths, services
  // Task commands run here; when null, the runtime of the calling thread (tests on a worker).
  async::Runtime* runtime = nullptr;
  // The desktop's URL handler; the shell's opener when empty (tests put a fake here).
  std::function<std::expected<void, std::string>(const std::string&)> open_url;
  // Starts work that outlives the call (the news hook of a settings save); when empty, a
  // blocking-pool task of the runtime, or a thread of its own outside one (tests run it in place).
  std::function<void(std::function<void()>)> spawn_detached;
};

inline constexpr std::uint8_t kContextState = 1;
inline constexpr std::uint8_t kContextHandle = 2;

enum class Runs : std::uint8_t { AtOnce, Task };
// Where the command's database or file work runs.
enum class Pool : std::uint8_t { NoPool, BlockingPool, CallingThread };

struct CommandSpec;

// What the adapter made of a body: the entry the dispatcher calls, and what the body's
// signature says about the row, checked against the row at compile time.
struct Handler {
  using Entry = void (*)(const CommandSpec& row, const CommandEnv& env, shell::Invocation& call);
  Entry entry = nullptr;
  bool task = false;         // a coroutine body (a task row) or a plain function (at once)
  std::uint8_t arity = 0;    // arguments the body reads besides its context
  bool keyed_lanes = false;  // the row's written things are split by a key of the arguments

  constexpr Handler() = default;
  constexpr Handler(std::nullptr_t) {}  // NOLINT: a row whose body is not built yet
  constexpr Handler(Entry e, bool t, std::uint8_t a, bool k) : entry(e), task(t), arity(a), keyed_lanes(k) {}
};

struct CommandSpec {
  std::string_view name;
  std::uint8_t context;                  // kContextState | kContextHandle
  std::array<std::string_view, 4> keys;  // argument keys in reading order, empty ones unused
  Runs runs;
  Pool pool;
  bool refused_while_shutting_down;
  bool widget_allowed;  // false: granted to the main window only
  Handler handler;      // nullptr while the body is not built: the shell answers "not found"
  // The stored things the command writes: calls naming the same thing take effect in arrival
  // order (with a key function, per thing and key).
  std::array<std::string_view, 3> writes{};
  // The stored things the command reads: its body starts once every call that writes one of them
  // and arrived before it has finished, so that it sees what the calls before it stored; calls
  // after it never wait for it.
  std::array<std::string_view, 1> reads{};

  constexpr std::size_t key_count() const {
    std::size_t n = 0;
    while (n < keys.size() && !keys[n].empty()) ++n;
    return n;
  }
  constexpr bool writes_anything() const { return !writes[0].empty(); }
  constexpr bool reads_anything() const { return !reads[0].empty(); }
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive lookup of the whole name.
const CommandSpec* find_command(std::string_view name);

}  // namespace kova::app
