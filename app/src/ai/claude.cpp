// The Claude tool's sessions: start, the output reader, the error collector, sending and
// interrupting. Tool names and inputs are passed on as the tool wrote them; the UI pairs calls
// with results by their ids.
#include "ai/claude.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "ai/bridge.hpp"
#include "ai/session_files.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/python/protocol.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {
namespace {

constexpr std::string_view claude_log = "kova_zirurur_lib::ai_claude";

const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (auto key : keys) {
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string text_or_empty(const json::Value* v) {
  return v && v->is_string() ? v->as_string() : std::string();
}

bool is_text(const json::Value* v, std::string_view want) {
  return v && v->is_string() && v->as_string() == want;
}

std::optional<std::string> finite_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = std::strtod(v->number_text().c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  return v->number_text();
}

// An integer written without fraction or exponent that fits the type.
template <class I>
std::optional<I> whole_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& t = v->number_text();
  I out{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

std::vector<std::string> collect_text_blocks(const json::Array& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!is_text(item.find("type"), "text")) continue;
    const json::Value* text = item.find("text");
    if (text && text->is_string()) out.push_back(text->as_string());
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

event::TurnFinished turn_finished(const json::Value& m) {
  event::TurnFinished e;
  if (const json::Value* reason = m.find("stop_reason"); reason && reason->is_string()) e.stop_reason = reason->as_string();
  e.duration_ms = whole_number<std::uint64_t>(m.find("duration_ms")).value_or(0);
  const json::Value* flag = m.find("is_error");
  const json::Value* subtype = m.find("subtype");
  const bool subtype_error = subtype && subtype->is_string() && subtype->as_string().starts_with("error");
  e.is_error = (flag && flag->is_bool() && flag->as_bool()) || subtype_error;
  if (!e.is_error) return e;
  if (const json::Value* result = m.find("result"); result && result->is_string() && !text::trim(result->as_string()).empty()) {
    e.error = result->as_string();
    return e;
  }
  if (const json::Value* errors = m.find("errors"); errors && errors->is_array()) {
    for (const auto& item : errors->as_array()) {
      if (!item.is_string()) continue;
      if (!text::trim(item.as_string()).empty()) {
        e.error = item.as_string();
        return e;
      }
      break;
    }
  }
  std::string words = subtype && subtype->is_string() ? subtype->as_string() : std::string();
  for (char& c : words) {
    if (c == '_') c = ' ';
  }
  e.error = std::move(words);
  return e;
}

std::optional<event::Usage> usage(const json::Value& m) {
  event::Usage u;
  const json::Value* five = path(m, {"rate_limit_info", "unifiedWindows", "five_hour"});
  const json::Value* seven = path(m, {"rate_limit_info", "unifiedWindows", "seven_day"});
  if (five && five->is_object()) {
    u.five_hour_utilization = finite_number(five->find("utilization"));
    u.five_hour_resets_at = whole_number<std::int64_t>(five->find("resetsAt"));
  }
  if (seven && seven->is_object()) {
    u.seven_day_utilization = finite_number(seven->find("utilization"));
    u.seven_day_resets_at = whole_number<std::int64_t>(seven->find("resetsAt"));
  }
  if (!u.five_hour_utilization && !u.seven_day_utilization) return std::nullopt;
  return u;
}

}  // namespace

std::vector<AiSessionEvent> parse_stream_message(const json::Value& m) {
  std::vector<AiSessionEvent> out;
  if (!m.is_object()) return out;
  const json::Value* type = m.find("type");
  if (type == nullptr || !type->is_string()) return out;
  const std::string& kind = type->as_string();
  if (kind == "system") {
    if (!is_text(m.find("subtype"), "init")) return out;
    event::Started e;
    e.session_id = text_or_empty(m.find("session_id"));
    if (const json::Value* model = m.find("model"); model && model->is_string()) e.model = model->as_string();
    out.emplace_back(std::move(e));
  } else if (kind == "stream_event") {
    if (!is_text(path(m, {"event", "type"}), "content_block_delta")) return out;
    if (!is_text(path(m, {"event", "delta", "type"}), "text_delta")) return out;
    const json::Value* text = path(m, {"event", "delta", "text"});
    if (text && text->is_string() && !text->as_string().empty()) out.emplace_back(event::TextDelta{text->as_string()});
  } else if (kind == "assistant" || kind == "user") {
    const json::Value* content = path(m, {"message", "content"});
    if (content == nullptr || !content->is_array()) return out;
    for (const auto& item : content->as_array()) {
      if (!item.is_object()) continue;
      if (kind == "assistant" && is_text(item.find("type"), "tool_use")) {
        event::ToolCall e;
        e.id = text_or_empty(item.find("id"));
        e.name = text_or_empty(item.find("name"));
        constexpr std::string_view ours = "mcp__kova__";
        if (e.name.starts_with(ours)) e.name.erase(0, ours.size());
        if (const json::Value* input = item.find("input")) e.input = json::to_string(*input);
        out.emplace_back(std::move(e));
      } else if (kind == "user" && is_text(item.find("type"), "tool_result")) {
        event::ToolResult e;
        e.id = text_or_empty(item.find("tool_use_id"));
        const json::Value* flag = item.find("is_error");
        e.ok = !(flag && flag->is_bool() && flag->as_bool());
        if (const json::Value* body = item.find("content")) {
          if (body->is_string()) {
            e.preview = preview_text(body->as_string());
          } else if (body->is_array()) {
            e.preview = preview_text(joined(collect_text_blocks(body->as_array())));
          }
        }
        out.emplace_back(std::move(e));
      }
    }
  } else if (kind == "result") {
    out.emplace_back(turn_finished(m));
  } else if (kind == "rate_limit_event") {
    if (auto u = usage(m)) out.emplace_back(std::move(*u));
  }
  return out;
}

namespace {

// Most of a turn's output lines are text deltas: such a line is read with the tokenizer alone,
// without building its document. The answer is decisive only for a line whose type is
// "stream_event"; any other line (or one that is not JSON) is left to the document reading.
// Repeated keys count as the document counts them: the last one holds.
std::optional<std::vector<AiSessionEvent>> stream_event_line(std::string_view line) {
  // Where the tokenizer is: the place of each open container that matters, else `other`.
  enum class At : std::uint8_t { other, top, event, delta };
  json::Tokenizer tok(line);
  std::optional<std::string> top_type, event_type, delta_type, text;
  bool top_type_is_text = false;
  At stack[4] = {};
  int depth = 0;            // open containers
  int other_depth = 0;      // containers open below one that does not matter
  enum class Key : std::uint8_t { none, type, event, delta, text } key = Key::none;
  for (;;) {
    auto token = tok.next();
    if (!token) return std::nullopt;
    const auto value_done = [&] { key = Key::none; };
    switch (*token) {
      case json::Token::end:
        if (!top_type_is_text || top_type != "stream_event") return std::nullopt;
        if (event_type != "content_block_delta" || delta_type != "text_delta" || !text || text->empty()) {
          return std::vector<AiSessionEvent>{};
        }
        return std::vector<AiSessionEvent>{event::TextDelta{std::move(*text)}};
      case json::Token::begin_object:
      case json::Token::begin_array: {
        if (other_depth > 0 || depth >= 3) {
          ++other_depth;
          break;
        }
        At at = At::other;
        if (*token == json::Token::begin_object) {
          if (depth == 0) at = At::top;
          if (depth == 1 && stack[0] == At::top && key == Key::event) at = At::event;
          if (depth == 2 && stack[1] == At::event && key == Key::delta) at = At::delta;
        }
        if (at == At::other && depth > 0) {
          ++other_depth;
          break;
        }
        stack[depth++] = at;
        key = Key::none;
        break;
      }
      case json::Token::end_object:
      case json::Token::end_array:
        if (other_depth > 0) {
          --other_depth;
        } else {
          --depth;
        }
        value_done();
        break;
      case json::Token::key: {
        if (other_depth > 0) break;
        const std::string_view k = tok.text();
        const At at = depth > 0 ? stack[depth - 1] : At::other;
        key = Key::none;
        if (k == "type") {
          key = Key::type;
        } else if (at == At::top && k == "event") {
          // A later "event" replaces an earlier one whole.
          key = Key::event;
          event_type.reset();
          delta_type.reset();
          text.reset();
        } else if (at == At::event && k == "delta") {
          key = Key::delta;
          delta_type.reset();
          text.reset();
        } else if (at == At::delta && k == "text") {
          key = Key::text;
        }
        if (key == Key::type && at == At::top) {
          top_type_is_text = false;
          top_type.reset();
        }
        if (key == Key::type && at == At::event) event_type.reset();
        if (key == Key::type && at == At::delta) delta_type.reset();
        if (key == Key::text) text.reset();
        break;
      }
      case json::Token::string: {
        if (other_depth > 0 || depth == 0) break;
        const At at = stack[depth - 1];
        if (key == Key::type) {
          if (at == At::top) {
            top_type = std::string(tok.text());
            top_type_is_text = true;
          }
          if (at == At::event) event_type = std::string(tok.text());
          if (at == At::delta) delta_type = std::string(tok.text());
        } else if (key == Key::text && at == At::delta) {
          text = std::string(tok.text());
        }
        value_done();
        break;
      }
      default:
        value_done();
        break;
    }
  }
}

}  // namespace

std::vector<AiSessionEvent> parse_stream_line(std::string_view line) {
  if (auto quick = stream_event_line(line)) return std::move(*quick);
  auto message = json::parse(line);
  if (!message) return {};
  return parse_stream_message(*message);
}

std::vector<std::string> claude_session_arguments(const ClaudeSessionArgs& a) {
  std::vector<std::string> out{"--print",
                               "--verbose",
                               "--output-format",
                               "stream-json",
                               "--input-format",
                               "stream-json",
                               "--include-partial-messages",
                               "--tools",
                               "",
                               "--strict-mcp-config",
                               "--mcp-config",
                               a.mcp_config.string(),
                               "--allowedTools",
                               "mcp__kova",
                               "--permission-mode",
                               "default",
                               "--permission-prompts",
                               "none",
                               "--system-prompt-file",
                               a.system_prompt.string(),
                               "--setting-sources",
                               "user"};
  if (a.model) out.insert(out.end(), {"--model", *a.model});
  if (a.effort) out.insert(out.end(), {"--effort", *a.effort});
  if (a.resume) out.insert(out.end(), {"--resume", *a.resume});
  return out;
}

std::string claude_input_line(std::string_view prompt) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("message").begin_object().key("content").string(prompt).key("role").string("user").end_object();
  w.key("type").string("user").end_object();
  out.push_back('\n');
  return out;
}

std::string claude_interrupt_line(std::uint64_t n) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("request").begin_object().key("subtype").string("interrupt").end_object();
  w.key("request_id").string("kova-" + std::to_string(n)).key("type").string("control_request").end_object();
  out.push_back('\n');
  return out;
}

