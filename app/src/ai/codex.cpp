// The Codex tool's turns. Each turn is numbered: what a turn's reader cleans up at its end is its
// own process and state only, so a turn started after an interrupted one is left running.
#include "ai/codex.hpp"

#include "ai/bridge.hpp"
#include "ai/cli.hpp"
#include "ai/session_files.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/python/protocol.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {
namespace {

// Runs one process per message and turns its JSON output lines into session events.
// begin_codex_turn reserves and numbers a turn, start_codex_turn starts and stores its process,
// and run_turn reads the output until it ends, then clears up. The turn, the process and the
// tool's session id are guarded by separate mutexes, so each step checks the turn number again
// under the lock it takes. interrupt_codex_turn can come in at any of these points, which is why
// the order of the steps matters throughout.
constexpr std::string_view codex_log = "kova_zirurur_lib::ai_codex";

// Null goes in and comes out, so lookups can be chained through missing or wrongly typed members
// with one test at the end.
const json::Value* line_member(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(key);
}

const std::string* line_text(const json::Value* v) {
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::string line_text_or_empty(const json::Value* v) {
  const std::string* t = line_text(v);
  return t ? *t : std::string();
}

// Items without a text string are passed over and leave no empty line: texts "a" and "b" with a
// picture between them give "a\nb". The flag, rather than a test of the output, keeps the line
// feed after a first text that is empty.
std::string joined_texts(const json::Array& items) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    const std::string* t = line_text(line_member(&item, "text"));
    if (t == nullptr) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += *t;
  }
  return out;
}

event::TurnFinished failed_turn(std::string error) {
  event::TurnFinished e;
  e.is_error = true;
  e.error = std::move(error);
  return e;
}

}  // namespace

// The tool may wrap a service's JSON error in its message: {"error":{"message":"quota"}} becomes
// "quota". Text that is not JSON, or has another shape, is returned as it came.
std::string unwrap_error_message(std::string_view message) {
  auto parsed = json::parse(message);
  if (parsed) {
    if (const std::string* inner = line_text(line_member(line_member(&*parsed, "error"), "message"))) return *inner;
  }
  return std::string(message);
}

// A string result is taken as it is, an array gives its items' texts, and an object gives the
// texts of its content array. Missing, null, number and boolean results have no preview, which
// differs from an empty one.
std::optional<std::string> tool_result_preview(const json::Value& item) {
  const json::Value* result = line_member(&item, "result");
  if (result == nullptr) return std::nullopt;
  std::string text;
  if (result->is_string()) {
    text = result->as_string();
  } else if (result->is_array()) {
    text = joined_texts(result->as_array());
  } else if (result->is_object()) {
    const json::Value* content = result->find("content");
    if (content && content->is_array()) {
      text = joined_texts(content->as_array());
    } else {
      // An object without a content array is shown as its JSON, so that the result is not lost.
      text = json::to_string(*result);
    }
  } else {
    return std::nullopt;
  }
  return preview_text(text);
}

