// Output models and notebooks: reading rules, the rebuild from edited cells, the text layout.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/python/notebook.hpp"

namespace kova::python::notebook {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(TableText, LayoutAndOmittedRows) {
  Table t{{"", "a", "bb"}, {{"0", "1", "x"}, {"1", "22", "yy"}}, 2, 0};
  EXPECT_EQ(table_text(t), "    a  bb\n0   1   x\n1  22  yy");
  Table empty{{}, {}, 105, 5};
  EXPECT_EQ(table_text(empty), "\n...\n\n[105 rows x 0 columns]");
  Table wide{{"h"}, {{"\xC3\xA9\xC3\xA9\xC3\xA9"}, {"a", "extra"}}, 2, 0};
  EXPECT_EQ(table_text(wide), "h\n\xC3\xA9\xC3\xA9\xC3\xA9\na    extra");
}

TEST(ReadTable, Table) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"columns": [], "rows": [], "totalRows": 0, "omittedRows": 0, "extra": true})", true},
      {R"({"columns": [], "rows": [], "totalRows": 0})", false},
      {R"({"columns": [], "rows": [], "totalRows": -1, "omittedRows": 0})", false},
      {R"({"columns": [], "rows": [], "totalRows": 1.5, "omittedRows": 0})", false},
      {R"({"columns": [], "rows": [], "totalRows": 4294967296, "omittedRows": 0})", false},
      {R"({"columns": [], "rows": [[1]], "totalRows": 1, "omittedRows": 0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_table(parse(c.json)).has_value(), c.ok);
  }
}

TEST(Summaries, ChartAndInput) {
  EXPECT_EQ(chart_summary(parse("{}")), "[a chart chart, 0 points - drawn in VUV]");
  EXPECT_EQ(chart_summary(parse(R"({"kind":"line","title":"","series":[{"name":"AAPL","points":[1,2]},{"name":"MSFT","points":[1]}]})")),
            "[a line chart of AAPL, MSFT, 3 points - drawn in VUV]");
  EXPECT_EQ(chart_summary(parse(R"({"kind":"line","title":"Price","series":[]})")),
            "[a line chart \"Price\", 0 points - drawn in VUV]");
  // Empty names stand in the list like any other.
  struct Case {
    const char* series;
    std::vector<std::string_view> names;
    const char* summary;
  };
  const Case cases[] = {
      {R"([{"name":"","points":[]},{"name":"B","points":[1]}])", {"", "B"}, "[a line chart of , B, 1 points - drawn in VUV]"},
      {R"([{"name":""}])", {""}, "[a line chart of , 0 points - drawn in VUV]"},
      {R"([{"name":"A"},{"name":""}])", {"A", ""}, "[a line chart of A, , 0 points - drawn in VUV]"},
      {R"([{"name":5,"points":[1]},{"name":"A"},{"name":"A"}])", {"A", "A"}, "[a line chart of A, A, 1 points - drawn in VUV]"},
      {R"([7,"x",null,{"points":[1,2]},{"name":" C "}])", {" C "}, "[a line chart of  C , 2 points - drawn in VUV]"},
      {R"([3])", {}, "[a line chart, 0 points - drawn in VUV]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    const auto series = parse(c.series);
    EXPECT_EQ(chart_series_names(series.as_array()), c.names);
    EXPECT_EQ(chart_summary(parse(std::string(R"({"kind":"line","series":)") + c.series + "}")), c.summary);
  }
  EXPECT_EQ(input_summary(parse(R"({"kind": "slider", "name": "n", "default": 5})")),
            "[a slider input named n, default  - a control in VUV]");
  EXPECT_EQ(input_summary(parse(R"({"kind": "ticker", "name": "symbol", "default": "AAPL", "label": "symbol"})")),
            "[a ticker input named symbol, default AAPL - a control in VUV]");
  EXPECT_EQ(input_summary(parse(R"({"kind": "ticker", "name": "symbol", "default": "AAPL", "label": "Symbol"})")),
            "[a ticker input \"Symbol\" named symbol, default AAPL - a control in VUV]");
}

TEST(ReadNotebook, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"nbformat": 3, "cells": []})", "nb.IPYNB is nbformat 3. Open it in Jupyter once and save it to convert it."},
      {R"({"nbformat": 4.0, "cells": []})", "nb.IPYNB is nbformat 4.0. Open it in Jupyter once and save it to convert it."},
      {R"({"nbformat": "4", "cells": []})", "nb.IPYNB is nbformat \"4\". Open it in Jupyter once and save it to convert it."},
      {R"({"nbformat": 5, "cells": []})", "nb.IPYNB is nbformat 5. Open it in Jupyter once and save it to convert it."},
      {"[1]", "nb.IPYNB is not a notebook: the file is not a JSON object."},
      {R"({"cells": []})", "nb.IPYNB is not a notebook: it has no nbformat field."},
      {R"({"nbformat": 4})", "nb.IPYNB is not a notebook: it has no cells."},
      {R"({"nbformat": 4, "cells": [1]})", "nb.IPYNB is not a notebook: a cell is not an object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_notebook("nb.IPYNB", c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  auto bom = read_notebook("x.ipynb", "\xEF\xBB\xBF{\"nbformat\": 4, \"cells\": []}");
  ASSERT_FALSE(bom);
  EXPECT_TRUE(bom.error().text().starts_with("x.ipynb is not a notebook: "));
}

