// Scripts, artifacts and script runs. A conversation's scripts and artifacts live in its own
// project ("AI-" and its id) of the project store; its runs share one kernel, one run at a time.
#include "ai/scripts.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ai/cli.hpp"
#include "ai/session_files.hpp"
#include "ai/sessions.hpp"
#include "core/state.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/python/projects.hpp"
#include "kova/python/protocol.hpp"
#include "kova/python/runtime.hpp"
#include "kova/shell/shell.hpp"
#include "kova/text/utf8.hpp"
#include "python/kernel_commands.hpp"
#include "python/kernel_pump.hpp"
#include "python/runtime_install.hpp"

namespace kova::app::ai {

namespace apps = ::kova::python::apps;
namespace pev = ::kova::python::event;

namespace {

// A runtime error fails the AI's call with its display text, its kind's prefix included.
std::string runtime_error_text(const ::kova::python::runtime::RuntimeError& e) { return e.text(); }

constexpr std::string_view scripts_log = "kova_zirurur_lib::ai_scripts";
// Counted in characters, not bytes. The run loop stops adding printed text once this many are
// held, and limit_output makes the exact cut at the end, so both must use the same number.
constexpr std::size_t output_limit = 16'384;

// Fixed ASCII ranges, so the locale plays no part. Neither a dot nor a slash passes, which keeps a
// name built from these characters to one path component without an extension.
bool plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// True for an empty text as well, so callers test for emptiness themselves.
bool plain_name(std::string_view text) {
  return std::all_of(text.begin(), text.end(), plain_name_char);
}

// These must stay in step with the suffixes artifact_kind looks for: a file written under a suffix
// it does not know would be left out of list_scripts and refused by read_artifact_json.
std::string_view suffix_of(AiArtifactKind kind) {
  switch (kind) {
    case AiArtifactKind::Image: return ".png";
    case AiArtifactKind::Chart: return ".chart.json";
    case AiArtifactKind::Html: return ".html";
    case AiArtifactKind::Table: return ".table.json";
  }
  // Reached only by a value outside the enum. artifact_kind_text falls back to the same kind, so
  // the file and its label still agree.
  return ".png";
}

// A state without a data root becomes an error here, so the callers can pass it on like any other
// refusal.
std::expected<fs::path, std::string> projects_root(const AppState& state) {
  const fs::path* root = state.data_root();
  if (root == nullptr) return std::unexpected(std::string("local storage unavailable"));
  return apps::projects_dir(*root);
}

// A conversation's project: the projects' root, the project's name and its folder (which need
// not exist yet).
struct ConversationProject {
  fs::path root;
  std::string project;
  fs::path folder;
};

// Shared by listing_json and script_run_json, so an artifact has the same shape whether it comes
// from a listing or from a run.
void write_artifact_entry(json::Writer& w, const AiSessionArtifact& a) {
  w.begin_object().key("name").string(a.name).key("kind").string(artifact_kind_text(a.kind)).key("file").string(a.file);
  w.end_object();
}

}  // namespace

std::string_view artifact_kind_text(AiArtifactKind kind) {
  switch (kind) {
    case AiArtifactKind::Image: return "image";
    case AiArtifactKind::Chart: return "chart";
    case AiArtifactKind::Html: return "html";
    case AiArtifactKind::Table: return "table";
  }
  return "image";
}

// Accepts 1 to 64 bytes after trimming: " abc_1 " gives "AI-abc_1", while "a.b" and "a/b" are
// refused. The result is the project's name and also the key of the conversation's kernel, so
// run_script and script_tool must both get it from here to reach the same kernel.
std::expected<std::string, std::string> check_conversation_id(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  if (trimmed.empty() || trimmed.size() > 64 || !plain_name(trimmed)) {
    return std::unexpected(std::string("that is not a conversation id"));
  }
  return "AI-" + std::string(trimmed);
}

namespace {

// Looks up names and paths only and makes no project. Listing and reading go through it directly,
// so looking at a conversation that has saved nothing does not create its folder; the writing
// paths use open_conversation_project.
std::expected<ConversationProject, std::string> conversation_project(const AppState& state,
                                                                    std::string_view conversation) {
  auto root = projects_root(state);
  if (!root) return std::unexpected(root.error());
  auto project = check_conversation_id(conversation);
  if (!project) return std::unexpected(project.error());
  auto folder = apps::join_checked_name(*root, *project);
  if (!folder) return std::unexpected(folder.error().text());
  return ConversationProject{std::move(*root), std::move(*project), std::move(*folder)};
}

}  // namespace

// "plot" and "plot.py" both give "plot.py". The suffix comes off before the checks, so the 80
// bytes are the stem's alone, ".py" by itself is refused as empty and "a.b.py" is refused for its
// inner dot. Callers rely on the result ending in exactly one ".py".
std::expected<std::string, std::string> check_script_name(std::string_view name) {
  std::string_view stem = text::trim(name);
  if (stem.size() >= 3 && stem.ends_with(".py")) stem.remove_suffix(3);
  if (stem.empty() || stem.size() > 80 || !plain_name(stem)) {
    return std::unexpected(std::string("a script name is letters, digits, - and _, with or without .py"));
  }
  return std::string(stem) + ".py";
}

// The kind is read from the name alone, not from the content. "sales.chart.json" gives the name
// "sales" and the kind Chart; a plain "sales.json" is no artifact. A file called just ".png"
// matches with an empty name, which is why read_artifact_json tests the name as well.
std::optional<AiSessionArtifact> artifact_kind(std::string_view file) {
  AiArtifactKind kind;
  std::size_t cut = 0;
  if (file.size() >= 11 && file.ends_with(".chart.json")) {
    kind = AiArtifactKind::Chart;
    cut = 11;
  } else if (file.size() >= 11 && file.ends_with(".table.json")) {
    kind = AiArtifactKind::Table;
    cut = 11;
  } else if (file.size() >= 4 && file.ends_with(".png")) {
    kind = AiArtifactKind::Image;
    cut = 4;
  } else if (file.size() >= 5 && file.ends_with(".html")) {
    kind = AiArtifactKind::Html;
    cut = 5;
  } else {
    return std::nullopt;
  }
  return AiSessionArtifact{std::string(file.substr(0, file.size() - cut)), std::string(file), kind};
}

// Each character becomes one output byte, kept or turned into a dash, and then the dashes at both
// ends go. Dashes inside are not merged: "(My plot: 1)" gives "My-plot--1". A text with nothing to
// keep gives an empty string, which artifact_stem replaces with its fallback.
std::string sanitize_file_stem(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // n counts characters while pos counts bytes, so a character of several bytes uses up one of the
  // 80 places and leaves a single dash.
  for (std::size_t n = 0; n < 80 && pos < text.size(); ++n) {
    const std::size_t at = pos;
    const char32_t c = text::next_char(text, pos);
    // The test on c comes first so that text[at] is judged only when it is a whole ASCII character
    // and not the lead byte of a longer one.
    const bool keep = c < 0x80 && plain_name_char(text[at]) && text[at] != '-';
    out.push_back(keep ? text[at] : '-');
  }
  const auto first = out.find_first_not_of('-');
  // With one character known not to be a dash, find_last_not_of below must find one too, so the
  // length cannot wrap.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string artifact_stem(const std::optional<std::string>& name, std::string_view fallback) {
  const std::string_view chosen = name ? std::string_view(*name) : fallback;
  std::string stem = sanitize_file_stem(text::trim(chosen));
  if (stem.empty()) return std::string(fallback);
  return stem;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final size: groups of three rounded up, four letters each. Four bytes give (4 + 2) /
  // 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise widen to a
    // negative number and spoil the bits of its neighbours.
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes left over are padded with zero bits and filled up with "=". The single byte
  // "A" (0x41) gives v = 0x410000, whose top two groups are both 16, so the result is "QQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Returns nothing on success and a line for the run's output on failure. A failed write does not
// stop the script: run_script adds the line and goes on with the next event.
std::optional<std::string> write_artifact(ArtifactContext& context, const std::optional<std::string>& name,
                                          AiArtifactKind kind, std::string_view data) {
  // Counts every call, named or not and written or not, so fallback numbers follow the order of
  // display: a named picture followed by an unnamed one in plot.py makes the second "plot-2".
  ++context.counter;
  const std::string fallback = context.script_stem + "-" + std::to_string(context.counter);
  const std::string wanted = artifact_stem(name, fallback);
  // Only this run's names count: a file an earlier run left under the same name is replaced, so
  // a script run again keeps its artifacts' names. A stem this run has used takes "-" and the
  // list's length plus one, or the next number after it that the run has not used either.
  const auto used = [&](const std::string& stem) {
    // Only the stem is compared, not the kind, so a picture and a table both called "sales" become
    // "sales" and "sales-2" although their suffixes would keep the files apart. The chat refers to
    // artifacts by name, so names must differ within a run.
    return std::any_of(context.artifacts.begin(), context.artifacts.end(),
                       [&](const AiSessionArtifact& a) { return a.name == stem; });
  };
  std::string stem = wanted;
  if (used(stem)) {
    std::uint64_t n = context.artifacts.size() + 1;
    stem = wanted + "-" + std::to_string(n);
    while (used(stem)) stem = wanted + "-" + std::to_string(++n);
  }
  const std::string file = stem + std::string(suffix_of(kind));
  // Replaced whole, never opened where it is: the script may have put a link at that name. What
  // an ended run left of this file's temporaries goes first.
  const atomic_file::ReplaceOptions options{.mode = 0666, .sync = false, .owner_marked = true};
  (void)atomic_file::remove_leftover_temporaries(context.folder / file, options);
  if (auto written = atomic_file::replace_file(context.folder / file, data, options); !written) {
    return "an artifact could not be written: " + written.error().message() + "\n";
  }
  // Added only after the write has succeeded. The list is both the run's result and the record of
  // used names, so a failed artifact is not reported and leaves its name free.
  context.artifacts.push_back(AiSessionArtifact{stem, file, kind});
  return std::nullopt;
}

// Judges by the first point of the first series alone. One to seven digits and nothing else, such
// as "0" or "152", is taken for a row number; "2024-01-02" has dashes and "20240102" has eight
// digits, so neither gives the hint. The text goes into the script's output, where the caller of
// the run can read it.
std::optional<std::string> chart_row_axis_hint(std::string_view label, const std::vector<pev::ChartSeries>& series) {
  if (series.empty() || series.front().points.empty()) return std::nullopt;
  const std::string& time = series.front().points.front().time;
  if (time.empty() || time.size() > 7) return std::nullopt;
  if (!std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return "chart " + std::string(label) +
         ": its time axis is row numbers, not dates; keep the frame's date index for kova.chart\n";
}

// Walks the traceback from its end to the last entry that is not blank. If that entry already
// holds the error's value it would only repeat the head, so the head stands alone; otherwise the
// entry is added in brackets. An empty value is found in any entry, so such an error gives just
// the head.
std::string python_error_text(const pev::Error& error) {
  const std::string head = error.ename + ": " + error.evalue;
  for (auto it = error.traceback.rbegin(); it != error.traceback.rend(); ++it) {
    const std::string_view trimmed = text::trim(*it);
    if (trimmed.empty()) continue;
    if (it->find(error.evalue) != std::string::npos) return head;
    return head + " (" + std::string(trimmed) + ")";
  }
  return head;
}

std::string limit_output(std::string output) {
  // Reaching the limit exactly counts as cut too: from that length on the run loop drops printed
  // text, so a full output may have lost some.
  if (text::char_count(output) < output_limit) return output;
  return text::take_chars(output, output_limit) + "\n\u2026 (cut)";
}

std::string script_prologue(const fs::path& folder) {
  // An escaped literal: any quote, backslash or control character of the path stays text.
  std::string literal = "\"";
  // Unsigned, so bytes of 0x80 and above are not mistaken for control characters and c >> 4 stays
  // a valid index. Such bytes are copied unchanged.
  for (unsigned char c : folder.string()) {
    if (c == '\\' || c == '"') {
      literal.push_back('\\');
      literal.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      // Python reads exactly two hex digits after \x, so whatever follows in the path is not drawn
      // into the escape. A tab (0x09) becomes \x09.
      literal += "\\x";
      literal.push_back(hex[c >> 4]);
      literal.push_back(hex[c & 15]);
    } else {
      literal.push_back(static_cast<char>(c));
    }
  }
  literal.push_back('"');
  return "import kova\nimport os as _kova_os\n_kova_os.chdir(" + literal + ")\n";
}

std::expected<AiScriptListing, std::string> list_scripts(const AppState& state, std::string_view conversation) {
  auto opened = conversation_project(state, conversation);
  if (!opened) return std::unexpected(opened.error());
  const auto& [root, project, folder] = *opened;
  AiScriptListing listing;
  listing.project = project;
  std::error_code ec;
  // A conversation that has saved and run nothing has no folder yet. That is an empty listing with
  // the project's name, not an error.
  if (!fs::is_directory(folder, ec)) return listing;
  auto entries = apps::project_entries(root, project, "");
  if (!entries) return std::unexpected(entries.error().text());
  for (const auto& e : *entries) {
    if (e.is_directory || e.name.size() < 3 || !e.name.ends_with(".py")) continue;
    listing.scripts.push_back(domain::QuantScript{e.name, e.modified_at, e.bytes});
  }
  // Newest first. Files with the same time are ordered by name, so the order does not depend on
  // how the folder was read.
  std::sort(listing.scripts.begin(), listing.scripts.end(), [](const auto& a, const auto& b) {
    if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
    return a.name < b.name;
  });
  // run_script makes this folder, so a project with scripts that were only written may lack it.
  if (fs::is_directory(folder / "artifacts", ec)) {
    auto found = apps::project_entries(root, project, "artifacts");
    if (!found) return std::unexpected(found.error().text());
    for (const auto& e : *found) {
      if (e.is_directory) continue;
      // Files whose suffix is not an artifact's are passed over, so whatever else lies in the
      // folder does not fail the listing.
      if (auto a = artifact_kind(e.name)) listing.artifacts.push_back(std::move(*a));
    }
    // Stable because names can tie here: "plot.png" and "plot.html" from different runs are both
    // "plot" and keep the order of the entries.
    std::stable_sort(listing.artifacts.begin(), listing.artifacts.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
  }
  return listing;
}

std::string listing_json(const AiScriptListing& listing) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("project").string(listing.project).key("scripts").begin_array();
  for (const auto& s : listing.scripts) {
    w.begin_object().key("name").string(s.name).key("bytes").integer(s.bytes).key("modifiedAt").integer(s.modified_at);
    w.end_object();
  }
  w.end_array().key("artifacts").begin_array();
  for (const auto& a : listing.artifacts) write_artifact_entry(w, a);
  w.end_array().end_object();
  return out;
}

// The result holds the content under "text" or under "base64" with the other key null, so a reader
// can go by which one is set.
std::expected<std::string, std::string> read_artifact_json(const AppState& state, std::string_view conversation,
                                                           std::string_view file) {
  const std::string_view trimmed = text::trim(file);
  auto artifact = artifact_kind(trimmed);
  // A known suffix is not enough: "../x.png" ends well, but its stem "../x" holds dots and a
  // slash, so it is refused before the path is built.
  if (!artifact || artifact->name.empty() || !plain_name(artifact->name)) {
    return std::unexpected(std::string("that is not an artifact"));
  }
  auto opened = conversation_project(state, conversation);
  if (!opened) return std::unexpected(opened.error());
  auto path = apps::resolve_project_path(opened->root, opened->project, "artifacts/" + std::string(trimmed));
  if (!path) return std::unexpected(path.error().text());
  std::ifstream in(*path, std::ios::binary);
  std::stringstream bytes;
  if (in) bytes << in.rdbuf();
  // Only the input stream is tested. Copying an empty file sets the fail bit of bytes, not of in,
  // so an empty artifact is read as empty text and not reported as an error.
  if (!in || in.bad()) {
    // Copied before the message is put together, since that work may change errno. A zero would
    // print as success, so ENOENT stands in for it.
    const int code = errno;
    return std::unexpected("could not read " + std::string(trimmed) + ": " +
                           std::error_code(code ? code : ENOENT, std::generic_category()).message());
  }
  const std::string data = bytes.str();
  std::string out;
  json::Writer w(out);
  w.begin_object().key("name").string(artifact->name).key("kind").string(artifact_kind_text(artifact->kind));
  w.key("file").string(trimmed);
  // A JSON string cannot carry raw picture bytes, so images go out as base64. The other kinds are
  // text and pass through lossy_utf8, so a stray byte does not make the whole artifact unreadable.
  if (artifact->kind == AiArtifactKind::Image) {
    w.key("text").null().key("base64").string(base64_encode(data));
  } else {
    w.key("text").string(lossy_utf8(data)).key("base64").null();
  }
  w.end_object();
  return out;
}

std::string script_run_json(const AiScriptRun& run) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("script").string(run.script).key("ok").boolean(run.ok()).key("stdout").string(run.stdout_text);
  w.key("error");
  if (run.error) {
    w.string(*run.error);
  } else {
    w.null();
  }
  w.key("artifacts").begin_array();
  for (const auto& a : run.artifacts) write_artifact_entry(w, a);
  w.end_array().key("durationMs").integer(run.duration_ms).end_object();
  return out;
}

// ---- runs ----

namespace {

// The conversation's project, made when it is not there yet.
std::expected<ConversationProject, std::string> open_conversation_project(const AppState& state,
                                                                         std::string_view conversation) {
  // The checks come first, so a bad conversation id is refused before any folder is made.
  auto opened = conversation_project(state, conversation);
  if (!opened) return opened;
  std::error_code ec;
  if (!fs::is_directory(opened->folder, ec)) {
    auto made = apps::create_project(opened->root, opened->project);
    if (!made) return std::unexpected(made.error().text());
  }
  return opened;
}

// Prices and values are written as strings, just as the event carries them, so no digits change on
// the way. A field the point does not have is left out rather than set to null, which lets line
// points and candles share one shape.
std::string chart_json(const pev::DisplayChart& chart) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("kind").string(chart.kind).key("series").begin_array();
  for (const auto& s : chart.series) {
    w.begin_object().key("name").string(s.name).key("points").begin_array();
    for (const auto& p : s.points) {
      w.begin_object();
      if (p.close) w.key("close").string(*p.close);
      if (p.high) w.key("high").string(*p.high);
      if (p.low) w.key("low").string(*p.low);
      if (p.open) w.key("open").string(*p.open);
      w.key("time").string(p.time);
      if (p.value) w.key("value").string(*p.value);
      w.end_object();
    }
    w.end_array().end_object();
  }
  w.end_array().key("title").string(chart.title).end_object();
  return out;
}

// The rows are those the event brought. omittedRows and totalRows are passed along so that a
// reader can tell a shortened table from a whole one.
std::string table_json(const pev::DisplayTable& table) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("columns").begin_array();
  for (const auto& c : table.columns) w.string(c);
  w.end_array().key("omittedRows").integer(table.omitted_rows).key("rows").begin_array();
  for (const auto& row : table.rows) {
    w.begin_array();
    for (const auto& cell : row) w.string(cell);
    w.end_array();
  }
  w.end_array().key("totalRows").integer(table.total_rows).end_object();
  return out;
}

// The full check costs a package listing and perhaps an install, so it is done until it succeeds
// once and then skipped through the flag. The flag belongs to AiSessions and so covers all
// conversations. It is set only at the end: after a failure the next run tries again.
async::Task<std::expected<void, std::string>> ensure_plotly(AppState& state, AiSessions& ai) {
  if (ai.plotly_ready.load()) co_return std::expected<void, std::string>{};
  const fs::path* root = state.data_root();
  if (root == nullptr) co_return std::unexpected(std::string("local storage unavailable"));
  auto listed = co_await ::kova::python::runtime::pip_list(*root, python::runtime_install(state).run_token(), &state.child_processes());
  if (!listed) co_return std::unexpected(runtime_error_text(listed.error()));
  const bool present = std::any_of(listed->begin(), listed->end(), [](const ::kova::python::runtime::PythonPackage& p) {
    std::string lower = p.name;
    // Package names are compared without regard to case, so a listing that says "Plotly" does not
    // lead to another install.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower == "plotly";
  });
  if (!present) {
    log::write_line(log::Level::Info, scripts_log, "ai scripts: installing plotly into the runtime");
    std::vector<std::string> specs{"plotly"};
    auto installed = co_await ::kova::python::runtime::pip_install(*root, std::move(specs), python::runtime_install(state).run_token(),
                                                           &state.child_processes());
    if (!installed) co_return std::unexpected("plotly could not be installed: " + runtime_error_text(installed.error()));
  }
  ai.plotly_ready.store(true);
  co_return std::expected<void, std::string>{};
}

// Reuses the kernel stored under the key while its supervisor still runs. A stored kernel that has
// stopped falls through to a new start, and the new one is put under the same key for later runs.
std::expected<std::shared_ptr<AiScriptKernel>, std::string> running_kernel(AppState& state, AiSessions& ai,
                                                                           const std::string& key) {
  if (auto found = ai.find_script_kernel(key); found && found->supervisor->is_running()) return found;
  const fs::path* root = state.data_root();
  if (root == nullptr) return std::unexpected(std::string("local storage unavailable"));
  auto runtime = ::kova::python::runtime::installed_runtime(*root);
  const auto* ready = std::get_if<::kova::python::runtime::Ready>(&runtime);
  // Any state of the runtime other than Ready ends here. This path does not install the runtime
  // itself.
  if (ready == nullptr) {
    return std::unexpected(std::string("no Python runtime is installed; open the VUV widget once to install it"));
  }
  // Resources set on the sessions take the place of the kernel script that ships with the app.
  auto script = ai.kernel_resources ? python::kernel_script_path(*ai.kernel_resources) : python::shipped_kernel_script();
  if (!script) return std::unexpected(script.error().message);
  auto started = ::kova::python::supervisor::KernelSupervisor::start(python::kernel_start_options(state, ready->interpreter, *script));
  if (!started) return std::unexpected(started.error().text());
  auto kernel = std::make_shared<AiScriptKernel>(state, std::move(started->supervisor), std::move(started->events));
  ai.put_script_kernel(key, kernel);
  return kernel;
}

// Cancels its token when the run that holds it ends.
struct CancelAtEnd {
  async::CancellationToken token;
  explicit CancelAtEnd(async::CancellationToken t) : token(std::move(t)) {}
  // Not copyable, because the destructor of a copy would cancel the token while the run still
  // needs it.
  CancelAtEnd(const CancelAtEnd&) = delete;
  CancelAtEnd& operator=(const CancelAtEnd&) = delete;
  ~CancelAtEnd() { token.cancel(); }
};

// The id a kernel event names, when it names one.
template <class E>
const std::optional<std::string>* event_id(const E& e) {
  // An event type without an id, or with one that is not optional, gives a null pointer. The run
  // loop takes such an event as its own.
  if constexpr (requires { e.id; }) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.id)>, std::optional<std::string>>) return &e.id;
  }
  return nullptr;
}

}  // namespace

