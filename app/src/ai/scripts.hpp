// The scripts an assistant writes into its conversation's project, their runs in the managed
// Python runtime and the artifacts they leave, and the bridge's three script tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/events.hpp"
#include "commands/adapter.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/domain/quant.hpp"
#include "kova/json/value.hpp"
#include "kova/mcp/bridge.hpp"
#include "kova/python/supervisor.hpp"
#include "python/kernel_pump.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::ai {

namespace fs = std::filesystem;

enum class AiArtifactKind : std::uint8_t { Image, Chart, Html, Table };
std::string_view artifact_kind_text(AiArtifactKind kind);

struct AiSessionArtifact {
  std::string name;
  std::string file;
  AiArtifactKind kind = AiArtifactKind::Image;
  bool operator==(const AiSessionArtifact&) const = default;
};

struct AiScriptRun {
  std::string script;
  std::string stdout_text;
  std::vector<AiSessionArtifact> artifacts;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;
  bool ok() const { return !error; }
};

// One conversation's kernel, shared by its runs; a run holds `events` for its whole length. Its
// host calls keep to the bounds of every kernel's, and each ends with the run that took it.
struct AiScriptKernel {
  std::shared_ptr<::kova::python::supervisor::KernelSupervisor> supervisor;
  async::Mutex<::kova::python::supervisor::KernelEventReceiver> events;
  std::atomic<std::uint64_t> next_run{0};
  python::KernelHostCalls host_calls;
  AiScriptKernel(AppState& state, std::shared_ptr<::kova::python::supervisor::KernelSupervisor> s,
                 ::kova::python::supervisor::KernelEventReceiver e)
      : supervisor(std::move(s)), events(std::move(e)), host_calls(state, supervisor) {}
};

// "AI-" and the trimmed id: 1 to 64 ASCII letters, digits, "-" and "_".
std::expected<std::string, std::string> check_conversation_id(std::string_view id);
// The stem (1 to 80 ASCII letters, digits, "-" and "_") and ".py".
std::expected<std::string, std::string> check_script_name(std::string_view name);
// The artifact a file name makes by its suffix, or none.
std::optional<AiSessionArtifact> artifact_kind(std::string_view file);
std::string sanitize_file_stem(std::string_view text);
std::string artifact_stem(const std::optional<std::string>& name, std::string_view fallback);
std::string base64_encode(std::string_view bytes);

// A run's artifacts: named and written as they come.
struct ArtifactContext {
  std::uint32_t counter = 0;
  std::string script_stem;
  std::vector<AiSessionArtifact> artifacts;
  fs::path folder;
};
// Nothing when written, else the line the run adds to its output. A stem this run has used takes
// "-" and the number of its artifacts plus one (or the next number the run has not used); a file
// of an earlier run with the same name is replaced.
std::optional<std::string> write_artifact(ArtifactContext& context, const std::optional<std::string>& name,
                                          AiArtifactKind kind, std::string_view data);

// The hint for a chart whose first point's time is a row number, with its line feed.
std::optional<std::string> chart_row_axis_hint(std::string_view label,
                                               const std::vector<::kova::python::event::ChartSeries>& series);
// ename: evalue, with the last non-blank traceback line in brackets when it adds something.
std::string python_error_text(const ::kova::python::event::Error& error);
// The output cut to 16,384 characters with its mark, when it reached them.
std::string limit_output(std::string output);
// The prologue the script's code follows: kova imported and the conversation folder entered.
std::string script_prologue(const fs::path& folder);

struct AiScriptListing {
  std::string project;
  std::vector<domain::QuantScript> scripts;
  std::vector<AiSessionArtifact> artifacts;
};

std::expected<AiScriptListing, std::string> list_scripts(const AppState& state, std::string_view conversation);
std::string listing_json(const AiScriptListing& listing);
// {"name","kind","file","text","base64"}.
std::expected<std::string, std::string> read_artifact_json(const AppState& state, std::string_view conversation,
                                                           std::string_view file);
std::string script_run_json(const AiScriptRun& run);

// Runs one script of the conversation; a failure text when the run never started.
async::Task<std::expected<AiScriptRun, std::string>> run_script(AppState& state, std::string conversation,
                                                               std::string name);

bool is_script_tool(std::string_view tool);
async::Task<mcp::ToolOutcome> script_tool(AppState& state, std::string widget_id, std::string tool, json::Value args);

}  // namespace kova::app::ai

namespace kova::app::commands {

async::Task<std::expected<JsonText, AppError>> ai_list_scripts(Context& ctx, const std::string& conversation);
async::Task<std::expected<JsonText, AppError>> ai_read_artifact(Context& ctx, const std::string& conversation,
                                                                const std::string& file);
async::Task<std::expected<JsonText, AppError>> ai_run_script(Context& ctx, const std::string& conversation,
                                                             const std::string& name);

}  // namespace kova::app::commands