// Makes the events only; marking the turn finished and storing the session id is left to run_turn.
// When a turn is passed, its emitted_chars is read and changed, so the caller must hold the lock
// that guards it. Unknown types give no events.
std::vector<AiSessionEvent> parse_turn_event(const json::Value& line, CodexTurnState* turn) {
  std::vector<AiSessionEvent> out;
  const std::string* type = line_text(line_member(&line, "type"));
  // Past this point the line is known to be an object, since line_member found a member in it, so
  // line.find can be called directly.
  if (type == nullptr) return out;
  if (*type == "thread.started") {
    if (const std::string* id = line_text(line.find("thread_id"))) out.emplace_back(event::Started{*id, std::nullopt});
  } else if (*type == "turn.completed") {
    event::TurnFinished e;
    e.stop_reason = "end_turn";
    out.emplace_back(std::move(e));
  } else if (*type == "turn.failed") {
    const std::string* message = line_text(line_member(line.find("error"), "message"));
    out.emplace_back(failed_turn(message ? unwrap_error_message(*message) : std::string("the turn failed")));
  } else if (*type == "error") {
    if (const std::string* message = line_text(line.find("message"))) {
      out.emplace_back(event::Error{unwrap_error_message(*message)});
    }
  } else if (*type == "item.started" || *type == "item.updated" || *type == "item.completed") {
    const json::Value* item = line.find("item");
    if (item == nullptr || !item->is_object()) return out;
    // A missing id becomes the empty string, so messages without one share a single entry in
    // emitted_chars.
    const std::string item_type = line_text_or_empty(item->find("type"));
    const std::string id = line_text_or_empty(item->find("id"));
    if (item_type == "agent_message") {
      // Each update carries the whole message so far, and only the new part is sent on. "Hel"
      // sends "Hel" and notes 3; "Hello" then sends "lo" and notes 5; a completed item with the
      // same text sends nothing. Without a turn there is no count, and the whole text goes out.
      const std::string text = line_text_or_empty(item->find("text"));
      std::size_t sent = 0;
      if (turn) {
        if (auto it = turn->emitted_chars.find(id); it != turn->emitted_chars.end()) sent = it->second;
      }
      std::string delta = text::skip_chars(text, sent);
      if (delta.empty()) return out;
      // The count is in characters, the unit skip_chars takes; a byte count would skip too much
      // after any non-ASCII text.
      if (turn) turn->emitted_chars[id] = text::char_count(text);
      out.emplace_back(event::TextDelta{std::move(delta)});
    } else if (item_type == "mcp_tool_call") {
      // An item.updated of a tool call gives no event: the call is told at its start and the
      // result at its end, tied together by the id.
      if (*type == "item.started") {
        const json::Value* args = item->find("arguments");
        out.emplace_back(event::ToolCall{id, line_text_or_empty(item->find("tool")), args ? json::to_string(*args) : ""});
      } else if (*type == "item.completed") {
        event::ToolResult e;
        e.id = id;
        const json::Value* error = item->find("error");
        const std::string* status = line_text(item->find("status"));
        // Either sign of failure is enough: the status "failed", or an error member that is not
        // null. A missing status alone does not make the call a failure.
        e.ok = !(status && *status == "failed") && (error == nullptr || error->is_null());
        e.preview = tool_result_preview(*item);
        out.emplace_back(std::move(e));
      }
    } else if (item_type == "error") {
      const std::string* message = line_text(item->find("message"));
      // Messages about the skills context budget are dropped here and never reach the session's
      // events.
      if (message && !message->empty() && message->find("skills context budget") == std::string::npos) {
        out.emplace_back(event::Error{*message});
      }
    }
  }
  return out;
}

// With resume "abc" the list begins exec, resume, abc, then the options. The -c values are TOML,
// hence the quotes inside the strings. The token itself is not among the arguments: only the name
// of the environment variable that holds it is, and start_codex_turn must set that same name.
std::vector<std::string> codex_turn_arguments(const CodexTurnArgs& a) {
  std::vector<std::string> out{"exec"};
  if (a.resume) out.insert(out.end(), {"resume", *a.resume});
  out.insert(out.end(), {"--json", "--ignore-user-config", "--skip-git-repo-check", "-c", "sandbox_mode=\"read-only\"",
                         "-c", "approval_policy=\"never\"", "-c",
                         "mcp_servers.kova.url=\"http://127.0.0.1:" + std::to_string(a.port) + "/mcp\"", "-c",
                         "mcp_servers.kova.bearer_token_env_var=\"KOVA_AI_MCP_TOKEN\"", "-c",
                         "mcp_servers.kova.default_tools_approval_mode=\"approve\""});
  if (a.model) out.insert(out.end(), {"-m", *a.model});
  if (a.effort) out.insert(out.end(), {"-c", "model_reasoning_effort=\"" + *a.effort + "\""});
  // The lone dash makes the tool read the prompt from its input, which write_turn_input fills and
  // closes.
  out.push_back("-");
  return out;
}

