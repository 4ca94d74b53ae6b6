// The Python kernel and runtime commands as the UI sees them: the run request, the kernel's
// status, completions, the runtime state, install progress, packages, the widget frame, the
// runtime's disk use, and the messages of a kernel's "events" channel.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova/domain/enums/python.hpp"
#include "kova/domain/quant_outputs.hpp"
#include "kova/domain/text_rows.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// The "request" of python_execute.
struct ExecuteRequest {
  std::string cell_id;
  std::string code;
  // Being a map, this holds one value per name and iterates in name order, so two requests with
  // the same pairs compare equal whatever order they were filled in. Values are text, numbers
  // included.
  std::map<std::string, std::string> inputs;
  bool operator==(const ExecuteRequest&) const = default;
};

struct KernelMemory {
  std::uint64_t rss_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const KernelMemory&) const = default;
};

// A default-constructed status describes a kernel that is not up: not running, Shutdown, with
// neither version nor memory. The two optionals keep "not known" apart from an empty version or a
// zero byte count.
struct KernelStatus {
  bool running = false;
  KernelState state = KernelState::Shutdown;
  std::optional<std::string> python_version;
  std::optional<KernelMemory> memory;
  bool operator==(const KernelStatus&) const = default;
};

// One replacement range serves the whole list of matches, so the matches must all fit the same
// stretch of code.
struct KernelCompletion {
  std::vector<std::string> matches;
  std::uint32_t replace_start = 0;
  std::uint32_t replace_end = 0;
  bool operator==(const KernelCompletion&) const = default;
};

// PythonRuntimeState, tagged by "state".
struct RuntimeReady {
  // The alternatives of PythonRuntimeState have no operator==, so the variant cannot be compared
  // with ==; test which alternative it holds instead.
  std::string python_version;
};
struct RuntimeAbsent {
  std::uint64_t download_bytes = 0;
  std::string python_version;
};
struct RuntimeDamaged {
  std::string reason;
};
using PythonRuntimeState = std::variant<RuntimeReady, RuntimeAbsent, RuntimeDamaged>;

