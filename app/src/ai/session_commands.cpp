// The session commands. A start checks the request, links the widget's conversation, makes
// sure the bridge runs and hands over to the tool's own start; the other commands find the
// widget's session by its trimmed id.
#include "ai/session_commands.hpp"

#include <algorithm>
#include <array>

#include "ai/bridge.hpp"
#include "ai/claude.hpp"
#include "ai/cli.hpp"
#include "ai/codex.hpp"
#include "ai/session_files.hpp"
#include "ai/sessions.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {

// The quoted names are the request's JSON keys, so changing one changes what callers must send.
// Only `conversation_id` is marked `defaulted`. The record is a function-local static: it is built
// on the first call, and the returned reference stays good afterwards.
const json::Record<AiStartRequest>& json_record(std::type_identity<AiStartRequest>) {
  static const json::Record<AiStartRequest> r{"AiStartRequest",
                                              {
                                                  json::field<&AiStartRequest::widget_id>("widgetId"),
                                                  json::field<&AiStartRequest::provider>("provider"),
                                                  json::field<&AiStartRequest::model>("model"),
                                                  json::field<&AiStartRequest::resume_session_id>("resumeSessionId"),
                                                  json::field<&AiStartRequest::effort>("effort"),
                                                  json::field<&AiStartRequest::conversation_id>("conversationId", json::defaulted),
                                              }};
  return r;
}

// No field is marked `defaulted` here. The record only maps names; blank and oversized text is
// turned away later, in `ai_send_message`.
const json::Record<AiSendRequest>& json_record(std::type_identity<AiSendRequest>) {
  static const json::Record<AiSendRequest> r{"AiSendRequest",
                                             {
                                                 json::field<&AiSendRequest::widget_id>("widgetId"),
                                                 json::field<&AiSendRequest::text>("text"),
                                                 json::field<&AiSendRequest::context>("context"),
                                             }};
  return r;
}

// Trims the context itself but expects the message already trimmed by the caller. With the text
// "why?" and the context " A, B ", the result is "<workspace_context>\nA,
// B\n</workspace_context>\n\nwhy?". A missing or blank context gives the bare message, with no
// empty block. The standing instructions in `system_prompt` explain this tag to the assistant, so
// both must keep the same spelling.
std::string build_prompt(std::string_view trimmed_text, const std::optional<std::string>& context) {
  const std::string_view block = context ? text::trim(*context) : std::string_view();
  if (block.empty()) return std::string(trimmed_text);
  std::string prompt = "<workspace_context>\n";
  prompt += block;
  prompt += "\n</workspace_context>\n\n";
  prompt += trimmed_text;
  return prompt;
}

namespace {

// The empty string is listed, so an effort that is present but empty passes the check. "minimal"
// and "ultra" are only in the Codex list, so a Claude start that asks for them is refused.
constexpr std::array<std::string_view, 6> claude_efforts{"", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 8> codex_efforts{"", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};

// The match is exact: "High" and " high" are both unknown, because nothing is trimmed or lowered
// first. Every provider other than Claude is checked against the Codex list.
bool known_effort(domain::AiProvider provider, const std::string& effort) {
  if (provider == domain::AiProvider::Claude) {
    return std::find(claude_efforts.begin(), claude_efforts.end(), effort) != claude_efforts.end();
  }
  return std::find(codex_efforts.begin(), codex_efforts.end(), effort) != codex_efforts.end();
}

// A text the tool would read as one of its options.
bool reads_as_option(const std::optional<std::string>& text) {
  // Trimmed before the test, so " --flag" is caught as well as "--flag". Missing text passes, and
  // a dash further in, as in "a-b", does no harm.
  return text && text::trim(*text).starts_with("-");
}

}  // namespace

}  // namespace kova::app::ai

