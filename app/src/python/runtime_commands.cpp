// The runtime commands. Install, package changes and reset hold the runtime lock; a reset
// cancels a running install and ends every pip run of the runtime, so it waits only for their
// processes to go.
#include "python/runtime_commands.hpp"

#include "core/protocol_response.hpp"
#include "core/state.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"
#include "python/kernel_registry.hpp"
#include "python/runtime_install.hpp"
#include "quant/html_park.hpp"

namespace kova::app::python {

namespace rt = kova::python::runtime;

// Carries out the commands that install, inspect, change and remove the Python runtime under the
// data root. Those that change it follow one path: get a token from the install slot or the
// shutdown token, wait for the runtime lock, do the work, and turn a failure into a command error.
// The token lets a reset or the shutdown end both the wait and the work. Runtime states pass
// through to_runtime_state on their way to the UI, and the package commands end by listing the
// packages.
domain::PythonRuntimeState to_runtime_state(rt::RuntimeStatus status) {
  if (auto* ready = std::get_if<rt::Ready>(&status)) return domain::RuntimeReady{std::move(ready->python_version)};
  if (auto* damaged = std::get_if<rt::Damaged>(&status)) return domain::RuntimeDamaged{std::move(damaged->reason)};
  return domain::RuntimeAbsent{rt::pinned_runtime().size, rt::pinned_runtime().python_version};
}

namespace {

CommandError python_error(std::string text) { return app_error_to_command_error(AppError(AppErrorKind::Python, std::move(text))); }
CommandError storage_unavailable() { return app_error_to_command_error(AppErrorKind::StorageUnavailable); }

// The package commands answer the text a pip failure carries; a run a reset or the shutdown ended
// answers the cancelled text.
CommandError package_error(const rt::RuntimeError& e) {
  return python_error(e.kind == rt::RuntimeError::Kind::Cancelled ? e.text() : e.detail);
}

// Runs without the runtime lock, but under a run token, so a reset ends a listing too.
async::Task<commands::Result<std::vector<domain::PythonPackage>>> list_packages(AppState& state) {
  const auto* root = state.data_root();
  if (root == nullptr) co_return std::unexpected(storage_unavailable());
  auto list = co_await rt::pip_list(*root, runtime_install(state).run_token(), &state.child_processes());
  if (!list) co_return std::unexpected(package_error(list.error()));
  std::vector<domain::PythonPackage> out;
  out.reserve(list->size());
  for (auto& p : *list) out.push_back({std::move(p.name), std::move(p.version), p.shipped});
  co_return out;
}

}  // namespace

}  // namespace kova::app::python

