// The Claude tool's sessions: start, the output reader, the error collector, sending and
// interrupting. Tool names and inputs are passed on as the tool wrote them; the UI pairs calls
// with results by their ids.
#include "ai/claude.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "ai/bridge.hpp"
#include "ai/session_files.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/number.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/python/protocol.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {
namespace {

// Runs a Claude process for each session and turns its output, one JSON message per line, into
// session events. start_claude_session writes the configuration, spawns the program, registers the
// session and then starts two detached tasks, one for output and one for error lines.
// read_session_output tries each line with StreamEventScan first and builds a document for
// parse_stream_message when that scan is not decisive. Sending and interrupting write JSON lines
// to the process's input under the session's input lock; their effects come back through the
// output reader. The bearer token taken at the start has to be withdrawn on each way out.
constexpr std::string_view claude_log = "kova_zirurur_lib::ai_claude";

// Follows the keys down nested objects; a missing key or a non-object on the way gives null. The
// result points into `v` and lives no longer than it.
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

// Gives back the number's text as written, so "0.10" keeps its digits; a number too large for a
// double, such as 1e999, gives none.
std::optional<std::string> finite_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // The JSON engine's reader, not strtod: under a desktop locale with a decimal comma strtod
  // stops at the point, and "1.5e999" would pass as 1.
  if (!std::isfinite(json::parse_double(v->number_text()))) return std::nullopt;
  return v->number_text();
}

// An integer written without fraction or exponent that fits the type.
template <class I>
std::optional<I> whole_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& t = v->number_text();
  I out{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be consumed: for "12.0" or "1e3" from_chars stops early, and for "-1" an
  // unsigned type fails, so all three give none.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

// Blocks of other types, and text blocks whose "text" is no string, are left out without a trace.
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

// Builds the end-of-turn event. For a failed turn the error text comes from the first source that
// has one: a non-blank "result", then the first string in "errors", then the subtype in words.
event::TurnFinished turn_finished(const json::Value& m) {
  event::TurnFinished e;
  if (const json::Value* reason = m.find("stop_reason"); reason && reason->is_string()) e.stop_reason = reason->as_string();
  // A duration that is missing, negative or written with a fraction counts as 0.
  e.duration_ms = whole_number<std::uint64_t>(m.find("duration_ms")).value_or(0);
  const json::Value* flag = m.find("is_error");
  const json::Value* subtype = m.find("subtype");
  // A subtype beginning with "error" marks the turn as failed even when "is_error" is false or
  // absent.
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
      // The first string decides: when it is blank, later entries are not tried and the subtype is
      // used.
      break;
    }
  }
  // "error_max_turns" becomes "error max turns"; without a subtype the error text is empty.
  std::string words = subtype && subtype->is_string() ? subtype->as_string() : std::string();
  for (char& c : words) {
    if (c == '_') c = ' ';
  }
  e.error = std::move(words);
  return e;
}

// The two windows are read separately, so one may be missing. Reset times alone are not enough:
// without a utilization for at least one window there is no event.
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

