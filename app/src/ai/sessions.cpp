// The AI assistants' state slot, the session registry and the standing instructions.
#include "ai/sessions.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ai/bridge.hpp"
#include "ai/scripts.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/python/protocol.hpp"

namespace kova::app::ai {

// The entry is shared between this list and the note that asked for it, so a holder can still read
// `called_off` after the entry has left the list. The list takes no lock of its own; callers hold
// the mutex that guards it.
std::shared_ptr<StartUnderWay> StartsUnderWay::add(std::string key) {
  auto start = std::make_shared<StartUnderWay>();
  starts_.emplace(std::move(key), start);
  return start;
}

// Matches by address rather than by key, so another start of the same widget stays listed.
void StartsUnderWay::remove(const StartUnderWay* start) {
  std::erase_if(starts_, [&](const auto& entry) { return entry.second.get() == start; });
}

// Without a key it covers every start; `kept` is spared in either case. It only marks the starts
// and hands back their tokens, so the caller can cancel them after releasing its lock. Starts
// already called off are skipped: a second call for the same key returns an empty list, which
// `stop_session` reads as nothing to stop.
std::vector<async::CancellationToken> StartsUnderWay::call_off(std::optional<std::string_view> key,
                                                               const StartUnderWay* kept) {
  std::vector<async::CancellationToken> woken;
  auto [from, to] = key ? starts_.equal_range(*key) : std::pair(starts_.begin(), starts_.end());
  for (auto it = from; it != to; ++it) {
    StartUnderWay& start = *it->second;
    if (&start == kept || start.called_off) continue;
    start.called_off = true;
    woken.push_back(start.wake);
  }
  return woken;
}

// There is no early exit, so the last match in the range wins. With starts A then B under one key,
// B is found; once B is called off, or its `shown` is cleared by `insert_session`, the answer
// falls back to A.
const StartUnderWay* StartsUnderWay::latest_shown(std::string_view key) const {
  const StartUnderWay* found = nullptr;
  auto [from, to] = starts_.equal_range(key);
  for (auto it = from; it != to; ++it) {
    if (!it->second->called_off && it->second->shown) found = it->second.get();
  }
  return found;
}

// Call this with no registry lock held: whatever a token wakes may need the same mutex, for
// instance to remove its note.
void wake_called_off(const std::vector<async::CancellationToken>& tokens) {
  for (const auto& token : tokens) token.cancel();
}

// Locks the mutex itself, so it must not be built or destroyed by code already holding it. The
// mutex and the list are kept by reference and must outlive the note.
StartNote::StartNote(std::mutex& mu, StartsUnderWay& starts, std::string key) : mu_(mu), starts_(starts) {
  std::lock_guard lock(mu_);
  start_ = starts_.add(std::move(key));
}

StartNote::~StartNote() {
  std::lock_guard lock(mu_);
  starts_.remove(start_.get());
}

// False once `stop_child_process` has run, because that takes the child away.
bool SessionCore::child_running() {
  std::lock_guard lock(child_mu);
  return child && !child->try_wait().has_value();
}

// `ended` is set in the same locked step that takes the child, so under `child_mu` the two are
// never seen out of step.
bool SessionCore::has_ended() {
  std::lock_guard lock(child_mu);
  return ended;
}

// Returns a copy made under the lock, so the caller can turn it into JSON while the phase goes on
// changing.
AiSessionState SessionCore::snapshot() const {
  std::lock_guard lock(status_mu);
  return status;
}

// Changes the phase alone; the other fields of the status keep their values.
void SessionCore::set_phase(AiSessionPhase phase) {
  std::lock_guard lock(status_mu);
  status.state = phase;
}

// The child is moved out under `child_mu` and ended after the lock is released, so `child_running`
// and `has_ended` are not held up. A repeated call finds no child and just sets the phase again.
// `ending` is cancelled last, so whoever it wakes already finds `ended` set and the phase Stopped.
void SessionCore::stop_child_process(bool at_once) {
  std::optional<process::Child> taken;
  {
    std::lock_guard lock(child_mu);
    taken = std::exchange(child, std::nullopt);
    ended = true;
  }
  if (taken && at_once) {
    taken->end_now();
  } else if (taken) {
    taken->kill();
  }
  set_phase(AiSessionPhase::Stopped);
  ending.cancel();
}

// The cast has no run-time check. It relies on `provider` naming the real type of `session`, so
// the two must be set together whenever a handle is made.
std::shared_ptr<ClaudeSession> AiSessionHandle::claude() const {
  return provider == AiProvider::Claude ? std::static_pointer_cast<ClaudeSession>(session) : nullptr;
}

std::shared_ptr<CodexSession> AiSessionHandle::codex() const {
  return provider == AiProvider::Chatgpt ? std::static_pointer_cast<CodexSession>(session) : nullptr;
}

// The note locks `sessions_mu_` in its constructor, so it is made before the lock below; the other
// order would lock the same mutex twice. Until `shown` is filled in, `latest_shown` passes the
// entry over.
std::unique_ptr<StartNote> AiSessions::note_start(const std::string& widget_id, AiSessionState shown) {
  auto note = std::make_unique<StartNote>(sessions_mu_, starting_, widget_id);
  std::lock_guard lock(sessions_mu_);
  (*note)->shown = std::move(shown);
  return note;
}

// Returns false when the start was called off in the meantime; nothing is registered then, and the
// new session is still the caller's to end. The check and the insertion share one lock with
// `stop_session`, so a stop either finds the session or is seen here.
bool AiSessions::insert_session(const std::string& widget_id, AiSessionHandle handle, const StartUnderWay& start) {
  std::optional<AiSessionHandle> replaced;
  {
    std::lock_guard lock(sessions_mu_);
    if (start.called_off) return false;
    // Cleared under the same lock as the insertion, so `status_of` moves from the start's state to
    // the session's with no gap between them.
    start.shown.reset();
    // `handle` is passed as a copy, so it is still whole for the exchange when the widget already
    // has a session.
    auto [it, inserted] = sessions_.try_emplace(widget_id, handle);
    if (!inserted) replaced = std::exchange(it->second, std::move(handle));
  }
  // The displaced session is stopped outside the lock, so other widgets do not wait for it.
  if (replaced) replaced->session->stop_child_process();
  return true;
}

std::optional<AiSessionHandle> AiSessions::find_session(const std::string& widget_id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(widget_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// A start under way outranks a registered session: during a restart the widget reads as starting
// although the old session is still in the map. The snapshot is taken after the lock is released,
// and the shared pointer keeps the session alive until then.
std::optional<AiSessionState> AiSessions::status_of(const std::string& widget_id) const {
  std::shared_ptr<SessionCore> session;
  {
    std::lock_guard lock(sessions_mu_);
    if (const StartUnderWay* start = starting_.latest_shown(widget_id)) return start->shown;
    auto it = sessions_.find(widget_id);
    if (it == sessions_.end()) return std::nullopt;
    session = it->second.session;
  }
  return session->snapshot();
}

std::optional<std::uint64_t> AiSessions::registered_serial(const std::string& widget_id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(widget_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session->serial;
}

// Lets a session that ends late remove only itself. If serial 3 was replaced by serial 4, a call
// with 3 finds 4 and returns nothing. The child is not stopped here; the handle goes back to the
// caller.
std::optional<AiSessionHandle> AiSessions::remove_if_serial(const std::string& widget_id, std::uint64_t serial) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(widget_id);
  if (it == sessions_.end() || it->second.session->serial != serial) return std::nullopt;
  AiSessionHandle removed = std::move(it->second);
  sessions_.erase(it);
  return removed;
}

// Removing the session and calling off the starts happen under one lock, so a start cannot
// register in between. The result is true if either was found, and a second stop in a row answers
// false. The conversation link stays in place.
bool AiSessions::stop_session(const std::string& widget_id) {
  std::optional<AiSessionHandle> removed;
  std::vector<async::CancellationToken> called_off;
  {
    std::lock_guard lock(sessions_mu_);
    if (auto it = sessions_.find(widget_id); it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
    called_off = starting_.call_off(widget_id);
  }
  wake_called_off(called_off);
  if (!removed) return !called_off.empty();
  removed->session->stop_child_process(true);
  withdraw_token(*removed->session);
  return true;
}

// Links have a mutex of their own. A later link for the same widget replaces the earlier one.
void AiSessions::link_conversation(const std::string& widget_id, std::string conversation_id) {
  std::lock_guard lock(links_mu_);
  conversation_links_[widget_id] = std::move(conversation_id);
}

std::optional<std::string> AiSessions::linked_conversation(const std::string& widget_id) const {
  std::lock_guard lock(links_mu_);
  auto it = conversation_links_.find(widget_id);
  if (it == conversation_links_.end()) return std::nullopt;
  return it->second;
}

void AiSessions::withdraw_token(const SessionCore& session) const {
  withdraw_token(session.token);
}

// Does nothing when no bridge was ever made or the session has no token, so it can be called for
// sessions that never got that far.
void AiSessions::withdraw_token(std::string_view token) const {
  const auto* held = bridge.get();
  if (held && *held && !token.empty()) (*held)->revoke_token(token);
}

// Both maps are swapped out under their locks and worked through afterwards, so no lock is held
// across a `co_await`. Starts are called off in the same step that empties the sessions, so one
// that finishes late is refused by `insert_session`. Kernels are shut down one after another, and
// the sign-ins are cancelled last.
async::Task<void> AiSessions::shutdown_all() {
  std::map<std::string, AiSessionHandle> drained;
  std::vector<async::CancellationToken> called_off;
  {
    std::lock_guard lock(sessions_mu_);
    drained.swap(sessions_);
    called_off = starting_.call_off(std::nullopt);
  }
  wake_called_off(called_off);
  for (auto& [widget, handle] : drained) {
    handle.session->stop_child_process();
    withdraw_token(*handle.session);
  }
  std::map<std::string, std::shared_ptr<AiScriptKernel>> kernels;
  {
    std::lock_guard lock(kernels_mu_);
    kernels.swap(script_kernels_);
  }
  for (auto& [key, kernel] : kernels) co_await kernel->supervisor->shutdown();
  cancel_claude_sign_in();
  cancel_codex_sign_in();
}

std::shared_ptr<AiScriptKernel> AiSessions::find_script_kernel(const std::string& key) const {
  std::lock_guard lock(kernels_mu_);
  auto it = script_kernels_.find(key);
  return it == script_kernels_.end() ? nullptr : it->second;
}

// For a new key the subscript makes an empty entry, so the exchange yields null and there is
// nothing to end.
void AiSessions::put_script_kernel(const std::string& key, std::shared_ptr<AiScriptKernel> kernel) {
  std::shared_ptr<AiScriptKernel> replaced;
  {
    std::lock_guard lock(kernels_mu_);
    replaced = std::exchange(script_kernels_[key], std::move(kernel));
  }
  // The replaced kernel is ended at once: its runs see their channel end.
  if (replaced) replaced->supervisor->kill();
}

// The key is taken by value because this is a task. The kernel leaves the map before the wait, so
// `find_script_kernel` no longer gives it out, and a new kernel put under the same key meanwhile
// is not touched.
async::Task<void> AiSessions::stop_script_kernel(std::string key) {
  std::shared_ptr<AiScriptKernel> removed;
  {
    std::lock_guard lock(kernels_mu_);
    if (auto it = script_kernels_.find(key); it != script_kernels_.end()) {
      removed = std::move(it->second);
      script_kernels_.erase(it);
    }
  }
  if (removed) co_await removed->supervisor->shutdown();
}

// Takes the running sign-in and calls off those still starting under one lock, then ends them
// outside it. `kept` lets a new sign-in clear away the others without calling itself off.
void AiSessions::cancel_claude_sign_in(const StartUnderWay* kept, bool at_once) {
  std::optional<ClaudeSignIn> sign_in;
  std::vector<async::CancellationToken> called_off;
  {
    std::lock_guard lock(claude_sign_in_mu);
    sign_in = std::exchange(claude_sign_in, std::nullopt);
    called_off = claude_sign_in_starting.call_off(std::nullopt, kept);
  }
  if (sign_in && at_once) {
    sign_in->child.end_now();
  } else if (sign_in) {
    sign_in->child.kill();
  }
  wake_called_off(called_off);
}

// The same steps as for Claude, except that the mutex, child and starts sit behind the shared
// `codex_sign_in` object.
void AiSessions::cancel_codex_sign_in(const StartUnderWay* kept, bool at_once) {
  std::optional<process::Child> child;
  std::vector<async::CancellationToken> called_off;
  {
    std::lock_guard lock(codex_sign_in->mu);
    child = std::exchange(codex_sign_in->child, std::nullopt);
    called_off = codex_sign_in->starting.call_off(std::nullopt, kept);
  }
  if (child && at_once) {
    child->end_now();
  } else if (child) {
    child->kill();
  }
  wake_called_off(called_off);
}

AiSessions& ai_sessions(AppState& state) {
  return *ai_sessions_shared(state);
}

// Makes the registry on first use. Tasks should hold this shared pointer across their waits, not
// the plain reference from `ai_sessions`.
std::shared_ptr<AiSessions> ai_sessions_shared(AppState& state) {
  if (const auto* held = state.ai_sessions_slot().get()) return *held;
  return state.ai_sessions_slot().offer(std::make_shared<AiSessions>());
}

// Null until something has needed the registry; unlike `ai_sessions_shared`, it never makes one.
const AiSessions* existing_ai_sessions(const AppState& state) {
  const auto* held = state.ai_sessions_slot().get();
  return held ? held->get() : nullptr;
}

AiSessions* existing_ai_sessions(AppState& state) {
  const auto* held = state.ai_sessions_slot().get();
  return held ? held->get() : nullptr;
}

// Runs until the stream ends or a line is not valid UTF-8; such a line ends the whole collection
// and is not kept. The log line is built before the push, because the push moves the text away,
// and only when debug logging is on.
async::Task<void> collect_error_lines(process::LineReader reader, std::shared_ptr<StderrTail> tail, std::string target,
                                      std::string prefix) {
  while (auto line = co_await reader.next()) {
    if (!::kova::python::valid_utf8(*line)) break;
    if (log::enabled(log::Level::Debug)) log::write_line(log::Level::Debug, target, prefix + *line);
    tail->push(std::move(*line));
  }
}

std::string system_prompt(std::chrono::system_clock::time_point now) {
  // Rounds down to the UTC day, so at 23:59 UTC it is still that day even if the reader's own
  // calendar has moved on. The date is fixed when the prompt is built, and the padding writes
  // month 3 as "03".
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  const std::string today = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  // The text names tools, Python helpers and the <workspace_context> tag by their exact spelling,
  // so a rename elsewhere has to be repeated here.
  return "You are the analyst inside Kova Zirurur, a financial terminal on the reader's own machine. Today is " +
         today +
         " (UTC).\n\n"
         "You answer questions about markets, companies, prices and news using the `kova` tools, which read the "
         "reader's own data providers. Use them rather than memory for anything with a number in it: a price, a "
         "ratio, a date, a headline. If a tool fails, say what it said and answer with what you have; never invent "
         "a figure to fill a gap. Every figure the tools return is a decimal string and an empty string means the "
         "figure is absent, not zero. `news` is what was reported; `xFeed` is what the X accounts the reader "
         "follows are saying. Read both when asked about sentiment, chatter, or what a named account said, and "
         "name the handle a post came from when you quote it.\n\n"
         "A message may open with a <workspace_context> block describing what the reader has on screen: the "
         "symbols in their widgets, the one this chat is linked to. Treat it as what \"this stock\" or \"the "
         "chart\" refers to when the reader does not name a symbol.\n\n"
         "When a question is visual, a surface, a distribution, a scatter, a chart with more than one series, "
         "draw it: write a Python script with writeScript and run it with runScript. `kova` is already imported "
         "there and gives the same data as these tools (kova.history returns a frame indexed by date with Decimal "
         "columns; .astype(float) first and keep the index). Draw with plotly for anything the reader will "
         "rotate, zoom or hover, which is every surface and every comparison of several series, and save it with "
         "kova.artifact(fig, \"name\"); use kova.chart(frame, name=\"name\") for a price series; matplotlib only "
         "for a quick static picture. What a script draws appears in the chat under the run on its own; do not "
         "describe the picture pixel by pixel, say what it shows. Print the numbers you need to reason about. Do "
         "not draw for a question a table answers.\n\n"
         "Write for a professional reading a terminal: lead with the answer, keep numbers in short tables or on "
         "their own line, cite the tool the figure came from when it matters, and stop when the answer is "
         "complete. Do not describe what you are about to do; do it. You are not a licensed adviser and do not "
         "give personalised investment advice; you can explain, compare and compute.";
}

}  // namespace kova::app::ai