// Runs a saved script to its end and gathers output and artifacts. Anything that fails before the
// code is sent is returned as an error; from then on a Python error, a timeout or a stopped kernel
// goes into the run's error field, beside what was gathered so far. The strings are taken by value
// because the coroutine uses them after it has been suspended.
async::Task<std::expected<AiScriptRun, std::string>> run_script(AppState& state, std::string conversation,
                                                               std::string name) {
  using Failed = std::unexpected<std::string>;
  auto file = check_script_name(name);
  if (!file) co_return Failed(file.error());
  auto opened = open_conversation_project(state, conversation);
  if (!opened) co_return Failed(opened.error());
  // Read before a kernel is started, so a missing script costs no start. This is also the text
  // that will run: a change saved while the run waits for its turn goes to the next run.
  auto source = apps::read_project_file(opened->root, opened->project, *file);
  if (!source) co_return Failed(source.error().text());
  const fs::path& folder = opened->folder;
  std::error_code ec;
  fs::create_directories(folder / "artifacts", ec);
  if (ec) co_return Failed("could not create the artifacts folder: " + ec.message());
  // check_script_name made sure of the ".py", so three characters can come off: "plot.py" gives
  // "plot", the base of unnamed artifacts.
  const std::string stem = file->substr(0, file->size() - 3);
  auto ai = ai_sessions_shared(state);
  // Comes before the kernel is looked up, so a kernel started for this run finds plotly already
  // installed.
  if (auto ready = co_await ensure_plotly(state, *ai); !ready) co_return Failed(ready.error());
  auto kernel = running_kernel(state, *ai, opened->project);
  if (!kernel) co_return Failed(kernel.error());
  // Keeps the kernel object alive for the whole run, even if the sessions let go of it meanwhile,
  // as installPackage does when it stops one.
  std::shared_ptr<AiScriptKernel> held = *kernel;
  // This lock is what makes runs take turns: it is held until the coroutine ends, and a second run
  // of the conversation waits here. It is taken before the code is sent, so that no other run can
  // read this one's events.
  auto events = co_await held->events.lock();
  // Numbered per kernel, so each run has its own id and late events of an earlier run can be told
  // apart from this one's.
  const std::string id = "ai-run-" + std::to_string(held->next_run.fetch_add(1));
  ::kova::python::request::Execute execute{id, script_prologue(folder) + *source, {}};
  if (auto sent = held->supervisor->send(::kova::python::KernelRequest(std::move(execute))); !sent) {
    co_return Failed(sent.error().text());
  }
  const auto started = std::chrono::steady_clock::now();
  // Set once, after the lock, so time spent waiting for another run does not count. Every wait
  // below uses this same point in time, so a script that keeps sending events gets no extension.
  const auto deadline = async::now() + ai->limits.script;
  ArtifactContext artifacts{0, stem, {}, folder / "artifacts"};
  std::string output;
  std::optional<std::string> error;
  // The length is tested before adding, so the last text may pass the limit: 16,000 characters
  // plus a text of 1,000 are kept as 17,000, and limit_output cuts them to 16,384.
  const auto append_printed = [&](const std::string& text) {
    if (text::char_count(output) < output_limit) output += text;
  };
  // Notes about artifacts are added whatever the length, unlike printed text; the final cut still
  // applies to them.
  const auto keep = [&](const std::optional<std::string>& message) {
    if (message) output += *message;
  };
  // The run's host calls end with it, however it ends.
  const CancelAtEnd calls{state.shutdown_token().child_token()};
  // The events taken at once with what each cost the reader, handled in order. Those taken after
  // the run's end are dropped with it.
  std::vector<std::pair<::kova::python::Event, std::size_t>> ready;
  std::size_t at = 0;
  for (bool ended = false; !ended;) {
    // Everything taken so far has been handled, so the queue is emptied again. The run only waits
    // when that brings nothing.
    if (at == ready.size()) {
      at = 0;
      events->try_recv_all(ready);
      if (ready.empty()) {
        auto waited = co_await async::with_deadline(events->wait_ready(false), deadline);
        // No value means the deadline passed, false means no more events will come, and true only
        // says that something can be taken, hence the return to the top of the loop. A timeout
        // interrupts the kernel but does not drop it, so the next run can use it again.
        if (!waited) {
          (void)co_await held->supervisor->interrupt(std::chrono::milliseconds(500));
          error = "the script did not finish within 180 seconds and was stopped";
          break;
        }
        if (!*waited) {
          error = "the kernel stopped before the script finished";
          break;
        }
        continue;
      }
    }
    // Read before at moves on, so that the cost and the event come from the same entry. The
    // pointer taken next leads into ready and holds only until the list is filled again.
    const std::size_t cost = ready[at].second;
    ::kova::python::Event* next = &ready[at++].first;
    // Events of another request (an earlier run that timed out) are not this run's; its host
    // calls are answered all the same, under this run's bounds.
    if (auto* call = std::get_if<pev::HostCall>(&next->value)) {
      held->host_calls.take(std::move(*call), cost, calls.token);
      continue;
    }
    // Only an event that names a different id is foreign. One whose id is absent or unset passes
    // as this run's.
    const bool foreign = std::visit(
        [&](const auto& e) {
          const auto* named = event_id(e);
          return named && *named && **named != id;
        },
        next->value);
    if (foreign) continue;
    std::visit(
        [&](auto& e) {
          using E = std::remove_cvref_t<decltype(e)>;
          if constexpr (std::is_same_v<E, pev::Status>) {
            // Other states are ignored, an idle kernel included: the run ends with its reply, not
            // with a change of state.
            if (e.state == ::kova::python::KernelState::Shutdown) {
              error = "the kernel shut down";
              ended = true;
            }
          } else if constexpr (std::is_same_v<E, pev::Stream>) {
            append_printed(e.text);
          } else if constexpr (std::is_same_v<E, pev::ExecuteResult>) {
            append_printed(e.text);
          } else if constexpr (std::is_same_v<E, pev::Error>) {
            // Does not end the loop. The reply still has to come, and leaving early would leave it
            // in the queue for the next run to skip.
            error = python_error_text(e);
          } else if constexpr (std::is_same_v<E, pev::DisplayImage>) {
            // Artifacts of this kind are stored as .png, so a picture of another type is passed
            // over. The return leaves only this handler; the loop goes on.
            if (e.mime != "image/png") return;
            auto bytes = decode_base64(e.base64);
            if (!bytes) {
              output += "a picture could not be decoded\n";
            } else {
              keep(write_artifact(artifacts, e.name, AiArtifactKind::Image, *bytes));
            }
          } else if constexpr (std::is_same_v<E, pev::DisplayHtml>) {
            keep(write_artifact(artifacts, e.name, AiArtifactKind::Html, e.html));
          } else if constexpr (std::is_same_v<E, pev::DisplayTable>) {
            keep(write_artifact(artifacts, e.name, AiArtifactKind::Table, table_json(e)));
          } else if constexpr (std::is_same_v<E, pev::DisplayChart>) {
            keep(chart_row_axis_hint(e.name ? *e.name : stem, e.series));
            keep(write_artifact(artifacts, e.name, AiArtifactKind::Chart, chart_json(e)));
          } else if constexpr (std::is_same_v<E, pev::ExecuteReply>) {
            // The regular end of a run. The id is compared once more because a reply without one
            // gets past the foreign test and must not end the run.
            if (e.id && *e.id == id) ended = true;
          } else if constexpr (std::is_same_v<E, pev::LineDropped>) {
            // Said in its place, as a cell's output says it; a data request among them is
            // answered at once, or the script would wait for it in vain.
            append_printed(python::dropped_line_message(e) + "\n");
            python::answer_dropped_host_call(*held->supervisor, e);
          }
        },
        next->value);
  }
  AiScriptRun run;
  run.script = *file;
  run.stdout_text = limit_output(std::move(output));
  run.artifacts = std::move(artifacts.artifacts);
  run.error = std::move(error);
  run.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return run;
}