// Turns one message into its events. A type or subtype not named here gives an empty list, not an
// error, so unfamiliar messages pass unnoticed. An assistant or user message can give several
// events, in the order of its content items.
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
    // An assistant's text blocks give no event here: the session runs with
    // --include-partial-messages, so that text has already come as deltas.
    for (const auto& item : content->as_array()) {
      if (!item.is_object()) continue;
      if (kind == "assistant" && is_text(item.find("type"), "tool_use")) {
        event::ToolCall e;
        e.id = text_or_empty(item.find("id"));
        e.name = text_or_empty(item.find("name"));
        // "mcp__kova__x" is shown as "x"; a name from elsewhere stays whole.
        constexpr std::string_view ours = "mcp__kova__";
        if (e.name.starts_with(ours)) e.name.erase(0, ours.size());
        if (const json::Value* input = item.find("input")) e.input = json::to_string(*input);
        out.emplace_back(std::move(e));
      } else if (kind == "user" && is_text(item.find("type"), "tool_result")) {
        event::ToolResult e;
        e.id = text_or_empty(item.find("tool_use_id"));
        const json::Value* flag = item.find("is_error");
        // A result counts as successful unless "is_error" is exactly true; a missing flag or one
        // of another type means success.
        e.ok = !(flag && flag->is_bool() && flag->as_bool());
        // The content comes either as one string or as a list of blocks, of which the text ones
        // are joined with line breaks. For any other form the preview keeps its initial value.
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

// Most of a turn's output lines are text deltas: such a line is read with the tokenizer's steps
// alone, without building its document or a token stack. The answer is decisive only for a line
// whose type is "stream_event"; any other line (or one that is not JSON) is left to the document
// reading. Repeated keys count as the document counts them: the last one holds, and a later
// "event" or "delta" replaces an earlier one whole.
class StreamEventScan {
 public:
  // The scan views the line without copying it, so the line must outlive the scan. It serves for
  // one call of text(), which moves the tokenizer through the line.
  explicit StreamEventScan(std::string_view line) : line_(line), tok_(line) {}

  // The delta's text (empty when the line gives no text delta), a view of the line or of the
  // scan; none when not decisive.
  std::optional<std::string_view> text() {
    if (tok_.peek_nonspace() != '{') return std::nullopt;
    // The keys of an object may come in any order, so the three type flags and the text are
    // gathered separately and judged together once the line has been read.
    bool stream_event = false, block_delta = false, text_delta = false;
    std::optional<std::string_view> text;
    const bool read = object([&](std::string_view key) {
      if (key == "type") return string_is(stream_event, "stream_event");
      if (key != "event") return value(nullptr);
      // Drops what an earlier "event" left behind: if a second "event" has no delta, the line
      // gives no text, as the document reading would have it.
      block_delta = text_delta = false;
      text.reset();
      // An "event" that is not an object is passed over with the flags cleared; it does not make
      // the line unreadable.
      if (tok_.peek_nonspace() != '{') return value(nullptr);
      return object([&](std::string_view key) {
        if (key == "type") return string_is(block_delta, "content_block_delta");
        if (key != "delta") return value(nullptr);
        // The same reset one level down: a repeated "delta" must not combine its type with the
        // text of the one before.
        text_delta = false;
        text.reset();
        if (tok_.peek_nonspace() != '{') return value(nullptr);
        return object([&](std::string_view key) {
          if (key == "type") return string_is(text_delta, "text_delta");
          if (key != "text") return value(nullptr);
          if (!value(&text)) return false;
          // A text with escapes was decoded into the tokenizer's scratch, which the next one reuses.
          if (text && !within_line(*text)) text = own_text_.assign(*text);
          return true;
        });
      });
    });
    // finish() requires that nothing follows the object. A line that fails here gives none, so the
    // caller reads it as a document.
    if (!read || !tok_.finish() || !stream_event) return std::nullopt;
    // Decisive, but nothing to show: the empty view tells the caller to drop the line without
    // parsing it again.
    if (!block_delta || !text_delta || !text) return std::string_view();
    return text;
  }

 private:
  bool within_line(std::string_view s) const {
    // std::less_equal orders pointers even into different buffers, where the built-in comparison
    // gives no dependable answer; a decoded text lies outside the line.
    return std::less_equal<const char*>()(line_.data(), s.data()) &&
           std::less_equal<const char*>()(s.data() + s.size(), line_.data() + line_.size());
  }

  // At '{': each member's key handed to `member`, which reads the value.
  template <class Member>
  bool object(Member&& member) {
    // Each object entered takes from the nesting budget, and leave() gives it back at the closing
    // brace. The failure exits skip leave(), because the whole scan is given up then.
    if (!tok_.enter()) return false;
    tok_.bump();
    for (bool first = true;; first = false) {
      auto c = tok_.object_step(first);
      if (!c) return false;
      if (*c == '}') {
        tok_.bump();
        tok_.leave();
        return true;
      }
      std::string_view key;
      // A key without escapes is read in place. One with escapes is decoded into the tokenizer's
      // scratch, so `member` has to compare the key before it reads the value.
      if (!tok_.read_plain_string(key)) {
        auto decoded = tok_.read_string();
        if (!decoded) return false;
        key = *decoded;
      }
      if (!tok_.key_colon() || !member(key)) return false;
    }
  }

  // Reads one value; a string's text goes to `string` (reset for any other value).
  bool value(std::optional<std::string_view>* string) {
    const int c = tok_.peek_nonspace();
    if (c == '"') {
      std::string_view s;
      if (!tok_.read_plain_string(s)) {
        auto decoded = tok_.read_string();
        if (!decoded) return false;
        s = *decoded;
      }
      if (string) *string = s;
      return true;
    }
    // A value that is not a string clears the text, so for "text":"a" followed by "text":3 no text
    // remains.
    if (string) string->reset();
    if (c == '{' || c == '[') {
      // A container that does not matter: a tokenizer of its own passes over it, within what
      // is left of the nesting budget.
      auto inner = json::Tokenizer::fragment(line_, tok_.offset(), tok_.budget());
      for (;;) {
        auto token = inner.next();
        if (!token) return false;
        if (*token == json::Token::end) break;
      }
      // The inner tokenizer worked on its own position; this moves the outer one past the
      // container.
      tok_.set_offset(inner.offset());
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return tok_.read_number().has_value();
    // Takes the first letter, so just the rest of the word is matched: 't' and then "rue" for
    // true. Any other character fails, and with it the scan.
    tok_.bump();
    if (c == 't') return tok_.read_ident("rue").has_value();
    if (c == 'f') return tok_.read_ident("alse").has_value();
    if (c == 'n') return tok_.read_ident("ull").has_value();
    return false;
  }

  // Reads one value: whether it is the string `want`.
  bool string_is(bool& is, std::string_view want) {
    // The flag is overwritten, not merely raised: a later "type" with another value, or one that
    // is not a string, turns it back to false.
    std::optional<std::string_view> s;
    if (!value(&s)) return false;
    is = s == want;
    return true;
  }

  std::string_view line_;
  json::Tokenizer tok_;
  // Holds a delta text that had escapes. The view returned by text() may point here, so the scan
  // must stay alive while that view is used.
  std::string own_text_;
};

}  // namespace

// An empty answer from the scan settles the line as one without events; no answer sends it on to
// the document reading. A line that is not JSON gives no events.
std::vector<AiSessionEvent> parse_stream_line(std::string_view line) {
  StreamEventScan scan(line);  // holds a text with escapes
  if (auto text = scan.text()) {
    if (text->empty()) return {};
    std::vector<AiSessionEvent> out;
    out.emplace_back(event::TextDelta{std::string(*text)});
    return out;
  }
  auto message = json::parse(line);
  if (!message) return {};
  return parse_stream_message(*message);
}

// Three answers: none means the caller must parse the line itself, an empty string means the line
// is dealt with and there is nothing to send, and any other text is a payload ready to send.
std::optional<std::string> stream_event_payload(std::string_view line) {
  StreamEventScan scan(line);  // holds a text with escapes
  auto text = scan.text();
  if (!text) return std::nullopt;
  if (text->empty()) return std::string();
  return text_delta_payload(*text);
}

std::vector<std::string> claude_session_arguments(const ClaudeSessionArgs& a) {
  // With stream-json as the input format the process takes its prompts and interrupts as lines on
  // its input, which the two sending functions rely on. The partial messages are the
  // "stream_event" lines that StreamEventScan reads. "mcp__kova" admits the tools of the server
  // named in claude_mcp_config.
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
  // An unset option adds no flag at all, which leaves the choice to the tool.
  if (a.model) out.insert(out.end(), {"--model", *a.model});
  if (a.effort) out.insert(out.end(), {"--effort", *a.effort});
  if (a.resume) out.insert(out.end(), {"--resume", *a.resume});
  return out;
}

// For the prompt "hi" this gives {"message":{"content":"hi","role":"user"},"type":"user"} and a
// line break. Line breaks inside the prompt are escaped by the JSON writer, so the message stays
// on one line.
std::string claude_input_line(std::string_view prompt) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("message").begin_object().key("content").string(prompt).key("role").string("user").end_object();
  w.key("type").string("user").end_object();
  out.push_back('\n');
  return out;
}

// For n = 7 the request id is "kova-7". The number comes from the counter that also numbers the
// sessions, so the ids of one session need not follow each other.
std::string claude_interrupt_line(std::uint64_t n) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("request").begin_object().key("subtype").string("interrupt").end_object();
  w.key("request_id").string("kova-" + std::to_string(n)).key("type").string("control_request").end_object();
  out.push_back('\n');
  return out;
}

