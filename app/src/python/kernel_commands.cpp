// The kernel commands.
#include "python/kernel_commands.hpp"

#include "core/state.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/python/runtime.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/shell/shell.hpp"
#include "python/host.hpp"
#include "python/kernel_pump.hpp"
#include "python/kernel_registry.hpp"

namespace kova::app::python {

namespace fs = std::filesystem;

// Builds the path below the given folder and checks it at each call, so a script removed while the
// application runs is noticed at the next start.
std::expected<fs::path, CommandError> kernel_script_path(const fs::path& resource_dir) {
  const fs::path script = resource_dir / "resources" / "kernel" / "kova_kernel.py";
  std::error_code ec;
  // With the error code overload a failing file system query does not throw. It yields false and
  // is answered like a missing script.
  if (!fs::is_regular_file(script, ec)) {
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::Python, "the kernel script is missing from this installation")));
  }
  return script;
}

std::expected<fs::path, CommandError> shipped_kernel_script() {
  const auto& resources = shell::resource_dir();
  if (!resources) {
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::Python, "no kernel is started: " + resources.error())));
  }
  return kernel_script_path(*resources);
}

// Gathers what is common to starting a kernel. The refusals are not set here; python_start_kernel
// adds them to the options it gets back.
kova::python::supervisor::StartOptions kernel_start_options(AppState& state, fs::path interpreter, fs::path script) {
  kova::python::supervisor::StartOptions options;
  options.interpreter = std::move(interpreter);
  options.script = std::move(script);
  // This is a plain pointer into the application state, not a share of it, so the state must
  // outlive the use of these options.
  options.tracker = &state.child_processes();
  options.force_subreaper = state.config().kernel_subreaper;
  options.environment = {{"KOVA_HOST_CALL_WAITS", python_host::host_call_waits()}};
  return options;
}

namespace {

CommandError python_error(std::string text) { return app_error_to_command_error(AppError(AppErrorKind::Python, std::move(text))); }

// The widget's kernel, or "no kernel is running".
std::expected<std::shared_ptr<KernelEntry>, CommandError> kernel_for_widget(AppState& state, const std::string& widget_id) {
  auto entry = kernel_registry(state).get(widget_id);
  if (!entry) return std::unexpected(python_error("no kernel is running"));
  return entry;
}

// A default status stands for a widget with no registered kernel, so asking for its status is no
// error.
domain::KernelStatus stopped_status() { return domain::KernelStatus{}; }

// Shuts a kernel that left the registry down and records it.
async::Task<void> stop(std::shared_ptr<KernelEntry> entry) {
  // The task holds its own share of the entry, which keeps the supervisor alive through this wait.
  // The state is recorded only once the shutdown has returned.
  co_await entry->supervisor->shutdown();
  entry->record.set_state(domain::KernelState::Shutdown);
}

// The longest wait for one completion or inspection, counted from after its request was sent. A
// kernel busy with a cell may well exceed it.
constexpr auto kAnswerLimit = std::chrono::seconds(2);

}  // namespace

}  // namespace kova::app::python