namespace kova::app::commands {

using namespace kova::app::python;

async::Task<Result<domain::PythonRuntimeState>> python_runtime_status(Context& ctx) {
  const auto* root = ctx.state().data_root();
  if (root == nullptr) co_return std::unexpected(storage_unavailable());
  co_return to_runtime_state(rt::installed_runtime(*root));
}

async::Task<Result<domain::PythonRuntimeState>> python_install_runtime(Context& ctx, const shell::Channel& progress) {
  AppState& state = ctx.state();
  const auto* root = state.data_root();
  if (root == nullptr) co_return std::unexpected(storage_unavailable());
  // A child of the shutdown token: the shutdown ends the install, while cancelling the install
  // leaves the rest of the application running.
  auto token = state.shutdown_token().child_token();
  auto& slot = runtime_install(state);
  // The slot is claimed before the wait for the lock, so a second install is refused at once
  // instead of queueing behind the first.
  auto generation = slot.begin(token);
  if (!generation) co_return std::unexpected(python_error("an install is already running; cancel it before starting another"));

  const auto& pin = rt::pinned_runtime();
  const auto& test_digest = state.config().python_runtime_sha256;
  rt::InstallOptions options;
  options.data_root = *root;
  options.archive_url = rt::archive_url(state.config().endpoints.base_url("python-runtime.releases"));
  // A digest from the configuration takes the place of the pinned one, and the size rules below
  // follow that choice.
  options.sha256 = test_digest ? *test_digest : pin.sha256;
  // The published size goes with the published digest; an archive of the test's own has its own.
  if (!test_digest) options.size = pin.size;
  // The pinned size is given here whichever digest is in use.
  options.download_bytes = pin.size;
  // With a configured digest the archive's size is not known beforehand, so the bound is 2^31
  // bytes (2 GiB); otherwise it is exactly the pinned size.
  options.max_bytes = test_digest ? std::uint64_t{1} << 31 : pin.size;
  // Copies the digest chosen above, so it must come after that choice.
  options.record_sha256 = options.sha256;
  options.ca_pem = state.config().extra_ca_pem;
  options.token = token;
  options.tracker = &state.child_processes();
  // The channel is captured by value, because the callback travels with the options into the
  // install. Every phase other than the download is reported as Packages.
  options.progress = [progress](rt::InstallPhase phase, std::uint64_t downloaded, std::uint64_t total) {
    const domain::InstallProgress report{
        phase == rt::InstallPhase::Download ? domain::InstallPhase::Download : domain::InstallPhase::Packages,
        downloaded, total};
    (void)progress.send(json::to_json(report));  // a page that is gone takes nothing; the install goes on
  };

  // Filled in by either branch, so that success, failure and cancellation all reach slot.end
  // below. The block ends first and frees the runtime lock.
  std::optional<std::expected<rt::RuntimeStatus, rt::RuntimeError>> outcome;
  {
    // An empty result means that the token was cancelled during the wait; the install is then
    // never started.
    auto locked = co_await token.run_until_cancelled(runtime_install(state).runtime_lock().lock());
    if (locked) {
      outcome.emplace(co_await rt::install_runtime(std::move(options)));
    } else {
      outcome.emplace(std::unexpected(rt::RuntimeError::cancelled()));
    }
  }
  // The generation keeps a late end from emptying a newer install's slot. If install 1 is
  // cancelled and install 2 begins, end(1) finds generation 2 and leaves its token in place.
  slot.end(*generation);
  if (!*outcome) co_return std::unexpected(python_error(outcome->error().text()));
  co_return to_runtime_state(std::move(**outcome));
}

// Answers false when no install held the slot. It does not wait for the install to wind down.
async::Task<Result<bool>> python_cancel_install(Context& ctx) { co_return runtime_install(ctx.state()).cancel(); }

async::Task<Result<domain::PythonRuntimeState>> python_reset_runtime(Context& ctx) {
  AppState& state = ctx.state();
  // Kernels go first, before the runtime they run from is removed. They are stopped even when
  // there turns out to be no data root.
  co_await stop_all_kernels(state);
  const auto* root = state.data_root();
  if (root == nullptr) co_return std::unexpected(storage_unavailable());
  auto& install = runtime_install(state);
  install.cancel();
  // A pip run has no time limit of its own; the reset ends it rather than wait behind it, and
  // ends every run that starts before it is done.
  RuntimeReset under_way(install);
  // Declared after under_way and so released before it: whoever gets the lock next with an old run
  // token still finds it cancelled.
  auto held = co_await install.runtime_lock().lock();
  const std::filesystem::path data_root = *root;
  // The job owns a copy of the path, so it does not depend on this coroutine's variables.
  auto job = [data_root] { return rt::reset_runtime(data_root); };
  auto removed = co_await async::run_blocking(std::move(job));
  if (!removed) co_return std::unexpected(python_error(removed.error().text()));
  // Looked up afresh, so the answer tells what is there after the removal.
  co_return to_runtime_state(rt::installed_runtime(*root));
}

async::Task<Result<domain::RuntimeUsage>> python_runtime_usage(Context& ctx) {
  const auto* root = ctx.state().data_root();
  if (root == nullptr) co_return std::unexpected(storage_unavailable());
  const std::filesystem::path dir = rt::runtime_dir(*root);
  auto job = [dir] { return rt::directory_size(dir); };
  auto bytes = co_await ctx.blocking(std::move(job), AppErrorKind::Python);
  // Whatever went wrong, the caller gets this one text.
  if (!bytes) co_return std::unexpected(python_error(rt::RuntimeError::unpack("the disk use could not be measured").text()));
  co_return domain::RuntimeUsage{dir.string(), *bytes};
}

async::Task<Result<std::vector<domain::PythonPackage>>> python_packages(Context& ctx) {
  co_return co_await list_packages(ctx.state());
}

async::Task<Result<std::vector<domain::PythonPackage>>> python_add_package(Context& ctx, const std::string& name) {
  // Checked first, so a malformed name is answered without waiting for the lock or starting pip.
  auto checked = rt::check_package_spec(name);
  if (!checked) {
    co_return std::unexpected(python_error(name + " is not a package name. A name, and optionally a version - scipy, or pandas==2.1.4."));
  }
  AppState& state = ctx.state();
  const auto* root = state.data_root();
  if (root == nullptr) co_return std::unexpected(storage_unavailable());
  // Taken before the wait, so a reset that begins while this command queues for the lock ends it.
  // A token taken only after the wait could come from the time after that reset.
  auto token = runtime_install(state).run_token();
  {
    auto locked = co_await token.run_until_cancelled(runtime_install(state).runtime_lock().lock());
    // The lock may be handed over in the same moment a reset ends the runs: the reset wins.
    if (!locked || token.is_cancelled()) co_return std::unexpected(python_error(rt::RuntimeError::cancelled().text()));
    std::vector<std::string> specs{std::string(*checked)};
    auto installed = co_await rt::pip_install(*root, std::move(specs), token, &state.child_processes());
    if (!installed) co_return std::unexpected(package_error(installed.error()));
  }
  // The lock is free again by now, and the listing takes a run token of its own. A reset at this
  // point can therefore fail the command although the package was installed.
  co_return co_await list_packages(state);
}

async::Task<Result<std::vector<domain::PythonPackage>>> python_remove_package(Context& ctx, const std::string& name) {
  AppState& state = ctx.state();
  const auto* root = state.data_root();
  if (root == nullptr) co_return std::unexpected(storage_unavailable());
  // The same order as in python_add_package: token, lock, a second look at the token, then pip.
  auto token = runtime_install(state).run_token();
  {
    auto locked = co_await token.run_until_cancelled(runtime_install(state).runtime_lock().lock());
    // The lock may be handed over in the same moment a reset ends the runs: the reset wins.
    if (!locked || token.is_cancelled()) co_return std::unexpected(python_error(rt::RuntimeError::cancelled().text()));
    auto removed = co_await rt::pip_uninstall(*root, name, token, &state.child_processes());
    if (!removed) co_return std::unexpected(package_error(removed.error()));
  }
  co_return co_await list_packages(state);
}

async::Task<Result<domain::WidgetFrame>> python_widget_frame(Context& ctx) {
  domain::WidgetFrame frame;
  frame.url = std::string(widget_scheme_root);
  frame.base = frame.url + "ext/";
  // Without a data root the frame is still answered, with its addresses and an empty package list.
  if (const auto* root = ctx.state().data_root()) {
    const std::filesystem::path home = rt::python_home(*root);
    // The folder is read on a blocking thread, since this command's row asks for no pool.
    auto job = [home] { return rt::lab_extensions(home); };
    auto extensions = co_await async::run_blocking(std::move(job));
    for (auto& [name, entry] : extensions) frame.packages.push_back({name, entry});
  }
  co_return frame;
}

// The address is the scheme root followed directly by what park returns for the page.
async::Task<Result<std::string>> python_park_html(Context& ctx, const std::string& html) {
  co_return std::string(html_scheme_root) + html_park(ctx.state())->park(html);
}

}  // namespace kova::app::commands
