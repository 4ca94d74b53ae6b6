// Finding the AI command-line tools on this machine, and running one briefly with fixed arguments
// (the status probes). Discovery reads only the environment and file metadata, afresh each call.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/process/process.hpp"

namespace kova::python::runtime {
struct ChildOutcome;
}

namespace kova::app::ai {

namespace fs = std::filesystem;

// How the Claude tool is started: its own executable, or Node.js with the tool's script first.
struct ClaudeLaunch {
  fs::path program;
  std::optional<fs::path> script;
  bool operator==(const ClaudeLaunch&) const = default;
};

// npm's global prefix: npm_config_prefix, else $HOME/.local.
std::optional<fs::path> npm_prefix();
// The first folder of the PATH value holding an executable regular file of that name (a link to
// one counts); none when PATH is unset or no folder has it.
std::optional<fs::path> find_on_path(std::string_view name, const char* path_value);
// Where the Codex tool keeps its files: CODEX_HOME as set, else $HOME/.codex.
std::optional<fs::path> codex_home();
// <npm prefix>/bin/codex, else codex on PATH.
std::optional<fs::path> find_codex();
// $HOME/.local/bin/claude, else claude on PATH, else the npm package's cli.js run by node on PATH.
std::optional<ClaudeLaunch> find_claude();

// The lenient base64 of the sign-in token and the script pictures: both alphabets, "=" ends the
// text, any other byte (white space included) fails, a length not a multiple of 4 is accepted.
std::optional<std::string> decode_base64(std::string_view text);

// A finished Codex probe's text: stdout without trailing white space, then stderr's the same way
// on a line of its own when stderr is not blank.
std::string join_probe_output(std::string_view out, std::string_view err);

// The first line of the text that is not blank, without its line ending.
std::optional<std::string> first_non_blank_line(std::string_view text);

// A run that did not finish: past its limit (ended with its whole group), or not started.
struct LimitedRunFailure {
  bool timed_out = false;
  std::string reason;  // the system's text when it did not start
};
// Runs the command to its end or to the limit, whichever comes first; nothing outlives it.
async::Task<std::expected<::kova::python::runtime::ChildOutcome, LimitedRunFailure>> run_with_limit(
    process::Command command, process::GroupTracker* tracker, std::chrono::nanoseconds limit);

// Starts the command as process::spawn does, but waits for its start (a keeper's report, an
// exec, up to the keeper's limit) on a thread of its own: neither another start nor a runtime or
// pool thread waits behind a start that hangs.
async::Task<std::expected<process::Child, process::OsError>> spawn_apart(process::Command command,
                                                                          process::GroupTracker* tracker);

// How long a probe may take before it counts as "it did not answer in time" (and is ended).
inline constexpr std::chrono::seconds probe_limit{20};

// A probe's outcome: its success text, or its failure text.
using ProbeOutcome = std::expected<std::string, std::string>;

async::Task<ProbeOutcome> run_codex_probe(fs::path program, std::vector<std::string> args,
                                          process::GroupTracker* tracker,
                                          std::chrono::nanoseconds limit = probe_limit);
async::Task<ProbeOutcome> run_claude_probe(ClaudeLaunch launch, std::vector<std::string> args,
                                           process::GroupTracker* tracker,
                                           std::chrono::nanoseconds limit = probe_limit);

}  // namespace kova::app::ai
