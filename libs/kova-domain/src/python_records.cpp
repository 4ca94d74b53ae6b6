// The record tables of the Python kernel and runtime commands and of the quant outputs.
#include "kova/domain/python.hpp"
#include "kova/domain/quant_outputs.hpp"

namespace kova::domain {

using kova::json::defaulted;
using kova::json::field;

// Maps the C++ structs for kernel requests, kernel and runtime state, and quant charts and inputs
// onto JSON objects. A json_record overload returns a table that pairs member pointers with key
// strings, and it is selected by the type of its std::type_identity argument, whose value is never
// used. The tables are function-local statics, built on the first call and then shared by
// reference, so callers own nothing and need no call order. The overloads for the kernel's channel
// events sit in the nested namespace kernel_channel, beside their types, so that
// argument-dependent lookup through the tag finds them.
const kova::json::Record<QuantChartPoint>& json_record(std::type_identity<QuantChartPoint>) {
  // C++ initialises a block-scope static once, even when several threads make the first call
  // together, so the table needs no lock. The five figures after time are optional strings;
  // quant_chart_point_to_value uses the same six keys and leaves unset figures out.
  static const kova::json::Record<QuantChartPoint> r{"QuantChartPoint",
                                                      {
                                                          field<&QuantChartPoint::time>("time"),
                                                          field<&QuantChartPoint::value>("value"),
                                                          field<&QuantChartPoint::open>("open"),
                                                          field<&QuantChartPoint::high>("high"),
                                                          field<&QuantChartPoint::low>("low"),
                                                          field<&QuantChartPoint::close>("close"),
                                                      }};
  return r;
}

// quant_chart_series_to_value builds the same two-key object by hand, so a key renamed here has to
// be renamed there too, or the two ways of producing a series drift apart.
const kova::json::Record<QuantChartSeries>& json_record(std::type_identity<QuantChartSeries>) {
  // The member is a template argument, so renaming it in the struct stops the build here. The key
  // is plain text: a changed letter still compiles and changes the JSON.
  static const kova::json::Record<QuantChartSeries> r{
      "QuantChartSeries", {field<&QuantChartSeries::name>("name"), field<&QuantChartSeries::points>("points")}};
  return r;
}

const kova::json::Record<QuantChart>& json_record(std::type_identity<QuantChart>) {
  static const kova::json::Record<QuantChart> r{"QuantChart",
                                                 {
                                                     field<&QuantChart::kind>("kind"),
                                                     field<&QuantChart::title>("title"),
                                                     field<&QuantChart::series>("series"),
                                                 }};
  return r;
}

// The first four keys describe the input and carry no default mark. The other six are defaulted,
// so an object with just name, kind, label and default still reads. A field added later needs the
// mark too if objects without it must stay readable.
const kova::json::Record<QuantInput>& json_record(std::type_identity<QuantInput>) {
  // Since default is a C++ keyword, the member is called default_value while the JSON key stays
  // "default".
  static const kova::json::Record<QuantInput> r{"QuantInput",
                                                 {
                                                     field<&QuantInput::name>("name"),
                                                     field<&QuantInput::kind>("kind"),
                                                     field<&QuantInput::label>("label"),
                                                     field<&QuantInput::default_value>("default"),
                                                     field<&QuantInput::options>("options", defaulted),
                                                     field<&QuantInput::min>("min", defaulted),
                                                     field<&QuantInput::max>("max", defaulted),
                                                     field<&QuantInput::step>("step", defaulted),
                                                     field<&QuantInput::group>("group", defaulted),
                                                     field<&QuantInput::collapsed>("collapsed", defaulted),
                                                 }};
  return r;
}

// The inputs key may be missing: a request with just cellId and code still reads. The cellId key
// is spelled as in the kernel_channel records, so events can be matched to the cell that was run.
const kova::json::Record<ExecuteRequest>& json_record(std::type_identity<ExecuteRequest>) {
  static const kova::json::Record<ExecuteRequest> r{"ExecuteRequest",
                                                     {
                                                         field<&ExecuteRequest::cell_id>("cellId"),
                                                         field<&ExecuteRequest::code>("code"),
                                                         field<&ExecuteRequest::inputs>("inputs", defaulted),
                                                     }};
  return r;
}

// Both keys name their unit, and the table converts nothing, so the members must already hold
// bytes when the record is written.
const kova::json::Record<KernelMemory>& json_record(std::type_identity<KernelMemory>) {
  static const kova::json::Record<KernelMemory> r{
      "KernelMemory", {field<&KernelMemory::rss_bytes>("rssBytes"), field<&KernelMemory::total_bytes>("totalBytes")}};
  return r;
}

// Holds the two keys of kernel_channel::Status plus running and memory. Code that accepts both
// shapes can take state and pythonVersion from either, but must not expect the other two in the
// event.
const kova::json::Record<KernelStatus>& json_record(std::type_identity<KernelStatus>) {
  static const kova::json::Record<KernelStatus> r{"KernelStatus",
                                                   {
                                                       field<&KernelStatus::running>("running"),
                                                       field<&KernelStatus::state>("state"),
                                                       field<&KernelStatus::python_version>("pythonVersion"),
                                                       field<&KernelStatus::memory>("memory"),
                                                   }};
  return r;
}

// The two positions pass through without conversion, so the side that fills them and the side that
// applies them must count in the same unit. After the single character "é" in UTF-8, a byte count
// gives 2 and a character count gives 1.
const kova::json::Record<KernelCompletion>& json_record(std::type_identity<KernelCompletion>) {
  static const kova::json::Record<KernelCompletion> r{"KernelCompletion",
                                                       {
                                                           field<&KernelCompletion::matches>("matches"),
                                                           field<&KernelCompletion::replace_start>("replaceStart"),
                                                           field<&KernelCompletion::replace_end>("replaceEnd"),
                                                       }};
  return r;
}

// The table's name is a string of its own, not derived from the C++ type: RuntimeReady is named
// "Ready" here, and the next two records are "Absent" and "Damaged".
const kova::json::Record<RuntimeReady>& json_record(std::type_identity<RuntimeReady>) {
  static const kova::json::Record<RuntimeReady> r{"Ready", {field<&RuntimeReady::python_version>("pythonVersion")}};
  return r;
}

// pythonVersion has the same key as in the Ready record, so a reader can show the version in both
// states. downloadBytes belongs to this state alone among the three.
const kova::json::Record<RuntimeAbsent>& json_record(std::type_identity<RuntimeAbsent>) {
  static const kova::json::Record<RuntimeAbsent> r{"Absent",
                                                    {
                                                        field<&RuntimeAbsent::download_bytes>("downloadBytes"),
                                                        field<&RuntimeAbsent::python_version>("pythonVersion"),
                                                    }};
  return r;
}

// Unlike the Ready and Absent records this one has no pythonVersion, so a reader must know the
// state before it looks for a version.
const kova::json::Record<RuntimeDamaged>& json_record(std::type_identity<RuntimeDamaged>) {
  static const kova::json::Record<RuntimeDamaged> r{"Damaged", {field<&RuntimeDamaged::reason>("reason")}};
  return r;
}

// Progress travels as two byte counts, not as a percentage. A reader that wants one derives it, 25
// of 100 bytes being 25 percent, and handles a total of 0 itself because the table does not rule
// it out.
const kova::json::Record<InstallProgress>& json_record(std::type_identity<InstallProgress>) {
  static const kova::json::Record<InstallProgress> r{"InstallProgress",
                                                      {
                                                          field<&InstallProgress::phase>("phase"),
                                                          field<&InstallProgress::downloaded_bytes>("downloadedBytes"),
                                                          field<&InstallProgress::total_bytes>("totalBytes"),
                                                      }};
  return r;
}

const kova::json::Record<PythonPackage>& json_record(std::type_identity<PythonPackage>) {
  static const kova::json::Record<PythonPackage> r{"PythonPackage",
                                                    {
                                                        field<&PythonPackage::name>("name"),
                                                        field<&PythonPackage::version>("version"),
                                                        field<&PythonPackage::shipped>("shipped"),
                                                    }};
  return r;
}

const kova::json::Record<LabExtension>& json_record(std::type_identity<LabExtension>) {
  static const kova::json::Record<LabExtension> r{
      "LabExtension", {field<&LabExtension::name>("name"), field<&LabExtension::entry>("entry")}};
  return r;
}

const kova::json::Record<WidgetFrame>& json_record(std::type_identity<WidgetFrame>) {
  static const kova::json::Record<WidgetFrame> r{"WidgetFrame",
                                                  {
                                                      field<&WidgetFrame::url>("url"),
                                                      field<&WidgetFrame::base>("base"),
                                                      field<&WidgetFrame::packages>("packages"),
                                                  }};
  return r;
}

// Like the other size keys in these tables, bytes is a raw count; scaling it to larger units for
// display is left to the reader.
const kova::json::Record<RuntimeUsage>& json_record(std::type_identity<RuntimeUsage>) {
  static const kova::json::Record<RuntimeUsage> r{
      "RuntimeUsage", {field<&RuntimeUsage::path>("path"), field<&RuntimeUsage::bytes>("bytes")}};
  return r;
}

namespace kernel_channel {

// Lookup through the tag searches std and the namespace of the tagged type, here kernel_channel,
// but not the enclosing kova::domain. An overload moved out of this block would no longer be found
// that way.
const kova::json::Record<Status>& json_record(std::type_identity<Status>) {
  static const kova::json::Record<Status> r{
      "Status", {field<&Status::state>("state"), field<&Status::python_version>("pythonVersion")}};
  return r;
}
const kova::json::Record<Stream>& json_record(std::type_identity<Stream>) {
  static const kova::json::Record<Stream> r{"Stream", {field<&Stream::cell_id>("cellId"), field<&Stream::text>("text")}};
  return r;
}
// Has the same two keys as Stream, cellId and text, so the fields alone cannot tell the two events
// apart. The event's kind has to travel with the object.
const kova::json::Record<Result>& json_record(std::type_identity<Result>) {
  static const kova::json::Record<Result> r{"Result", {field<&Result::cell_id>("cellId"), field<&Result::text>("text")}};
  return r;
}
// Inside this namespace the bare name Error means the channel event, not kova::json::Error. The
// keys ename, evalue and traceback are those of Jupyter's error message and are shared with
// QuantCellFailure, which lacks cellId.
const kova::json::Record<Error>& json_record(std::type_identity<Error>) {
  static const kova::json::Record<Error> r{"Error",
                                            {
                                                field<&Error::cell_id>("cellId"),
                                                field<&Error::ename>("ename"),
                                                field<&Error::evalue>("evalue"),
                                                field<&Error::traceback>("traceback"),
                                            }};
  return r;
}
// Has the cell as its single key and so does not say whether the run succeeded. The details of a
// failure are carried by the Error record.
const kova::json::Record<Finished>& json_record(std::type_identity<Finished>) {
  static const kova::json::Record<Finished> r{"Finished", {field<&Finished::cell_id>("cellId")}};
  return r;
}
// These are the four keys of QuantTable with cellId in front. A key changed in one table must be
// changed in the other if both are to be read alike.
const kova::json::Record<Table>& json_record(std::type_identity<Table>) {
  static const kova::json::Record<Table> r{"Table",
                                            {
                                                field<&Table::cell_id>("cellId"),
                                                field<&Table::columns>("columns"),
                                                field<&Table::rows>("rows"),
                                                field<&Table::total_rows>("totalRows"),
                                                field<&Table::omitted_rows>("omittedRows"),
                                            }};
  return r;
}
// The event names its format in mime, while QuantImageOutput has a key for the base64 text alone.
// Code that turns this event into that output has no field there to keep the format in.
const kova::json::Record<Image>& json_record(std::type_identity<Image>) {
  static const kova::json::Record<Image> r{
      "Image", {field<&Image::cell_id>("cellId"), field<&Image::mime>("mime"), field<&Image::base64>("base64")}};
  return r;
}
const kova::json::Record<Html>& json_record(std::type_identity<Html>) {
  static const kova::json::Record<Html> r{"Html", {field<&Html::cell_id>("cellId"), field<&Html::html>("html")}};
  return r;
}
// The payload sits under a key of its own instead of beside cellId, so its keys cannot collide
// with those of the event. The Input event is built the same way.
const kova::json::Record<Chart>& json_record(std::type_identity<Chart>) {
  static const kova::json::Record<Chart> r{"Chart", {field<&Chart::cell_id>("cellId"), field<&Chart::chart>("chart")}};
  return r;
}
const kova::json::Record<Input>& json_record(std::type_identity<Input>) {
  static const kova::json::Record<Input> r{"Input", {field<&Input::cell_id>("cellId"), field<&Input::input>("input")}};
  return r;
}
// The opening event has the fullest set of the three comm records. targetName and metadata appear
// here and not in the later ones, so a reader that needs them must keep them by commId.
const kova::json::Record<CommOpen>& json_record(std::type_identity<CommOpen>) {
  static const kova::json::Record<CommOpen> r{"CommOpen",
                                               {
                                                   field<&CommOpen::cell_id>("cellId"),
                                                   field<&CommOpen::comm_id>("commId"),
                                                   field<&CommOpen::target_name>("targetName"),
                                                   field<&CommOpen::data>("data"),
                                                   field<&CommOpen::metadata>("metadata"),
                                                   field<&CommOpen::buffers>("buffers"),
                                               }};
  return r;
}
// commId is the link back to the CommOpen event; without a record of that opening, a reader cannot
// tell which target this data is for.
const kova::json::Record<CommMsg>& json_record(std::type_identity<CommMsg>) {
  static const kova::json::Record<CommMsg> r{"CommMsg",
                                              {
                                                  field<&CommMsg::cell_id>("cellId"),
                                                  field<&CommMsg::comm_id>("commId"),
                                                  field<&CommMsg::data>("data"),
                                                  field<&CommMsg::buffers>("buffers"),
                                              }};
  return r;
}
// Carries the two ids alone. Unlike the open and message records it has no key for data or
// buffers, so a closing payload has no place in it.
const kova::json::Record<CommClose>& json_record(std::type_identity<CommClose>) {
  static const kova::json::Record<CommClose> r{
      "CommClose", {field<&CommClose::cell_id>("cellId"), field<&CommClose::comm_id>("commId")}};
  return r;
}
// modelId is spelled as in QuantWidgetOutput, which has the same id without the cell.
const kova::json::Record<Widget>& json_record(std::type_identity<Widget>) {
  static const kova::json::Record<Widget> r{
      "Widget", {field<&Widget::cell_id>("cellId"), field<&Widget::model_id>("modelId")}};
  return r;
}
// The two counts have keys of their own beside message, so a reader does not have to parse numbers
// out of the text.
const kova::json::Record<Dropped>& json_record(std::type_identity<Dropped>) {
  static const kova::json::Record<Dropped> r{
      "Dropped",
      {field<&Dropped::cell_id>("cellId"), field<&Dropped::lines>("lines"), field<&Dropped::bytes>("bytes"),
       field<&Dropped::message>("message")}};
  return r;
}
// Status and Died are the two records in this namespace without cellId, as they concern the kernel
// and not one cell. A reader that routes events by cell must handle these two first.
const kova::json::Record<Died>& json_record(std::type_identity<Died>) {
  static const kova::json::Record<Died> r{"Died", {field<&Died::reason>("reason")}};
  return r;
}

}  // namespace kernel_channel

}  // namespace kova::domain
