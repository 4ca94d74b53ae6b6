// Cell outputs and Jupyter notebooks (nbformat 4): reading a notebook into cells with the
// workstation's outputs, and rebuilding its text from edited cells while keeping everything
// the editor does not know. Pure functions; nothing here touches the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/domain/quant.hpp"
#include "kova/json/value.hpp"
#include "kova/python/errors.hpp"

namespace kova::python::notebook {

inline constexpr std::string_view table_mime = "application/vnd.kova.table+json";
inline constexpr std::string_view chart_mime = "application/vnd.kova.chart+json";
inline constexpr std::string_view input_mime = "application/vnd.kova.input+json";
inline constexpr std::string_view widget_mime = "application/vnd.jupyter.widget-view+json";
inline constexpr std::string_view widget_text = "(a widget, which needs a running kernel to draw)";

using Table = domain::QuantTable;

struct TextOutput {
  std::string text;
  bool operator==(const TextOutput&) const = default;
};
struct TableOutput {
  Table table;
  bool operator==(const TableOutput&) const = default;
};
struct ChartOutput {
  json::Value chart;
  bool operator==(const ChartOutput&) const = default;
};
struct InputOutput {
  json::Value input;
  bool operator==(const InputOutput&) const = default;
};
struct ImageOutput {
  std::string base64;
  bool operator==(const ImageOutput&) const = default;
};
struct HtmlOutput {
  std::string html;
  bool operator==(const HtmlOutput&) const = default;
};
struct WidgetOutput {
  std::string model_id;
  bool operator==(const WidgetOutput&) const = default;
};
using CellOutput = std::variant<TextOutput, TableOutput, ChartOutput, InputOutput, ImageOutput, HtmlOutput, WidgetOutput>;

json::Value table_to_json(const Table& table);
std::optional<Table> read_table(const json::Value& value);
std::string table_text(const Table& table);
// The "name" strings of the series elements that are objects with one, in order, empty names
// and repeats included; other elements are skipped.
std::vector<std::string_view> chart_series_names(const json::Array& series);
// "[a <kind> chart "<title>" of <names>, <N> points - drawn in VUV]", the names joined with ", ".
std::string chart_summary(const json::Value& chart);
std::string input_summary(const json::Value& input);

enum class CellKind : std::uint8_t { Code = 0, Markdown = 1, Raw = 2 };
std::string_view cell_kind_name(CellKind kind);

struct NotebookCell {
  CellKind kind = CellKind::Code;
  std::string source;
  std::optional<std::uint64_t> execution_count;
  std::vector<CellOutput> outputs;
  std::optional<std::string> error;
  bool operator==(const NotebookCell&) const = default;
};

struct Notebook {
  std::vector<NotebookCell> cells;
  json::Value document;
};

struct CellFailure {
  std::string ename;
  std::string evalue;
  std::vector<std::string> traceback;
};
struct CellRun {
  std::optional<std::int64_t> execution_count;
  std::vector<CellOutput> outputs;
  std::optional<CellFailure> failure;
};
struct CellEdit {
  std::optional<std::uint64_t> index;  // position in the cells of the text as opened
  CellKind kind = CellKind::Code;
  std::string source;
  std::optional<CellRun> run;
};

// True when the path's extension is "ipynb" in any ASCII case.
bool is_notebook_path(std::string_view path);

std::expected<Notebook, NotebookError> read_notebook(std::string_view path, std::string_view text);
// The text to write: the opened text itself when the edits change nothing.
std::expected<std::string, NotebookError> apply_notebook_edits(std::string_view path, std::string_view original,
                                                               const std::vector<CellEdit>& edits);
inline std::expected<std::string, NotebookError> apply_cell_edits(std::string_view path, std::string_view original,
                                                                  const std::vector<CellEdit>& edits) {
  return apply_notebook_edits(path, original, edits);
}

// Pieces, exposed for tests and the benchmark.
std::string text_from_multiline(const json::Value* value);
json::Value multiline_from_text(std::string_view text);
std::string strip_ansi(std::string_view text);
std::size_t detect_indent(std::string_view original);
std::string new_cell_id(std::uint64_t position, std::string_view source);
json::Array outputs_to_nbformat(const CellRun& run);
// Sorted keys, the indent width of the opened text, its final line feed.
std::string write_notebook_text(const json::Value& document, std::string_view original);

}  // namespace kova::python::notebook
