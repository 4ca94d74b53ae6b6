// The command table: one entry per command of the UI, fixed at build time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <span>
#include <string_view>

namespace kova::shell {
class Shell;
struct Invocation;
}  // namespace kova::shell

namespace kova::app {

class AppState;

// What a wrapper takes from the shell besides the page's arguments.
struct CommandEnv {
  AppState* state = nullptr;     // the one application state
  shell::Shell* shell = nullptr;  // the application handle: windows, events, paths, services
  // The desktop's URL handler; the shell's opener when empty (tests put a fake here).
  std::function<std::expected<void, std::string>(const std::string&)> open_url;
  // Starts work that outlives the call (the news hook of a settings save); when empty, a
  // blocking-pool task of the runtime, or a thread of its own outside one (tests run it in place).
  std::function<void(std::function<void()>)> spawn_detached;
};

// A wrapper reads its context and arguments, runs the body and answers the call once.
using CommandHandler = void (*)(const CommandEnv& env, shell::Invocation& call);

inline constexpr std::uint8_t kContextState = 1;
inline constexpr std::uint8_t kContextHandle = 2;

enum class Runs : std::uint8_t { AtOnce, Task };
// Where the command's database or file work runs.
enum class Pool : std::uint8_t { NoPool, BlockingPool, CallingThread };

struct CommandSpec {
  std::string_view name;
  std::uint8_t context;                  // kContextState | kContextHandle
  std::array<std::string_view, 4> keys;  // argument keys in reading order, empty ones unused
  Runs runs;
  Pool pool;
  bool refused_while_shutting_down;
  bool widget_allowed;  // false: granted to the main window only
  CommandHandler handler;

  std::size_t key_count() const {
    std::size_t n = 0;
    while (n < keys.size() && !keys[n].empty()) ++n;
    return n;
  }
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive lookup of the whole name.
const CommandSpec* find_command(std::string_view name);

}  // namespace kova::app
