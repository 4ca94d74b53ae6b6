// check_for_update and install_update over the updater.
#include "updates/update_commands.hpp"

#include <unistd.h>


#include "core/identity.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "core/web_address.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"

namespace kova::app {

namespace fs = std::filesystem;

namespace {
// Finds, downloads and installs a newer version through an updater that the caller supplies as
// UpdateDeps. A check and an install share one path, check_update_with_retry, which builds the
// updater and asks it under the retry helper. A check ends there and answers the offer, while an
// install goes on to download, shut the application down, install and restart, in that order, so
// that a failure up to the download leaves the application running. The updater's own error texts
// go to the log under this name, and callers receive an error kind instead.
constexpr std::string_view kUpdate = "kova.update";
}

// Success means that the expected holds a value, so a check answering an empty optional ("no
// update") ends the loop at once and is not retried. After a third failure the caller gets the
// last error; the earlier ones are found in the debug log.
template <class T>
async::Task<std::expected<T, std::string>> retry_update_operation(
    std::string_view name, std::function<std::expected<T, std::string>()> op, RetryWait wait) {
  // One entry fewer than there are attempts: a failed attempt 1 reads waits[0], a failed attempt 2
  // reads waits[1].
  static constexpr std::chrono::seconds waits[] = {std::chrono::seconds(1), std::chrono::seconds(3)};
  for (int attempt = 1;; ++attempt) {
    // Passed without std::move, because the next attempt needs op again.
    auto result = co_await async::run_blocking(op);
    if (result) {
      if (attempt >= 2) log::info(kUpdate, "retry_succeeded", {{"operation", name}, {"attempt", attempt}});
      co_return result;
    }
    // Has to stand before the wait: attempt 3 would otherwise read waits[2], past the end of the
    // array.
    if (attempt >= 3) co_return result;
    log::debug(kUpdate, "retrying", {{"operation", name}, {"attempt", attempt}, {"error", result.error()}});
    co_await wait(waits[attempt - 1]);
  }
}

// The template's body is in this source file, so other files can link to these instantiations
// alone. An operation with another result type needs its own line here.
template async::Task<std::expected<std::optional<updater::Update>, std::string>> retry_update_operation(
    std::string_view, std::function<std::expected<std::optional<updater::Update>, std::string>()>, RetryWait);
template async::Task<std::expected<std::string, std::string>> retry_update_operation(
    std::string_view, std::function<std::expected<std::string, std::string>()>, RetryWait);

// The paths start with a slash and are appended as they are, so a base address that ends in one
// would give a double slash.
std::vector<std::string> update_manifest_urls(const Endpoints& endpoints) {
  return {endpoints.base_url("updates.service") + "/api/latest",
          endpoints.base_url("updates.releases") + "/kova/kova-zirurur/releases/latest/download/latest.json"};
}

UpdateDeps default_update_deps(const Endpoints& endpoints) {
  UpdateDeps deps;
  // The addresses are captured by value, so the returned function does not depend on `endpoints`
  // staying alive. The executable's place is looked up at the time of the call.
  deps.build = [manifests = update_manifest_urls(endpoints)]() -> std::expected<updater::Updater, std::string> {
    updater::UpdaterSettings s;
    s.endpoints = manifests;
    s.public_key = std::string(kUpdaterPublicKey);
    s.current_version = std::string(kProductVersion);
    std::error_code ec;
    // With the error_code overload a failed lookup becomes an ordinary error result instead of an
    // exception.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(std::string("the running executable cannot be found"));
    // <install>/bin/kova, or the executable's own folder when it is not in a bin folder.
    const fs::path folder = exe.parent_path();
    // For /opt/kova/bin/kova this gives /opt/kova with the executable bin/kova; for /opt/kova/kova
    // it gives /opt/kova with the executable kova. restart_installed_version joins the two parts
    // again.
    s.install_dir = folder.filename() == "bin" ? folder.parent_path() : folder;
    s.executable = exe.lexically_relative(s.install_dir);
    return updater::Updater::build(std::move(s));
  };
  deps.wait = [](std::chrono::seconds d) { return async::sleep_for(d); };
  return deps;
}

async::Task<std::expected<std::pair<std::optional<updater::Updater>, std::optional<updater::Update>>, AppError>>
check_update_with_retry(const UpdateDeps& deps) {
  // Building is not retried; a failure here answers the same error kind as a failed check.
  auto built = deps.build();
  if (!built) {
    log::error(kUpdate, "updater_unavailable", {{"error", built.error()}});
    co_return std::unexpected(AppError(AppErrorKind::UpdateCheckFailed));
  }
  const updater::Updater& u = *built;
  // The lambda borrows `u` from this coroutine's frame, which stays in place until the awaited
  // attempts are over.
  auto checked = co_await retry_update_operation<std::optional<updater::Update>>(
      "check", [&u] { return u.check(); }, deps.wait);
  if (!checked) {
    log::warn(kUpdate, "check_failed", {{"error", checked.error()}});
    co_return std::unexpected(AppError(AppErrorKind::UpdateCheckFailed));
  }
  // The updater travels with the update because install_update downloads and installs with it. `u`
  // refers to a moved-from object after this, so nothing may use it later.
  co_return std::pair{std::optional<updater::Updater>(std::move(*built)), std::move(*checked)};
}

async::Task<std::expected<std::optional<UpdateNotes>, AppError>> check_for_update(const UpdateDeps& deps) {
  auto checked = co_await check_update_with_retry(deps);
  if (!checked) co_return std::unexpected(checked.error());
  // No offer is a success holding an empty optional, which callers must tell apart from an error.
  if (!checked->second) co_return std::optional<UpdateNotes>();
  UpdateNotes offer{checked->second->version, std::nullopt};
  if (checked->second->notes) {
    const auto trimmed = trim_unicode_space(*checked->second->notes);
    // Notes that are blank after trimming stay nullopt, the same as a release without notes.
    if (!trimmed.empty()) offer.notes = std::string(trimmed);
  }
  co_return std::optional<UpdateNotes>(std::move(offer));
}

void restart_installed_version(const updater::Updater& u) {
  // Coming back from this call already means failure, so the answer is logged without a test. The
  // path comes from the settings fixed when the updater was built.
  const auto error = updater::restart_with(u.settings().install_dir / u.settings().executable);
  log::error(kUpdate, "restart_failed", {{"error", error}});
  log::flush();
}

async::Task<std::expected<void, CommandError>> install_update(const UpdateDeps& deps, GracefulShutdownStep graceful,
                                                             RestartStep restart) {
  // Checks afresh instead of taking a version from an earlier check, so the version installed is
  // the one offered now.
  auto checked = co_await check_update_with_retry(deps);
  if (!checked) co_return std::unexpected(app_error_to_command_error(checked.error()));
  if (!checked->second) {
    log::info(kUpdate, "install_skipped", {{"reason", "no_pending_update"}});
    co_return std::expected<void, CommandError>{};
  }
  // Both references point into `checked`, which must stay unmoved until the end of the function.
  const updater::Updater& u = *checked->first;
  const updater::Update& update = *checked->second;
  log::info(kUpdate, "download_started", {{"version", update.version}});
  auto bytes = co_await retry_update_operation<std::string>(
      "download", [&u, &update] { return u.download(update); }, deps.wait);
  if (!bytes) {
    log::error(kUpdate, "download_failed", {{"error", bytes.error()}});
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::UpdateDownloadFailed)));
  }
  log::info(kUpdate, "download_completed", {{"bytes", bytes->size()}});
  // The package is already in memory here, so the application is not shut down for a download that
  // fails. If the shutdown is refused or fails, its error is passed on and the installation is
  // left untouched.
  if (auto down = co_await graceful(); !down) co_return std::unexpected(down.error());
  // Unpacking and swapping the installation is file work: on the blocking pool.
  auto installed = co_await async::run_blocking([&u, &update, &bytes] { return u.install(update, *bytes); });
  if (!installed) {
    log::error(kUpdate, "install_failed", {{"error", installed.error()}});
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::UpdateHandoffFailed)));
  }
  log::info(kUpdate, "install_started");
  // A successful restart replaces this process, so buffered log lines have to be written out
  // first.
  log::flush();
  restart(u);
  co_return std::expected<void, CommandError>{};
}

}  // namespace kova::app