namespace {

// Runs detached for the life of the process and holds shared ownership of all it uses. When
// reading ends it marks the session stopped and, if the session is still the registered one,
// removes it, withdraws its token and reports its end.
async::Task<void> read_session_output(std::shared_ptr<AiSessions> ai, std::string widget_id, process::LineReader reader,
                                      std::shared_ptr<ClaudeSession> session, std::shared_ptr<StderrTail> tail) {
  std::size_t skipped = 0;
  while (auto line = co_await reader.next()) {
    // The reader's count only tells how many lines were dropped so far; comparing it with the last
    // value gives one warning per increase, even if several lines were dropped in between.
    if (reader.skipped() != skipped) {
      skipped = reader.skipped();
      log::write_line(log::Level::Warn, claude_log, "claude output line over 16 MiB skipped");
    }
    // A text delta goes straight to its payload; a line that reads as JSON is UTF-8.
    if (auto payload = stream_event_payload(*line)) {
      if (!payload->empty()) (void)session->events.send(std::move(*payload));
      continue;
    }
    // Invalid UTF-8 ends the reading and with it the session, while valid text that is not JSON is
    // just skipped.
    if (!::kova::python::valid_utf8(*line)) break;
    auto message = json::parse(*line);
    if (!message) continue;
    for (auto& e : parse_stream_message(*message)) {
      if (auto* started = std::get_if<event::Started>(&e)) {
        // Id, model and phase change under one lock, so no snapshot shows a mix of old and new. A
        // message without a model leaves the requested one in place.
        std::lock_guard lock(session->status_mu);
        session->status.session_id = started->session_id;
        if (started->model) session->status.model = started->model;
        session->status.state = AiSessionPhase::Idle;
      } else if (std::holds_alternative<event::TurnFinished>(e)) {
        // The phase is set before the event goes out, so a listener that asks for the state on
        // receiving it already finds Idle.
        session->set_phase(AiSessionPhase::Idle);
      }
      send_event(session->events, e);
    }
  }
  session->set_phase(AiSessionPhase::Stopped);
  // Removal goes by serial: if session 4 was replaced by session 5 for the same widget, the end of
  // 4 leaves 5 alone. When nothing was removed, the session was already taken out elsewhere, and
  // neither a token is withdrawn nor an end reported here.
  auto removed = ai->remove_if_serial(widget_id, session->serial);
  if (!removed) co_return;
  ai->withdraw_token(*session);
  const std::string said = tail->joined();
  std::string reason = said.empty() ? std::string("the Claude tool stopped") : "the Claude tool stopped: " + said;
  send_event(session->events, event::Died{std::move(reason)});
}

}  // namespace

