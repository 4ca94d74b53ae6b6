// Output models and notebooks.
#include "kova/python/notebook.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/text/utf8.hpp"

namespace kova::python::notebook {

namespace {

// Converts between the text of nbformat 4 notebooks and the cell and output types used here.
// read_notebook parses the text, keeps the whole JSON document and derives plain cells from it.
// apply_notebook_edits parses the original again, builds a new cells array from a list of edits
// and writes the document back in its old indentation. outputs_to_nbformat stores the outputs of a
// run under the MIME types that read_data_output looks for, so the two must change together. The
// summaries and the table text are plain-text fallbacks stored beside the richer data.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Goes by the number's text, so "-1", "3.0" and "1e2" are refused even where the value is whole,
// and from_chars reports a value past 64 bits. A refused value gives nullopt, the same as a
// missing one.
std::optional<std::uint64_t> unsigned_of(const json::Value* v, std::uint64_t max = UINT64_MAX) {
  if (v == nullptr || !v->is_number() || !is_digits(v->number_text())) return std::nullopt;
  std::uint64_t out = 0;
  const auto& t = v->number_text();
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || p != t.data() + t.size() || out > max) return std::nullopt;
  return out;
}

// The pointer reaches into v and is good only while v lives unchanged.
const std::string* string_of(const json::Value* v) { return v != nullptr && v->is_string() ? &v->as_string() : nullptr; }

json::Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

void append_output_text(std::vector<CellOutput>& outputs, std::string_view text) {
  if (!outputs.empty()) {
    // Text that follows text joins the same TextOutput, so several stream outputs in a row read
    // back as one block, whatever their stream name.
    if (auto* t = std::get_if<TextOutput>(&outputs.back())) {
      t->text.append(text);
      return;
    }
  }
  outputs.push_back(TextOutput{std::string(text)});
}

void append_output_line(std::vector<CellOutput>& outputs, std::string_view text) {
  append_output_text(outputs, text);
  // Text that already ends in a line break gets no second one; empty text still makes a blank
  // line.
  if (text.empty() || text.back() != '\n') append_output_text(outputs, "\n");
}

// The order of the tests decides: the first usable type wins and the others are dropped. A bundle
// with image/png and text/plain gives only the picture.
void read_data_output(const json::Value& output, std::vector<CellOutput>& outputs) {
  const json::Value* data = member(output, "data");
  if (data == nullptr || !data->is_object()) {
    append_output_line(outputs, "(an output with no data, not shown here)");
    return;
  }
  if (const auto* t = data->find(table_mime)) {
    // A table of the wrong shape is no error. The search goes on, so a text/plain beside it can
    // still be shown.
    if (auto table = read_table(*t)) {
      outputs.push_back(TableOutput{std::move(*table)});
      return;
    }
  }
  if (const auto* c = data->find(chart_mime)) {
    outputs.push_back(ChartOutput{*c});
    return;
  }
  if (const auto* i = data->find(input_mime)) {
    outputs.push_back(InputOutput{*i});
    return;
  }
  if (const auto* w = data->find(widget_mime); w != nullptr && w->is_object()) {
    if (const auto* id = string_of(w->find("model_id"))) {
      outputs.push_back(WidgetOutput{*id});
      return;
    }
  }
  if (const auto* h = data->find("text/html")) {
    outputs.push_back(HtmlOutput{text_from_multiline(h)});
    return;
  }
  if (const auto* png = data->find("image/png")) {
    std::string b64 = text_from_multiline(png);
    // Stored base64 may be broken over lines; the blanks are removed so that the output holds one
    // unbroken string.
    std::erase_if(b64, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; });
    outputs.push_back(ImageOutput{std::move(b64)});
    return;
  }
  if (const auto* plain = data->find("text/plain")) {
    append_output_line(outputs, text_from_multiline(plain));
    return;
  }
  // No known type was found, so the text names those present, for example "(text/latex,
  // application/pdf output, shown in Jupyter and not here)".
  std::string types;
  for (const auto& m : data->as_object()) {
    if (!types.empty()) types += ", ";
    types += m.key;
  }
  append_output_line(outputs, "(" + types + " output, shown in Jupyter and not here)");
}

