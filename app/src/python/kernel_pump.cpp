// The kernel event pump and the host calls of a kernel. Host calls run as tasks of their own,
// at most sixteen at once per kernel, under a token their reader cancels when it stops reading
// (the pump when the kernel's events end, a script run when the run ends): no call outlives it.
#include "python/kernel_pump.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/state.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "python/host.hpp"

namespace kova::app::python {

namespace ev = kova::python::event;
namespace ch = domain::kernel_channel;

namespace {

constexpr std::string_view kTarget = "kova.python";
constexpr auto kStreamWindow = std::chrono::milliseconds(50);

domain::KernelState domain_state(kova::python::KernelState s) {
  switch (s) {
    case kova::python::KernelState::Starting: return domain::KernelState::Starting;
    case kova::python::KernelState::Idle: return domain::KernelState::Idle;
    case kova::python::KernelState::Busy: return domain::KernelState::Busy;
    case kova::python::KernelState::Shutdown: return domain::KernelState::Shutdown;
  }
  return domain::KernelState::Shutdown;
}

std::uint32_t narrow(std::uint64_t n) { return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n); }

std::optional<domain::QuantChartKind> chart_kind(std::string_view kind) {
  return json::enum_from_name<domain::QuantChartKind>(kind);
}

std::optional<domain::QuantInputKind> input_kind(std::string_view kind) {
  return json::enum_from_name<domain::QuantInputKind>(kind);
}

using WarningKind = KernelOutputWarnings::Kind;

std::string_view warning_head(WarningKind kind) {
  switch (kind) {
    case WarningKind::ImageMime: return "unsupported_image_mime";
    case WarningKind::InputKind: return "unsupported_input_kind";
    case WarningKind::CommTarget: return "unsupported_comm_target";
    case WarningKind::CompletionToAnother: return "kernel_reply_dropped reason=asked_another_kernel kind=completion";
    case WarningKind::InspectionToAnother: return "kernel_reply_dropped reason=asked_another_kernel kind=inspection";
  }
  return "unsupported_event";
}

// A display output the UI cannot show: why, the cell it belongs to, and the length of the text
// it was refused for. The cell chooses the texts refused here: their warnings name them by their
// length only, so that nothing a cell writes reaches the log.
struct RefusedFrame {
  OutputRefusal why;
  const std::optional<std::string>* cell;
  std::size_t field_bytes = 0;
};

std::optional<RefusedFrame> refused_frame(const kova::python::Event& event) {
  const auto& value = event.value;
  if (const auto* e = std::get_if<ev::DisplayImage>(&value); e && e->mime != "image/png") {
    return RefusedFrame{OutputRefusal::ImageType, &e->id, e->mime.size()};
  }
  if (const auto* e = std::get_if<ev::DisplayChart>(&value); e && !chart_kind(e->kind)) {
    return RefusedFrame{OutputRefusal::ChartKind, &e->id, 0};
  }
  if (const auto* e = std::get_if<ev::DeclareInput>(&value); e && !input_kind(e->kind)) {
    return RefusedFrame{OutputRefusal::InputKind, &e->id, e->kind.size()};
  }
  if (const auto* e = std::get_if<ev::CommOpen>(&value); e && e->target_name != "jupyter.widget") {
    return RefusedFrame{OutputRefusal::CommTarget, &e->id, e->target_name.size()};
  }
  return std::nullopt;
}

// The warning of a refused display output, and the field that names its text by its length (none
// for a chart, nor for the lines the reader dropped, which it warns of itself).
struct RefusalWarning {
  WarningKind kind;
  std::string_view field;
};

std::optional<RefusalWarning> refusal_warning(OutputRefusal why) {
  switch (why) {
    case OutputRefusal::ImageType: return RefusalWarning{WarningKind::ImageMime, "mime_bytes"};
    case OutputRefusal::InputKind: return RefusalWarning{WarningKind::InputKind, "kind_bytes"};
    case OutputRefusal::CommTarget: return RefusalWarning{WarningKind::CommTarget, "target_bytes"};
    default: return std::nullopt;
  }
}

// `count` such outputs refused, the first refused for a text of `field_bytes`.
void warn_refused(OutputRefusal why, std::size_t field_bytes, KernelOutputWarnings* warnings, std::uint64_t count = 1) {
  const auto warning = refusal_warning(why);
  if (!warning || count == 0) return;
  const std::string fields = fmt::format("{}={}", warning->field, field_bytes);
  if (warnings) {
    warnings->dropped(warning->kind, fields, count);
    return;
  }
  log::write_line(log::Level::Warn, kTarget, fmt::format("event={} {}", warning_head(warning->kind), fields));
}

// The channel message of an event the UI can show (refused_frame has passed it).
struct Translate {
  KernelStatusRecord& record;

