// What a session tells its widget: the session events on the widget's channel, the session state
// the session commands answer, and the last lines a tool wrote to its standard error.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/domain/enums/ai.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::ai {

using domain::AiProvider;

enum class AiSessionPhase : std::uint8_t { Starting, Idle, Thinking, Stopped };

struct AiSessionState {
  AiProvider provider = AiProvider::Claude;
  AiSessionPhase state = AiSessionPhase::Idle;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  bool operator==(const AiSessionState&) const = default;
};

// {"provider","state","sessionId","model"}; null for no state.
std::string session_state_json(const AiSessionState& state);
std::string session_state_json(const std::optional<AiSessionState>& state);

namespace event {
struct Started {
  std::string session_id;
  std::optional<std::string> model;
};
struct TurnStarted {};
struct TextDelta {
  std::string text;
};
struct ToolCall {
  std::string id, name, input;
};
struct ToolResult {
  std::string id;
  bool ok = true;
  std::optional<std::string> preview;
};
struct TurnFinished {
  std::optional<std::string> stop_reason;
  std::uint64_t duration_ms = 0;
  bool is_error = false;
  std::optional<std::string> error;
};
// Utilizations are finite numbers, kept in the text the tool wrote them.
struct Usage {
  std::optional<std::string> five_hour_utilization;
  std::optional<std::int64_t> five_hour_resets_at;
  std::optional<std::string> seven_day_utilization;
  std::optional<std::int64_t> seven_day_resets_at;
};
struct Error {
  std::string message;
};
struct Artifact {
  std::string name;
  std::string kind;  // "image", "chart", "html" or "table"
  std::string file;
};
struct ScriptRun {
  std::string script;
  bool ok = false;
  std::optional<std::string> error;
  std::vector<Artifact> artifacts;
};
struct Died {
  std::string reason;
};
}  // namespace event

using AiSessionEvent = std::variant<event::Started, event::TurnStarted, event::TextDelta, event::ToolCall,
                                    event::ToolResult, event::TurnFinished, event::Usage, event::Error,
                                    event::ScriptRun, event::Died>;

// One compact object, "kind" first, then the kind's keys in their fixed order.
std::string serialize_event(const AiSessionEvent& event);
// The textDelta event's payload of this text, without making the event.
std::string text_delta_payload(std::string_view text);
// Sends the event; a channel that is gone drops it.
void send_event(const shell::Channel& channel, const AiSessionEvent& event);

// The first 400 characters of a trimmed text, with "…" after a longer one; none when blank.
std::optional<std::string> preview_text(std::string_view text);

// The bytes as text, each byte that starts no well-formed sequence read as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The last 8 lines a tool wrote to its standard error.
class StderrTail {
 public:
  static constexpr std::size_t kept = 8;
  void push(std::string line);
  // The lines joined by line feeds, trimmed.
  std::string joined() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace kova::app::ai