std::string error_text(const json::Value& output) {
  if (const auto* tb = member(output, "traceback"); tb != nullptr && tb->is_array()) {
    std::string out;
    bool any = false;
    for (const auto& line : tb->as_array()) {
      if (!line.is_string()) continue;
      if (any) out += '\n';
      out += strip_ansi(line.as_string());
      any = true;
    }
    if (any) return out;
  }
  // Used only if the traceback has no string in it. With both fields missing the text is "Error:
  // ".
  const auto* ename = string_of(member(output, "ename"));
  const auto* evalue = string_of(member(output, "evalue"));
  return (ename ? *ename : std::string("Error")) + ": " + (evalue ? *evalue : std::string());
}

NotebookCell read_cell(const json::Value& cell) {
  NotebookCell out;
  const auto* type = string_of(member(cell, "cell_type"));
  // A missing or unknown type reads as Raw. apply_notebook_edits follows the same rule when it
  // decides whether a type has changed, so the two must agree.
  if (type && *type == "code") out.kind = CellKind::Code;
  else if (type && *type == "markdown") out.kind = CellKind::Markdown;
  else out.kind = CellKind::Raw;
  out.source = text_from_multiline(member(cell, "source"));
  out.execution_count = unsigned_of(member(cell, "execution_count"));
  const auto* outputs = member(cell, "outputs");
  if (outputs == nullptr || !outputs->is_array()) return out;
  for (const auto& o : outputs->as_array()) {
    if (!o.is_object()) {
      append_output_line(out.outputs, "(an output that is not an object, not shown here)");
      continue;
    }
    const auto* kind = string_of(o.find("output_type"));
    if (kind == nullptr) {
      append_output_line(out.outputs, "(an output with no type, not shown here)");
    } else if (*kind == "stream") {
      append_output_text(out.outputs, text_from_multiline(o.find("text")));
    } else if (*kind == "display_data" || *kind == "execute_result") {
      read_data_output(o, out.outputs);
    } else if (*kind == "error") {
      std::string text = error_text(o);
      // Errors are kept out of outputs and gathered in one field, a later one on a new line after
      // the earlier.
      out.error = out.error ? *out.error + "\n" + text : text;
    } else {
      append_output_line(out.outputs, "(" + *kind + " output, not shown here)");
    }
  }
  return out;
}

json::Value empty_object() { return json::Value(json::Object{}); }

// nbformat requires execution_count on an execute_result and does not allow it on display_data, so
// count is left out for the latter.
json::Value data_output(std::string_view type, json::Object data, std::optional<json::Value> count = std::nullopt) {
  json::Object o;
  o.set("data", json::Value(std::move(data)));
  if (count) o.set("execution_count", std::move(*count));
  o.set("metadata", empty_object());
  o.set("output_type", std::string(type));
  return json::Value(std::move(o));
}

