// The AI assistants' state of an application run, one slot of the application state: the tool
// bridge, the sessions by widget, the sign-ins, the session counter, the widgets' conversations
// and the script kernels, with the operations every session command shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/events.hpp"
#include "commands/write_lanes.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/once_cell.hpp"
#include "kova/async/runtime.hpp"
#include "kova/process/lines.hpp"
#include "kova/process/process.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::ai {

class AiBridge;
struct AiScriptKernel;

// The time limits of the tools' runs; tests shorten them.
struct AiLimits {
  std::chrono::nanoseconds probe = std::chrono::seconds(20);
  std::chrono::nanoseconds install = std::chrono::seconds(600);
  std::chrono::nanoseconds code_step = std::chrono::seconds(90);
  std::chrono::nanoseconds browser_sign_in = std::chrono::seconds(600);
  std::chrono::nanoseconds script = std::chrono::seconds(180);
  std::chrono::nanoseconds poll = std::chrono::milliseconds(1500);
};

// A start under way (of a session, a Codex turn or a sign-in), known from the moment it is asked,
// so that a stop, an interrupt or a cancel given while it waits for its program is kept.
// `called_off` is read and set under the lock of the registry or slot that holds the start;
// `wake` is cancelled once that lock is left, and ends the start's wait for its program.
struct StartUnderWay {
  explicit StartUnderWay(async::CancellationToken token = {}) : wake(std::move(token)) {}
  bool called_off = false;
  async::CancellationToken wake;
  // A session's start: what the widget's status answers until its session is registered (then
  // the session's own state is). Under the same lock as `called_off`.
  mutable std::optional<AiSessionState> shown;
};

// The starts under way of a registry or slot, by key, used under its owner's lock.
class StartsUnderWay {
 public:
  std::shared_ptr<StartUnderWay> add(std::string key);
  void remove(const StartUnderWay* start);
  // Calls off the starts of the key (of every key when none is given) that are not called off
  // yet, but `kept`: the tokens to cancel once the lock is left (wake_called_off).
  std::vector<async::CancellationToken> call_off(std::optional<std::string_view> key,
                                                 const StartUnderWay* kept = nullptr);
  // The latest start of the key that is not called off and shows a state.
  const StartUnderWay* latest_shown(std::string_view key) const;

 private:
  std::multimap<std::string, std::shared_ptr<StartUnderWay>, std::less<>> starts_;
};

// Ends the waits of the starts just called off; with no lock held.
void wake_called_off(const std::vector<async::CancellationToken>& tokens);

// A start's note in its registry or slot, for as long as the start runs.
class StartNote {
 public:
  StartNote(std::mutex& mu, StartsUnderWay& starts, std::string key = {});
  ~StartNote();
  StartNote(const StartNote&) = delete;
  StartNote& operator=(const StartNote&) = delete;

  const std::shared_ptr<StartUnderWay>& start() const { return start_; }
  StartUnderWay* operator->() const { return start_.get(); }

 private:
  std::mutex& mu_;
  StartsUnderWay& starts_;
  std::shared_ptr<StartUnderWay> start_;
};

// What a start of either tool is given: the widget, the session's folder, the bridge, the options
// as the widget sent them and the widget's event channel.
struct SessionStart {
  std::string widget_id;
  std::filesystem::path folder;
  std::shared_ptr<AiBridge> bridge;
  std::optional<std::string> model;   // as given
  std::optional<std::string> effort;  // as given
  std::optional<std::string> resume;  // as given
  shell::Channel events;
  std::shared_ptr<StartUnderWay> start;  // the start's note in the registry
};

// What both kinds of session keep: the widget's channel, the running process, the state the UI
// sees and the number that tells this session from the widget's earlier and later ones.
struct SessionCore {
  SessionCore(AiProvider provider, shell::Channel channel, std::uint64_t serial_number, std::string bridge_token)
      : events(std::move(channel)), serial(serial_number), token(std::move(bridge_token)) {
    status.provider = provider;
  }
  virtual ~SessionCore() = default;