// total_bytes starts at 0, so code that turns the two counts into a percentage must handle a zero
// total before dividing.
struct InstallProgress {
  InstallPhase phase = InstallPhase::Download;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct PythonPackage {
  std::string name;
  std::string version;
  bool shipped = false;
  bool operator==(const PythonPackage&) const = default;
};

struct LabExtension {
  std::string name;
  std::string entry;
};

// Unlike KernelStatus or PythonPackage, this record has no equality, and neither does the
// LabExtension it lists; adding a defaulted one here needs one there first.
struct WidgetFrame {
  std::string url;
  std::string base;
  std::vector<LabExtension> packages;
};

struct RuntimeUsage {
  std::string path;
  std::uint64_t bytes = 0;
};

// The messages of a kernel's "events" channel, tagged by "kind"; "cellId" is null for an event
// of no cell.
namespace kernel_channel {
// Status and Died are the two messages without a cell_id, since they concern the kernel as a
// whole. The state defaults to Starting here, whereas KernelStatus defaults to Shutdown.
struct Status {
  KernelState state = KernelState::Starting;
  std::optional<std::string> python_version;
};
struct Stream {
  std::optional<std::string> cell_id;
  std::string text;
};
// Has the same members as Stream but must stay a separate type: the variant's alternative decides
// the tag, and the tag is what tells a reader the two apart.
struct Result {
  std::optional<std::string> cell_id;
  std::string text;
};
// The exception is kept in three parts, so a reader can show the name and value without searching
// the traceback text.
struct Error {
  std::optional<std::string> cell_id;
  std::string ename;
  std::string evalue;
  std::vector<std::string> traceback;
};
struct Finished {
  std::optional<std::string> cell_id;
};
// The two counts are stored beside the rows and not computed from them, so whoever fills the
// record must set them together with the rows.
struct Table {
  std::optional<std::string> cell_id;
  std::vector<std::string> columns;
  TextRows rows;
  std::uint32_t total_rows = 0;
  std::uint32_t omitted_rows = 0;
};
// The picture is base64 because JSON text cannot carry raw bytes, and mime says how to read the
// decoded bytes.
struct Image {
  std::optional<std::string> cell_id;
  std::string mime;
  std::string base64;
};
struct Html {
  std::optional<std::string> cell_id;
  std::string html;
};
struct Chart {
  std::optional<std::string> cell_id;
  QuantChart chart;
};
struct Input {
  std::optional<std::string> cell_id;
  QuantInput input;
};
// "data" and "metadata" are JSON documents written as text.
struct CommOpen {
  std::optional<std::string> cell_id;
  std::string comm_id;
  std::string target_name;
  std::string data;
  std::string metadata;
  std::vector<std::string> buffers;
};
// Carries no target_name: that is given once in CommOpen, and comm_id links later messages and the
// final CommClose to that opening.
struct CommMsg {
  std::optional<std::string> cell_id;
  std::string comm_id;
  std::string data;
  std::vector<std::string> buffers;
};
struct CommClose {
  std::optional<std::string> cell_id;
  std::string comm_id;
};
struct Widget {
  std::optional<std::string> cell_id;
  std::string model_id;
};
// Lines of the cell's output that the application could not keep, one after another for one
// reason: how many, their size in bytes as the kernel wrote them, and a sentence for the user
// saying why.
struct Dropped {
  std::optional<std::string> cell_id;
  std::uint64_t bytes = 0;
  std::string message;
  // Starts at 1 because the message exists on account of at least one lost line. Three
  // neighbouring lines of 100, 200 and 300 bytes lost for one reason give lines = 3 and bytes =
  // 600.
  std::uint64_t lines = 1;
};
struct Died {
  std::string reason;
};
}  // namespace kernel_channel

using KernelChannelEvent =
    std::variant<kernel_channel::Status, kernel_channel::Stream, kernel_channel::Result, kernel_channel::Error,
                 kernel_channel::Finished, kernel_channel::Table, kernel_channel::Image, kernel_channel::Html,
                 kernel_channel::Chart, kernel_channel::Input, kernel_channel::CommOpen, kernel_channel::CommMsg,
                 kernel_channel::CommClose, kernel_channel::Widget, kernel_channel::Dropped, kernel_channel::Died>;

// The std::type_identity argument is an empty tag whose type selects the overload. Generic JSON
// code can thus find a record by argument-dependent lookup, which searches the namespace of the
// type named in the tag, so these must stay in kova::domain beside their structs.
const kova::json::Record<ExecuteRequest>& json_record(std::type_identity<ExecuteRequest>);
const kova::json::Record<KernelMemory>& json_record(std::type_identity<KernelMemory>);
const kova::json::Record<KernelStatus>& json_record(std::type_identity<KernelStatus>);
const kova::json::Record<KernelCompletion>& json_record(std::type_identity<KernelCompletion>);
const kova::json::Record<RuntimeReady>& json_record(std::type_identity<RuntimeReady>);
const kova::json::Record<RuntimeAbsent>& json_record(std::type_identity<RuntimeAbsent>);
const kova::json::Record<RuntimeDamaged>& json_record(std::type_identity<RuntimeDamaged>);
const kova::json::Record<InstallProgress>& json_record(std::type_identity<InstallProgress>);
const kova::json::Record<PythonPackage>& json_record(std::type_identity<PythonPackage>);
const kova::json::Record<LabExtension>& json_record(std::type_identity<LabExtension>);
const kova::json::Record<WidgetFrame>& json_record(std::type_identity<WidgetFrame>);
const kova::json::Record<RuntimeUsage>& json_record(std::type_identity<RuntimeUsage>);

inline const kova::json::Union<PythonRuntimeState>& json_union(std::type_identity<PythonRuntimeState>) {
  // The names follow the order of the variant's alternatives: RuntimeAbsent is at index 1 and so
  // is "absent". Reordering one list without the other would label values with the wrong state.
  // The last argument names the member that holds the tag. The static is built once, on first
  // call, and the returned reference stays valid afterwards.
  static const kova::json::Union<PythonRuntimeState> u{"PythonRuntimeState", {"ready", "absent", "damaged"}, "state"};
  return u;
}

namespace kernel_channel {
// Declared inside kernel_channel because argument-dependent lookup goes to a type's innermost
// namespace and not to the enclosing kova::domain. The nesting also keeps short names such as
// Error and Table out of the outer namespace.
const kova::json::Record<Status>& json_record(std::type_identity<Status>);
const kova::json::Record<Stream>& json_record(std::type_identity<Stream>);
const kova::json::Record<Result>& json_record(std::type_identity<Result>);
const kova::json::Record<Error>& json_record(std::type_identity<Error>);
const kova::json::Record<Finished>& json_record(std::type_identity<Finished>);
const kova::json::Record<Table>& json_record(std::type_identity<Table>);
const kova::json::Record<Image>& json_record(std::type_identity<Image>);
const kova::json::Record<Html>& json_record(std::type_identity<Html>);
const kova::json::Record<Chart>& json_record(std::type_identity<Chart>);
const kova::json::Record<Input>& json_record(std::type_identity<Input>);
const kova::json::Record<CommOpen>& json_record(std::type_identity<CommOpen>);
const kova::json::Record<CommMsg>& json_record(std::type_identity<CommMsg>);
const kova::json::Record<CommClose>& json_record(std::type_identity<CommClose>);
const kova::json::Record<Widget>& json_record(std::type_identity<Widget>);
const kova::json::Record<Dropped>& json_record(std::type_identity<Dropped>);
const kova::json::Record<Died>& json_record(std::type_identity<Died>);

// Beside its alternatives, where lookup by argument finds it.
inline const kova::json::Union<KernelChannelEvent>& json_union(std::type_identity<KernelChannelEvent>) {
  // Sixteen names for sixteen alternatives, in the same order: CommOpen is at index 10 of the
  // variant, as "commOpen" is here. A new message type needs an entry at the same position in both
  // lists. No tag key is passed here, unlike in the runtime state's union.
  static const kova::json::Union<KernelChannelEvent> u{
      "KernelChannelEvent",
      {"status", "stream", "result", "error", "finished", "table", "image", "html", "chart", "input", "commOpen",
       "commMsg", "commClose", "widget", "dropped", "died"}};
  return u;
}
}  // namespace kernel_channel


}  // namespace kova::domain