namespace kova::app::commands {

namespace {

using ai::refusal;

// Sessions, starts and conversation links are keyed by the exact string. Each command therefore
// trims the id the same way; otherwise " w1" and "w1" would be two widgets.
std::string trimmed_id(const std::string& id) {
  return std::string(text::trim(id));
}

// The waiting half of a start. `noted` lives in this task, so each way out, refusals included,
// takes the start off the list through its destructor. `request` and `events` are references used
// after a `co_await`, so they must outlive the task.
async::Task<std::expected<JsonText, AppError>> start_session(AppState& state, std::shared_ptr<ai::AiSessions> sessions,
                                                             std::string widget, std::unique_ptr<ai::StartNote> noted,
                                                             const ai::AiStartRequest& request,
                                                             const shell::Channel& events) {
  // These three checks depend on the request alone and come before any program lookup, bridge or
  // folder, so a bad request leaves none of those behind.
  if (request.effort && !ai::known_effort(request.provider, *request.effort)) {
    co_return std::unexpected(refusal("That is not an effort level."));
  }
  if (ai::reads_as_option(request.resume_session_id)) {
    co_return std::unexpected(refusal("That conversation cannot be resumed."));
  }
  if (ai::reads_as_option(request.model)) co_return std::unexpected(refusal("That is not a model name."));

  // From here exactly one of `launch` and `program` gets filled, and the second branch on `claude`
  // moves out the matching one. The two branches must stay in step.
  const bool claude = request.provider == domain::AiProvider::Claude;
  std::optional<ai::ClaudeLaunch> launch;
  std::optional<std::filesystem::path> program;
  std::uint64_t serial = 0;
  if (claude) {
    launch = ai::find_claude();
    if (!launch) co_return std::unexpected(refusal("The Claude tool is not installed."));
  } else {
    // Only the Codex path takes its serial here, before the first wait, and passes it on to
    // `start_codex_session`.
    serial = sessions->take_serial();
    program = ai::find_codex();
    if (!program) co_return std::unexpected(refusal("The Codex tool is not installed."));
  }
  // Comes after the program lookup, so a missing tool is reported without the bridge being brought
  // up for it.
  auto bridge = co_await ai::ensure_server(state);
  if (!bridge) co_return std::unexpected(refusal(std::move(bridge.error())));
  auto folder = ai::session_folder(state, claude ? "claude" : "codex");
  if (!folder) co_return std::unexpected(refusal(std::move(folder.error())));
  // Gathers everything the tool's own start needs. The start entry goes along with it, while
  // `noted` stays behind in this task and keeps the entry listed until the task ends.
  ai::SessionStart start{widget,         std::move(*folder),        std::move(*bridge), request.model,
                         request.effort, request.resume_session_id, events,             noted->start()};
  std::expected<ai::AiSessionState, std::string> started;
  if (claude) {
    started = co_await ai::start_claude_session(sessions, std::move(start), std::move(*launch), &state.child_processes());
  } else {
    started = co_await ai::start_codex_session(sessions, std::move(start), std::move(*program), serial);
  }
  if (!started) co_return std::unexpected(refusal(std::move(started.error())));
  co_return JsonText{ai::session_state_json(*started)};
}

// Takes its arguments by value because they must live across the wait. The turn has already begun
// when this runs; only the sending is left.
async::Task<std::expected<JsonText, AppError>> send_to_codex(std::shared_ptr<ai::AiSessions> sessions,
                                                             ai::CodexTurnStart turn, std::string prompt,
                                                             process::GroupTracker* tracker) {
  auto sent = co_await ai::start_codex_turn(std::move(sessions), std::move(turn), std::move(prompt), tracker);
  if (!sent) co_return std::unexpected(refusal(std::move(sent.error())));
  co_return JsonText{ai::session_state_json(*sent)};
}

// `turn` is the place at the tool's input that was taken at intake. It is moved along with the
// prompt, so messages keep the order in which their commands arrived.
async::Task<std::expected<JsonText, AppError>> send_to_claude(std::shared_ptr<ai::ClaudeSession> session,
                                                              std::string prompt, commands::LaneTickets turn) {
  auto sent = co_await ai::send_claude_message(std::move(session), std::move(prompt), std::move(turn));
  if (!sent) co_return std::unexpected(refusal(std::move(sent.error())));
  co_return JsonText{ai::session_state_json(*sent)};
}

// `interrupt_claude` gets the registry by reference, so the shared pointer held in this task is
// what keeps the registry alive during the wait.
async::Task<std::expected<JsonText, AppError>> interrupt_claude_turn(std::shared_ptr<ai::AiSessions> sessions,
                                                                     std::shared_ptr<ai::ClaudeSession> session,
                                                                     commands::LaneTickets turn) {
  auto done = co_await ai::interrupt_claude(*sessions, std::move(session), std::move(turn));
  if (!done) co_return std::unexpected(refusal(std::move(done.error())));
  co_return JsonText{ai::session_state_json(*done)};
}

}  // namespace

// The session commands act as their calls arrive, in that order (a plain function before the
// task): a start or a Codex turn is noted, a stop or a Codex interrupt done, and a Claude
// message's or interrupt's place at the tool's input taken, before the next line is taken. A stop
// or an interrupt on a later line always finds what the earlier lines began, and never touches
// what later lines begin.

async::Task<std::expected<JsonText, AppError>> ai_start_session(Context& ctx, const ai::AiStartRequest& request,
                                               const shell::Channel& events) {
  AppState& state = ctx.state();
  auto sessions = ai::ai_sessions_shared(state);
  std::string widget = trimmed_id(request.widget_id);
  // Measured in bytes after trimming: 128 passes and 129 is refused. This happens before the start
  // is noted, so a refused id leaves no entry.
  if (widget.empty() || widget.size() > 128) {
    return answer_now<JsonText, AppError>(std::unexpected(refusal("The widget id is not usable.")));
  }
  // Known from now on: a stop given while the start waits (for the bridge, its files, its
  // program's start) is kept, and the start answers as stopped. Until its session is registered
  // the widget's status answers it as starting, with what the session will show of it.
  ai::AiSessionState shown;
  shown.provider = request.provider;
  shown.state = ai::AiSessionPhase::Starting;
  // The two tools show different things while starting: Claude the resume id as given and the
  // model, Codex the trimmed resume id and no model.
  if (request.provider == domain::AiProvider::Claude) {
    shown.session_id = request.resume_session_id;
    shown.model = request.model;
  } else {
    shown.session_id = ai::non_blank_trimmed(request.resume_session_id);
  }
  auto noted = sessions->note_start(widget, std::move(shown));
  // A missing or blank conversation id leaves an earlier link of this widget as it was. The link
  // is made before the start is known to succeed, and a failed start does not undo it.
  if (auto conversation = ai::non_blank_trimmed(request.conversation_id)) {
    sessions->link_conversation(widget, std::move(*conversation));
  }
  return start_session(state, std::move(sessions), std::move(widget), std::move(noted), request, events);
}

async::Task<std::expected<JsonText, AppError>> ai_send_message(Context& ctx, const ai::AiSendRequest& request) {
  AppState& state = ctx.state();
  // `text` is a view into the request, so it is used up in building the prompt before any task
  // takes over.
  const std::string_view text = text::trim(request.text);
  if (text.empty()) return answer_now<JsonText, AppError>(std::unexpected(refusal("Type a message first.")));
  // Counted in bytes after trimming: 32,768 still passes, and surrounding blanks cost nothing. The
  // context below is counted untrimmed, so its blanks do count towards 8,192.
  if (text.size() > 32'768) return answer_now<JsonText, AppError>(std::unexpected(refusal("That message is too long to send.")));
  if (request.context && request.context->size() > 8'192) {
    return answer_now<JsonText, AppError>(std::unexpected(refusal("The workspace context is too long to send.")));
  }
  auto sessions = ai::ai_sessions_shared(state);
  auto handle = sessions->find_session(trimmed_id(request.widget_id));
  if (!handle) return answer_now<JsonText, AppError>(std::unexpected(refusal("The conversation is not running.")));
  std::string prompt = ai::build_prompt(text, request.context);
  // `codex()` is null for a Claude session, and falling past this block is what selects the Claude
  // path.
  if (auto codex = handle->codex()) {
    auto turn = ai::begin_codex_turn(std::move(codex));
    if (!turn) return answer_now<JsonText, AppError>(std::unexpected(refusal(std::move(turn.error()))));
    return send_to_codex(std::move(sessions), std::move(*turn), std::move(prompt), &state.child_processes());
  }
  auto claude = handle->claude();
  // Taken in a statement of its own, before `claude` is moved into the call. Inside the argument
  // list the move could come first and leave a null pointer to call through.
  auto turn = claude->take_input_turn();
  return send_to_claude(std::move(claude), std::move(prompt), std::move(turn));
}

async::Task<std::expected<JsonText, AppError>> ai_session_status(Context& ctx, const std::string& widget_id) {
  // The const overload only looks. Asking for a status never creates the registry, and without one
  // the answer is the JSON of an empty state rather than a refusal.
  const ai::AiSessions* sessions = ai::existing_ai_sessions(std::as_const(ctx.state()));
  // Read at intake: it answers what the earlier lines began or stopped, never a later line.
  std::optional<ai::AiSessionState> state;
  if (sessions) state = sessions->status_of(trimmed_id(widget_id));
  return answer_now<JsonText, AppError>(JsonText{ai::session_state_json(state)});
}

// Needs a registered session: a widget whose first start is still under way gets the refusal, and
// only `ai_stop_session` can call that start off. The Codex interrupt is complete before this
// returns, while the Claude one still has to wait for its place at the input.
async::Task<std::expected<JsonText, AppError>> ai_interrupt(Context& ctx, const std::string& widget_id) {
  auto sessions = ai::ai_sessions_shared(ctx.state());
  auto handle = sessions->find_session(trimmed_id(widget_id));
  if (!handle) return answer_now<JsonText, AppError>(std::unexpected(refusal("The conversation is not running.")));
  if (auto codex = handle->codex()) {
    return answer_now<JsonText, AppError>(JsonText{ai::session_state_json(ai::interrupt_codex_turn(*codex))});
  }
  auto claude = handle->claude();
  auto turn = claude->take_input_turn();
  return interrupt_claude_turn(std::move(sessions), std::move(claude), std::move(turn));
}

async::Task<std::expected<bool, AppError>> ai_stop_session(Context& ctx, const std::string& widget_id) {
  ai::AiSessions* sessions = ai::existing_ai_sessions(ctx.state());
  // The null test comes first and short-circuits, so with no registry the answer is false and
  // nothing is created.
  return answer_now<bool, AppError>(sessions != nullptr && sessions->stop_session(trimmed_id(widget_id)));
}

}  // namespace kova::app::commands