std::string codex_instructions(std::chrono::system_clock::time_point now) {
  return system_prompt(now) +
         "\n\nYou have no file system or shell to use here; the `kova` MCP tools are the whole of what you can "
         "reach, and a question about the reader's machine is answered from them or not at all.\n";
}

namespace {

async::Task<void> write_turn_input(process::PipeWriter input, std::string prompt) {
  (void)co_await input.write_all(std::move(prompt));
  // The close is what tells the tool that the prompt is complete; without it the tool would go on
  // waiting for input. A failed write is not reported here, as run_turn sees the output end and
  // reports the turn.
  input.close();
}

// Reads the turn's output to its end, then clears up in a fixed order: report a turn that ended
// without a result, end the process, clear the turn, set the phase. By then a newer turn may own
// the session's fields, so each is touched only when its number is this turn's.
async::Task<void> run_turn(std::shared_ptr<AiSessions> ai, std::shared_ptr<CodexSession> session,
                           process::LineReader reader, std::shared_ptr<StderrTail> tail, std::uint64_t number) {
  std::size_t skipped = 0;
  while (auto line = co_await reader.next()) {
    // The reader's count only grows, so comparing it with the last one seen gives one warning for
    // each change, however many lines were skipped in between.
    if (reader.skipped() != skipped) {
      skipped = reader.skipped();
      log::write_line(log::Level::Warn, codex_log, "codex output line over 16 MiB skipped");
    }
    // Invalid UTF-8 ends the reading for good, and the clean-up below then treats the output as
    // over. A line that is valid text but not JSON is merely passed over.
    if (!::kova::python::valid_utf8(*line)) break;
    auto value = json::parse(*line);
    if (!value) continue;
    std::vector<AiSessionEvent> events;
    {
      std::lock_guard lock(session->turn_mu);
      // Null once the turn was cleared or replaced, so a late line cannot change the character
      // counts of a newer turn.
      CodexTurnState* own = session->turn && session->turn->number == number ? &*session->turn : nullptr;
      events = parse_turn_event(*value, own);
    }
    for (auto& e : events) {
      if (auto* started = std::get_if<event::Started>(&e)) {
        {
          std::lock_guard lock(session->tool_session_mu);
          // Kept for the next turn, whose arguments resume this id and so continue the same
          // conversation.
          session->tool_session_id = started->session_id;
        }
        std::lock_guard lock(session->status_mu);
        session->status.session_id = started->session_id;
      } else if (std::holds_alternative<event::TurnFinished>(e)) {
        std::lock_guard lock(session->turn_mu);
        // Marked before the event is sent, so an interrupt arriving in between finds the turn
        // finished and sends no second turnFinished for it.
        if (session->turn && session->turn->number == number) session->turn->turn_finished = true;
      }
      send_event(session->events, e);
    }
  }
  // True unless the turn is still this one and unmarked: a turn that was replaced has nothing left
  // to report.
  bool finished = true;
  {
    std::lock_guard lock(session->turn_mu);
    if (session->turn && session->turn->number == number) finished = session->turn->turn_finished;
  }
  const auto registered = ai->registered_serial(session->widget_id);
  // The widget may have a newer session by now, so its serial is compared too. A session that was
  // stopped or replaced gets no failure event from its old process.
  const bool still_registered = registered && *registered == session->serial;
  if (!finished && still_registered) {
    const std::string said = tail->joined();
    send_event(session->events, failed_turn(said.empty() ? std::string("the Codex tool stopped before answering")
                                                         : "the Codex tool stopped: " + said));
  }
  std::optional<process::Child> ended;
  {
    std::lock_guard lock(session->child_mu);
    // An interrupt may have taken the process already, or a newer turn may have stored its own; in
    // both cases there is nothing to take here.
    if (session->child && session->child_turn == number) ended = std::exchange(session->child, std::nullopt);
  }
  // The handle is dropped after child_mu is released, so ending the process does not hold up
  // others who need the lock.
  ended.reset();
  bool own_turn = false;
  {
    std::lock_guard lock(session->turn_mu);
    if (session->turn && session->turn->number == number) {
      session->turn.reset();
      own_turn = true;
    }
  }
  if (!still_registered) {
    session->set_phase(AiSessionPhase::Stopped);
  } else if (own_turn) {
    // Only the reader that cleared its own turn sets idle. When a newer turn is in place the phase
    // is that turn's, and setting it here would show a working session as idle.
    session->set_phase(AiSessionPhase::Idle);
  }
}

}  // namespace

