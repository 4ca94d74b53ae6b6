// Sign-ins. Each Codex sign-in's waiter keeps the number of its own process and ends silently
// once the slot holds another; the Claude sign-in's error stream is read while it runs, so a tool
// that writes much there never stalls before the code arrives. A sign-in is noted in its slot
// from the moment it is asked: cancelled while its program starts, it ends that program and
// answers false.
#include "ai/sign_in.hpp"

#include "ai/cli.hpp"
#include "ai/session_files.hpp"
#include "ai/sessions.hpp"
#include "ai/status.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/python/protocol.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {

// An https address is taken even when an http one stands earlier in the text; http is tried only
// when no https is found. The address ends before the first white space or ellipsis character, or
// at the end of the text, so punctuation directly behind it stays part of it. Text with neither
// scheme gives nullopt.
std::optional<std::string> find_sign_in_address(std::string_view text) {
  auto at = text.find("https://");
  if (at == std::string_view::npos) at = text.find("http://");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at;
  std::size_t end = text.size();
  while (pos < text.size()) {
    // next_char moves pos past the character it reads, so the place before it is kept here. With
    // an address at byte 5 and a space at byte 24, end becomes 24 and bytes 5 to 23 are returned.
    const std::size_t here = pos;
    const char32_t c = text::next_char(text, pos);
    if (text::is_white_space(c) || c == U'\u2026') {
      end = here;
      break;
    }
  }
  return std::string(text.substr(at, end - at));
}

namespace {

constexpr std::string_view codex_sign_in_log = "kova_zirurur_lib::ai_codex";

// Builds one flat JSON event, such as {"kind":"failed","reason":"..."}. The key is used only when
// a field is given, so a bare kind such as "completed" needs neither. The result of the send is
// dropped: a sign-in runs on the same whether or not its event was delivered.
void send_sign_in(const shell::Channel& events, std::string_view kind, std::optional<std::string_view> field = {},
                  std::string_view key = {}) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("kind").string(kind);
  if (field) w.key(key).string(*field);
  w.end_object();
  (void)events.send(std::move(out));
}

// The last 8 lines of both output streams, in the order they came.
struct SignInOutput {
  // Guards the lines, which the watchers of both streams write and the waiter reads. The address
  // flag is atomic instead, so it is tested without this lock.
  std::mutex mu;
  std::deque<std::string> lines;
  std::atomic<bool> address_reported{false};

  void push(std::string line) {
    std::lock_guard lock(mu);
    // Room is made before the push, so the ninth line drops the first and the count stays at 8.
    if (lines.size() >= 8) lines.pop_front();
    lines.push_back(std::move(line));
  }
  // Searches from the newest line back and returns a copy, as the line itself may be dropped once
  // the lock is left. Lines "denied" and then "" give "denied".
  std::optional<std::string> newest_non_blank() {
    std::lock_guard lock(mu);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!text::trim(*it).empty()) return *it;
    }
    return std::nullopt;
  }
};

// Runs once for standard output and once for standard error of the same process, with one
// SignInOutput between them, so the address is found on whichever stream the tool prints it.
async::Task<void> watch_codex_output(process::LineReader reader, std::shared_ptr<SignInOutput> output,
                                     shell::Channel events) {
  std::string seen;
  while (auto line = co_await reader.next()) {
    if (!::kova::python::valid_utf8(*line)) break;
    if (log::enabled(log::Level::Debug)) log::write_line(log::Level::Debug, codex_sign_in_log, "codex login: " + *line);
    output->push(*line);
    // Once either stream has reported the address, lines are still read and kept, since a later
    // failure is explained from them, but the search text stops growing.
    if (output->address_reported.load()) continue;
    seen += *line;
    // The line break is white space to find_sign_in_address, so an address cannot run on into the
    // next line.
    seen += '\n';
    if (auto address = find_sign_in_address(seen)) {
      // Both watchers may find an address at the same moment; the exchange lets only the first of
      // them send browserOpened.
      if (!output->address_reported.exchange(true)) send_sign_in(events, "browserOpened", *address, "url");
    }
  }
}