  shell::Channel events;
  std::mutex child_mu;
  std::optional<process::Child> child;
  std::uint64_t child_turn = 0;  // the Codex turn whose process `child` holds
  mutable std::mutex status_mu;
  AiSessionState status;
  const std::uint64_t serial;
  const std::string token;  // the session's bridge token, withdrawn when the session ends
  // Set under child_mu once the session is stopped: no process is stored into it after that.
  bool ended = false;
  // Cancelled once the session is stopped: ends the wait of a turn's start.
  async::CancellationToken ending;

  bool child_running();
  bool has_ended();
  AiSessionState snapshot() const;
  void set_phase(AiSessionPhase phase);
  // Takes the process out and ends it, then the phase becomes stopped and a start waiting for a
  // process of the session is woken. `at_once`: the process is killed and not waited for (a stop
  // at intake).
  void stop_child_process(bool at_once = false);
};

struct ClaudeSession : SessionCore {
  using SessionCore::SessionCore;
  // The process's input: one writer at a time, across a whole line.
  async::Mutex<std::optional<process::PipeWriter>> input;
  // The writers' places, taken as their calls arrive: a message and an interrupt reach the tool
  // in the order they were asked for.
  commands::WriteLanes input_order;
  commands::LaneTickets take_input_turn() { return input_order.enter({"input"}); }
};

struct CodexTurnState {
  std::uint64_t number = 0;
  std::map<std::string, std::size_t> emitted_chars;
  bool turn_finished = false;
};

struct CodexSession : SessionCore {
  CodexSession(shell::Channel channel, std::uint64_t serial_number, std::string bridge_token)
      : SessionCore(AiProvider::Chatgpt, std::move(channel), serial_number, std::move(bridge_token)) {}
  std::string widget_id;
  std::filesystem::path program;
  std::filesystem::path folder;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::shared_ptr<AiBridge> bridge;
  std::mutex tool_session_mu;
  std::optional<std::string> tool_session_id;
  std::mutex turn_mu;
  std::optional<CodexTurnState> turn;
  std::uint64_t turns_started = 0;  // under turn_mu
  // Under send_mu: a turn's process is being started. Set at the busy test and cleared once the
  // new process is stored, so that two sends never both start; no lock is held across the start.
  std::mutex send_mu;
  bool turn_starting = false;
  // Under turn_mu: the turn being started, from the busy test until its turn state is made; an
  // interrupt meanwhile calls it off.
  std::shared_ptr<StartUnderWay> starting_turn;
};

struct AiSessionHandle {
  AiProvider provider = AiProvider::Claude;
  std::shared_ptr<SessionCore> session;
  std::shared_ptr<ClaudeSession> claude() const;
  std::shared_ptr<CodexSession> codex() const;
};

// The running Claude sign-in: its process, the input the pasted code goes to, the sign-in
// channel, and its standard error read to the end while it runs (so the tool never blocks on it).
struct ClaudeSignIn {
  process::Child child;
  std::optional<process::PipeWriter> input;
  shell::Channel events;
  std::optional<async::JoinHandle<std::string>> error_text;
};

// The running Codex sign-in's process; each waiter keeps the number of its own.
struct CodexSignInSlot {
  std::mutex mu;
  std::optional<process::Child> child;
  std::uint64_t number = 0;
  StartsUnderWay starting;  // the sign-ins whose program is being started
};

class AiSessions {
 public:
  // The loopback tool bridge, started by the first session; a failed start leaves it empty.
  async::OnceCell<std::shared_ptr<AiBridge>> bridge;

  std::atomic<std::uint64_t> next_serial{0};
  AiLimits limits;
  // Today's date for the system prompt; tests fix it.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // Starts of one tool write its shared files one at a time. Neither is held across a program's
  // start, which may wait for its keeper's report: each start waits for its own alone.
  async::Mutex<void> claude_start;
  async::Mutex<void> codex_start;

