// Update check and install: check, download and verify while everything keeps running, then
// the graceful shutdown, then the hand-off to the installer and a restart.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/command_error.hpp"
#include "core/endpoints.hpp"
#include "core/status_records.hpp"
#include "kova/async/fwd.hpp"
#include "kova/updater/updater.hpp"

namespace kova::app {

// Waits between attempts: a runtime timer in the application (recorded in tests).
using RetryWait = std::function<async::Task<void>(std::chrono::seconds)>;

struct UpdateDeps {
  // Builds the updater from the application context's settings.
  std::function<std::expected<updater::Updater, std::string>()> build;
  RetryWait wait;
};

// The updater of the running installation: the manifest addresses on the endpoint table, the
// context's key, this version, and the installation folder around the running executable.
UpdateDeps default_update_deps(const Endpoints& endpoints);

// Runs op up to three times, waiting 1 s after the first failure and 3 s after the second. The
// updater's operations are blocking: each attempt runs on the blocking pool, the waits are
// timers, and no runtime worker is held.
template <class T>
async::Task<std::expected<T, std::string>> retry_update_operation(
    std::string_view name, std::function<std::expected<T, std::string>()> op, RetryWait wait);

// Builds the updater and checks under the retry policy.
async::Task<std::expected<std::pair<std::optional<updater::Updater>, std::optional<updater::Update>>, AppError>>
check_update_with_retry(const UpdateDeps& deps);

// The offer (version and trimmed notes), or nothing. The command's refusal during shutdown is
// the adapter's.
async::Task<std::expected<std::optional<UpdateNotes>, AppError>> check_for_update(const UpdateDeps& deps);

// The graceful shutdown with the page's workspace and settings.
using GracefulShutdownStep = std::function<async::Task<std::expected<void, CommandError>>()>;
// Starts the new version; does not return when it works.
using RestartStep = std::function<void(const updater::Updater&)>;

// Runs the installed executable in place of this process; returns only when that failed.
void restart_installed_version(const updater::Updater& updater);

// Null when nothing was offered; otherwise the restart does not return, and an answer is
// the failure of a step.
async::Task<std::expected<void, CommandError>> install_update(const UpdateDeps& deps, GracefulShutdownStep graceful,
                                                             RestartStep restart);

// The update manifest addresses, tried in order: on updates.service, then on updates.releases.
std::vector<std::string> update_manifest_urls(const Endpoints& endpoints);
// The release signing key (base64 of a minisign public key file), a build setting; empty: no
// update is trusted.
inline constexpr std::string_view kUpdaterPublicKey = KOVA_UPDATER_PUBLIC_KEY;

}  // namespace kova::app
