// Helpers of the quant commands.
#include "quant/quant_library.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/app_error.hpp"
#include "core/state.hpp"
#include "kova/atomic_file/private_folder.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/json/read.hpp"
#include "kova/json/writer.hpp"
#include "kova/python/projects.hpp"

namespace kova::app {

namespace quant_projects {

// Turns the commands' types into the store's and back, and keeps the log of sent bundles. Shelves
// become folders under the data root, and a missing root becomes a storage error. The log is read
// whole, changed in memory and replaced as a whole, newest record first. Notebook cells pass
// through from_store when read and to_store when saved, so a change to a cell or output type has
// to be made in both.
kova::python::apps::ProjectShelf store_shelf(domain::QuantLibraryShelf shelf) {
  switch (shelf) {
    case domain::QuantLibraryShelf::Received: return kova::python::apps::ProjectShelf::Received;
    case domain::QuantLibraryShelf::Examples: return kova::python::apps::ProjectShelf::Examples;
    default: return kova::python::apps::ProjectShelf::Projects;
  }
}

// The text is kept as the message, so callers should pass wording that is fit to show to the user.
CommandError python_error(std::string text) { return app_error_to_command_error(AppError(AppErrorKind::Python, std::move(text))); }
CommandError storage_unavailable() { return app_error_to_command_error(AppErrorKind::StorageUnavailable); }

std::expected<fs::path, CommandError> open_shelf(const AppState& state, domain::QuantLibraryShelf shelf) {
  const auto* root = state.data_root();
  if (root == nullptr) return std::unexpected(storage_unavailable());
  return kova::python::apps::shelf_dir(*root, store_shelf(shelf));
}

// Only builds the path; neither the file nor its folder has to exist yet.
std::expected<fs::path, CommandError> open_sent_log(const AppState& state) {
  const auto* root = state.data_root();
  if (root == nullptr) return std::unexpected(storage_unavailable());
  return *root / "quant" / "sent.json";
}

// Any failure gives an empty list: no file, a read error or text that does not parse. Callers
// cannot tell these from a log without records, and the next record_send then starts from an empty
// list.
std::vector<domain::QuantSentProject> parse_sent_log(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  // fread answers 0 both at the end and on an error, so the error flag has to tell them apart, and
  // it must be read before the file is closed. Without this a partly read log would go on to the
  // parser.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {};
  // The text road checks UTF-8, refuses repeated keys, fractions and trailing text.
  auto records = json::read_text<std::vector<domain::QuantSentProject>>(text);
  if (!records) return {};
  return std::move(*records);
}

std::string sent_log_text(const std::vector<domain::QuantSentProject>& records) {
  return json::to_json(records, json::Layout::indented);
}

// Sending the same project to the same place again replaces its record. With A to x and B to y in
// the log, another A to x leaves the new A first and B second, still two records. Failures in
// making the folder or writing the file are dropped on purpose, as the bundle itself is already
// written by then.
void record_send(const fs::path& path, const domain::QuantSentProject& record) {
  auto records = parse_sent_log(path);
  std::erase_if(records, [&](const domain::QuantSentProject& r) {
    return r.name == record.name && r.destination == record.destination;
  });
  records.insert(records.begin(), record);
  // The newest record is at the front, so cutting the tail drops the oldest.
  if (records.size() > sent_log_limit) records.resize(sent_log_limit);
  (void)atomic_file::create_private_folders(path.parent_path());
  // Written beside and renamed: a failed write never leaves half a log.
  const atomic_file::ReplaceOptions options{.mode = 0600, .owner_marked = true};
  (void)atomic_file::remove_leftover_temporaries(path, options);
  (void)atomic_file::replace_file(path, sent_log_text(records), options);
}

}  // namespace quant_projects

namespace quant_apps {

domain::QuantApp build_manifest(domain::QuantLibraryShelf shelf, std::string project,
                                const kova::python::apps::AppManifest& manifest) {
  domain::QuantApp app;
  app.code = manifest.code;
  app.name = manifest.name;
  app.shelf = shelf;
  app.project = std::move(project);
  app.entry = manifest.entry;
  app.width = manifest.width;
  app.height = manifest.height;
  for (const auto& input : manifest.inputs) {
    // An input that does not read as a QuantInput is left out and the rest are kept, so the app
    // can have fewer inputs than its manifest.
    if (auto read = json::read<domain::QuantInput>(input)) app.inputs.push_back(std::move(*read));
  }
  return app;
}

}  // namespace quant_apps

namespace quant_cells {

namespace nb = kova::python::notebook;

domain::QuantNotebookCell from_store(const nb::NotebookCell& cell) {
  domain::QuantNotebookCell out;
  // The cast goes by number, so both enums must keep the same values in the same order; to_store
  // relies on this too.
  out.kind = static_cast<domain::QuantCellKind>(cell.kind);
  out.source = cell.source;
  // The store's count is unsigned and this one signed. 7 is copied as 7, while
  // 9223372036854775808, one above the largest signed value, leaves the count empty instead of
  // turning negative.
  if (cell.execution_count && *cell.execution_count <= static_cast<std::uint64_t>(INT64_MAX))
    out.count = static_cast<std::int64_t>(*cell.execution_count);
  out.error = cell.error;
  for (const auto& o : cell.outputs) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, nb::TextOutput>) {
            out.outputs.emplace_back(domain::QuantTextOutput{v.text});
          } else if constexpr (std::is_same_v<T, nb::TableOutput>) {
            out.outputs.emplace_back(domain::QuantTableOutput{v.table});
          } else if constexpr (std::is_same_v<T, nb::ChartOutput>) {
            // A chart that cannot be read is skipped without a placeholder, and so is an input
            // below. Positions in the outputs may therefore differ from those in the stored cell.
            if (auto chart = json::read<domain::QuantChart>(v.chart)) out.outputs.emplace_back(domain::QuantChartOutput{*chart});
          } else if constexpr (std::is_same_v<T, nb::InputOutput>) {
            if (auto input = json::read<domain::QuantInput>(v.input)) out.outputs.emplace_back(domain::QuantInputOutput{*input});
          } else if constexpr (std::is_same_v<T, nb::ImageOutput>) {
            out.outputs.emplace_back(domain::QuantImageOutput{v.base64});
          } else if constexpr (std::is_same_v<T, nb::HtmlOutput>) {
            out.outputs.emplace_back(domain::QuantHtmlOutput{v.html});
          } else {
            // Takes whatever type is left over. A new output type without a model_id fails to
            // compile here, which shows where its branch is missing.
            out.outputs.emplace_back(domain::QuantWidgetOutput{v.model_id});
          }
        },
        o);
  }
  return out;
}

