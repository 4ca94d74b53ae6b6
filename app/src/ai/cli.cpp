// Discovery of the AI tools (Linux places, tried in a fixed order) and the probe runner.
#include "ai/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/python/runtime.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {
namespace {

// Looks for the two tools' executables in fixed places and on PATH, and runs them for short
// probes. Both probes go through run_limited to run_with_limit, where a timer task cancels the
// token that the child run was given, and then turn the finished run into a success text or a
// failure text by rules of their own. spawn_apart is a separate way in: it starts a process on a
// detached thread and hands the result back over a channel.
const char* env(const char* name) {
  return std::getenv(name);
}

// A regular file after following links, optionally executable by us.
bool is_file(const fs::path& path, bool executable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !executable || ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> executable_at(fs::path path) {
  if (is_file(path, true)) return path;
  return std::nullopt;
}

}  // namespace

// Only the line ending is taken off the line returned; its other white space stays. "\r\n
// \nabc\r\n" gives an empty line, then a blank one, then "abc". A last line without a line feed
// counts too.
std::optional<std::string> first_non_blank_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

namespace {

// Aborted while it sleeps, it never reaches the cancel, which is how a run that ends in time keeps
// its token uncancelled.
async::Task<void> cancel_after(async::CancellationToken token, std::chrono::nanoseconds limit) {
  co_await async::sleep_for(limit);
  token.cancel();
}

// A probe's failure text: its own for a run past the limit.
async::Task<std::expected<::kova::python::runtime::ChildOutcome, std::string>> run_limited(process::Command command,
                                                                          process::GroupTracker* tracker,
                                                                          std::chrono::nanoseconds limit) {
  auto outcome = co_await run_with_limit(std::move(command), tracker, limit);
  if (outcome) co_return std::move(*outcome);
  // A timed-out run carries an empty reason, so its text has to be made here.
  if (outcome.error().timed_out) co_return std::unexpected(std::string("it did not answer in time"));
  co_return std::unexpected(std::move(outcome.error().reason));
}

}  // namespace

async::Task<std::expected<::kova::python::runtime::ChildOutcome, LimitedRunFailure>> run_with_limit(
    process::Command command, process::GroupTracker* tracker, std::chrono::nanoseconds limit) {
  async::CancellationToken token;
  // The timer starts before the child does, so the time the start takes counts towards the limit.
  auto timer = async::spawn(cancel_after(token, limit));
  auto outcome = co_await ::kova::python::runtime::run_child(std::move(command), token, tracker);
  timer.abort();
  if (outcome) co_return std::move(*outcome);
  // The token is local and only the timer cancels it here, so a cancelled run means the limit was
  // reached.
  if (outcome.error().kind == ::kova::python::runtime::RuntimeError::Kind::Cancelled) {
    co_return std::unexpected(LimitedRunFailure{true, {}});
  }
  co_return std::unexpected(
      LimitedRunFailure{false, outcome.error().detail.empty() ? outcome.error().text() : outcome.error().detail});
}

// A variable that is set but empty counts as unset, so it never yields a path relative to the
// working folder.
std::optional<fs::path> npm_prefix() {
  if (const char* prefix = env("npm_config_prefix"); prefix && *prefix) return fs::path(prefix);
  if (const char* home = env("HOME"); home && *home) return fs::path(home) / ".local";
  return std::nullopt;
}

// Entries are tried in order and the first match wins: "/a::/b" tries /a, skips the empty entry,
// then tries /b. The name must be relative, as joining an absolute one to a folder would replace
// the folder.
std::optional<fs::path> find_on_path(std::string_view name, const char* path_value) {
  if (path_value == nullptr) return std::nullopt;
  std::string_view rest(path_value);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry would mean the working folder: never searched.
    if (!entry.empty()) {
      if (auto found = executable_at(fs::path(entry) / name)) return found;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> codex_home() {
  if (const char* home = env("CODEX_HOME")) return fs::path(home);
  if (const char* home = env("HOME"); home && *home) return fs::path(home) / ".codex";
  return std::nullopt;
}

// The npm prefix is asked first, so a copy there wins over one earlier on PATH; a prefix without
// the tool falls through to PATH.
std::optional<fs::path> find_codex() {
  const char* path = env("PATH");
  if (auto prefix = npm_prefix()) {
    if (auto found = executable_at(*prefix / "bin" / "codex")) return found;
  }
  return find_on_path("codex", path);
}

std::optional<ClaudeLaunch> find_claude() {
  const char* path = env("PATH");
  if (const char* home = env("HOME"); home && *home) {
    if (auto found = executable_at(fs::path(home) / ".local" / "bin" / "claude")) return ClaudeLaunch{*found, {}};
  }
  if (auto found = find_on_path("claude", path)) return ClaudeLaunch{*found, {}};
  if (auto prefix = npm_prefix()) {
    fs::path script = *prefix / "lib" / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.js";
    // Node.js reads the script, so it need only be a regular file; node itself must be executable.
    // Without node on PATH the script is of no use and nothing is found.
    if (is_file(script, false)) {
      if (auto node = find_on_path("node", path)) return ClaudeLaunch{*node, script};
    }
  }
  return std::nullopt;
}

// Each character adds 6 bits and a byte leaves as soon as 8 are held. "TWE=" has the values 19, 22
// and 4: after 12 bits 77 ('M') goes out and 4 bits stay, after 6 more 97 ('a') goes out and 2
// stay, which are dropped at "=".
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : text) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    // Bits already written are not cleared: they move up and out of the 32-bit word, and the 0xff
    // mask below hides those still in it.
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  return out;
}

std::string join_probe_output(std::string_view out, std::string_view err) {
  std::string joined(text::trim_end(out));
  if (!text::trim(err).empty()) {
    // The line feed goes in only between two texts: "a\n" and "b\n" give "a\nb", while a blank
    // stdout gives just "b".
    if (!joined.empty()) joined.push_back('\n');
    joined += text::trim_end(err);
  }
  return joined;
}

async::Task<ProbeOutcome> run_codex_probe(fs::path program, std::vector<std::string> args,
                                          process::GroupTracker* tracker, std::chrono::nanoseconds limit) {
  process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  auto finished = co_await run_limited(std::move(command), tracker, limit);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  if (finished->status.success()) co_return join_probe_output(finished->out, finished->err);
  // After a failed exit stdout is asked before stderr, and the fixed text is used only when both
  // are blank.
  if (auto line = first_non_blank_line(finished->out)) co_return std::unexpected(std::move(*line));
  if (auto line = first_non_blank_line(finished->err)) co_return std::unexpected(std::move(*line));
  co_return std::unexpected(std::string("it exited without a word"));
}

async::Task<std::expected<process::Child, process::OsError>> spawn_apart(process::Command command,
                                                                          process::GroupTracker* tracker) {
  auto channel = async::mpsc::unbounded_channel<std::expected<process::Child, process::OsError>>();
  // The thread owns the command and the sender, so it can outlast this coroutine. The tracker is
  // held as a bare pointer and must therefore live until the start has returned, even when no one
  // waits for it any more.
  auto starting = [command = std::move(command), tracker, sender = std::move(channel.first)] {
    (void)sender.send(process::spawn(command, tracker));  // a start no one waits for any more ends
  };
  try {
    std::thread(std::move(starting)).detach();
  } catch (const std::system_error& e) {
    // No thread could be made, so nothing was started; the caller gets the system's error code as
    // for a failed spawn.
    co_return std::unexpected(process::OsError{e.code().value()});
  }
  auto started = co_await channel.second.recv();
  // The channel closed without a result, which is reported as a temporary failure to start.
  if (!started) co_return std::unexpected(process::OsError{EAGAIN});
  co_return std::move(*started);
}

async::Task<ProbeOutcome> run_claude_probe(ClaudeLaunch launch, std::vector<std::string> args,
                                           process::GroupTracker* tracker, std::chrono::nanoseconds limit) {
  process::Command command;
  command.program = std::move(launch.program);
  // The script has to come before the probe's own arguments, or Node.js would take those as its
  // own.
  if (launch.script) command.args.push_back(launch.script->string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto finished = co_await run_limited(std::move(command), tracker, limit);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // Unlike the Codex probe, any non-blank stdout counts as an answer even when the exit status is
  // a failure, and it is returned untrimmed with stderr left out.
  if (finished->status.success() || !text::trim(finished->out).empty()) co_return std::move(finished->out);
  // The first line of stderr, even an empty one.
  const std::string_view err = finished->err;
  if (err.empty()) co_return std::unexpected(std::string("it exited without a word"));
  std::string_view line = err.substr(0, err.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  co_return std::unexpected(std::string(line));
}

}  // namespace kova::app::ai
