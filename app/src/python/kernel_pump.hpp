// The pump of one kernel's events: output, status and widget messages onto the widget's
// "events" channel (printed text and refused lines gathered for 50 ms at a time), completion
// and inspection answers to their askers, host calls to the data bridge, and the kernel's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kova/async/fwd.hpp"
#include "kova/domain/python.hpp"
#include "kova/python/protocol.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/shell/invoke.hpp"
#include "python/kernel_registry.hpp"

namespace kova::app {
class AppState;
}

namespace kova::async {
class CancellationToken;
class Semaphore;
}

namespace kova::app::python {

// The most host calls of one kernel that run at once; the rest wait their turn.
inline constexpr std::size_t kHostCallsAtOnce = 16;
// The most host calls of one kernel that may be waiting or under way, in count and in the bytes
// of their lines; one past either is answered at once with kHostCallsRefused. A call is always
// taken while none is outstanding, however large.
inline constexpr std::size_t kHostCallsOutstanding = 256;
inline constexpr std::size_t kHostCallBytesOutstanding = 32u << 20;
inline constexpr std::string_view kHostCallsRefused =
    "too many data requests of this kernel are waiting (at most 256 or 32 MiB); try again once some are answered";
// A call past the application's bound on all kernels' calls (kHostCallBytesInAll).
inline constexpr std::string_view kHostCallsRefusedInAll =
    "too many data requests of all kernels are waiting (at most 128 MiB); try again once some are answered";
// What a call's kernel gets when its answer cannot be written to it (its input is full).
inline constexpr std::string_view kReplyUnwritten = "the application could not answer this data request";
inline constexpr std::string_view kDiedReason = "the kernel process stopped";

// Sends a host call's reply; one that cannot be written still ends the call, with
// kReplyUnwritten in the room urgent lines keep.
void send_host_reply(KernelSupervisor& supervisor, kova::python::request::HostReply reply);

struct OutstandingHostCalls;

// The host calls of one kernel, whoever reads its events (a widget's pump, an AI script run):
// each is answered by a task of its own under the token it was taken with, at most
// kHostCallsAtOnce at once; one past kHostCallsOutstanding, kHostCallBytesOutstanding or the
// application's bound on all kernels (kHostCallBytesInAll) is refused at once.
class KernelHostCalls {
 public:
  KernelHostCalls(AppState& state, std::shared_ptr<KernelSupervisor> supervisor);
  ~KernelHostCalls();
  KernelHostCalls(const KernelHostCalls&) = delete;
  KernelHostCalls& operator=(const KernelHostCalls&) = delete;

  // `cost`: the bytes of the call's line as the stdout reader counts them.
  void take(kova::python::event::HostCall call, std::size_t cost, const async::CancellationToken& token);
  // The calls waiting or under way, and the bytes of their lines.
  std::size_t outstanding_calls() const;
  std::size_t outstanding_bytes() const;

 private:
  AppState* state_;
  std::shared_ptr<KernelSupervisor> supervisor_;
  std::shared_ptr<async::Semaphore> at_once_;
  std::shared_ptr<OutstandingHostCalls> outstanding_;
};

struct PumpInputs {
  AppState* state = nullptr;
  std::string widget_id;
  kova::python::supervisor::KernelEventReceiver events;
  shell::Channel channel;
  std::shared_ptr<KernelEntry> entry;
};

// Runs until the kernel's event channel ends.
async::Task<void> pump_kernel_events(PumpInputs inputs);

// What the user is told of a line of the kernel's output that was dropped, and why it was; and
// of `lines` such lines dropped for one reason, `bytes` in all.
std::string dropped_line_message(const kova::python::event::LineDropped& dropped);
std::string dropped_lines_message(kova::python::event::DropReason reason, std::uint64_t lines, std::uint64_t bytes);
std::string dropped_line_reason(kova::python::event::DropReason reason);

// Why a line of a cell's output was not shown: the reader's reasons for dropping it, then the
// display outputs the UI cannot show (an image that is not PNG, a chart or an input of a kind it
// does not know, a comm of a target other than "jupyter.widget"), then the output of cells past
// the kWindowCells one window gathers.
enum class OutputRefusal : std::uint8_t {
  NoRoom,
  TooLong,
  Undecodable,
  ImageType,
  ChartKind,
  InputKind,
  CommTarget,
  CellsPastWindow
};
inline constexpr std::size_t kOutputRefusals = 8;
// The most cells whose output one 50 ms window gathers; what names a cell past them is counted,
// with its lines and bytes, in the window's first cell as refused (CellsPastWindow).
inline constexpr std::size_t kWindowCells = 8;
OutputRefusal output_refusal(kova::python::event::DropReason reason);
// What the user is told of `lines` lines of a cell's output refused for one reason, `bytes` in all.
std::string refused_output_message(OutputRefusal why, std::uint64_t lines, std::uint64_t bytes);
// What a widget's pump refuses, for the reader of its kernel's output to count where it reads
// them (the pump tells the counts as it would the lines): OutputRefusal's numbering.
std::shared_ptr<const kova::python::supervisor::OutputRefusals> kernel_output_refusals();
// What a data request dropped unread gets, before the reason.
inline constexpr std::string_view kHostCallDropped = "the application could not read this data request: ";

// A data request whose line was dropped unread is answered at once (kHostCallDropped and the
// reason): its cell would otherwise wait for it in vain. Nothing for any other dropped line.
void answer_dropped_host_call(KernelSupervisor& supervisor, kova::python::event::LineDropped& dropped);

// The warnings of the events of one kernel that are dropped (an image's type, an input's kind or
// a comm's target the UI cannot show, a reply to a question another kernel was asked): of each
// kind the first at once, then at most one in each kDroppedLineWarningEvery, which counts those
// dropped since the last ("dropped_since_last=N"); what is left untold is told when the kernel's
// events end. A cell dropping them in a loop cannot fill the log.
class KernelOutputWarnings {
 public:
  enum class Kind : std::uint8_t { ImageMime, InputKind, CommTarget, CompletionToAnother, InspectionToAnother };
  KernelOutputWarnings() = default;
  ~KernelOutputWarnings() { tell_untold(); }
  KernelOutputWarnings(const KernelOutputWarnings&) = delete;
  KernelOutputWarnings& operator=(const KernelOutputWarnings&) = delete;

  // `count` such events dropped at once (the fields those of the first): "event=<kind's event
  // and fields> <fields>" now, or counted.
  void dropped(Kind kind, std::string_view fields, std::uint64_t count = 1);
  void tell_untold();

 private:
  struct Of {
    bool warned = false;
    std::chrono::steady_clock::time_point last{};
    std::uint64_t untold = 0;
  };
  Of of_[5];
};

// The channel message of one event, if it makes one; status events update the record. Dropped
// events are warned of through `warnings` (each on its own without).
std::optional<domain::KernelChannelEvent> translate_kernel_event(KernelStatusRecord& record,
                                                                 kova::python::Event event,
                                                                 KernelOutputWarnings* warnings = nullptr);

}  // namespace kova::app::python