// How the wait ended: Abandoned means the time limit passed, and Silent means the slot no longer
// holds this sign-in's process, so no event may be sent for it.
enum class Outcome { Completed, Failed, Abandoned, Silent };

async::Task<void> await_codex_sign_in(std::shared_ptr<AiSessions> ai, std::shared_ptr<CodexSignInSlot> slot,
                                      std::uint64_t number, std::shared_ptr<SignInOutput> output,
                                      shell::Channel events, process::GroupTracker* tracker) {
  const AiLimits limits = ai->limits;
  const CliLimits probe{limits.probe};
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = Outcome::Silent;
  for (;;) {
    // The limit is tested between rounds only, so the wait can outlast it by a poll pause and a
    // status probe.
    if (std::chrono::steady_clock::now() - started > limits.browser_sign_in) {
      outcome = Outcome::Abandoned;
      break;
    }
    co_await async::sleep_for(limits.poll);
    std::optional<process::ExitStatus> exited;
    {
      // The process is looked at under the lock because a cancel or a newer sign-in may take it
      // out of the slot. The block ends before the status probe, so the lock is not held while
      // this coroutine waits.
      std::lock_guard lock(slot->mu);
      if (!slot->child || slot->number != number) break;
      exited = slot->child->try_wait();
    }
    // The tool's own status decides, not the exit code: a sign-in that reads as logged in is
    // completed even while its process still runs or after it exited with an error.
    auto status = co_await codex_cli_status(tracker, probe);
    if (status.logged_in) {
      outcome = Outcome::Completed;
      break;
    }
    if (!exited) continue;
    if (!exited->success()) {
      outcome = Outcome::Failed;
      break;
    }
    // The process ended well but the probe did not yet show a login. One more poll interval (1.5
    // seconds by default) is allowed, and the second probe is final.
    co_await async::sleep_for(limits.poll);
    auto again = co_await codex_cli_status(tracker, probe);
    outcome = again.logged_in ? Outcome::Completed : Outcome::Failed;
    break;
  }
  if (outcome == Outcome::Silent) co_return;
  std::optional<process::Child> ended;
  {
    std::lock_guard lock(slot->mu);
    // The number is tested again because the probes ran without the lock. Taking the process out
    // here makes this waiter the one that ends it and reports the outcome.
    if (slot->child && slot->number == number) ended = std::exchange(slot->child, std::nullopt);
  }
  // Replaced or cancelled while its last probe ran: the outcome is no longer this sign-in's.
  if (!ended) co_return;
  ended->kill();
  if (outcome == Outcome::Completed) {
    log::write_line(log::Level::Info, codex_sign_in_log, "codex sign-in completed");
    send_sign_in(events, "completed");
  } else if (outcome == Outcome::Failed) {
    // The newest output line is given as the reason, with a fixed text when the tool printed
    // nothing but blank lines.
    const std::string reason = output->newest_non_blank().value_or("the tool did not sign in");
    log::write_line(log::Level::Warn, codex_sign_in_log, "codex sign-in failed: " + reason);
    send_sign_in(events, "failed", reason, "reason");
  } else {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.browser_sign_in).count();
    log::write_line(log::Level::Warn, codex_sign_in_log,
                    "codex sign-in abandoned after " + std::to_string(seconds) + " seconds");
    send_sign_in(events, "failed", "the sign-in was not finished in the browser", "reason");
  }
}

async::Task<void> watch_claude_output(process::LineReader reader, shell::Channel events) {
  std::string seen;
  bool address = false, prompt = false;
  // Read in chunks rather than lines, because a prompt that waits for input need not end with a
  // line break. The loop goes on after both events are sent, so the tool's output pipe keeps being
  // emptied.
  while (auto chunk = co_await reader.next_chunk(512)) {
    seen += lossy_utf8(*chunk);
    if (!address) {
      if (auto found = find_sign_in_address(seen)) {
        address = true;
        send_sign_in(events, "browserOpened", *found, "url");
      }
    }
    // The search covers all the text so far, so the phrase is found even when it is split between
    // chunks, as "Paste co" and "de here". The flag keeps the event from being sent again on later
    // chunks.
    if (!prompt && seen.find("Paste code here") != std::string::npos) {
      prompt = true;
      send_sign_in(events, "awaitingCode");
    }
  }
}