// A real failure answers as an error text, a start that was called off as a stopped state. The
// returned state does not wait for the tool's first message; the session id and model it reports
// arrive later through the reader.
async::Task<std::expected<AiSessionState, std::string>> start_claude_session(std::shared_ptr<AiSessions> ai,
                                                                            SessionStart start, ClaudeLaunch launch,
                                                                            process::GroupTracker* tracker) {
  using Failed = std::unexpected<std::string>;
  const StartUnderWay& noted = *start.start;
  // A start called off by a stop answers as the stopped session it would have been.
  AiSessionState stopped;
  stopped.provider = AiProvider::Claude;
  stopped.session_id = start.resume;
  stopped.model = start.model;
  stopped.state = AiSessionPhase::Stopped;
  // Checked before the token is registered, so there is nothing to take back yet.
  if (noted.wake.is_cancelled()) co_return stopped;
  const fs::path config = start.folder / "mcp.json";
  const fs::path prompt = start.folder / "system-prompt.md";
  std::string token;
  // A start that fails once its token is registered takes it back: no one holds the token then.
  const auto failed = [&](std::string text) {
    ai->withdraw_token(token);
    return Failed(std::move(text));
  };
  {
    // The files are the sessions' shared ones: one start writes them at a time. The program's
    // start is waited for without the lock.
    auto guard = co_await ai->claude_start.lock();
    // From here on each early exit has to give the token back: `failed` does so for errors, and
    // the called-off exits do it themselves. Registering also ends the widget's earlier token.
    token = start.bridge->register_token(start.widget_id);
    if (auto written = write_private_file(config, start.bridge->claude_mcp_config(token)); !written) {
      co_return failed("could not write the MCP configuration: " + written.error());
    }
    if (auto written = write_private_file(prompt, system_prompt(ai->now())); !written) {
      co_return failed("could not write the system prompt: " + written.error());
    }
  }
  ClaudeSessionArgs args{config, prompt, non_blank_trimmed(start.model), non_blank_trimmed(start.effort),
                         non_blank_trimmed(start.resume)};
  process::Command command;
  command.program = launch.program;
  // The script must precede the session arguments, or the program that runs it would take them as
  // its own options.
  if (launch.script) command.args.push_back(launch.script->string());
  for (auto& a : claude_session_arguments(args)) command.args.push_back(std::move(a));
  command.working_dir = start.folder;
  command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  // A stop while the program starts answers at once; the program, once started, is ended with
  // its handle as its start finds no one waiting.
  auto spawning = spawn_apart(std::move(command), tracker);
  auto spawned = co_await noted.wake.run_until_cancelled(std::move(spawning));
  // The second test catches a stop that arrived just as the program finished starting; the handle
  // is then dropped on return.
  if (!spawned || noted.wake.is_cancelled()) {
    ai->withdraw_token(token);
    co_return stopped;
  }
  auto& child = *spawned;
  if (!child) co_return failed("could not start the Claude tool: " + child.error().text());
  auto in = child->take_stdin();
  if (!in) co_return failed("the conversation has no input");
  auto out = child->take_stdout();
  if (!out) co_return failed("the conversation has no output");
  auto err = child->take_stderr();

  auto session = std::make_shared<ClaudeSession>(AiProvider::Claude, start.events, ai->take_serial(), token);
  {
    // No one else knows the session yet, so the lock is certainly free and the result of try_lock
    // is used unchecked.
    auto input = session->input.try_lock();
    **input = process::PipeWriter(std::move(in));
  }
  session->child = std::move(*child);
  // Written without the status lock, which is fine only until insert_session makes the session
  // visible to others.
  session->status.session_id = start.resume;
  session->status.model = start.model;
  session->status.state = AiSessionPhase::Starting;
  // When the registry refuses the session, the process and token are cleaned up here, because the
  // reader that would otherwise do it has not been started.
  if (!ai->insert_session(start.widget_id, AiSessionHandle{AiProvider::Claude, session}, noted)) {
    session->stop_child_process();
    ai->withdraw_token(*session);
    co_return session->snapshot();
  }
  // Shared by both tasks: one collects the error lines, the other quotes them as the reason when
  // the session ends. A missing error pipe just leaves it empty.
  auto tail = std::make_shared<StderrTail>();
  if (err) async::spawn(collect_error_lines(process::LineReader(std::move(err)), tail, std::string(claude_log), "claude stderr: "));
  // Started only after the session is registered: a program that exits at once would otherwise be
  // removed before it was inserted and stay listed though dead.
  async::spawn(read_session_output(ai, start.widget_id, process::LineReader(std::move(out)), session, tail));
  co_return session->snapshot();
}

