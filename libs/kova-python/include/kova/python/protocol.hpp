// The line protocol between the host and a Python kernel: one compact JSON object per line,
// requests on the kernel's standard input and events on its standard output.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/domain/text_rows.hpp"
#include "kova/json/error.hpp"
#include "kova/json/value.hpp"

namespace kova::python {

// What a kernel reports about itself; written "starting", "idle", "busy", "shutdown".
enum class KernelState : std::uint8_t { Starting, Idle, Busy, Shutdown };
std::string_view kernel_state_text(KernelState state) noexcept;

// ---- host to kernel ----

namespace request {
// Run code; "inputs" is written only when it has entries (keys in byte order).
struct Execute {
  std::string id;
  std::string code;
  std::map<std::string, std::string> inputs;
};
struct Interrupt {};
struct Shutdown {};
// The caret counts Unicode code points from the start of the code.
struct Complete {
  std::string id;
  std::string code;
  std::uint64_t cursor = 0;
};
struct Inspect {
  std::string id;
  std::string code;
  std::uint64_t cursor = 0;
};
struct CommMsg {
  std::string comm_id;
  json::Value data;
  std::vector<std::string> buffers;  // written only when not empty
};
struct CommSync {};
// The answer to a host call: "data" when ok, else "error".
struct HostReply {
  std::string id;
  bool ok = false;
  std::optional<json::Value> data;
  std::optional<std::string> error;
};
}  // namespace request

using KernelRequest = std::variant<request::Execute, request::Interrupt, request::Shutdown, request::Complete,
                                   request::Inspect, request::CommMsg, request::CommSync, request::HostReply>;

// Appends the compact JSON object of the request (no line feed; every control character inside
// strings is escaped, so the framing's line feed is the only one on the line).
void encode_kernel_request(const KernelRequest& request, std::string& out);

// A successful host reply written around data that the caller appends itself (a long answer is
// written straight into its line): the opening up to "data": , then, after the data, the close.
void begin_host_reply_data(std::string_view id, std::string& out);
void end_host_reply_data(std::string& out);

// ---- kernel to host ----

namespace event {
struct Status {
  KernelState state = KernelState::Starting;
  std::optional<std::string> id;
  std::optional<std::string> python;
  std::optional<std::uint32_t> protocol;
};
struct Stream {
  std::optional<std::string> id;
  std::string name;
  std::string text;
};
struct ExecuteResult {
  std::optional<std::string> id;
  std::string text;
};
struct Error {
  std::optional<std::string> id;
  std::string ename;
  std::string evalue;
  std::vector<std::string> traceback;
};
struct DisplayTable {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::vector<std::string> columns;
  domain::TextRows rows;  // every cell in one buffer
  std::uint64_t total_rows = 0;
  std::uint64_t omitted_rows = 0;
};
struct DisplayImage {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string mime;
  std::string base64;
};
struct DisplayHtml {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string html;
};
// Figures travel as text and are never parsed here.
struct ChartPoint {
  std::string time;
  std::optional<std::string> value, open, high, low, close;
};
struct ChartSeries {
  std::string name;
  std::vector<ChartPoint> points;
};
struct DisplayChart {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string kind;
  std::string title;
  std::vector<ChartSeries> series;
};
struct DeclareInput {
  std::optional<std::string> id;
  std::string name;
  std::string kind;
  std::string label;
  std::string default_value;  // "default"
  std::vector<std::string> options;
  std::optional<std::string> min, max, step, group;
  bool collapsed = false;
};
struct CommOpen {
  std::optional<std::string> id;
  std::string comm_id;
  std::string target_name;
  json::Value data;
  json::Value metadata;
  std::vector<std::string> buffers;
};
struct CommMsg {
  std::optional<std::string> id;
  std::string comm_id;
  json::Value data;
  std::vector<std::string> buffers;
};
struct CommClose {
  std::optional<std::string> id;
  std::string comm_id;
};
struct DisplayWidget {
  std::optional<std::string> id;
  std::string model_id;
};
struct HostCall {
  std::string id;
  std::string command;
  json::Value payload;
};
struct CompleteReply {
  std::string id;
  std::vector<std::string> matches;
  std::uint64_t replace_start = 0;
  std::uint64_t replace_end = 0;
};
struct InspectReply {
  std::string id;
  std::string text;
};
struct ExecuteReply {
  std::optional<std::string> id;
};
// Made by the host's reader, never read from a line: a line of the kernel's output that was
// dropped whole, with its length (without its line feed) and why.
enum class DropReason : std::uint8_t {
  NoRoom,       // the unfinished lines of all kernels held their share of memory
  TooLong,      // longer than the longest line a kernel may write
  Undecodable,  // not valid UTF-8
};
struct LineDropped {
  std::uint64_t bytes = 0;
  DropReason reason = DropReason::NoRoom;
  // The id of the host call the line was, when its start says so: the call is answered with a
  // refusal rather than left to wait.
  std::optional<std::string> host_call;
  // The cell that ran when it was read, where the reader knows it.
  std::optional<std::string> cell = std::nullopt;
};
// Any other "type": carries nothing.
struct Unknown {};
// Made by the host's reader, never read from a line, for an owner that has the lines it will not
// show counted where they are read (supervisor::OutputRefusals): lines read one after another and
// refused, in place of the lines themselves, counted by the owner's reasons in the order each
// first came.
struct RefusedLines {
  static constexpr std::size_t kReasons = 8;
  struct Of {
    std::uint8_t reason = 0;  // in the owner's own numbering
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;  // of the lines, without their line feeds
    // The length of the text the first of them was refused for (a type, a kind), for a warning.
    std::uint64_t first_field_bytes = 0;
  };
  // The cell they are of: the one each names, or the running cell for lines naming none and
  // lines the reader dropped (none while none runs).
  std::optional<std::string> cell;
  std::array<Of, kReasons> of{};
  std::uint8_t reasons = 0;  // the entries of `of` in use

