// Helpers of the quant commands: shelf folders and the sent log under the data root, the app
// row of a manifest, and the conversion of notebook cells between the store and the commands.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/command_error.hpp"
#include "kova/domain/quant.hpp"
#include "kova/python/apps.hpp"
#include "kova/python/notebook.hpp"

namespace kova::app {

class AppState;

namespace quant_projects {

namespace fs = std::filesystem;

// The sent log keeps this many records, newest first.
inline constexpr std::size_t sent_log_limit = 200;

kova::python::apps::ProjectShelf store_shelf(domain::QuantLibraryShelf shelf);
// The shelf's folder; StorageUnavailable before the set-up step chose a data root.
std::expected<fs::path, CommandError> open_shelf(const AppState& state, domain::QuantLibraryShelf shelf);
std::expected<fs::path, CommandError> open_sent_log(const AppState& state);
// The records of the log, or none at all when anything in it is damaged; never fails.
std::vector<domain::QuantSentProject> parse_sent_log(const fs::path& path);
// The indented text of the log ("[]" when empty).
std::string sent_log_text(const std::vector<domain::QuantSentProject>& records);
// Puts the record first, drops older records of the same name and destination, keeps 200,
// and rewrites the log; failures are ignored (the send itself has succeeded).
void record_send(const fs::path& path, const domain::QuantSentProject& record);

// The command error of a store failure: code "python", its text.
CommandError python_error(std::string text);
CommandError storage_unavailable();

}  // namespace quant_projects

namespace quant_apps {
// The app row of a manifest; inputs that do not read as QuantInput are left out.
domain::QuantApp build_manifest(domain::QuantLibraryShelf shelf, std::string project,
                                const kova::python::apps::AppManifest& manifest);
}  // namespace quant_apps

namespace quant_cells {
// A stored cell as the editor gets it; chart and input outputs that do not read are left out.
domain::QuantNotebookCell from_store(const kova::python::notebook::NotebookCell& cell);
domain::QuantNotebook notebook_from_store(std::string original, const kova::python::notebook::Notebook& notebook);
// An edited cell as the store takes it.
kova::python::notebook::CellEdit to_store(const domain::QuantNotebookCellSave& cell);
}  // namespace quant_cells

}  // namespace kova::app