// ---- the bridge's script tools ----

bool is_script_tool(std::string_view tool) {
  // script_tool treats any name besides writeScript and runScript as installPackage, so a tool
  // added here needs its own branch there.
  return tool == "writeScript" || tool == "runScript" || tool == "installPackage";
}

namespace {

// Arguments that are no object, a missing key, another type and a blank string all give the same
// message, such as "runScript needs a name". The value comes back untrimmed, so code keeps its
// leading and trailing whitespace; names are trimmed where they are checked.
std::expected<std::string, std::string> string_argument(const json::Value& args, std::string_view key,
                                                        std::string_view tool) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (v && v->is_string() && !text::trim(v->as_string()).empty()) return v->as_string();
  return std::unexpected(std::string(tool) + " needs a " + std::string(key));
}

// The arguments are all checked before the project is opened, so a refused call does not leave an
// empty project behind.
mcp::ToolOutcome write_script_tool(AppState& state, const std::string& conversation, const json::Value& args) {
  auto name = string_argument(args, "name", "writeScript");
  if (!name) return std::unexpected(name.error());
  auto code = string_argument(args, "code", "writeScript");
  if (!code) return std::unexpected(code.error());
  if (code->size() > 262'144) return std::unexpected(std::string("that script is longer than a script should be"));
  auto file = check_script_name(*name);
  if (!file) return std::unexpected(file.error());
  auto opened = open_conversation_project(state, conversation);
  if (!opened) return std::unexpected(opened.error());
  if (auto saved = apps::save_project_file(opened->root, opened->project, *file, *code); !saved) {
    return std::unexpected(saved.error().text());
  }
  auto path = apps::resolve_project_path(opened->root, opened->project, *file);
  if (!path) return std::unexpected(path.error().text());
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  json::Object result;
  // The file is saved by now, so failing to read its size is reported as 0 bytes rather than as a
  // failed call.
  result.set("bytes", json::Value(static_cast<std::uint64_t>(ec ? 0 : size)));
  result.set("next", "call runScript with this name to run it");
  result.set("project", opened->project);
  result.set("script", *file);
  return json::Value(std::move(result));
}

}  // namespace