// The whole error stream, kept to explain a refused code (at most 1 MiB of it).
async::Task<std::string> drain_errors(process::LineReader reader) {
  std::string all;
  while (auto chunk = co_await reader.next_chunk(8192)) {
    // Past the limit, chunks are still read but dropped, so the tool cannot block on a full error
    // pipe. The size is tested before a whole chunk is added, so the last one may carry the text
    // slightly past the limit.
    if (all.size() < (1u << 20)) all += *chunk;
  }
  co_return all;
}

}  // namespace

}  // namespace kova::app::ai

namespace kova::app::commands {

namespace {

// The sign-in's program once started (or why it did not start); none when the sign-in was
// called off while its program started.
async::Task<std::optional<std::expected<process::Child, AppError>>> start_sign_in_program(
    const ai::StartUnderWay& noted, process::Command command, process::GroupTracker* tracker) {
  // The wait for the start ends as soon as the note's token is cancelled. The result has two
  // layers: an empty optional means called off, and an error inside it means the program could not
  // be started.
  auto spawning = ai::spawn_apart(std::move(command), tracker);
  auto spawned = co_await noted.wake.run_until_cancelled(std::move(spawning));
  // The token is tested as well as the result, since a cancel may arrive just as the program has
  // started.
  if (!spawned || noted.wake.is_cancelled()) co_return std::nullopt;
  if (!*spawned) co_return std::unexpected(ai::refusal("could not start the sign-in: " + spawned->error().text()));
  co_return std::move(**spawned);
}

// Answers true once the process is kept in the slot, false when the sign-in was called off, and an
// error when it could not start. The note is owned by this coroutine, so a cancel can find the
// start for as long as it runs.
async::Task<std::expected<bool, AppError>> start_codex_sign_in(std::shared_ptr<ai::AiSessions> ai,
                                                               std::unique_ptr<ai::StartNote> noted,
                                                               process::Command command, shell::Channel events,
                                                               process::GroupTracker* tracker) {
  auto slot = ai->codex_sign_in;
  auto started = co_await start_sign_in_program(*noted->start(), std::move(command), tracker);
  if (!started) co_return false;
  if (!*started) co_return std::unexpected(std::move(started->error()));
  auto& child = *started;
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(ai::refusal("the sign-in has no output"));
  auto err = child->take_stderr();
  if (!err) co_return std::unexpected(ai::refusal("the sign-in has no error stream"));
  // Numbers begin at 1, as fetch_add returns the value before the addition, so none equals the 0
  // of a slot that was never filled.
  const std::uint64_t number = ai->next_sign_in.fetch_add(1) + 1;
  bool called_off = false;
  {
    // Declared before the lock, so a process replaced here is destroyed after the lock is
    // released.
    std::optional<process::Child> earlier;
    std::lock_guard lock(slot->mu);
    // Read under the same lock that stores the process. A cancel therefore either came before, and
    // is seen here, or comes after, and finds the process in the slot; the earlier test of the
    // token alone would leave a gap between the two.
    called_off = (*noted)->called_off;
    if (!called_off) {
      earlier = std::exchange(slot->child, std::move(*child));
      slot->number = number;
    }
  }
  if (called_off) {
    // The process was not moved into the slot on this path, so child still owns it.
    child->kill();
    co_return false;
  }
  log::write_line(log::Level::Info, ai::codex_sign_in_log, "codex sign-in started");
  auto output = std::make_shared<ai::SignInOutput>();
  async::spawn(ai::watch_codex_output(process::LineReader(std::move(out)), output, events));
  async::spawn(ai::watch_codex_output(process::LineReader(std::move(err)), output, events));
  // Started after the slot holds the process and its number; a waiter that found another number
  // there would end silently.
  async::spawn(ai::await_codex_sign_in(ai, slot, number, output, events, tracker));
  co_return true;
}

// Follows the same steps as the Codex start, but keeps the input writer with the process, because
// ai_submit_login_code later writes the code to it. No waiter is started: the outcome is settled
// when the code is submitted.
async::Task<std::expected<bool, AppError>> start_claude_sign_in(std::shared_ptr<ai::AiSessions> ai,
                                                                std::unique_ptr<ai::StartNote> noted,
                                                                process::Command command, shell::Channel events,
                                                                process::GroupTracker* tracker) {
  auto started = co_await start_sign_in_program(*noted->start(), std::move(command), tracker);
  if (!started) co_return false;
  if (!*started) co_return std::unexpected(std::move(started->error()));
  auto& child = *started;
  auto in = child->take_stdin();
  if (!in) co_return std::unexpected(ai::refusal("the sign-in has no input"));
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(ai::refusal("the sign-in has no output"));
  auto err = child->take_stderr();
  ai::ClaudeSignIn sign_in{std::move(*child), process::PipeWriter(std::move(in)), events, std::nullopt};
  // A missing error stream is no failure here; a refused code is then explained by a fixed text.
  if (err) sign_in.error_text = async::spawn(ai::drain_errors(process::LineReader(std::move(err))));
  bool called_off = false;
  std::optional<ai::ClaudeSignIn> earlier;
  {
    std::lock_guard lock(ai->claude_sign_in_mu);
    called_off = (*noted)->called_off;
    // sign_in is moved from only when it is kept, so the called-off path below can still end its
    // process.
    if (!called_off) earlier = std::exchange(ai->claude_sign_in, std::move(sign_in));
  }
  if (called_off) {
    sign_in.child.kill();
    co_return false;
  }
  if (earlier) earlier->child.kill();
  // Watched once it is kept: a sign-in called off says nothing on its channel.
  async::spawn(ai::watch_claude_output(process::LineReader(std::move(out)), events));
  co_return true;
}

}  // namespace

// Both act as their calls arrive, in that order: a sign-in is noted (and the earlier one of its
// tool called off) before the next line is taken, so that a cancel on a later line always finds it.
async::Task<std::expected<bool, AppError>> ai_begin_login(Context& ctx, const domain::AiProvider& provider,
                                                          const shell::Channel& events) {
  // This is a plain function that returns a task, not a coroutine itself: the note and the
  // cancelling are done before it returns, and only the program's start is left to the task.
  AppState& state = ctx.state();
  auto ai = ai::ai_sessions_shared(state);
  process::GroupTracker* tracker = &state.child_processes();
  process::Command command;
  if (provider == domain::AiProvider::Chatgpt) {
    auto slot = ai->codex_sign_in;
    // Known from now on: a cancel given while the program starts is kept, and answered false.
    auto noted = std::make_unique<ai::StartNote>(slot->mu, slot->starting);
    auto program = ai::find_codex();
    if (!program) return answer_now<bool, AppError>(std::unexpected(ai::refusal("The Codex tool is not installed.")));
    // The new start's own note is passed as the one to keep, else it would call itself off. This
    // comes after the program is found, so a missing tool leaves a running sign-in as it was.
    ai->cancel_codex_sign_in(noted->start().get(), true);
    command.program = *program;
    command.args = {"login"};
    return start_codex_sign_in(std::move(ai), std::move(noted), std::move(command), events, tracker);
  }
  auto noted = std::make_unique<ai::StartNote>(ai->claude_sign_in_mu, ai->claude_sign_in_starting);
  auto launch = ai::find_claude();
  if (!launch) return answer_now<bool, AppError>(std::unexpected(ai::refusal("The Claude tool is not installed.")));
  ai->cancel_claude_sign_in(noted->start().get(), true);
  command.program = launch->program;
  // When the launch names a script, it must be the first argument, before the tool's own, since
  // the program is then what runs the script.
  if (launch->script) command.args.push_back(launch->script->string());
  command.args.insert(command.args.end(), {"auth", "login", "--claudeai"});
  // The code is written to this pipe later; without it start_claude_sign_in refuses for want of an
  // input.
  command.in = process::Stdio::Pipe;
  return start_claude_sign_in(std::move(ai), std::move(noted), std::move(command), events, tracker);
}

async::Task<std::expected<bool, AppError>> ai_cancel_login(Context& ctx, const domain::AiProvider& provider) {
  // Uses the state only if it exists already, as a cancel has nothing to end when no AI state was
  // made. The answer is true in either case.
  ai::AiSessions* ai = ai::existing_ai_sessions(ctx.state());
  if (ai != nullptr) {
    if (provider == domain::AiProvider::Chatgpt) {
      ai->cancel_codex_sign_in(nullptr, true);
    } else {
      ai->cancel_claude_sign_in(nullptr, true);
    }
  }
  return answer_now<bool, AppError>(true);
}

async::Task<std::expected<JsonText, AppError>> ai_submit_login_code(Context& ctx, const domain::AiProvider& provider,
                                                                    const std::string& code) {
  AppState& state = ctx.state();
  // The length in bytes is tested before the sign-in is taken out, so an overlong code leaves it
  // waiting for another try.
  if (code.size() > 4096) co_return std::unexpected(ai::refusal("That is not a sign-in code."));
  if (provider == domain::AiProvider::Chatgpt) {
    co_return std::unexpected(ai::refusal("ChatGPT signs in from the browser and needs no code."));
  }
  auto ai = ai::ai_sessions_shared(state);
  std::optional<ai::ClaudeSignIn> sign_in;
  {
    std::lock_guard lock(ai->claude_sign_in_mu);
    // Taking the sign-in out makes this call its sole owner while it waits for the tool; a second
    // code submitted meanwhile is told that none is waiting.
    sign_in = std::exchange(ai->claude_sign_in, std::nullopt);
  }
  if (!sign_in) co_return std::unexpected(ai::refusal("No sign-in is waiting for a code. Start again."));
  const std::string_view trimmed = text::trim(code);
  // A blank code is not handed over. The sign-in goes back into its slot, so the user can paste
  // again without starting anew.
  if (trimmed.empty()) {
    std::optional<ai::ClaudeSignIn> meanwhile;
    {
      std::lock_guard lock(ai->claude_sign_in_mu);
      meanwhile = std::exchange(ai->claude_sign_in, std::move(sign_in));
    }
    // A sign-in stored meanwhile is let go without being ended, as the put-back replaces it.
    if (meanwhile) meanwhile->child = process::Child();
    co_return std::unexpected(ai::refusal("Paste the code first."));
  }
  std::string line(trimmed);
  line.push_back('\n');
  auto written = co_await sign_in->input->write_all(std::move(line));
  if (!written) {
    sign_in->child = process::Child();
    co_return std::unexpected(ai::refusal("could not hand the code to the tool: " + written.error()));
  }
  // Closing the input after the line tells the tool that nothing more will come.
  sign_in->input->close();
  const auto limit = ai->limits.code_step;
  const auto handed = std::chrono::steady_clock::now();
  std::optional<process::ExitStatus> exited;
  // The process is tested before each pause, so one that has already ended costs no wait. When the
  // limit passes (90 seconds by default), exited stays empty and the process is killed below.
  while (!(exited = sign_in->child.try_wait())) {
    if (std::chrono::steady_clock::now() - handed > limit) break;
    co_await async::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<std::string> reason;
  if (!exited) {
    sign_in->child.kill();
    reason = "the tool did not finish signing in";
  } else if (!exited->success()) {
    std::string errors;
    if (sign_in->error_text) {
      // The process has exited, so its error stream is expected to end and the text collected
      // since the start can be joined. Text that is not valid UTF-8 is left out, and the fixed
      // reason is used.
      auto drained = co_await sign_in->error_text->join();
      if (drained && ::kova::python::valid_utf8(*drained)) errors = std::move(*drained);
    }
    reason = ai::first_non_blank_line(errors).value_or("the tool rejected the code");
  }
  if (reason) {
    // A failure is told twice: as an event on the channel given when the sign-in began, and as
    // this call's error.
    ai::send_sign_in(sign_in->events, "failed", *reason, "reason");
    co_return std::unexpected(ai::refusal("Sign-in failed: " + *reason));
  }
  ai::send_sign_in(sign_in->events, "completed");
  // The completed event goes out before this probe, so the widget need not wait for it. The answer
  // is the tool's status as read after the sign-in.
  auto status = co_await ai::claude_cli_status(&state.child_processes(), ai::CliLimits{ai->limits.probe});
  co_return JsonText{json::to_json(status)};
}

}  // namespace kova::app::commands