  std::optional<domain::KernelChannelEvent> operator()(ev::Status& e) const {
    const auto state = domain_state(e.state);
    record.set_state(state);
    if (e.python) record.set_python_version(*e.python);
    return ch::Status{state, std::move(e.python)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::ExecuteResult& e) const {
    return ch::Result{std::move(e.id), std::move(e.text)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::Error& e) const {
    return ch::Error{std::move(e.id), std::move(e.ename), std::move(e.evalue), std::move(e.traceback)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::ExecuteReply& e) const { return ch::Finished{std::move(e.id)}; }
  std::optional<domain::KernelChannelEvent> operator()(ev::DisplayTable& e) const {
    return ch::Table{std::move(e.id), std::move(e.columns), std::move(e.rows), narrow(e.total_rows), narrow(e.omitted_rows)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::DisplayImage& e) const {
    return ch::Image{std::move(e.id), std::move(e.mime), std::move(e.base64)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::DisplayHtml& e) const {
    return ch::Html{std::move(e.id), std::move(e.html)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::DisplayChart& e) const {
    auto kind = chart_kind(e.kind);
    if (!kind) return std::nullopt;
    domain::QuantChart chart{*kind, std::move(e.title), {}};
    chart.series.reserve(e.series.size());
    for (auto& s : e.series) {
      domain::QuantChartSeries series{std::move(s.name), {}};
      series.points.reserve(s.points.size());
      for (auto& p : s.points) {
        series.points.push_back({std::move(p.time), std::move(p.value), std::move(p.open), std::move(p.high),
                                 std::move(p.low), std::move(p.close)});
      }
      chart.series.push_back(std::move(series));
    }
    return ch::Chart{std::move(e.id), std::move(chart)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::DeclareInput& e) const {
    auto kind = input_kind(e.kind);
    if (!kind) return std::nullopt;
    domain::QuantInput input{std::move(e.name), *kind, std::move(e.label), std::move(e.default_value), std::move(e.options),
                             std::move(e.min), std::move(e.max), std::move(e.step), std::move(e.group), e.collapsed};
    return ch::Input{std::move(e.id), std::move(input)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::CommOpen& e) const {
    return ch::CommOpen{std::move(e.id), std::move(e.comm_id), std::move(e.target_name), json::to_string(e.data),
                        json::to_string(e.metadata), std::move(e.buffers)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::CommMsg& e) const {
    return ch::CommMsg{std::move(e.id), std::move(e.comm_id), json::to_string(e.data), std::move(e.buffers)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::CommClose& e) const {
    return ch::CommClose{std::move(e.id), std::move(e.comm_id)};
  }
  std::optional<domain::KernelChannelEvent> operator()(ev::DisplayWidget& e) const {
    return ch::Widget{std::move(e.id), std::move(e.model_id)};
  }
  // Handled by the pump itself, or carrying nothing.
  template <class Other>
  std::optional<domain::KernelChannelEvent> operator()(Other&) const {
    return std::nullopt;
  }
};

}  // namespace

std::string dropped_line_reason(ev::DropReason reason) {
  switch (reason) {
    case ev::DropReason::NoRoom:
      return fmt::format("the kernels' output already holds its share of memory ({} MiB across all kernels)",
                         kova::python::supervisor::kUnfinishedLinesBytes >> 20);
    case ev::DropReason::TooLong:
      return fmt::format("a line may hold at most {} MiB", kova::python::supervisor::kQueueCapBytes >> 20);
    case ev::DropReason::Undecodable: return "it is not valid UTF-8";
  }
  return "it could not be read";
}

std::string dropped_lines_message(ev::DropReason reason, std::uint64_t lines, std::uint64_t bytes) {
  if (lines == 1) return fmt::format("A line of output of {} bytes was dropped: {}.", bytes, dropped_line_reason(reason));
  const std::string why = reason == ev::DropReason::Undecodable ? "they are not valid UTF-8" : dropped_line_reason(reason);
  return fmt::format("{} lines of output of {} bytes in all were dropped: {}.", lines, bytes, why);
}

std::string dropped_line_message(const ev::LineDropped& dropped) {
  return dropped_lines_message(dropped.reason, 1, dropped.bytes);
}

OutputRefusal output_refusal(ev::DropReason reason) {
  switch (reason) {
    case ev::DropReason::NoRoom: return OutputRefusal::NoRoom;
    case ev::DropReason::TooLong: return OutputRefusal::TooLong;
    case ev::DropReason::Undecodable: return OutputRefusal::Undecodable;
  }
  return OutputRefusal::NoRoom;
}

std::string refused_output_message(OutputRefusal why, std::uint64_t lines, std::uint64_t bytes) {
  // The output of each kind, alone and in numbers, and why it is not shown.
  const auto said = [&](std::string_view one, std::string_view many, std::string_view reason) {
    if (lines == 1) return fmt::format("{} of {} bytes was dropped: {}.", one, bytes, reason);
    return fmt::format("{} {} of {} bytes in all were dropped: {}.", lines, many, bytes, reason);
  };
  switch (why) {
    case OutputRefusal::NoRoom: return dropped_lines_message(ev::DropReason::NoRoom, lines, bytes);
    case OutputRefusal::TooLong: return dropped_lines_message(ev::DropReason::TooLong, lines, bytes);
    case OutputRefusal::Undecodable: return dropped_lines_message(ev::DropReason::Undecodable, lines, bytes);
    case OutputRefusal::ImageType: return said("An image", "images", "only PNG images are shown");
    case OutputRefusal::ChartKind:
      return said("A chart", "charts", lines == 1 ? "its kind is not one the application draws"
                                                  : "their kinds are not ones the application draws");
    case OutputRefusal::InputKind:
      return said("An input", "inputs", lines == 1 ? "its kind is not one the application offers"
                                                   : "their kinds are not ones the application offers");
    case OutputRefusal::CommTarget: return said("A comm", "comms", "only comms of the target jupyter.widget are opened");
    case OutputRefusal::CellsPastWindow:
      return said("A line of output of another cell", "lines of output of other cells",
                  fmt::format("the kernel wrote for more than {} cells at once", kWindowCells));
  }
  return said("A line of output", "lines of output", "it could not be shown");
}

namespace {

void send(const shell::Channel& channel, const domain::KernelChannelEvent& message) {
  std::string text;
  text.reserve(128);
  json::Writer w(text);
  json::write(w, message);
  (void)channel.send(std::move(text));  // a page that is gone takes nothing; the pump goes on
}

}  // namespace

// The host calls of one kernel not yet answered, so that a kernel asking without pause cannot
// keep an unbounded heap of payloads waiting; each also holds its share of the application's
// bound on all kernels' calls.
struct OutstandingHostCalls {
  mutable std::mutex mu;
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::shared_ptr<HostCallBudget> all;

  // None when taken; otherwise the refusal's text.
  std::optional<std::string_view> admit(std::size_t cost) {
    std::lock_guard lock(mu);
    if (count > 0 && (count >= kHostCallsOutstanding || cost > kHostCallBytesOutstanding - std::min(bytes, kHostCallBytesOutstanding))) {
      return kHostCallsRefused;
    }
    if (!all->take(cost)) return kHostCallsRefusedInAll;
    ++count;
    bytes += cost;
    return std::nullopt;
  }
  void release(std::size_t cost) {
    std::lock_guard lock(mu);
    --count;
    bytes -= std::min(bytes, cost);
    all->give_back(cost);
  }
};

namespace {

// A call's share of the bound, given back once, however its task ends.
class OutstandingShare {
 public:
  OutstandingShare(std::shared_ptr<OutstandingHostCalls> calls, std::size_t cost) : calls_(std::move(calls)), cost_(cost) {}
  OutstandingShare(OutstandingShare&& other) noexcept : calls_(std::move(other.calls_)), cost_(other.cost_) {}
  OutstandingShare(const OutstandingShare&) = delete;
  OutstandingShare& operator=(const OutstandingShare&) = delete;
  OutstandingShare& operator=(OutstandingShare&&) = delete;
  ~OutstandingShare() {
    if (calls_) calls_->release(cost_);
  }

 private:
  std::shared_ptr<OutstandingHostCalls> calls_;
  std::size_t cost_;
};

void refuse_host_call(KernelSupervisor& supervisor, ev::HostCall& call, std::string_view text) {
  kova::python::request::HostReply reply;
  reply.id = std::move(call.id);
  reply.error = std::string(text);
  send_host_reply(supervisor, std::move(reply));
}

// The call's kernel learns that its answer could not be written.
void tell_unwritten(KernelSupervisor& supervisor, std::string id) {
  kova::python::request::HostReply reply;
  reply.id = std::move(id);
  reply.error = std::string(kReplyUnwritten);
  (void)supervisor.send_urgent(reply);  // a kernel that has gone gets nothing
}

// One host call: the bridge's answer goes back to the kernel that asked, never another. The
// answer is written straight into its reply line (one copy of a long answer, not three).
async::Task<void> answer_host_call(AppState* state, std::shared_ptr<KernelSupervisor> supervisor,
                                   std::shared_ptr<async::Semaphore> calls, async::CancellationToken token,
                                   ev::HostCall call, [[maybe_unused]] OutstandingShare share) {
  auto permit = co_await token.run_until_cancelled(calls->acquire());
  if (!permit || !*permit) co_return;
  std::string line;
  kova::python::begin_host_reply_data(call.id, line);
  auto writing = python_host::write_widget_reply(*state, std::move(call.command), std::move(call.payload), line);
  auto written = co_await token.run_until_cancelled(std::move(writing));
  if (!written) co_return;
  if (*written) {
    kova::python::end_host_reply_data(line);
    if (!supervisor->send_line(std::move(line))) tell_unwritten(*supervisor, std::move(call.id));
    co_return;
  }
  kova::python::request::HostReply reply;
  reply.id = std::move(call.id);
  reply.error = std::move(written->error());
  send_host_reply(*supervisor, std::move(reply));
}

}  // namespace

void send_host_reply(KernelSupervisor& supervisor, kova::python::request::HostReply reply) {
  if (supervisor.send(reply)) return;
  tell_unwritten(supervisor, std::move(reply.id));
}

KernelHostCalls::KernelHostCalls(AppState& state, std::shared_ptr<KernelSupervisor> supervisor)
    : state_(&state),
      supervisor_(std::move(supervisor)),
      at_once_(std::make_shared<async::Semaphore>(kHostCallsAtOnce)),
      outstanding_(std::make_shared<OutstandingHostCalls>()) {
  outstanding_->all = kernel_registry(state).host_call_budget();
}

KernelHostCalls::~KernelHostCalls() = default;

void KernelHostCalls::take(ev::HostCall call, std::size_t cost, const async::CancellationToken& token) {
  if (auto refused = outstanding_->admit(cost)) {
    refuse_host_call(*supervisor_, call, *refused);
    return;
  }
  OutstandingShare share(outstanding_, cost);
  async::spawn(answer_host_call(state_, supervisor_, at_once_, token, std::move(call), std::move(share)));
}

std::size_t KernelHostCalls::outstanding_calls() const {
  std::lock_guard lock(outstanding_->mu);
  return outstanding_->count;
}

std::size_t KernelHostCalls::outstanding_bytes() const {
  std::lock_guard lock(outstanding_->mu);
  return outstanding_->bytes;
}

namespace {

// Lines of the window's cell refused for one reason, told as one event.
struct RefusedRun {
  OutputRefusal why = OutputRefusal::NoRoom;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};

// The output of one cell gathered in the open window, told in this order: the text printed
// before its first refused line, the refused lines (one event a reason, in the order their
// reasons first came), the text printed after that one. A line refused after the window's later
// text, for whatever reason, is counted with the first ones still, so that a cell printing and
// refusing lines of any kinds by turns makes a few messages a window, not one a line.
struct CellOutput {
  std::optional<std::string> cell_id;
  std::optional<std::string> before;
  std::array<RefusedRun, kOutputRefusals> refused{};
  std::size_t reasons = 0;  // the runs of `refused` in use
  std::optional<std::string> after;

  void refuse(OutputRefusal why, std::uint64_t bytes, std::uint64_t lines = 1) {
    auto* run = std::find_if(refused.begin(), refused.begin() + reasons, [&](const RefusedRun& r) { return r.why == why; });
    if (run == refused.begin() + reasons) {
      *run = RefusedRun{why, 0, 0};
      ++reasons;
    }
    run->lines += lines;
    run->bytes += bytes;
  }
  void print(std::string& text) {
    auto& into = reasons > 0 ? after : before;
    if (into) {
      *into += text;
    } else {
      into = std::move(text);
    }
  }
};

// One window: the output of each cell the kernel's frames named in it (the running cell's for
// those naming none), up to kWindowCells, told cell after cell in the order each first came. A
// frame of another cell neither closes the window nor opens one: a kernel naming cells by turns
// costs what one cell does. A change of state said within 50 ms of the last one told waits here
// too, the latest told after the cells' output.
struct OutputWindow {
  std::vector<CellOutput> cells;
  std::optional<ch::Status> status;

  bool open() const { return !cells.empty() || status; }
  // The gathering of `cell`, opened where there is room; none past kWindowCells.
  CellOutput* of(const std::optional<std::string>& cell) {
    for (auto& c : cells)
      if (c.cell_id == cell) return &c;
    if (cells.size() == kWindowCells) return nullptr;
    cells.emplace_back().cell_id = cell;
    return &cells.back();
  }
  // A line of `cell` refused, counted in its gathering or, past the window's cells, in the first.
  void refuse(const std::optional<std::string>& cell, OutputRefusal why, std::uint64_t bytes, std::uint64_t lines = 1) {
    if (auto* c = of(cell)) {
      c->refuse(why, bytes, lines);
    } else {
      cells.front().refuse(OutputRefusal::CellsPastWindow, bytes, lines);
    }
  }
  void print(std::optional<std::string>& cell, std::string& text) {
    if (auto* c = of(cell)) {
      c->print(text);
    } else {
      cells.front().refuse(OutputRefusal::CellsPastWindow, text.size());
    }
  }
  // The room its texts hold, which the kernel's events count while they wait here. None once it
  // is told: the room its emptied list keeps is no output waiting, and counted it would leave the
  // kernel's events never empty, so that a line past their bound would wait for ever.
  std::size_t held() const {
    if (!open()) return 0;
    std::size_t bytes = cells.capacity() * sizeof(CellOutput);
    for (const auto& c : cells) {
      if (c.cell_id) bytes += c.cell_id->capacity();
      if (c.before) bytes += c.before->capacity();
      if (c.after) bytes += c.after->capacity();
    }
    return bytes;
  }
};

// Waits until the front end's output behind the channel has room, when it counts what it holds:
// a kernel whose output's reader falls behind waits on its own writes, not in memory here.
async::Task<void> room_in(shell::OutputBacklog& backlog) {
  auto room = std::make_shared<async::Notify>();
  if (backlog.room_or_call([room] { room->notify_one(); })) co_return;
  co_await room->notified();
}

}  // namespace

std::optional<domain::KernelChannelEvent> translate_kernel_event(KernelStatusRecord& record,
                                                                 kova::python::Event event,
                                                                 KernelOutputWarnings* warnings) {
  if (auto refused = refused_frame(event)) {
    warn_refused(refused->why, refused->field_bytes, warnings);
    return std::nullopt;
  }
  return std::visit(Translate{record}, event.value);
}

void KernelOutputWarnings::dropped(Kind kind, std::string_view fields, std::uint64_t count) {
  if (count == 0) return;
  Of& of = of_[static_cast<std::size_t>(kind)];
  const auto now = std::chrono::steady_clock::now();
  if (of.warned && now - of.last < kova::python::supervisor::kDroppedLineWarningEvery) {
    of.untold += count;
    return;
  }
  std::string line = fmt::format("event={} {}", warning_head(kind), fields);
  if (of.untold > 0) line += fmt::format(" dropped_since_last={}", of.untold);
  log::write_line(log::Level::Warn, kTarget, line);
  of.warned = true;
  of.last = now;
  of.untold = count - 1;  // the rest of them came at once: told with the next
}

void KernelOutputWarnings::tell_untold() {
  for (std::size_t i = 0; i < std::size(of_); ++i) {
    if (of_[i].untold == 0) continue;
    log::write_line(log::Level::Warn, kTarget,
                    fmt::format("event={} dropped_since_last={}", warning_head(static_cast<Kind>(i)), of_[i].untold));
    of_[i].untold = 0;
  }
}

std::shared_ptr<const kova::python::supervisor::OutputRefusals> kernel_output_refusals() {
  static const auto refusals = [] {
    auto out = std::make_shared<kova::python::supervisor::OutputRefusals>();
    out->of_event = [](const kova::python::Event& event) -> std::optional<kova::python::supervisor::OutputRefusals::Refusal> {
      const auto refused = refused_frame(event);
      if (!refused) return std::nullopt;
      return kova::python::supervisor::OutputRefusals::Refusal{static_cast<std::uint8_t>(refused->why), refused->field_bytes};
    };
    out->of_drop = [](ev::DropReason reason) { return static_cast<std::uint8_t>(output_refusal(reason)); };
    return std::shared_ptr<const kova::python::supervisor::OutputRefusals>(std::move(out));
  }();
  return refusals;
}

void answer_dropped_host_call(KernelSupervisor& supervisor, ev::LineDropped& dropped) {
  if (!dropped.host_call) return;
  kova::python::request::HostReply reply;
  reply.id = std::move(*dropped.host_call);
  reply.error = std::string(kHostCallDropped) + dropped_line_reason(dropped.reason);
  send_host_reply(supervisor, std::move(reply));
}

// Wakes the pump when the printed-text window it opened has passed.
async::Task<void> wake_at(kova::python::supervisor::KernelEventWaker waker, async::Instant deadline) {
  co_await async::sleep_until(deadline);
  waker.wake();
}

async::Task<void> pump_kernel_events(PumpInputs in) {
  auto& events = in.events;
  KernelHostCalls host_calls(*in.state, in.entry->supervisor);
  KernelOutputWarnings warnings;
  async::CancellationToken calls_token = in.state->shutdown_token().child_token();
  OutputWindow window;
  async::Instant deadline{};
  // The timer of the open window: one per window, and only once the pump has caught up with
  // the kernel; a kernel printing without pause is read without any timer.
  std::optional<async::CancellationToken> window_timer;
  auto stop_timer = [&] {
    if (window_timer) window_timer->cancel();
    window_timer.reset();
  };
  // The state last told on the channel, and when: a change said sooner after it waits for the
  // window's end, so that a kernel saying busy and idle by turns costs one status a window.
  std::optional<domain::KernelState> told_state;
  std::optional<async::Instant> status_told_at;
  auto tell_status = [&](ch::Status status) {
    told_state = status.state;
    status_told_at = async::now();
    send(in.channel, status);
  };
  auto flush = [&] {
    if (!window.open()) return;
    for (auto& out : window.cells) {
      if (out.before) send(in.channel, ch::Stream{out.cell_id, std::move(*out.before)});
      for (std::size_t i = 0; i < out.reasons; ++i) {
        const auto& run = out.refused[i];
        send(in.channel, ch::Dropped{out.cell_id, run.bytes, refused_output_message(run.why, run.lines, run.bytes), run.lines});
      }
      if (out.after) send(in.channel, ch::Stream{out.cell_id, std::move(*out.after)});
    }
    window.cells.clear();
    if (window.status && (window.status->state != told_state || window.status->python_version)) {
      tell_status(std::move(*window.status));
    }
    window.status.reset();
    stop_timer();
  };
  // The window gathering what comes now: the open one, or one opened now for 50 ms.
  auto gathering = [&]() -> OutputWindow& {
    if (!window.open()) deadline = async::now() + kStreamWindow;
    return window;
  };
  // The events taken from the channel at once: everything the reader handed over since the
  // last taking, handled in order before the window's deadline is looked at again (either may
  // go first when both are ready).
  std::vector<std::pair<kova::python::Event, std::size_t>> ready;
  std::size_t at = 0;
  for (;;) {
    if (at == ready.size()) {
      if (window.open() && async::now() >= deadline) {
        flush();
        continue;
      }
      at = 0;
      if (const auto& backlog = in.channel.backlog(); backlog && !backlog->has_room()) co_await room_in(*backlog);
      // The events handled go back to the reader; what the window gathered of them counts still.
      events.try_recv_all(ready, window.held());
      if (ready.empty()) {
        // Nothing is taken while waiting, so that the reader's next hand-over is taken whole.
        if (window.open() && !window_timer) {
          window_timer = calls_token.child_token();
          auto timer = wake_at(events.waker(), deadline);
          async::spawn(window_timer->run_until_cancelled(std::move(timer)));
        }
        if (!co_await events.wait_ready(window.open())) break;
        continue;  // events, or woken: the loop looks at the deadline again
      }
    }
    const std::size_t cost = ready[at].second;
    kova::python::Event* next = &ready[at++].first;
    auto& value = next->value;
    // Each cell's output is gathered in its own place in the window: the reader has named the
    // running cell (the one kova asked to run) for what names none.
    if (auto* s = std::get_if<ev::Stream>(&value)) {
      gathering().print(s->id, s->text);
      continue;
    }
    if (auto* call = std::get_if<ev::HostCall>(&value)) {
      host_calls.take(std::move(*call), cost, calls_token);
      continue;
    }
    if (auto* status = std::get_if<ev::Status>(&value)) {
      // The record takes every status at once; the channel, a change of state (a status saying
      // the last state again closes no window).
      auto told = Translate{in.entry->record}(*status);
      auto& said = std::get<ch::Status>(*told);
      const auto last = window.status ? std::optional(window.status->state) : told_state;
      if (last == said.state && !said.python_version) continue;
      if (window.status || (status_told_at && async::now() - *status_told_at < kStreamWindow)) {
        gathering().status = std::move(said);
        continue;
      }
      flush();
      tell_status(std::move(said));
      continue;
    }
    if (auto* dropped = std::get_if<ev::LineDropped>(&value)) {
      gathering().refuse(dropped->cell, output_refusal(dropped->reason), dropped->bytes);
      answer_dropped_host_call(*in.entry->supervisor, *dropped);
      continue;
    }
    if (auto* lines = std::get_if<ev::RefusedLines>(&value)) {
      // Refused lines the reader counted as they were read, each run of them counted here as
      // its lines would be one by one.
      auto& into = gathering();
      for (std::size_t i = 0; i < lines->reasons; ++i) {
        const auto& of = lines->of[i];
        if (of.reason >= kOutputRefusals) continue;  // none of ours
        const auto why = static_cast<OutputRefusal>(of.reason);
        warn_refused(why, of.first_field_bytes, &warnings, of.lines);
        into.refuse(lines->cell, why, of.bytes, of.lines);
      }
      continue;
    }
    if (auto refused = refused_frame(*next)) {
      // Its bytes are those of its line as the reader counted them.
      warn_refused(refused->why, refused->field_bytes, &warnings);
      gathering().refuse(*refused->cell, refused->why, cost - std::min(cost, sizeof(kova::python::Event)));
      continue;
    }
    // A reply goes to its asker after the text gathered before it; a reply nobody here waits
    // for is dropped (and warned of) without closing the window, as an event of no type is.
    const bool reply = std::holds_alternative<ev::CompleteReply>(value) || std::holds_alternative<ev::InspectReply>(value);
    if (reply && !kernel_registry(*in.state).any_waiting()) continue;
    if (auto* c = std::get_if<ev::CompleteReply>(&value)) {
      if (kernel_registry(*in.state).awaits(*in.entry, c->id)) flush();
      kernel_registry(*in.state).deliver(*in.entry, c->id, CompletionReply{std::move(c->matches), narrow(c->replace_start),
                                                                narrow(c->replace_end)}, &warnings);
      continue;
    }
    if (auto* i = std::get_if<ev::InspectReply>(&value)) {
      if (kernel_registry(*in.state).awaits(*in.entry, i->id)) flush();
      kernel_registry(*in.state).deliver(*in.entry, i->id, InspectionReply{std::move(i->text)}, &warnings);
      continue;
    }
    if (std::holds_alternative<ev::Unknown>(value)) continue;
    flush();
    if (auto message = translate_kernel_event(in.entry->record, std::move(*next), &warnings)) send(in.channel, *message);
  }
  // The kernel's output has ended.
  flush();
  warnings.tell_untold();
  calls_token.cancel();
  in.entry->record.set_state(domain::KernelState::Shutdown);
  // Stopped by a command (shutdown, a newer kernel, a reset) it was taken out first: no word.
  if (kernel_registry(*in.state).remove_if_same(in.widget_id, in.entry)) {
    send(in.channel, ch::Died{std::string(kDiedReason)});
  }
  // Nothing of it may run on unread.
  in.entry->supervisor->kill();
}

}  // namespace kova::app::python