// The conversation comes from the widget's link and not from the arguments, so a call cannot name
// another conversation's project. Without a link all three tools are refused.
async::Task<mcp::ToolOutcome> script_tool(AppState& state, std::string widget_id, std::string tool, json::Value args) {
  auto ai = ai_sessions_shared(state);
  auto conversation = ai->linked_conversation(widget_id);
  if (!conversation) co_return std::unexpected(std::string("no conversation is open for this session"));
  if (tool == "writeScript") co_return write_script_tool(state, *conversation, args);
  if (tool == "runScript") {
    auto name = string_argument(args, "name", "runScript");
    if (!name) co_return std::unexpected(name.error());
    auto run = co_await run_script(state, *conversation, *name);
    // Only a run that could not start fails the call. A script that raised or timed out is an
    // ordinary result with its error and output, so the caller can see what to mend.
    if (!run) co_return std::unexpected(run.error());
    // Looked up after the run, as the session may have closed while the script was working. The
    // event is then skipped, but the result is still returned.
    if (auto handle = ai->find_session(widget_id)) {
      event::ScriptRun e{run->script, run->ok(), run->error, {}};
      for (const auto& a : run->artifacts) e.artifacts.push_back({a.name, std::string(artifact_kind_text(a.kind)), a.file});
      send_event(handle->session->events, e);
    }
    // The files' names went out with the event for drawing. The caller gets only kind and name,
    // which is how the note asks it to refer to them.
    json::Array produced;
    for (const auto& a : run->artifacts) {
      json::Object item;
      item.set("kind", std::string(artifact_kind_text(a.kind)));
      item.set("name", a.name);
      produced.push_back(json::Value(std::move(item)));
    }
    json::Object result;
    result.set("artifacts", json::Value(std::move(produced)));
    result.set("durationMs", json::Value(run->duration_ms));
    result.set("error", run->error ? json::Value(*run->error) : json::Value());
    result.set("note", "the artifacts are already drawn in the chat under this run; refer to them by name");
    result.set("ok", run->ok());
    result.set("script", run->script);
    result.set("stdout", run->stdout_text);
    co_return json::Value(std::move(result));
  }
  auto name = string_argument(args, "name", "installPackage");
  if (!name) co_return std::unexpected(name.error());
  auto spec = ::kova::python::runtime::check_package_spec(*name);
  if (!spec) {
    co_return std::unexpected(*name + " is not a package name. A name, and optionally a version: plotly, or scipy==1.14.1.");
  }
  const fs::path* root = state.data_root();
  if (root == nullptr) co_return std::unexpected(std::string("local storage unavailable"));
  std::vector<std::string> specs{std::string(*spec)};
  auto installed = co_await ::kova::python::runtime::pip_install(*root, std::move(specs), python::runtime_install(state).run_token(),
                                                         &state.child_processes());
  if (!installed) co_return std::unexpected(runtime_error_text(installed.error()));
  // A kernel that is already running may hold import state from before the install, so it is
  // stopped and the next runScript starts another. Only this conversation's kernel is stopped, and
  // only after a successful install: a failed one returns above and leaves it running.
  if (auto project = check_conversation_id(*conversation)) co_await ai->stop_script_kernel(*project);
  // Listed after the install, so the names given back include what was just added.
  auto listed = co_await ::kova::python::runtime::pip_list(*root, python::runtime_install(state).run_token(), &state.child_processes());
  if (!listed) co_return std::unexpected(runtime_error_text(listed.error()));
  json::Array names;
  for (const auto& p : *listed) names.push_back(json::Value(p.name));
  json::Object result;
  result.set("installed", *name);
  result.set("note", "the next runScript starts a fresh kernel that can import it");
  result.set("packages", json::Value(std::move(names)));
  co_return json::Value(std::move(result));
}

}  // namespace kova::app::ai