// Success means that the prompt was written, not that it was answered. `turn` keeps messages in
// the order in which their tickets were taken.
async::Task<std::expected<AiSessionState, std::string>> send_claude_message(std::shared_ptr<ClaudeSession> session,
                                                                           std::string prompt,
                                                                           commands::LaneTickets turn) {
  co_await turn.wait_turn();
  // Tested after the wait, since the process may have ended while earlier calls had their turn.
  if (!session->child_running()) co_return std::unexpected(std::string("The conversation is not running."));
  const std::string line = claude_input_line(prompt);
  {
    // Held until the line is written in full, so that two messages or an interrupt cannot mix
    // their bytes.
    auto input = co_await session->input.lock();
    if (!*input) co_return std::unexpected(std::string("could not send the message: the input is closed"));
    // Thinking before the line goes: the reader may see the whole answer before the write returns.
    const AiSessionPhase before = session->snapshot().state;
    session->set_phase(AiSessionPhase::Thinking);
    auto written = co_await (*input)->write_all(line);
    if (!written) {
      // Nothing will answer a prompt that failed to go out, so the earlier phase returns;
      // otherwise the session would stay at Thinking.
      session->set_phase(before);
      co_return std::unexpected("could not send the message: " + written.error());
    }
  }
  co_return session->snapshot();
}

// Asks the tool to break off its turn and leaves the phase alone: the reader sets Idle when the
// turn's result line comes. Unlike sending, it treats a stopped process or a closed input as
// nothing to do and simply answers with the current state.
async::Task<std::expected<AiSessionState, std::string>> interrupt_claude(AiSessions& ai,
                                                                        std::shared_ptr<ClaudeSession> session,
                                                                        commands::LaneTickets turn) {
  co_await turn.wait_turn();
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
