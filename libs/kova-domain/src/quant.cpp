// Field tables of the quant records and their value builders.
#include "kova/domain/quant.hpp"

#include "kova/json/writer.hpp"

namespace kova::domain {

using json::defaulted;
using json::field;

// Supplies the JSON field tables for quant scripts, projects, apps, notebooks and cell outputs. A
// cell output is a tagged union: json_union lists the tags, and the json_record overloads of the
// small wrapper structs describe the content behind them. Next to the tables, a few functions
// build JSON values for charts and inputs directly, or add one keyed value to a writer that is
// already in use. The tables are built on first use and shared afterwards; the functions keep no
// state between calls.
const json::Record<QuantTable>& json_record(std::type_identity<QuantTable>) {
  static const json::Record<QuantTable> r{"QuantTable", {
      field<&QuantTable::columns>("columns"),
      field<&QuantTable::rows>("rows"),
      field<&QuantTable::total_rows>("totalRows"),
      field<&QuantTable::omitted_rows>("omittedRows"),
  }};
  return r;
}

// The wrapper records are named by their bare kind, such as "Text" and "Table", while the union's
// tags are the same words in lower case. The two spellings are separate strings and do not follow
// each other when one is changed.
const json::Record<QuantTextOutput>& json_record(std::type_identity<QuantTextOutput>) {
  static const json::Record<QuantTextOutput> r{"Text", {field<&QuantTextOutput::text>("text")}};
  return r;
}
// The table's content is one level down, under "table", whereas kernel_channel::Table has columns
// and rows directly beside cellId.
const json::Record<QuantTableOutput>& json_record(std::type_identity<QuantTableOutput>) {
  static const json::Record<QuantTableOutput> r{"Table", {field<&QuantTableOutput::table>("table")}};
  return r;
}
const json::Record<QuantChartOutput>& json_record(std::type_identity<QuantChartOutput>) {
  static const json::Record<QuantChartOutput> r{"Chart", {field<&QuantChartOutput::chart>("chart")}};
  return r;
}
const json::Record<QuantInputOutput>& json_record(std::type_identity<QuantInputOutput>) {
  static const json::Record<QuantInputOutput> r{"Input", {field<&QuantInputOutput::input>("input")}};
  return r;
}
const json::Record<QuantImageOutput>& json_record(std::type_identity<QuantImageOutput>) {
  static const json::Record<QuantImageOutput> r{"Image", {field<&QuantImageOutput::base64>("base64")}};
  return r;
}
const json::Record<QuantHtmlOutput>& json_record(std::type_identity<QuantHtmlOutput>) {
  static const json::Record<QuantHtmlOutput> r{"Html", {field<&QuantHtmlOutput::html>("html")}};
  return r;
}
const json::Record<QuantWidgetOutput>& json_record(std::type_identity<QuantWidgetOutput>) {
  static const json::Record<QuantWidgetOutput> r{"Widget", {field<&QuantWidgetOutput::model_id>("modelId")}};
  return r;
}

// The tags name no C++ type, so they can pair with the alternatives of QuantOutput by position
// alone: "text" is first and "widget" seventh, in the order of the wrapper records above.
// Reordering one side without the other would label outputs with the wrong kind.
const json::Union<QuantOutput>& json_union(std::type_identity<QuantOutput>) {
  static const json::Union<QuantOutput> u{"QuantOutput",
                                          {"text", "table", "chart", "input", "image", "html", "widget"}};
  return u;
}

// Sets time in every case and a figure just when it is present. A line point with time and value
// gives two keys; a candle with open, high, low and close gives five.
json::Value quant_chart_point_to_value(const QuantChartPoint& point) {
  json::Object o;
  o.set("time", point.time);
  // The array holds pointers to the point's optionals, so no string is copied to build it. The
  // pointers do not outlive this call, and the order of the entries is the order in which the keys
  // are set.
  const std::pair<const char*, const std::optional<std::string>*> figures[] = {
      {"value", &point.value}, {"open", &point.open}, {"high", &point.high}, {"low", &point.low}, {"close", &point.close}};
  for (const auto& [key, figure] : figures)
    if (*figure) o.set(key, **figure);
  return json::Value(std::move(o));
}

json::Value quant_chart_series_to_value(const QuantChartSeries& series) {
  json::Array points;
  points.reserve(series.points.size());
  for (const auto& p : series.points) points.push_back(quant_chart_point_to_value(p));
  json::Object o;
  o.set("name", series.name);
  // The key is set even when the loop added nothing, so a series without points has an empty array
  // and not a missing key.
  o.set("points", json::Value(std::move(points)));
  return json::Value(std::move(o));
}

// Goes through the QuantInput field table, unlike the chart builders, so a key changed in that
// table changes here too.
json::Value quant_input_to_value(const QuantInput& input) { return json::to_value(input); }

// Adds one member to an object that the caller has opened and will close. Called outside an open
// object, it would not produce valid JSON.
void sampled_value_field_to_json(json::Writer& w, std::string_view key, const SampledValue& value) {
  // The writer places the separating comma itself.
  w.key(key);
  json::write(w, value);
}

const json::Record<SaveQuantScript>& json_record(std::type_identity<SaveQuantScript>) {
  static const json::Record<SaveQuantScript> r{"SaveQuantScript", {
      field<&SaveQuantScript::name>("name"),
      field<&SaveQuantScript::code>("code"),
  }};
  return r;
}

// Shares seven keys with QuantApp, which adds shelf. A publish request has no key for the shelf,
// so a caller cannot choose it here.
const json::Record<PublishQuantApp>& json_record(std::type_identity<PublishQuantApp>) {
  static const json::Record<PublishQuantApp> r{"PublishQuantApp", {
      field<&PublishQuantApp::project>("project"),
      field<&PublishQuantApp::code>("code"),
      field<&PublishQuantApp::name>("name"),
      field<&PublishQuantApp::entry>("entry"),
      field<&PublishQuantApp::width>("width"),
      field<&PublishQuantApp::height>("height"),
      field<&PublishQuantApp::inputs>("inputs"),
  }};
  return r;
}

// There is no cellId, so which cell failed must be known from where the record is kept.
const json::Record<QuantCellFailure>& json_record(std::type_identity<QuantCellFailure>) {
  static const json::Record<QuantCellFailure> r{"QuantCellFailure", {
      field<&QuantCellFailure::ename>("ename"),
      field<&QuantCellFailure::evalue>("evalue"),
      field<&QuantCellFailure::traceback>("traceback"),
  }};
  return r;
}

const json::Record<QuantCellRun>& json_record(std::type_identity<QuantCellRun>) {
  static const json::Record<QuantCellRun> r{"QuantCellRun", {
      field<&QuantCellRun::count>("count"),
      field<&QuantCellRun::outputs>("outputs"),
      field<&QuantCellRun::error>("error"),
  }};
  return r;
}

// Saving and loading use different shapes. Here the results sit under run and the cell names its
// origin; QuantNotebookCell has count, outputs and error directly beside kind and source. JSON of
// one shape therefore does not fit the other table.
const json::Record<QuantNotebookCellSave>& json_record(std::type_identity<QuantNotebookCellSave>) {
  static const json::Record<QuantNotebookCellSave> r{"QuantNotebookCellSave", {
      field<&QuantNotebookCellSave::origin>("origin"),
      field<&QuantNotebookCellSave::kind>("kind"),
      field<&QuantNotebookCellSave::source>("source"),
      field<&QuantNotebookCellSave::run>("run"),
  }};
  return r;
}

const json::Record<QuantProject>& json_record(std::type_identity<QuantProject>) {
  static const json::Record<QuantProject> r{"QuantProject", {
      field<&QuantProject::name>("name"),
      field<&QuantProject::modified_at>("modifiedAt"),
      field<&QuantProject::files>("files"),
  }};
  return r;
}

// One record serves files and directories, and isDirectory tells them apart. A reader must check
// it before treating path as something to open or bytes as a file size.
const json::Record<QuantProjectFile>& json_record(std::type_identity<QuantProjectFile>) {
  static const json::Record<QuantProjectFile> r{"QuantProjectFile", {
      field<&QuantProjectFile::name>("name"),
      field<&QuantProjectFile::path>("path"),
      field<&QuantProjectFile::is_directory>("isDirectory"),
      field<&QuantProjectFile::modified_at>("modifiedAt"),
      field<&QuantProjectFile::bytes>("bytes"),
  }};
  return r;
}

const json::Record<QuantScript>& json_record(std::type_identity<QuantScript>) {
  static const json::Record<QuantScript> r{"QuantScript", {
      field<&QuantScript::name>("name"),
      field<&QuantScript::modified_at>("modifiedAt"),
      field<&QuantScript::bytes>("bytes"),
  }};
  return r;
}

// The time key is sentAt here, while projects, project files and scripts use modifiedAt, so code
// that sorts these lists by time cannot share one key.
const json::Record<QuantSentProject>& json_record(std::type_identity<QuantSentProject>) {
  static const json::Record<QuantSentProject> r{"QuantSentProject", {
      field<&QuantSentProject::name>("name"),
      field<&QuantSentProject::sent_at>("sentAt"),
      field<&QuantSentProject::destination>("destination"),
      field<&QuantSentProject::bytes>("bytes"),
  }};
  return r;
}

const json::Record<QuantApp>& json_record(std::type_identity<QuantApp>) {
  static const json::Record<QuantApp> r{"QuantApp", {
      field<&QuantApp::code>("code"),
      field<&QuantApp::name>("name"),
      field<&QuantApp::shelf>("shelf"),
      field<&QuantApp::project>("project"),
      field<&QuantApp::entry>("entry"),
      field<&QuantApp::width>("width"),
      field<&QuantApp::height>("height"),
      field<&QuantApp::inputs>("inputs"),
  }};
  return r;
}

const json::Record<QuantNotebookCell>& json_record(std::type_identity<QuantNotebookCell>) {
  static const json::Record<QuantNotebookCell> r{"QuantNotebookCell", {
      field<&QuantNotebookCell::kind>("kind"),
      field<&QuantNotebookCell::source>("source"),
      field<&QuantNotebookCell::count>("count"),
      field<&QuantNotebookCell::outputs>("outputs"),
      field<&QuantNotebookCell::error>("error"),
  }};
  return r;
}

const json::Record<QuantNotebook>& json_record(std::type_identity<QuantNotebook>) {
  static const json::Record<QuantNotebook> r{"QuantNotebook", {
      field<&QuantNotebook::original>("original"),
      field<&QuantNotebook::cells>("cells"),
  }};
  return r;
}

// Has the name and code of SaveQuantScript plus notebook. The save record has no notebook key, so
// cells cannot be sent back through it.
const json::Record<QuantScriptContent>& json_record(std::type_identity<QuantScriptContent>) {
  static const json::Record<QuantScriptContent> r{"QuantScriptContent", {
      field<&QuantScriptContent::name>("name"),
      field<&QuantScriptContent::code>("code"),
      field<&QuantScriptContent::notebook>("notebook"),
  }};
  return r;
}

}  // namespace kova::domain
