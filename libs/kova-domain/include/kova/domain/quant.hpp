// Records of the quant workspace: cell outputs (text, table, chart, input control, image, HTML,
// widget), the requests of script saving, notebook saving and app publishing, and the results
// of the project, script, app and notebook commands. Figures of charts and controls stay texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kova/domain/enums.hpp"
#include "kova/domain/journal_score.hpp"
#include "kova/domain/quant_outputs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// ---- outputs (charts and inputs: quant_outputs.hpp) ----

struct QuantTable {
  // Cells are text, so equality compares spelling and not number: "1.50" and "1.5" make two tables
  // differ. The order of columns and rows counts too.
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::uint32_t total_rows = 0;
  // Kept apart from rows, as total_rows is, so a shortened table can still report its size;
  // nothing here derives either count from the rows.
  std::uint32_t omitted_rows = 0;
  bool operator==(const QuantTable&) const = default;
};

// The seven variants of QuantOutput, each with its one field.
struct QuantTextOutput {
  std::string text;
  // The variant's == needs an equality operator on every alternative. That is why even these
  // one-field wrappers define one, and why a new alternative must do the same for QuantCellRun and
  // the notebook records to stay comparable.
  bool operator==(const QuantTextOutput&) const = default;
};
struct QuantTableOutput {
  QuantTable table;
  bool operator==(const QuantTableOutput&) const = default;
};
struct QuantChartOutput {
  QuantChart chart;
  bool operator==(const QuantChartOutput&) const = default;
};
struct QuantInputOutput {
  QuantInput input;
  bool operator==(const QuantInputOutput&) const = default;
};
// Has no mime member, unlike the kernel channel's Image, so the picture's type is lost when only
// this record is passed on.
struct QuantImageOutput {
  std::string base64;
  bool operator==(const QuantImageOutput&) const = default;
};
struct QuantHtmlOutput {
  std::string html;
  bool operator==(const QuantHtmlOutput&) const = default;
};
struct QuantWidgetOutput {
  std::string model_id;
  bool operator==(const QuantWidgetOutput&) const = default;
};

using QuantOutput = std::variant<QuantTextOutput, QuantTableOutput, QuantChartOutput, QuantInputOutput,
                                 QuantImageOutput, QuantHtmlOutput, QuantWidgetOutput>;

const json::Record<QuantTable>& json_record(std::type_identity<QuantTable>);
const json::Record<QuantTextOutput>& json_record(std::type_identity<QuantTextOutput>);
const json::Record<QuantTableOutput>& json_record(std::type_identity<QuantTableOutput>);
const json::Record<QuantChartOutput>& json_record(std::type_identity<QuantChartOutput>);
const json::Record<QuantInputOutput>& json_record(std::type_identity<QuantInputOutput>);
const json::Record<QuantImageOutput>& json_record(std::type_identity<QuantImageOutput>);
const json::Record<QuantHtmlOutput>& json_record(std::type_identity<QuantHtmlOutput>);
const json::Record<QuantWidgetOutput>& json_record(std::type_identity<QuantWidgetOutput>);
// QuantOutput is a variant and needs a tagged union description, not a plain record. A
// default-constructed QuantOutput is its first alternative, a text output with empty text.
const json::Union<QuantOutput>& json_union(std::type_identity<QuantOutput>);

// A chart point or series as a JSON value whose absent figures are left out (chart artifacts).
json::Value quant_chart_point_to_value(const QuantChartPoint& point);
json::Value quant_chart_series_to_value(const QuantChartSeries& series);
// The QuantInput as a JSON value with all ten members (absent ones null).
json::Value quant_input_to_value(const QuantInput& input);
// Writes `"key":{...}` of a sampled value into an object being written, with "," before it
// when the object already has a member.
void sampled_value_field_to_json(json::Writer& w, std::string_view key, const SampledValue& value);

// ---- requests ----

struct SaveQuantScript {
  std::string name;
  std::string code;
  bool operator==(const SaveQuantScript&) const = default;
};

// Has the same members as QuantApp except the shelf, which a publisher does not send. Width and
// height start at 0, so a caller that leaves them out sends zeros and not an absent size.
struct PublishQuantApp {
  std::string project;
  std::string code;
  std::string name;
  std::string entry;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<QuantInput> inputs;
  bool operator==(const PublishQuantApp&) const = default;
};