namespace kova::app::commands {

using namespace kova::app::python;
using kova::python::supervisor::KernelSupervisor;
namespace request = kova::python::request;

// The storage and runtime checks come before the old kernel is touched, so failing them leaves it
// running. Once it has been removed, a missing script or a failed start leaves the widget without
// a kernel. The id and channel are references read after suspensions, so the caller must keep them
// alive until the task ends.
async::Task<Result<domain::KernelStatus>> python_start_kernel(Context& ctx, const std::string& widget_id,
                                                              const shell::Channel& events) {
  AppState& state = ctx.state();
  const auto* root = state.data_root();
  if (root == nullptr) co_return std::unexpected(app_error_to_command_error(AppErrorKind::StorageUnavailable));
  auto runtime = kova::python::runtime::installed_runtime(*root);
  const auto* ready = std::get_if<kova::python::runtime::Ready>(&runtime);
  if (!ready) co_return std::unexpected(python_error("no Python runtime is installed"));
  auto& registry = kernel_registry(state);
  // Starts of one widget go one at a time, so no kernel is left running unregistered.
  auto start_lock = registry.start_lock(widget_id);
  // The guard lives to the end of the coroutine, so a second start of this widget waits until the
  // new kernel is registered and its pump spawned.
  auto held = co_await start_lock->lock();
  // The order matters: the old entry leaves the registry before it is stopped, so its pump finds
  // nothing to remove when its events end and sends no word of a death.
  if (auto old = registry.remove(widget_id)) co_await stop(std::move(old));
  auto script = shipped_kernel_script();
  if (!script) co_return std::unexpected(std::move(script.error()));
  auto options = kernel_start_options(state, ready->interpreter, *script);
  // What the widget cannot show is counted as it is read, not queued for the pump line by line.
  options.refusals = kernel_output_refusals();
  auto started = KernelSupervisor::start(options);
  if (!started) co_return std::unexpected(python_error(started.error().text()));
  auto entry = std::make_shared<KernelEntry>();
  entry->supervisor = std::move(started->supervisor);
  // An entry that the insert pushed out is stopped too, since no command could reach its kernel
  // through the registry any more.
  if (auto displaced = registry.insert(widget_id, entry)) co_await stop(std::move(displaced));
  PumpInputs inputs{&state, widget_id, std::move(started->events), events, entry};
  // The pump is spawned after the insert because at its end it removes this entry and reports the
  // death only if it found it. Spawned earlier, it could miss a kernel that died at once, and the
  // insert would then register a dead one.
  async::spawn(pump_kernel_events(std::move(inputs)));
  co_return entry->status();
}

// Success means that the supervisor accepted the request, not that the cell ran. Results and
// errors of the cell arrive later on the channel through the pump.
async::Task<Result<Null>> python_execute(Context& ctx, const std::string& widget_id, const domain::ExecuteRequest& run) {
  auto entry = kernel_for_widget(ctx.state(), widget_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto sent = (*entry)->supervisor->send(request::Execute{run.cell_id, run.code, run.inputs});
  if (!sent) co_return std::unexpected(python_error(sent.error().text()));
  co_return Null{};
}

// The supervisor gets 500 ms to interrupt the running cell. A false answer is reported as a killed
// kernel, and the widget then needs a new start before it can run anything.
async::Task<Result<domain::InterruptOutcome>> python_interrupt(Context& ctx, const std::string& widget_id) {
  auto entry = kernel_for_widget(ctx.state(), widget_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const bool interrupted = co_await (*entry)->supervisor->interrupt(std::chrono::milliseconds(500));
  if (interrupted) co_return domain::InterruptOutcome::Interrupted;
  // Only this kernel leaves the registry: a newer one started meanwhile stays.
  kernel_registry(ctx.state()).remove_if_same(widget_id, *entry);
  co_return domain::InterruptOutcome::Killed;
}

async::Task<Result<domain::KernelStatus>> python_kernel_status(Context& ctx, const std::string& widget_id) {
  auto entry = kernel_registry(ctx.state()).get(widget_id);
  if (!entry) co_return stopped_status();
  co_return entry->status();
}

// Does not take the start lock, so a start may register a new kernel while the old one is being
// stopped. The registry is therefore read again afterwards, and such a newer kernel is left
// running and its status returned.
async::Task<Result<domain::KernelStatus>> python_shutdown_kernel(Context& ctx, const std::string& widget_id) {
  auto& registry = kernel_registry(ctx.state());
  if (auto entry = registry.remove(widget_id)) co_await stop(std::move(entry));
  auto now = registry.get(widget_id);
  if (!now) co_return stopped_status();
  co_return now->status();
}

async::Task<Result<domain::KernelCompletion>> python_complete(Context& ctx, const std::string& widget_id,
                                                              const std::string& code, const std::uint32_t& cursor) {
  // The empty answer replaces the range from the cursor to the cursor: with the cursor at 5 it is
  // no matches from 5 to 5, so applying it changes no text.
  const domain::KernelCompletion empty{{}, cursor, cursor};
  auto entry = kernel_registry(ctx.state()).get(widget_id);
  if (!entry) co_return empty;
  auto& registry = kernel_registry(ctx.state());
  // The waiter is registered before the request is sent, because the pump drops a reply when
  // nobody is waiting. Registered afterwards, a quick answer could be lost and the full wait spent
  // for nothing.
  auto [id, slot] = registry.register_waiter(*entry);
  if (!entry->supervisor->send(request::Complete{id, code, cursor})) {
    registry.remove_waiter(id);
    co_return empty;
  }
  auto reply = co_await slot->wait(kAnswerLimit);
  // Removed whether or not an answer came, so that a timed-out request leaves no waiter behind.
  registry.remove_waiter(id);
  if (!reply) co_return empty;
  // A reply of the other kind counts as no answer.
  auto* completion = std::get_if<CompletionReply>(&*reply);
  if (!completion) co_return empty;
  co_return domain::KernelCompletion{std::move(completion->matches), completion->replace_start, completion->replace_end};
}

// Waits for its reply as python_complete does, but reports a missing kernel, a failed send or a
// missing answer as an error instead of hiding it in an empty result.
async::Task<Result<std::string>> python_inspect(Context& ctx, const std::string& widget_id, const std::string& code,
                                                const std::uint32_t& cursor) {
  auto entry = kernel_for_widget(ctx.state(), widget_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto& registry = kernel_registry(ctx.state());
  auto [id, slot] = registry.register_waiter(**entry);
  if (auto sent = (*entry)->supervisor->send(request::Inspect{id, code, cursor}); !sent) {
    registry.remove_waiter(id);
    co_return std::unexpected(python_error(sent.error().text()));
  }
  auto reply = co_await slot->wait(kAnswerLimit);
  registry.remove_waiter(id);
  // A timeout and a reply of the wrong kind both end as null here and share one message.
  auto* inspection = reply ? std::get_if<InspectionReply>(&*reply) : nullptr;
  if (!inspection) co_return std::unexpected(python_error("the kernel did not answer. It may be busy running a cell."));
  co_return std::move(inspection->text);
}

async::Task<Result<Null>> python_comm(Context& ctx, const std::string& widget_id, const std::string& comm_id,
                                      const std::string& data, const std::vector<std::string>& buffers) {
  auto entry = kernel_for_widget(ctx.state(), widget_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // The payload arrives as text and is parsed before anything is sent, so malformed JSON is
  // refused here and does not reach the kernel. The budget bounds how deeply it may nest.
  auto value = json::parse(data, json::ParseOptions{.nesting_budget = 128, .canonical_integers = true});
  if (!value) co_return std::unexpected(python_error("a widget sent a payload that is not JSON: " + value.error().text()));
  auto sent = (*entry)->supervisor->send(request::CommMsg{comm_id, std::move(*value), buffers});
  if (!sent) co_return std::unexpected(python_error(sent.error().text()));
  co_return Null{};
}

// Success says only that the request was sent; whatever comm events the kernel emits in response
// come through the pump.
async::Task<Result<Null>> python_comm_sync(Context& ctx, const std::string& widget_id) {
  auto entry = kernel_for_widget(ctx.state(), widget_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto sent = (*entry)->supervisor->send(request::CommSync{});
  if (!sent) co_return std::unexpected(python_error(sent.error().text()));
  co_return Null{};
}

}  // namespace kova::app::commands