// Appends v to out. depth is the level of the line on which v starts: children go one level deeper
// and the closing bracket returns to depth. With width 2, {"a":[1]} puts "a" after two blanks, 1
// after four and "]" after two. The recursion goes as deep as the value nests.
void write_pretty(std::string& out, const json::Value& v, std::size_t width, std::size_t depth) {
  auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(width * level, ' ');
  };
  switch (v.kind()) {
    case json::Kind::null: out += "null"; break;
    case json::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    // The number's text is written as it stands, so no digits are lost by a trip through a double.
    case json::Kind::number: out += v.number_text(); break;
    case json::Kind::string: json::append_escaped(out, v.as_string()); break;
    case json::Kind::array: {
      const auto& a = v.as_array();
      // Empty arrays and objects stay on one line, as Python's json module writes them.
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        write_pretty(out, a[i], width, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case json::Kind::object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        json::append_escaped(out, m.key);
        out += ": ";
        write_pretty(out, m.value, width, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

// read_table expects these four keys, so a change to one of them has to be made in both.
json::Value table_to_json(const Table& table) {
  json::Object o;
  o.set("columns", string_array(table.columns));
  json::Array rows;
  rows.reserve(table.rows.size());
  for (const auto& r : table.rows) rows.push_back(string_array(r));
  o.set("rows", json::Value(std::move(rows)));
  o.set("totalRows", json::Value(table.total_rows));
  o.set("omittedRows", json::Value(table.omitted_rows));
  return json::Value(std::move(o));
}

// All or nothing: a missing key, a cell that is not a string or a count past 32 bits refuses the
// whole table. Row lengths are not compared with the columns, so table_text has to cope with short
// and long rows.
std::optional<Table> read_table(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  Table t;
  auto strings = [](const json::Value* v, std::vector<std::string>& out) {
    if (v == nullptr || !v->is_array()) return false;
    for (const auto& e : v->as_array()) {
      if (!e.is_string()) return false;
      out.push_back(e.as_string());
    }
    return true;
  };
  if (!strings(value.find("columns"), t.columns)) return std::nullopt;
  const auto* rows = value.find("rows");
  if (rows == nullptr || !rows->is_array()) return std::nullopt;
  for (const auto& r : rows->as_array()) {
    std::vector<std::string> cells;
    if (!strings(&r, cells)) return std::nullopt;
    t.rows.push_back(std::move(cells));
  }
  // The limit makes the narrowing casts below exact.
  auto total = unsigned_of(value.find("totalRows"), UINT32_MAX);
  auto omitted = unsigned_of(value.find("omittedRows"), UINT32_MAX);
  if (!total || !omitted) return std::nullopt;
  t.total_rows = static_cast<std::uint32_t>(*total);
  t.omitted_rows = static_cast<std::uint32_t>(*omitted);
  return t;
}

// Lays the table out with the first column flush left and the others flush right. Columns "" and
// "a" with the row "0", "10" get widths 1 and 2, so the heading is four blanks and "a" above "0
// 10".
std::string table_text(const Table& table) {
  constexpr std::size_t max_fill = 65'535;
  std::vector<std::size_t> widths(table.columns.size(), 0);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    widths[i] = text::char_count(table.columns[i]);
    for (const auto& row : table.rows)
      if (i < row.size()) widths[i] = std::max(widths[i], text::char_count(row[i]));
    // The cap limits the padding, not the content: a longer cell is written whole and gets no
    // fill.
    widths[i] = std::min(widths[i], max_fill);
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += "  ";
      // A row may have more cells than there are headings; the extra ones get width 0 and so no
      // padding.
      const std::size_t width = i < widths.size() ? widths[i] : 0;
      const std::size_t len = text::char_count(cells[i]);
      const std::size_t fill = len < width ? width - len : 0;
      if (i == 0) {
        out += cells[i];
        out.append(fill, ' ');
      } else {
        out.append(fill, ' ');
        out += cells[i];
      }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
  };
  std::string out = line(table.columns);
  for (const auto& row : table.rows) out += "\n" + line(row);
  if (table.omitted_rows != 0) {
    // The first column is not counted: 500 rows in all under 11 headings give "[500 rows x 10
    // columns]". The test for empty keeps the unsigned subtraction from wrapping.
    const std::size_t cols = table.columns.empty() ? 0 : table.columns.size() - 1;
    out += "\n...\n\n[" + std::to_string(table.total_rows) + " rows x " + std::to_string(cols) + " columns]";
  }
  return out;
}

// The views point into series, which must outlive the result. A series whose name is missing or
// not a string is left out.
std::vector<std::string_view> chart_series_names(const json::Array& series) {
  std::vector<std::string_view> names;
  for (const auto& s : series) {
    // Empty names count: a series without a label still stands in the list.
    if (const auto* name = string_of(member(s, "name"))) names.emplace_back(*name);
  }
  return names;
}

// A line chart titled Sales, with series a of three points and b of two, begins: [a line chart
// "Sales" of a, b, 5 points.
std::string chart_summary(const json::Value& chart) {
  const auto* kind = string_of(member(chart, "kind"));
  std::string out = "[a " + (kind ? *kind : std::string("chart")) + " chart";
  if (const auto* title = string_of(member(chart, "title")); title && !title->empty()) out += " \"" + *title + "\"";
  std::uint64_t points = 0;
  if (const auto* series = member(chart, "series"); series && series->is_array()) {
    const auto names = chart_series_names(series->as_array());
    for (std::size_t i = 0; i < names.size(); ++i) {
      out += i == 0 ? " of " : ", ";
      out += names[i];
    }
    // Series without a usable name still add their points here, though the list above leaves them
    // out.
    for (const auto& s : series->as_array()) {
      if (const auto* p = member(s, "points"); p && p->is_array()) points += p->as_array().size();
    }
  }
  out += ", " + std::to_string(points) + " points - drawn in VUV]";
  return out;
}

std::string input_summary(const json::Value& input) {
  const auto* kind = string_of(member(input, "kind"));
  const auto* name = string_of(member(input, "name"));
  const auto* def = string_of(member(input, "default"));
  const auto* label = string_of(member(input, "label"));
  const std::string n = name ? *name : std::string();
  std::string out = "[a " + (kind && !kind->empty() ? *kind : std::string("input")) + " input";
  // A label equal to the name is left out, as the name follows anyway.
  if (label && !label->empty() && *label != n) out += " \"" + *label + "\"";
  out += " named " + n + ", default " + (def ? *def : std::string()) + " - a control in VUV]";
  return out;
}

std::string_view cell_kind_name(CellKind kind) {
  switch (kind) {
    case CellKind::Code: return "code";
    case CellKind::Markdown: return "markdown";
    case CellKind::Raw: return "raw";
  }
  return "raw";
}

bool is_notebook_path(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = path.substr(dot + 1);
  // The length test keeps the loop below inside ext. Only the last extension counts, so
  // "a.ipynb.bak" is refused while "A.IPYNB" passes.
  if (ext.size() != 5 || ext.find_first_of("/\\") != std::string_view::npos) return false;
  static constexpr std::string_view want = "ipynb";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// nbformat stores text as one string or as a list of pieces that carry their own line breaks, so
// the pieces are joined with nothing between them. Items that are not strings are skipped, and
// null or another type gives empty text.
std::string text_from_multiline(const json::Value* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return value->as_string();
  std::string out;
  if (value->is_array())
    for (const auto& e : value->as_array())
      if (e.is_string()) out += e.as_string();
  return out;
}

// The reverse of text_from_multiline: each piece keeps its line break. "a\nb" gives "a\n" and "b",
// "a\n" gives one piece, and empty text gives an empty array.
json::Value multiline_from_text(std::string_view text) {
  json::Array lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(std::string(text.substr(start, end - start)));
    start = end;
  }
  return json::Value(std::move(lines));
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // The scan starts past the "[", which itself lies in 0x40..0x7E and would end the sequence
      // at once. In ESC[0;31m it passes 0;31 and stops at m, and nothing of the sequence is kept.
      std::size_t j = i + 2;
      while (j < text.size() && !(static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7E)) ++j;
      // A sequence without a final byte takes the rest of the text with it.
      i = j < text.size() ? j + 1 : text.size();
      continue;
    }
    if (text[i] == '\x1b' && i + 1 == text.size()) {
      out += text[i];
      ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// In a pretty-printed file the first line that starts with a blank is one level deep, so its
// leading blanks are the width: two before "cells" give 2. A file on one line or indented with
// tabs gives 1, the width Jupyter itself writes.
std::size_t detect_indent(std::string_view original) {
  std::size_t start = 0;
  while (start <= original.size()) {
    auto nl = original.find('\n', start);
    std::string_view line = original.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == ' ') {
      std::size_t n = 0;
      while (n < line.size() && line[n] == ' ') ++n;
      return n;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 1;
}

// Hashes the clock, the position and the source and turns the first four bytes into eight hex
// digits, a form that nbformat allows for ids. The position makes the hash input differ for two
// new cells with the same source, even if the clock has not moved between them.
std::string new_cell_id(std::uint64_t position, std::string_view source) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  unsigned __int128 stamp = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  unsigned char bytes[24];
  // Shifting takes the lowest byte first whatever the byte order of the machine. Both numbers have
  // a fixed width, so the source starts at the same place in the hash input.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(stamp >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[16 + i] = static_cast<unsigned char>(position >> (8 * i));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, bytes, sizeof bytes);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(source.data()), source.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

json::Array outputs_to_nbformat(const CellRun& run) {
  json::Array out;
  // Without a count the field is still written, with a default json::Value.
  auto count = [&] { return run.execution_count ? json::Value(*run.execution_count) : json::Value(); };
  for (const auto& output : run.outputs) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, TextOutput>) {
            // Leaves only the lambda: an empty text is dropped and the loop goes on with the next
            // output.
            if (o.text.empty()) return;
            json::Object s;
            s.set("name", "stdout");
            s.set("output_type", "stream");
            s.set("text", multiline_from_text(o.text));
            out.emplace_back(std::move(s));
          } else if constexpr (std::is_same_v<T, TableOutput>) {
            json::Object data;
            data.set(std::string(table_mime), table_to_json(o.table));
            // Shown by programs that do not know the table type. read_data_output finds the table
            // first and passes over this text.
            data.set("text/plain", multiline_from_text(table_text(o.table)));
            // Tables are the one kind written as execute_result. read_cell treats that and
            // display_data alike, so the difference does not matter when the file is read back.
            out.push_back(data_output("execute_result", std::move(data), count()));
          } else if constexpr (std::is_same_v<T, ChartOutput>) {
            json::Object data;
            data.set(std::string(chart_mime), o.chart);
            data.set("text/plain", multiline_from_text(chart_summary(o.chart)));
            out.push_back(data_output("display_data", std::move(data)));
          } else if constexpr (std::is_same_v<T, InputOutput>) {
            json::Object data;
            data.set(std::string(input_mime), o.input);
            data.set("text/plain", multiline_from_text(input_summary(o.input)));
            out.push_back(data_output("display_data", std::move(data)));
          } else if constexpr (std::is_same_v<T, ImageOutput>) {
            json::Object data;
            // read_data_output strips this line break again, so the picture reads back with the
            // same base64.
            data.set("image/png", o.base64 + "\n");
            out.push_back(data_output("display_data", std::move(data)));
          } else if constexpr (std::is_same_v<T, HtmlOutput>) {
            json::Object data;
            data.set("text/html", multiline_from_text(o.html));
            out.push_back(data_output("display_data", std::move(data)));
          } else {
            json::Object view;
            view.set("model_id", o.model_id);
            view.set("version_major", json::Value(2));
            view.set("version_minor", json::Value(0));
            json::Object data;
            data.set(std::string(widget_mime), json::Value(std::move(view)));
            data.set("text/plain", multiline_from_text(widget_text));
            out.push_back(data_output("display_data", std::move(data)));
          }
        },
        output);
  }
  // nbformat keeps errors among the outputs, while a run holds its failure apart. It goes last,
  // after the outputs of the run.
  if (run.failure) {
    json::Object e;
    e.set("ename", run.failure->ename);
    e.set("evalue", run.failure->evalue);
    e.set("output_type", "error");
    e.set("traceback", string_array(run.failure->traceback));
    out.emplace_back(std::move(e));
  }
  return out;
}

std::string write_notebook_text(const json::Value& document, std::string_view original) {
  std::string out;
  // A first guess at the size; the string still grows if the document needs more.
  out.reserve(original.size() + original.size() / 8 + 64);
  // The indentation and the final line break follow the original, which keeps the difference
  // between the two files small.
  write_pretty(out, document, detect_indent(original), 0);
  if (!original.empty() && original.back() == '\n') out += '\n';
  return out;
}

std::expected<Notebook, NotebookError> read_notebook(std::string_view path, std::string_view text) {
  json::ParseOptions options;
  options.nesting_budget = 512;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(NotebookError::not_a_notebook(std::string(path), parsed.error().text()));
  if (!parsed->is_object())
    return std::unexpected(NotebookError::not_a_notebook(std::string(path), "the file is not a JSON object"));
  const json::Value* format = parsed->find("nbformat");
  if (format == nullptr)
    return std::unexpected(NotebookError::not_a_notebook(std::string(path), "it has no nbformat field"));
  // Compared as text, so 4.0 or the string "4" counts as unsupported. The version is tested before
  // the cells because nbformat 3 keeps its cells inside worksheets and would otherwise be reported
  // as having none.
  if (!(format->is_number() && format->number_text() == "4")) {
    std::string version = format->is_number() && is_digits(format->number_text()) ? format->number_text()
                                                                                   : json::to_string(*format);
    return std::unexpected(NotebookError::unsupported_version(std::string(path), std::move(version)));
  }
  const json::Value* cells = parsed->find("cells");
  if (cells == nullptr || !cells->is_array())
    return std::unexpected(NotebookError::not_a_notebook(std::string(path), "it has no cells"));
  Notebook nb;
  nb.cells.reserve(cells->as_array().size());
  for (const auto& c : cells->as_array()) {
    // One such cell refuses the whole file, while an odd output inside a cell only becomes a line
    // of text.
    if (!c.is_object()) return std::unexpected(NotebookError::not_a_notebook(std::string(path), "a cell is not an object"));
    nb.cells.push_back(read_cell(c));
  }
  // cells points into parsed, so the document is moved out only after the loop is done with it.
  nb.document = std::move(*parsed);
  return nb;
}

// edits is the full new list of cells, not a set of changes: a cell whose index is not in it is
// gone from the result, and the order of edits becomes the order of cells. index counts in the
// original text, so moved or inserted cells do not shift it. Kind and source are applied to kept
// cells too, so an edit must carry both even where they stay the same.
std::expected<std::string, NotebookError> apply_notebook_edits(std::string_view path, std::string_view original,
                                                               const std::vector<CellEdit>& edits) {
  auto opened = read_notebook(path, original);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const json::Value& doc = opened->document;
  // Changes go to this copy; doc stays as read, both as the source of kept cells and for the
  // comparison at the end.
  json::Value edited = doc;
  const json::Value* cells_value = doc.find("cells");
  const json::Array empty;
  const json::Array& cells = cells_value && cells_value->is_array() ? cells_value->as_array() : empty;
  const auto minor = unsigned_of(doc.find("nbformat_minor"));
  // Cell ids came with nbformat 4.5. A missing or unreadable minor version counts as older, and
  // new cells then get no id.
  const bool with_ids = minor && *minor >= 5;
  json::Array built;
  built.reserve(edits.size());
  for (std::size_t p = 0; p < edits.size(); ++p) {
    const CellEdit& edit = edits[p];
    json::Value cell;
    if (edit.index) {
      if (*edit.index >= cells.size() || !cells[*edit.index].is_object())
        return std::unexpected(NotebookError::missing_cell(*edit.index));
      // The whole cell is copied, so its id, metadata and fields unknown to this code survive the
      // edit.
      cell = cells[*edit.index];
    } else {
      json::Object o;
      o.set("cell_type", std::string(cell_kind_name(edit.kind)));
      o.set("metadata", empty_object());
      o.set("source", multiline_from_text(edit.source));
      // nbformat requires both fields on a code cell, also on one that has not run, and allows
      // neither on other cells.
      if (edit.kind == CellKind::Code) {
        o.set("execution_count", json::Value());
        o.set("outputs", json::Value(json::Array{}));
      }
      if (with_ids) o.set("id", new_cell_id(p, edit.source));
      cell = json::Value(std::move(o));
    }
    json::Object& o = cell.as_object();
    const auto* type = string_of(o.find("cell_type"));
    // True when the stored type already reads as edit.kind. The Raw case takes in missing and
    // unknown types, since read_cell shows those as Raw; saving such a cell therefore does not
    // rewrite its type.
    const bool keeps = (edit.kind == CellKind::Code && type && *type == "code") ||
                       (edit.kind == CellKind::Markdown && type && *type == "markdown") ||
                       (edit.kind == CellKind::Raw && !(type && (*type == "code" || *type == "markdown")));
    if (!keeps) {
      o.set("cell_type", std::string(cell_kind_name(edit.kind)));
      if (edit.kind == CellKind::Code) {
        // Fields that are already there keep their values; only missing ones are filled in.
        if (!o.contains("outputs")) o.set("outputs", json::Value(json::Array{}));
        if (!o.contains("execution_count")) o.set("execution_count", json::Value());
      } else {
        o.erase("outputs");
        o.erase("execution_count");
      }
    }
    // The joined text is compared, so a source stored as one string or split in another way keeps
    // its form while its content is the same.
    if (text_from_multiline(o.find("source")) != edit.source) o.set("source", multiline_from_text(edit.source));
    // A run replaces all earlier outputs and the count. Without one they stay, even if the source
    // has changed.
    if (edit.kind == CellKind::Code && edit.run) {
      o.set("outputs", json::Value(outputs_to_nbformat(*edit.run)));
      o.set("execution_count", edit.run->execution_count ? json::Value(*edit.run->execution_count) : json::Value());
    }
    built.push_back(std::move(cell));
  }
  edited.as_object().set("cells", json::Value(std::move(built)));
  // With nothing changed the original comes back byte for byte; writing it anew could alter its
  // spacing although the content is equal.
  if (edited == doc) return std::string(original);
  return write_notebook_text(edited, original);
}

}  // namespace kova::python::notebook