async::Task<std::expected<AiSessionState, std::string>> start_codex_session(std::shared_ptr<AiSessions> ai,
                                                                           SessionStart start,
                                                                           std::filesystem::path program,
                                                                           std::uint64_t serial) {
  using Failed = std::unexpected<std::string>;
  {
    // Held only while the instructions are written, so that starts write them one at a time; the
    // rest of the start runs without it.
    auto guard = co_await ai->codex_start.lock();
    if (auto written = write_private_file(start.folder / "AGENTS.md", codex_instructions(ai->now())); !written) {
      co_return Failed("could not write the instructions: " + written.error());
    }
  }
  const auto resume = non_blank_trimmed(start.resume);
  if (start.start->wake.is_cancelled()) {
    // Stopped while it started: the session it would have been, stopped.
    AiSessionState stopped;
    stopped.provider = AiProvider::Chatgpt;
    stopped.session_id = resume;
    stopped.state = AiSessionPhase::Stopped;
    // Returned before a token is registered or a session made, so there is nothing to undo.
    co_return stopped;
  }
  const std::string token = start.bridge->register_token(start.widget_id);
  auto session = std::make_shared<CodexSession>(start.events, serial, token);
  session->widget_id = start.widget_id;
  session->program = std::move(program);
  session->folder = start.folder;
  if (non_blank_trimmed(start.model)) session->model = start.model;
  if (non_blank_trimmed(start.effort)) session->effort = start.effort;
  session->bridge = start.bridge;
  session->tool_session_id = resume;
  session->status.session_id = resume;
  session->status.state = AiSessionPhase::Idle;
  if (resume) send_event(session->events, event::Started{*resume, std::nullopt});
  // Taken before the session is registered: from then on others can reach it and change its state,
  // and this answer is to show it as it was made.
  AiSessionState snapshot = session->snapshot();
  // A refused insert means that the session may not run, so the token registered above is
  // withdrawn again and the state after the stop is the answer.
  if (!ai->insert_session(start.widget_id, AiSessionHandle{AiProvider::Chatgpt, session}, *start.start)) {
    session->stop_child_process();
    ai->withdraw_token(*session);
    co_return session->snapshot();
  }
  co_return snapshot;
}

// The turn's mark, set under send_mu, and its note, set under turn_mu with it, go once its turn is
// made (or its start failed or was called off).
CodexTurnStart::CodexTurnStart(std::shared_ptr<CodexSession> session, std::shared_ptr<StartUnderWay> start,
                               std::uint64_t number)
    : session_(std::move(session)), start_(std::move(start)), number_(number) {}

// Runs on each way out of a start, including a failed or cancelled one; a mark left behind would
// make begin_codex_turn refuse every later message. The two locks are taken one after the other,
// not nested, so the order send_mu before turn_mu used there is not reversed.
CodexTurnStart::~CodexTurnStart() {
  if (!session_) return;  // moved from
  {
    std::lock_guard lock(session_->turn_mu);
    // The note is compared first, because start_codex_turn may have cleared it already and only
    // this turn's own note may go.
    if (session_->starting_turn == start_) session_->starting_turn.reset();
  }
  std::lock_guard sending(session_->send_mu);
  session_->turn_starting = false;
}