domain::QuantNotebook notebook_from_store(std::string original, const nb::Notebook& notebook) {
  domain::QuantNotebook out;
  out.original = std::move(original);
  out.cells.reserve(notebook.cells.size());
  // The order of the cells is kept, so a cell's position here is its position in the stored
  // notebook.
  for (const auto& c : notebook.cells) out.cells.push_back(from_store(c));
  return out;
}

nb::CellEdit to_store(const domain::QuantNotebookCellSave& cell) {
  nb::CellEdit edit;
  // A cell without an origin leaves the index at its default, which marks it as not taken from a
  // stored cell.
  if (cell.origin) edit.index = *cell.origin;
  edit.kind = static_cast<nb::CellKind>(cell.kind);
  edit.source = cell.source;
  // No run and a run without outputs are different: the first leaves edit.run unset, the second
  // sets it with an empty output list.
  if (cell.run) {
    nb::CellRun run;
    run.execution_count = cell.run->count;
    for (const auto& o : cell.run->outputs) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, domain::QuantTextOutput>) {
              run.outputs.emplace_back(nb::TextOutput{v.text});
            } else if constexpr (std::is_same_v<T, domain::QuantTableOutput>) {
              run.outputs.emplace_back(nb::TableOutput{v.table});
            } else if constexpr (std::is_same_v<T, domain::QuantChartOutput>) {
              // Charts and inputs go back to JSON values, the form from_store reads them from.
              run.outputs.emplace_back(nb::ChartOutput{json::to_value(v.chart)});
            } else if constexpr (std::is_same_v<T, domain::QuantInputOutput>) {
              run.outputs.emplace_back(nb::InputOutput{domain::quant_input_to_value(v.input)});
            } else if constexpr (std::is_same_v<T, domain::QuantImageOutput>) {
              run.outputs.emplace_back(nb::ImageOutput{v.base64});
            } else if constexpr (std::is_same_v<T, domain::QuantHtmlOutput>) {
              run.outputs.emplace_back(nb::HtmlOutput{v.html});
            } else {
              run.outputs.emplace_back(nb::WidgetOutput{v.model_id});
            }
          },
          o);
    }
    if (cell.run->error) run.failure = nb::CellFailure{cell.run->error->ename, cell.run->error->evalue, cell.run->error->traceback};
    edit.run = std::move(run);
  }
  return edit;
}

}  // namespace quant_cells

}  // namespace kova::app