TEST(ReadNotebook, OutputRules) {
  const char* text = R"({"nbformat": 4, "nbformat_minor": 5, "cells": [
    {"cell_type": "heading", "source": ["a\n", "b"]},
    {"cell_type": "code", "execution_count": 3, "source": "x", "outputs": [
      {"output_type": "stream", "name": "stdout", "text": "a"},
      {"output_type": "display_data", "data": {"text/plain": "b"}},
      {"output_type": "display_data", "data": {"application/vnd.kova.table+json": {"bad": 1}, "text/plain": ["t"]}},
      {"output_type": "display_data", "data": {"image/jpeg": "x"}},
      {"output_type": "display_data", "data": {"image/png": "iV BO\nR"}},
      {"output_type": "error", "traceback": ["\u001b[31mRed\u001b[0m line"]},
      {"output_type": "error"},
      {"output_type": "weird"}
    ]}]})";
  auto nb = read_notebook("n.ipynb", text);
  ASSERT_TRUE(nb) << nb.error().text();
  ASSERT_EQ(nb->cells.size(), 2U);
  EXPECT_EQ(nb->cells[0].kind, CellKind::Raw);
  EXPECT_EQ(nb->cells[0].source, "a\nb");
  const auto& code = nb->cells[1];
  EXPECT_EQ(code.execution_count, 3U);
  ASSERT_EQ(code.outputs.size(), 3U);
  EXPECT_EQ(std::get<TextOutput>(code.outputs[0]).text,
            "ab\nt\n(image/jpeg output, shown in Jupyter and not here)\n");
  EXPECT_EQ(std::get<ImageOutput>(code.outputs[1]).base64, "iVBOR");
  EXPECT_EQ(std::get<TextOutput>(code.outputs[2]).text, "(weird output, not shown here)\n");
  EXPECT_EQ(code.error, std::optional<std::string>("Red line\nError: "));
}

constexpr const char* notebook_v4 = R"({
  "cells": [
    {
      "cell_type": "code",
      "execution_count": null,
      "id": "aaaa0001",
      "metadata": {},
      "outputs": [],
      "source": "x = 1.50"
    },
    {
      "cell_type": "markdown",
      "metadata": {"tags": []},
      "source": ["# Title\n", "text"]
    }
  ],
  "metadata": {"kernelspec": {"name": "python3"}},
  "nbformat": 4,
  "nbformat_minor": 4
})";

std::vector<CellEdit> as_opened() {
  return {CellEdit{0, CellKind::Code, "x = 1.50", std::nullopt}, CellEdit{1, CellKind::Markdown, "# Title\ntext", std::nullopt}};
}

TEST(ApplyEdits, UnchangedCellsAnswerTheOpenedTextItself) {
  auto r = apply_notebook_edits("n.ipynb", notebook_v4, as_opened());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, notebook_v4);
}

