// Session events and states as the widget reads them.
#include "ai/events.hpp"

#include <cmath>

#include "kova/json/writer.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {
namespace {

std::string_view phase_text(AiSessionPhase phase) {
  switch (phase) {
    case AiSessionPhase::Starting: return "starting";
    case AiSessionPhase::Idle: return "idle";
    case AiSessionPhase::Thinking: return "thinking";
    case AiSessionPhase::Stopped: return "stopped";
  }
  return "stopped";
}

void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

void optional_ratio(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.number_text(*value);
  } else {
    w.null();
  }
}

void optional_integer(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& value) {
  w.key(key);
  if (value) {
    w.integer(*value);
  } else {
    w.null();
  }
}

struct Fields {
  json::Writer& w;
  void operator()(const event::Started& e) const {
    w.key("kind").string("started").key("sessionId").string(e.session_id);
    optional_text(w, "model", e.model);
  }
  void operator()(const event::TurnStarted&) const { w.key("kind").string("turnStarted"); }
  void operator()(const event::TextDelta&) const {}  // text_delta_payload
  void operator()(const event::ToolCall& e) const {
    w.key("kind").string("toolCall").key("id").string(e.id).key("name").string(e.name).key("input").string(e.input);
  }
  void operator()(const event::ToolResult& e) const {
    w.key("kind").string("toolResult").key("id").string(e.id).key("ok").boolean(e.ok);
    optional_text(w, "preview", e.preview);
  }
  void operator()(const event::TurnFinished& e) const {
    w.key("kind").string("turnFinished");
    optional_text(w, "stopReason", e.stop_reason);
    w.key("durationMs").integer(e.duration_ms).key("isError").boolean(e.is_error);
    optional_text(w, "error", e.error);
  }
  void operator()(const event::Usage& e) const {
    w.key("kind").string("usage");
    optional_ratio(w, "fiveHourUtilization", e.five_hour_utilization);
    optional_integer(w, "fiveHourResetsAt", e.five_hour_resets_at);
    optional_ratio(w, "sevenDayUtilization", e.seven_day_utilization);
    optional_integer(w, "sevenDayResetsAt", e.seven_day_resets_at);
  }
  void operator()(const event::Error& e) const { w.key("kind").string("error").key("message").string(e.message); }
  void operator()(const event::ScriptRun& e) const {
    w.key("kind").string("scriptRun").key("script").string(e.script).key("ok").boolean(e.ok);
    optional_text(w, "error", e.error);
    w.key("artifacts").begin_array();
    for (const auto& a : e.artifacts) {
      w.begin_object().key("name").string(a.name).key("kind").string(a.kind).key("file").string(a.file).end_object();
    }
    w.end_array();
  }
  void operator()(const event::Died& e) const { w.key("kind").string("died").key("reason").string(e.reason); }
};

}  // namespace

std::string session_state_json(const AiSessionState& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("provider").string(domain::to_camel(state.provider));
  w.key("state").string(phase_text(state.state));
  optional_text(w, "sessionId", state.session_id);
  optional_text(w, "model", state.model);
  w.end_object();
  return out;
}

std::string session_state_json(const std::optional<AiSessionState>& state) {
  return state ? session_state_json(*state) : std::string("null");
}

std::string text_delta_payload(std::string_view text) {
  constexpr std::string_view head = R"({"kind":"textDelta","text":)";
  std::string out;
  out.reserve(head.size() + text.size() + 3);
  out += head;
  json::append_escaped(out, text);
  out.push_back('}');
  return out;
}

std::string serialize_event(const AiSessionEvent& event) {
  // Most events are text deltas: written in one allocation, without the writer.
  if (const auto* delta = std::get_if<event::TextDelta>(&event)) return text_delta_payload(delta->text);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  std::visit(Fields{w}, event);
  w.end_object();
  return out;
}

void send_event(const shell::Channel& channel, const AiSessionEvent& event) {
  (void)channel.send(serialize_event(event));
}

std::optional<std::string> preview_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  constexpr std::size_t limit = 400;
  if (text::char_count(trimmed) <= limit) return std::string(trimmed);
  return text::take_chars(trimmed, limit) + "\u2026";
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) text::append_utf8(out, text::next_char(bytes, pos));
  return out;
}

void StderrTail::push(std::string line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= kept) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string StderrTail::joined() const {
  std::string out;
  {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (!out.empty()) out.push_back('\n');
      out += line;
    }
  }
  return std::string(text::trim(out));
}

}  // namespace kova::app::ai