// Same three parts as the kernel channel's Error, without the cell id, since the failure is
// already nested in its cell's run.
struct QuantCellFailure {
  std::string ename;
  std::string evalue;
  std::vector<std::string> traceback;
  bool operator==(const QuantCellFailure&) const = default;
};

// Outputs and error are independent: a cell that printed two results and then failed can hold both
// outputs and the error.
struct QuantCellRun {
  std::optional<std::int64_t> count;
  std::vector<QuantOutput> outputs;
  std::optional<QuantCellFailure> error;
  bool operator==(const QuantCellRun&) const = default;
};

// An absent run differs from a present one with no outputs: the first says nothing about running,
// the second records a run that showed nothing.
struct QuantNotebookCellSave {
  // Zero is a possible value, so test whether the optional is set and not whether the number is
  // nonzero.
  std::optional<std::uint32_t> origin;
  QuantCellKind kind = QuantCellKind::Code;
  std::string source;
  std::optional<QuantCellRun> run;
  bool operator==(const QuantNotebookCellSave&) const = default;
};

const json::Record<SaveQuantScript>& json_record(std::type_identity<SaveQuantScript>);
const json::Record<PublishQuantApp>& json_record(std::type_identity<PublishQuantApp>);
const json::Record<QuantCellFailure>& json_record(std::type_identity<QuantCellFailure>);
const json::Record<QuantCellRun>& json_record(std::type_identity<QuantCellRun>);
const json::Record<QuantNotebookCellSave>& json_record(std::type_identity<QuantNotebookCellSave>);

// ---- results ----

struct QuantProject {
  std::string name;
  std::int64_t modified_at = 0;
  std::uint32_t files = 0;
  bool operator==(const QuantProject&) const = default;
};

// Describes folders as well as files; look at is_directory before treating path as something to
// open and read.
struct QuantProjectFile {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::int64_t modified_at = 0;
  std::uint64_t bytes = 0;
  bool operator==(const QuantProjectFile&) const = default;
};

struct QuantScript {
  std::string name;
  std::int64_t modified_at = 0;
  std::uint64_t bytes = 0;
  bool operator==(const QuantScript&) const = default;
};

struct QuantSentProject {
  std::string name;
  std::int64_t sent_at = 0;
  std::string destination;
  std::uint64_t bytes = 0;
  bool operator==(const QuantSentProject&) const = default;
};

// The stored counterpart of PublishQuantApp, with the shelf added. The two structs are separate,
// so a member added to one has to be added to the other by hand if it is to survive publishing.
struct QuantApp {
  std::string code;
  std::string name;
  QuantLibraryShelf shelf = QuantLibraryShelf::Mine;
  std::string project;
  std::string entry;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<QuantInput> inputs;
  bool operator==(const QuantApp&) const = default;
};

// The read form of a cell. Count, outputs and error sit directly in the cell instead of in an
// optional run, and the error is a single text where QuantCellFailure has three parts. Saving a
// cell that was read therefore needs a conversion.
struct QuantNotebookCell {
  QuantCellKind kind = QuantCellKind::Code;
  std::string source;
  std::optional<std::int64_t> count;
  std::vector<QuantOutput> outputs;
  std::optional<std::string> error;
  bool operator==(const QuantNotebookCell&) const = default;
};

// Holds the original text next to the parsed cells, so the two can be sent together.
struct QuantNotebook {
  std::string original;
  std::vector<QuantNotebookCell> cells;
  bool operator==(const QuantNotebook&) const = default;
};

// The notebook is set for content that has cells; a plain script leaves it empty and is carried by
// code alone.
struct QuantScriptContent {
  std::string name;
  std::string code;
  std::optional<QuantNotebook> notebook;
  bool operator==(const QuantScriptContent&) const = default;
};

// Members are reached through these records, so a field added to a struct also needs an entry in
// its record to appear in the JSON.
const json::Record<QuantProject>& json_record(std::type_identity<QuantProject>);
const json::Record<QuantProjectFile>& json_record(std::type_identity<QuantProjectFile>);
const json::Record<QuantScript>& json_record(std::type_identity<QuantScript>);
const json::Record<QuantSentProject>& json_record(std::type_identity<QuantSentProject>);
const json::Record<QuantApp>& json_record(std::type_identity<QuantApp>);
const json::Record<QuantNotebookCell>& json_record(std::type_identity<QuantNotebookCell>);
const json::Record<QuantNotebook>& json_record(std::type_identity<QuantNotebook>);
const json::Record<QuantScriptContent>& json_record(std::type_identity<QuantScriptContent>);

}  // namespace kova::domain