TEST(ApplyEdits, EditsKeepWhatTheEditorDoesNotKnow) {
  auto edits = as_opened();
  edits[0].source = "x = 2\ny = 3";
  edits[0].run = CellRun{7, {TextOutput{""}, TextOutput{"out\n"}}, CellFailure{"E", "v", {"t1"}}};
  edits.push_back(CellEdit{std::nullopt, CellKind::Code, "new", std::nullopt});
  auto r = apply_notebook_edits("n.ipynb", notebook_v4, edits);
  ASSERT_TRUE(r);
  auto doc = parse(*r);
  const auto& cells = doc.find("cells")->as_array();
  ASSERT_EQ(cells.size(), 3U);
  EXPECT_EQ(json::to_string(*cells[0].find("source")), R"(["x = 2\n","y = 3"])");
  EXPECT_EQ(json::to_string(*cells[0].find("outputs")),
            R"([{"name":"stdout","output_type":"stream","text":["out\n"]},{"ename":"E","evalue":"v","output_type":"error","traceback":["t1"]}])");
  EXPECT_EQ(cells[0].find("execution_count")->number_text(), "7");
  EXPECT_EQ(cells[0].find("id")->as_string(), "aaaa0001");
  // Unedited sources keep their stored form.
  EXPECT_TRUE(cells[1].find("source")->is_array());
  EXPECT_EQ(cells[1].find("metadata")->find("tags")->as_array().size(), 0U);
  // nbformat_minor 4: a new cell gets no id.
  EXPECT_EQ(cells[2].find("id"), nullptr);
  EXPECT_TRUE(cells[2].find("execution_count")->is_null());
  // Two-space layout, no final line feed, numbers as written.
  EXPECT_TRUE(r->starts_with("{\n  \"cells\": [\n    {\n"));
  EXPECT_NE(r->back(), '\n');
  EXPECT_NE(r->find("\"nbformat\": 4"), std::string::npos);
}

TEST(ApplyEdits, KindChangesAndIds) {
  std::string v45 = notebook_v4;
  v45.replace(v45.find("\"nbformat_minor\": 4"), 19, "\"nbformat_minor\": 5");
  v45 += "\n";
  auto edits = as_opened();
  edits[0].kind = CellKind::Markdown;
  edits.push_back(CellEdit{std::nullopt, CellKind::Code, "new", std::nullopt});
  auto r = apply_notebook_edits("n.ipynb", v45, edits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->back(), '\n');
  auto doc = parse(*r);
  const auto& cells = doc.find("cells")->as_array();
  EXPECT_EQ(cells[0].find("outputs"), nullptr);
  EXPECT_EQ(cells[0].find("execution_count"), nullptr);
  const auto& id = cells[2].find("id")->as_string();
  EXPECT_EQ(id.size(), 8U);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // And back to code: empty outputs and a null count.
  auto back = apply_notebook_edits("n.ipynb", *r, {CellEdit{0, CellKind::Code, "x = 1.50", std::nullopt}});
  ASSERT_TRUE(back);
  auto cell = parse(*back).find("cells")->as_array()[0];
  EXPECT_EQ(json::to_string(*cell.find("outputs")), "[]");
  EXPECT_TRUE(cell.find("execution_count")->is_null());
}

TEST(ApplyEdits, MissingCellAndIndentDetection) {
  auto r = apply_notebook_edits("n.ipynb", notebook_v4, {CellEdit{2, CellKind::Code, "", std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cell 2 is not in the notebook that was opened");
  EXPECT_EQ(detect_indent("{\n \"a\": 1}"), 1U);
  EXPECT_EQ(detect_indent("{\r\n    \"a\": 1}"), 4U);
  EXPECT_EQ(detect_indent("{}"), 1U);
  EXPECT_EQ(json::to_string(multiline_from_text("")), "[]");
  EXPECT_EQ(json::to_string(multiline_from_text("a\nb")), R"(["a\n","b"])");
  EXPECT_EQ(json::to_string(multiline_from_text("a\n")), R"(["a\n"])");
  EXPECT_EQ(strip_ansi("\x1b[1;31mA\x1b[0m\x1bZ\x1b["), "A\x1bZ");
}

TEST(NotebookPath, Extensions) {
  EXPECT_TRUE(is_notebook_path("a/b.IPYNB"));
  EXPECT_FALSE(is_notebook_path("a.ipynb.bak"));
  EXPECT_FALSE(is_notebook_path("ipynb"));
}

}  // namespace
}  // namespace kova::python::notebook