  // Counts one line; false when it would be a reason past kReasons.
  bool add(std::uint8_t reason, std::uint64_t bytes, std::uint64_t field_bytes) noexcept;
};
}  // namespace event

struct Event {
  std::variant<event::Status, event::Stream, event::ExecuteResult, event::Error, event::DisplayTable,
               event::DisplayImage, event::DisplayHtml, event::DisplayChart, event::DeclareInput, event::CommOpen,
               event::CommMsg, event::CommClose, event::DisplayWidget, event::HostCall, event::CompleteReply,
               event::InspectReply, event::ExecuteReply, event::LineDropped, event::Unknown, event::RefusedLines>
      value;

  // Reads one line of the kernel's output (without its line end; valid UTF-8): one whole event
  // or a refusal saying what was wrong and where. The "type" may stand anywhere in the object;
  // an unknown type is Unknown; keys a record does not know are passed over.
  static std::expected<Event, json::Error> parse_line(std::string_view line);
  // The same reading into an event the caller holds (one in place in a list of events, or one
  // read before, whose room may be written over): on a refusal `into` holds no meaning.
  static std::expected<void, json::Error> parse_line_into(std::string_view line, Event& into);

  // The memory the event holds: its own size and the room its texts and lists took from the
  // heap (a text read over a longer one before keeps that room). A JSON value (a comm's data, a
  // host call's payload) is not counted here: it is held by the document of its line, which
  // whoever read the line knows the size of.
  std::size_t held_bytes() const noexcept;

  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
};

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes) noexcept;

// The id of the host call whose line starts with these bytes, in the kernel's compact form
// ({"type":"host_call","id":"...", the id a string without escapes); none for any other start.
std::optional<std::string> host_call_id_of(std::string_view line_start);

}  // namespace kova::python