namespace {

async::Task<void> read_session_output(std::shared_ptr<AiSessions> ai, std::string widget_id, process::LineReader reader,
                                      std::shared_ptr<ClaudeSession> session, std::shared_ptr<StderrTail> tail) {
  std::size_t skipped = 0;
  while (auto line = co_await reader.next()) {
    if (reader.skipped() != skipped) {
      skipped = reader.skipped();
      log::write_line(log::Level::Warn, claude_log, "claude output line over 16 MiB skipped");
    }
    if (!::kova::python::valid_utf8(*line)) break;
    for (auto& e : parse_stream_line(*line)) {
      if (auto* started = std::get_if<event::Started>(&e)) {
        std::lock_guard lock(session->status_mu);
        session->status.session_id = started->session_id;
        if (started->model) session->status.model = started->model;
        session->status.state = AiSessionPhase::Idle;
      } else if (std::holds_alternative<event::TurnFinished>(e)) {
        session->set_phase(AiSessionPhase::Idle);
      }
      send_event(session->events, e);
    }
  }
  session->set_phase(AiSessionPhase::Stopped);
  auto removed = ai->remove_if_serial(widget_id, session->serial);
  if (!removed) co_return;
  ai->withdraw_token(*session);
  const std::string said = tail->joined();
  std::string reason = said.empty() ? std::string("the Claude tool stopped") : "the Claude tool stopped: " + said;
  send_event(session->events, event::Died{std::move(reason)});
}

}  // namespace

