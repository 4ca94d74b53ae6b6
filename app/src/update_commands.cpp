// check_for_update and install_update over the updater.
#include "kova/app/update_commands.hpp"

#include <unistd.h>

#include <thread>

#include "kova/app/context.hpp"
#include "kova/app/state.hpp"
#include "kova/app/web_address.hpp"
#include "kova/log/log.hpp"

namespace kova::app {

namespace fs = std::filesystem;

namespace {
// Checks for a new version and installs it, using UpdateDeps to build the updater and to wait
// between attempts. Checks and downloads go through one retry helper. An install checks again,
// downloads, runs the graceful shutdown, installs and then restarts, so a failed check or download
// ends before anything is shut down.
constexpr std::string_view kUpdate = "kova.update";
}

// Returns the first success or the error of the third attempt; earlier errors appear only in the
// debug log.
template <class T>
std::expected<T, std::string> retry_update_operation(std::string_view name,
                                                     const std::function<std::expected<T, std::string>()>& op,
                                                     const std::function<void(std::chrono::seconds)>& wait) {
  static constexpr std::chrono::seconds waits[] = {std::chrono::seconds(1), std::chrono::seconds(3)};
  for (int attempt = 1;; ++attempt) {
    auto result = op();
    if (result) {
      if (attempt >= 2) log::info(kUpdate, "retry_succeeded", {{"operation", name}, {"attempt", attempt}});
      return result;
    }
    if (attempt >= 3) return result;
    log::debug(kUpdate, "retrying", {{"operation", name}, {"attempt", attempt}, {"error", result.error()}});
    // Attempt 1 waits 1 s and attempt 2 waits 3 s. Attempt 3 has already returned above, so the
    // index stays within the two entries.
    wait(waits[attempt - 1]);
  }
}

// The template body is in this source file, so each result type used from another one needs an
// explicit instantiation like these two.
template std::expected<std::optional<updater::Update>, std::string> retry_update_operation(
    std::string_view, const std::function<std::expected<std::optional<updater::Update>, std::string>()>&,
    const std::function<void(std::chrono::seconds)>&);
template std::expected<std::string, std::string> retry_update_operation(
    std::string_view, const std::function<std::expected<std::string, std::string>()>&,
    const std::function<void(std::chrono::seconds)>&);

UpdateDeps default_update_deps(const Endpoints& endpoints) {
  UpdateDeps deps;
  // The manifest addresses are copied into the closure, so it does not depend on the lifetime of
  // `endpoints`.
  deps.build = [manifests = update_manifest_urls(endpoints)]() -> std::expected<updater::Updater, std::string> {
    // Built on the first call and reused by later ones.
    static const ApplicationContext context = build_application_context(embedded_ui_assets());
    updater::UpdaterSettings s;
    s.endpoints = manifests;
    s.public_key = context.updater.public_key;
    s.current_version = context.version;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(std::string("the running executable cannot be found"));
    // <install>/bin/kova, or the executable's own folder when it is not in a bin folder.
    const fs::path folder = exe.parent_path();
    // For example, /opt/kova/bin/kova gives the folder /opt/kova and the executable bin/kova,
    // while /opt/kova/kova gives /opt/kova and kova.
    s.install_dir = folder.filename() == "bin" ? folder.parent_path() : folder;
    s.executable = exe.lexically_relative(s.install_dir);
    return updater::Updater::build(std::move(s));
  };
  // Blocks the calling thread, for 4 s in total when an operation needs all three attempts.
  deps.wait = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  return deps;
}

// A failed build is not retried. It gives the same UpdateCheckFailed as a failed check, and only
// the log tells them apart. The updater is returned with the update because the install goes on to
// use it.
std::expected<std::pair<std::optional<updater::Updater>, std::optional<updater::Update>>, AppError>
check_update_with_retry(const UpdateDeps& deps) {
  auto built = deps.build();
  if (!built) {
    log::error(kUpdate, "updater_unavailable", {{"error", built.error()}});
    return std::unexpected(AppError(AppErrorKind::UpdateCheckFailed));
  }
  const updater::Updater& u = *built;
  auto checked = retry_update_operation<std::optional<updater::Update>>(
      "check", [&] { return u.check(); }, deps.wait);
  if (!checked) {
    log::warn(kUpdate, "check_failed", {{"error", checked.error()}});
    return std::unexpected(AppError(AppErrorKind::UpdateCheckFailed));
  }
  // `u` refers to the updater moved from here, so it must not be used after this line.
  return std::pair{std::optional<updater::Updater>(std::move(*built)), std::move(*checked)};
}

std::expected<std::optional<UpdateNotes>, AppError> check_for_update(const AppState& state, const UpdateDeps& deps) {
  if (state.shutdown_phase() >= ShutdownPhase::Finishing || state.shutdown_cancelled())
    return std::unexpected(AppError(AppErrorKind::ShuttingDown));
  auto checked = check_update_with_retry(deps);
  if (!checked) return std::unexpected(checked.error());
  if (!checked->second) return std::optional<UpdateNotes>();
  UpdateNotes offer{checked->second->version, std::nullopt};
  if (checked->second->notes) {
    // Notes of nothing but white space count as absent; the version is still offered.
    const auto trimmed = trim_unicode_space(*checked->second->notes);
    if (!trimmed.empty()) offer.notes = std::string(trimmed);
  }
  return std::optional<UpdateNotes>(std::move(offer));
}

void restart_installed_version(const updater::Updater& u) {
  // A successful restart does not return, so the lines below run only on failure.
  const auto error = updater::restart_with(u.settings().install_dir / u.settings().executable);
  log::error(kUpdate, "restart_failed", {{"error", error}});
  log::flush();
}

std::expected<void, CommandError> install_update(AppState& state, const UpdateDeps& deps,
                                                 const GracefulShutdownStep& graceful, const RestartStep& restart) {
  (void)state;  // the shutdown phase is left to the graceful shutdown
  auto checked = check_update_with_retry(deps);
  if (!checked) return std::unexpected(app_error_to_command_error(checked.error()));
  // Having nothing to install counts as success, and no shutdown takes place.
  if (!checked->second) {
    log::info(kUpdate, "install_skipped", {{"reason", "no_pending_update"}});
    return {};
  }
  const updater::Updater& u = *checked->first;
  const updater::Update& update = *checked->second;
  log::info(kUpdate, "download_started", {{"version", update.version}});
  auto bytes = retry_update_operation<std::string>("download", [&] { return u.download(update); }, deps.wait);
  if (!bytes) {
    log::error(kUpdate, "download_failed", {{"error", bytes.error()}});
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::UpdateDownloadFailed)));
  }
  log::info(kUpdate, "download_completed", {{"bytes", bytes->size()}});
  // A failed shutdown ends the install here, with the downloaded bytes discarded and nothing
  // installed.
  if (auto down = graceful(); !down) return std::unexpected(down.error());
  if (auto installed = u.install(update, *bytes); !installed) {
    log::error(kUpdate, "install_failed", {{"error", installed.error()}});
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::UpdateHandoffFailed)));
  }
  log::info(kUpdate, "install_started");
  // Flushed first because a successful restart does not come back to write buffered log lines.
  log::flush();
  restart(u);
  return {};
}

}  // namespace kova::app