std::expected<CodexTurnStart, std::string> begin_codex_turn(std::shared_ptr<CodexSession> session) {
  // Known from the busy test on: an interrupt, or the session's stop, while the process starts
  // is kept.
  auto start = std::make_shared<StartUnderWay>(session->ending.child_token());
  std::uint64_t number = 0;
  {
    std::lock_guard sending(session->send_mu);
    // Two tests cover the whole turn: the mark counts from here until the start is over, the
    // running process from when it is stored. Both are read under send_mu, so of two messages sent
    // at once only one gets through.
    if (session->turn_starting || session->child_running()) {
      return std::unexpected(std::string("The last message is still being answered."));
    }
    session->turn_starting = true;
    std::lock_guard lock(session->turn_mu);
    session->starting_turn = start;
    number = ++session->turns_started;
  }
  // From here the returned object owns the mark; dropping it without starting the turn frees the
  // session again.
  return CodexTurnStart(std::move(session), std::move(start), number);
}

namespace {

// What a turn that was not run answers: the session stopped, or idle after the interrupt.
AiSessionState turn_not_run(CodexSession& session) {
  session.set_phase(session.has_ended() ? AiSessionPhase::Stopped : AiSessionPhase::Idle);
  return session.snapshot();
}

// Takes the turn's process out again and ends it.
void end_turn_process(CodexSession& session, std::uint64_t number) {
  std::optional<process::Child> taken;
  {
    std::lock_guard lock(session.child_mu);
    if (session.child && session.child_turn == number) taken = std::exchange(session.child, std::nullopt);
  }
  if (taken) taken->kill();
}

}  // namespace

// Needs the reservation from begin_codex_turn and keeps it by value, so the references taken from
// it stay valid across the wait. The order is: start the process, store it, make the turn, set the
// phase, and only then launch the tasks that write the prompt and read the output. An early return
// leaves none of those tasks behind.
async::Task<std::expected<AiSessionState, std::string>> start_codex_turn(std::shared_ptr<AiSessions> ai,
                                                                        CodexTurnStart turn, std::string prompt,
                                                                        process::GroupTracker* tracker) {
  using Failed = std::unexpected<std::string>;
  const std::shared_ptr<CodexSession> session = turn.session();
  const StartUnderWay& noted = turn.note();
  const std::uint64_t number = turn.number();
  CodexTurnArgs args;
  {
    std::lock_guard lock(session->tool_session_mu);
    args.resume = session->tool_session_id;
  }
  args.port = session->bridge->port();
  args.model = session->model;
  args.effort = session->effort;
  process::Command command;
  command.program = session->program;
  command.args = codex_turn_arguments(args);
  command.env_set.emplace_back("KOVA_AI_MCP_TOKEN", session->token);
  command.working_dir = session->folder;
  command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  // Called off while the process starts: answered at once; the process, once started, is ended
  // with its handle as its start finds no one waiting.
  auto spawning = spawn_apart(std::move(command), tracker);
  auto spawned = co_await noted.wake.run_until_cancelled(std::move(spawning));
  // Cancellation is tested again because the start and the interrupt can finish together; a
  // process that did start then ends with its handle.
  if (!spawned || noted.wake.is_cancelled()) co_return turn_not_run(*session);
  auto& child = *spawned;
  if (!child) co_return Failed("could not start the Codex tool: " + child.error().text());
  auto in = child->take_stdin();
  if (!in) co_return Failed("the tool has no input");
  auto out = child->take_stdout();
  if (!out) co_return Failed("the tool has no output");
  auto err = child->take_stderr();
  // The process is stored first, then the turn made: an interrupt takes the turn before the
  // process, so whichever of its steps comes first, the turn is either called off here or ended
  // by the interrupt with its process.
  bool stopped = false;
  {
    // Declared before the lock, so it is destroyed after it: an earlier process still in the slot
    // is ended with child_mu already free.
    std::optional<process::Child> earlier;
    std::lock_guard lock(session->child_mu);
    // Read under the lock that the process is stored under, so an ended session is not given a
    // process. The new one then ends with its handle on return.
    stopped = session->ended;
    if (!stopped) {
      earlier = std::exchange(session->child, std::move(*child));
      session->child_turn = number;
    }
  }
  if (stopped) co_return turn_not_run(*session);
  bool called_off = false;
  {
    std::lock_guard lock(session->turn_mu);
    // An interrupt sets this under the same lock. Either it came first and no turn is made, or it
    // comes later and finds the turn just below.
    called_off = noted.called_off;
    if (!called_off) {
      session->turn = CodexTurnState{number, {}, false};
      // Cleared together with making the turn, so an interrupt finds either the note or the turn
      // and never both for one message.
      session->starting_turn.reset();
      // Under the turn's lock, so that an interrupt's "turnFinished" always comes after it.
      send_event(session->events, event::TurnStarted{});
    }
  }
  if (called_off) {
    end_turn_process(*session, number);
    co_return turn_not_run(*session);
  }
  session->set_phase(AiSessionPhase::Thinking);
  // A stop or an interrupt may have set the phase before thinking was set: theirs holds.
  if (session->has_ended()) {
    session->set_phase(AiSessionPhase::Stopped);
  } else {
    std::lock_guard lock(session->turn_mu);
    // The turn may be gone or finished already, with idle set before thinking was; without this
    // test the session would go on showing thinking with no turn to end it.
    if (!session->turn || session->turn->number != number || session->turn->turn_finished) {
      session->set_phase(AiSessionPhase::Idle);
    }
  }
  // Written by a task of its own, so a prompt larger than the pipe's buffer does not delay the
  // answer to the caller.
  async::spawn(write_turn_input(process::PipeWriter(std::move(in)), std::move(prompt)));
  // Shared by two tasks: the error reader fills it, and run_turn takes its text to explain a turn
  // that stopped without a result.
  auto tail = std::make_shared<StderrTail>();
  if (err) async::spawn(collect_error_lines(process::LineReader(std::move(err)), tail, std::string(codex_log), "codex stderr: "));
  async::spawn(run_turn(std::move(ai), session, process::LineReader(std::move(out)), tail, number));
  co_return session->snapshot();
}