async::Task<std::expected<AiSessionState, std::string>> start_claude_session(std::shared_ptr<AiSessions> ai,
                                                                            SessionStart start, ClaudeLaunch launch,
                                                                            process::GroupTracker* tracker) {
  using Failed = std::unexpected<std::string>;
  // From the files to the started process, one start at a time.
  auto guard = co_await ai->claude_start.lock();
  const std::string token = start.bridge->register_token(start.widget_id);
  const fs::path config = start.folder / "mcp.json";
  const fs::path prompt = start.folder / "system-prompt.md";
  if (auto written = write_private_file(config, start.bridge->claude_mcp_config(token)); !written) {
    co_return Failed("could not write the MCP configuration: " + written.error());
  }
  if (auto written = write_private_file(prompt, system_prompt(ai->now())); !written) {
    co_return Failed("could not write the system prompt: " + written.error());
  }
  ClaudeSessionArgs args{config, prompt, non_blank_trimmed(start.model), non_blank_trimmed(start.effort),
                         non_blank_trimmed(start.resume)};
  process::Command command;
  command.program = launch.program;
  if (launch.script) command.args.push_back(launch.script->string());
  for (auto& a : claude_session_arguments(args)) command.args.push_back(std::move(a));
  command.working_dir = start.folder;
  command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  auto child = process::spawn(command, tracker);
  if (!child) co_return Failed("could not start the Claude tool: " + child.error().text());
  guard.unlock();
  auto in = child->take_stdin();
  if (!in) co_return Failed("the conversation has no input");
  auto out = child->take_stdout();
  if (!out) co_return Failed("the conversation has no output");
  auto err = child->take_stderr();

  auto session = std::make_shared<ClaudeSession>(AiProvider::Claude, start.events, ai->take_serial(), token);
  {
    auto input = session->input.try_lock();
    **input = process::PipeWriter(std::move(in));
  }
  session->child = std::move(*child);
  session->status.session_id = start.resume;
  session->status.model = start.model;
  session->status.state = AiSessionPhase::Starting;
  ai->insert_session(start.widget_id, AiSessionHandle{AiProvider::Claude, session});
  auto tail = std::make_shared<StderrTail>();
  if (err) async::spawn(collect_error_lines(process::LineReader(std::move(err)), tail, std::string(claude_log), "claude stderr: "));
  async::spawn(read_session_output(ai, start.widget_id, process::LineReader(std::move(out)), session, tail));
  co_return session->snapshot();
}