namespace kova::app::commands {

async::Task<std::expected<JsonText, AppError>> ai_list_scripts(Context& ctx, const std::string& conversation) {
  auto listing = ai::list_scripts(ctx.state(), conversation);
  if (!listing) co_return std::unexpected(ai::refusal(std::move(listing.error())));
  co_return JsonText{ai::listing_json(*listing)};
}

async::Task<std::expected<JsonText, AppError>> ai_read_artifact(Context& ctx, const std::string& conversation,
                                                                const std::string& file) {
  auto read = ai::read_artifact_json(ctx.state(), conversation, file);
  if (!read) co_return std::unexpected(ai::refusal(std::move(read.error())));
  co_return JsonText{std::move(*read)};
}

// A script that raised or timed out still comes back as JSON with its error inside; an AppError
// means that it could not be started. Unlike runScript through script_tool, this path sends no
// session event, since the caller receives the whole run.
async::Task<std::expected<JsonText, AppError>> ai_run_script(Context& ctx, const std::string& conversation,
                                                             const std::string& name) {
  auto run = co_await ai::run_script(ctx.state(), conversation, name);
  if (!run) co_return std::unexpected(ai::refusal(std::move(run.error())));
  co_return JsonText{ai::script_run_json(*run)};
}

}  // namespace kova::app::commands