// Works at any moment of a turn. With no turn open and none starting it sends no event, but still
// takes any process left in the slot and sets idle.
AiSessionState interrupt_codex_turn(CodexSession& session) {
  // The turn is marked finished before its process ends, so its reader, finding the output
  // ended, never reports the interrupted turn as a failed one. A turn whose process is being
  // started is called off: its start ends the process once it has it, and runs no turn.
  std::optional<async::CancellationToken> called_off;
  {
    std::lock_guard lock(session.turn_mu);
    bool interrupted = false;
    if (session.turn && !session.turn->turn_finished) {
      session.turn->turn_finished = true;
      interrupted = true;
    }
    // A note already called off is passed over, so a second interrupt during the same start sends
    // no second event.
    if (session.starting_turn && !session.starting_turn->called_off) {
      session.starting_turn->called_off = true;
      called_off = session.starting_turn->wake;
      interrupted = true;
    }
    // One event is sent whichever was found, under turn_mu, so it cannot come before the
    // turnStarted that is sent under the same lock.
    if (interrupted) {
      event::TurnFinished e;
      e.stop_reason = "interrupted";
      send_event(session.events, e);
    }
  }
  // Cancelled once turn_mu is free: this wakes the waiting start, which may go on to take that
  // lock itself.
  if (called_off) called_off->cancel();
  std::optional<process::Child> taken;
  {
    std::lock_guard lock(session.child_mu);
    // Taken whatever its turn number, after the turn was marked above; the reader then finds the
    // slot empty and leaves it alone.
    taken = std::exchange(session.child, std::nullopt);
  }
  // Answered at intake: the process is killed, and not waited for.
  if (taken) taken->end_now();
  session.set_phase(AiSessionPhase::Idle);
  return session.snapshot();
}

}  // namespace kova::app::ai