async::Task<std::expected<AiSessionState, std::string>> send_claude_message(std::shared_ptr<ClaudeSession> session,
                                                                           std::string prompt) {
  if (!session->child_running()) co_return std::unexpected(std::string("The conversation is not running."));
  const std::string line = claude_input_line(prompt);
  {
    auto input = co_await session->input.lock();
    if (!*input) co_return std::unexpected(std::string("could not send the message: the input is closed"));
    // Thinking before the line goes: the reader may see the whole answer before the write returns.
    const AiSessionPhase before = session->snapshot().state;
    session->set_phase(AiSessionPhase::Thinking);
    auto written = co_await (*input)->write_all(line);
    if (!written) {
      session->set_phase(before);
      co_return std::unexpected("could not send the message: " + written.error());
    }
  }
  co_return session->snapshot();
}

async::Task<std::expected<AiSessionState, std::string>> interrupt_claude(AiSessions& ai,
                                                                        std::shared_ptr<ClaudeSession> session) {
  if (session->child_running()) {
    const std::string line = claude_interrupt_line(ai.take_serial());
    auto input = co_await session->input.lock();
    if (*input) {
      auto written = co_await (*input)->write_all(line);
      if (!written) co_return std::unexpected("could not interrupt: " + written.error());
    }
  }
  co_return session->snapshot();
}

}  // namespace kova::app::ai