  std::shared_ptr<CodexSignInSlot> codex_sign_in = std::make_shared<CodexSignInSlot>();
  std::mutex claude_sign_in_mu;
  std::optional<ClaudeSignIn> claude_sign_in;
  StartsUnderWay claude_sign_in_starting;  // under claude_sign_in_mu
  std::atomic<std::uint64_t> next_sign_in{0};

  // Set once a script run found plotly in the runtime or installed it.
  std::atomic<bool> plotly_ready{false};
  // Where the kernel script is found; the installation's resources when unset (tests point it).
  std::optional<std::filesystem::path> kernel_resources;

  // The conversations' script kernels by project name.
  std::shared_ptr<AiScriptKernel> find_script_kernel(const std::string& key) const;
  // Stores the kernel; one it replaces is shut down after the lock is left.
  void put_script_kernel(const std::string& key, std::shared_ptr<AiScriptKernel> kernel);
  // Removes the conversation's kernel and shuts it down.
  async::Task<void> stop_script_kernel(std::string key);

  // Ends the running sign-in of the tool, if any, and calls off those being started but `kept`;
  // no event is sent. `at_once`: as stop_child_process.
  void cancel_codex_sign_in(const StartUnderWay* kept = nullptr, bool at_once = false);
  void cancel_claude_sign_in(const StartUnderWay* kept = nullptr, bool at_once = false);

  // Notes a session's start for the widget from the moment it is asked until it ends: a stop
  // given meanwhile calls it off.
  // Until its session is registered, the widget's status answers `shown` ("starting").
  std::unique_ptr<StartNote> note_start(const std::string& widget_id, AiSessionState shown);
  // Registers the session under the widget unless its start was called off (false then); a
  // replaced one is stopped after the lock is left.
  bool insert_session(const std::string& widget_id, AiSessionHandle handle, const StartUnderWay& start);
  std::optional<AiSessionHandle> find_session(const std::string& widget_id) const;
  // What the widget's status answers: its latest start under way, else its registered session.
  std::optional<AiSessionState> status_of(const std::string& widget_id) const;
  std::optional<std::uint64_t> registered_serial(const std::string& widget_id) const;
  // Removes the widget's session when it is still the one with that serial.
  std::optional<AiSessionHandle> remove_if_serial(const std::string& widget_id, std::uint64_t serial);
  // Removes and stops the widget's session and calls off its starts under way; false when there
  // was neither.
  bool stop_session(const std::string& widget_id);
  void link_conversation(const std::string& widget_id, std::string conversation_id);
  std::optional<std::string> linked_conversation(const std::string& widget_id) const;
  std::uint64_t take_serial() { return next_serial.fetch_add(1); }

  // Withdraws an ended session's bridge token (the bridge keeps a replaced one's away already).
  void withdraw_token(const SessionCore& session) const;
  void withdraw_token(std::string_view token) const;

  // Every session, script kernel and sign-in ended; no event is sent.
  async::Task<void> shutdown_all();

 private:
  mutable std::mutex sessions_mu_;
  std::map<std::string, AiSessionHandle> sessions_;
  StartsUnderWay starting_;  // under sessions_mu_
  mutable std::mutex kernels_mu_;
  std::map<std::string, std::shared_ptr<AiScriptKernel>> script_kernels_;
  mutable std::mutex links_mu_;
  std::map<std::string, std::string> conversation_links_;
};

// The run's AI state, made on first use.
AiSessions& ai_sessions(AppState& state);
std::shared_ptr<AiSessions> ai_sessions_shared(AppState& state);
// The AI state when it was made, else null.
const AiSessions* existing_ai_sessions(const AppState& state);
AiSessions* existing_ai_sessions(AppState& state);

// Reads a tool's standard error to its end: each line logged at debug level under the target
// with the prefix, and kept in the tail.
async::Task<void> collect_error_lines(process::LineReader reader, std::shared_ptr<StderrTail> tail, std::string target,
                                      std::string prefix);

// The standing instructions of both tools, dated with the day (UTC) of the time given.
std::string system_prompt(std::chrono::system_clock::time_point now);

}  // namespace kova::app::ai
