// The Codex tool's sessions: no process between messages, one `exec --json` process per turn
// whose output lines become session events.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "ai/sessions.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"

namespace kova::app::ai {

// The events of one output line; updates the turn's counts of text already sent.
std::vector<AiSessionEvent> parse_turn_event(const json::Value& line, CodexTurnState* turn);
// The inner error.message of a text that is itself such JSON, else the text.
std::string unwrap_error_message(std::string_view message);
// What a finished tool call answered, shortened; none when it answered nothing readable.
std::optional<std::string> tool_result_preview(const json::Value& item);

// The arguments of a turn's process after the program.
struct CodexTurnArgs {
  std::optional<std::string> resume;
  std::uint16_t port = 0;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};
std::vector<std::string> codex_turn_arguments(const CodexTurnArgs& args);

// "AGENTS.md": the standing instructions and the Codex tool's own closing paragraph.
std::string codex_instructions(std::chrono::system_clock::time_point now);

// Writes the instructions and registers the session; its turns start their own processes. A
// start called off first (by a stop) answers the stopped state.
async::Task<std::expected<AiSessionState, std::string>> start_codex_session(std::shared_ptr<AiSessions> ai,
                                                                           SessionStart start,
                                                                           std::filesystem::path program,
                                                                           std::uint64_t serial);
// A turn being started, from its busy test on: an interrupt, or the session's stop, given from
// then on is kept. Its mark and note go with it.
class CodexTurnStart {
 public:
  CodexTurnStart(std::shared_ptr<CodexSession> session, std::shared_ptr<StartUnderWay> start, std::uint64_t number);
  CodexTurnStart(CodexTurnStart&& other) noexcept = default;
  CodexTurnStart& operator=(CodexTurnStart&&) = delete;
  CodexTurnStart(const CodexTurnStart&) = delete;
  CodexTurnStart& operator=(const CodexTurnStart&) = delete;
  ~CodexTurnStart();

  const std::shared_ptr<CodexSession>& session() const { return session_; }
  const StartUnderWay& note() const { return *start_; }
  std::uint64_t number() const { return number_; }

 private:
  std::shared_ptr<CodexSession> session_;
  std::shared_ptr<StartUnderWay> start_;
  std::uint64_t number_ = 0;
};

// The busy test of a turn, at once: refused while the previous turn's process runs or starts.
std::expected<CodexTurnStart, std::string> begin_codex_turn(std::shared_ptr<CodexSession> session);
// Starts the begun turn with the prompt. A turn interrupted or stopped while its process starts
// is not run: the answer is the session's state, idle or stopped.
async::Task<std::expected<AiSessionState, std::string>> start_codex_turn(std::shared_ptr<AiSessions> ai,
                                                                        CodexTurnStart turn, std::string prompt,
                                                                        process::GroupTracker* tracker);
// Ends the running turn's process, or calls off the turn being started, and reports the turn as
// interrupted, once.
AiSessionState interrupt_codex_turn(CodexSession& session);

}  // namespace kova::app::ai
