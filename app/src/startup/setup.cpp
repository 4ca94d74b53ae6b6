// The set-up step of the application.
#include "startup/setup.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "chat/chat_reader.hpp"
#include "chat/chat_session.hpp"
#include "core/paths.hpp"
#include "core/credential_vault.hpp"
#include "core/data_root_hold.hpp"
#include "core/state.hpp"
#include "core/status_records.hpp"
#include "kova/atomic_file/private_folder.hpp"
#include "kova/log/log.hpp"
#include "kova/python/projects.hpp"
#include "kova/shell/shell.hpp"
#include "kova/storage/store.hpp"
#include "orders/reconciler.hpp"
#include "realtime/price_alerts.hpp"
#include "research/research_sweep.hpp"
#include "news/telegram_tier.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/async/clock.hpp"
#include "telegram/telegram_account.hpp"

namespace kova::app {

namespace fs = std::filesystem;

std::optional<fs::path> shipped_examples_dir(const fs::path& resource_dir) {
  std::error_code ec;
  fs::path p = resource_dir / "resources" / "examples";
  if (fs::is_directory(p, ec)) return p;
  return std::nullopt;
}

namespace {

constexpr std::string_view kStartup = "kova.startup";

// The folders kova makes in the data root are the user's alone, whatever the umask.
std::expected<void, std::string> create_dir(const fs::path& p) {
  if (auto made = atomic_file::create_private_folders(p); !made) {
    if (made.error() == std::errc::not_a_directory) return std::unexpected("not a directory: " + p.string());
    return std::unexpected(made.error().message() + ": " + p.string());
  }
  return {};
}

// What a start that cannot open the database says: the lack of room in a sentence of its own
// (the disk holding the root is full), any other failure by its kind's text.
std::string open_failure_text(const storage::StorageError& error) {
  if (storage::out_of_room(error)) return error.cause()->text;
  return std::string(error.text());
}

// Steps 1 to 3: the data root, the credential vault and the database, in this order.
std::expected<fs::path, std::string> setup_storage(AppState& state) {
  // 1. Data root.
  fs::path root;
  if (state.config().data_dir) {
    root = *state.config().data_dir;
    log::warn(kStartup, "data_root_overridden", {{"isolated", true}, {"path", root.string()}});
  } else {
    log::info(kStartup, "data_root_selected", {{"isolated", false}});
    auto dir = app_data_dir(read_process_env);
    if (!dir) return std::unexpected(std::string("unknown path: the local data folder cannot be resolved"));
    root = *dir;
  }
  // The root is held before anything is written in it (start-up holds it before its log;
  // otherwise it is held here), and everything below names it as the hold does.
  const DataRootHold* held = state.data_root_hold();
  if (held == nullptr) {
    auto taken = hold_data_root(root);
    if (!taken) return std::unexpected(std::move(taken.error().text));
    state.install_data_root_hold(std::make_shared<const DataRootHold>(std::move(*taken)));
    held = state.data_root_hold();
  }
  if (held->unlocked_because()) {
    log::warn(kStartup, "data_root_unlocked",
              {{"path", held->root().string()}, {"reason", *held->unlocked_because()},
               {"effect", "a second start on this data root is not refused"}});
  }
  if (const auto narrowed = held->narrowed_from()) {
    log::warn(kStartup, "data_root_narrowed",
              {{"path", held->root().string()}, {"mode", fmt::format("{:04o}", *narrowed)}, {"now", "0700"},
               {"reason", "other users could enter the data folder"}});
  }
  root = held->root();
  if (auto r = create_dir(root); !r) return std::unexpected(std::move(r.error()));

  // A new database file needs nothing of the vault: written and synced on a thread of its own
  // while the vault writes its key and snapshot, their syncs wait together. It takes its name
  // only after the vault (step 3), so that a failed or killed start leaves on disk what the
  // steps in their order leave; its temporary goes with it, or at the next start.
  const fs::path database = root / std::string(storage::database_file_name);
  std::optional<storage::NewDatabaseFile> fresh_database;
  std::jthread database_writer;  // joined on every way out
  if (std::error_code ec; !fs::exists(fs::symlink_status(database, ec))) {
    try {
      database_writer = std::jthread([&] { fresh_database = storage::NewDatabaseFile::prepare(database); });
    } catch (const std::system_error&) {
      // No thread: the open below makes the file itself.
    }
  }

  // 2. Credential vault.
  // An overridden data root is an installation of its own (tests, isolated runs): its key sits
  // in the root's key file, never in the desktop's keyring.
  auto vault = [&] {
    if (!state.config().data_dir) return credential_vault::open(root);
    auto key_file =
        os_keystore::key_file_keystore(os_keystore::key_file_in(root), os_keystore::key_file_beside(root));
    return credential_vault::open(root, *key_file);
  }();
  if (database_writer.joinable()) database_writer.join();
  // A disk without room for the new database ends the start with that, whatever the vault met
  // meanwhile: the database's own write knows how much room it lacked, while the vault can only
  // look at the disk once the database's temporary has gone again.
  if (fresh_database && fresh_database->failure()) return std::unexpected(open_failure_text(*fresh_database->failure()));
  if (vault) {
    state.install_vault(std::move(*vault));
  } else if (vault.error() == CredentialVaultError::SystemCredentialStoreUnavailable &&
             credential_vault::open_failure_text(vault.error(), root) == display_text(vault.error())) {
    // The keyring is locked or does not answer (and no full or read-only disk explains the
    // failure): the vault stays closed for this run (its
    // commands answer credential_vault_unavailable), and nothing on disk is touched.
    log::error("kova.credentials", "credential_vault_closed",
               {{"reason", display_text(vault.error())}, {"effect", "stored credentials are unavailable until restart"}});
  } else {
    return std::unexpected(credential_vault::open_failure_text(vault.error(), root));
  }

  // 3. Database.
  if (fresh_database) (void)fresh_database->publish();
  auto opened = storage::open(database);
  if (!opened) return std::unexpected(open_failure_text(opened.error()));
  if (auto r = state.install_store(std::make_shared<storage::Store>(std::move(*opened))); !r)
    return std::unexpected(r.error().display_text());
  return root;
}

}  // namespace

void start_after_first_answer(shell::Shell& shell, async::Runtime& runtime, std::chrono::milliseconds longest,
                              std::function<void()> start) {
  struct Once {
    std::atomic<bool> started{false};
    std::function<void()> start;
    void run() {
      if (!started.exchange(true)) start();
    }
  };
  auto once = std::make_shared<Once>();
  once->start = std::move(start);
  auto after = [](std::shared_ptr<Once> o, std::chrono::milliseconds wait) -> async::Task<void> {
    co_await async::sleep_for(wait);
    o->run();
  };
  runtime.spawn(after(once, longest));
  shell.after_first_answer([once] { once->run(); });
}

StorageSetup::StorageSetup(AppState& state) : thread_([this, &state] { result_ = setup_storage(state); }) {}

StorageSetup::~StorageSetup() { (void)wait(); }

const std::expected<fs::path, std::string>& StorageSetup::wait() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::expected<void, std::string> setup_application(AppState& state, shell::Shell& shell, async::Runtime* runtime,
                                                   StorageSetup* storage) {
  auto ground = storage != nullptr ? storage->wait() : setup_storage(state);
  if (!ground) return std::unexpected(ground.error());
  const fs::path& root = *ground;

  // 4. Examples shelf: seeded from the shipped folder when there is one. Examples already on
  // the shelf are never changed; a deleted one comes back.
  const auto& resources = shell::resource_dir();
  if (auto examples = resources ? shipped_examples_dir(*resources) : std::nullopt; !examples) {
    log::warn(kStartup, "examples_missing", {{"reason", resources ? "no bundled examples directory" : resources.error()}});
  } else {
    auto seeded = kova::python::apps::seed_examples(root, *examples);
    if (!seeded.installed.empty()) {
      std::string names;
      for (const auto& n : seeded.installed) names += (names.empty() ? "" : ", ") + n;
      log::info(kStartup, "examples_installed", {{"count", seeded.installed.size()}, {"names", names}});
    }
    for (const auto& problem : seeded.problems) log::warn(kStartup, "example_refused", {{"reason", problem}});
  }

  // 5. Media folders, each opened to the webview without its subfolders.
  struct Media {
    std::string_view name;
    void (AppState::*install)(fs::path);
  };
  static constexpr Media media[] = {
      {"telegram-photos", &AppState::install_telegram_photos_dir},
      {"x-images", &AppState::install_x_images_dir},
      {"journal-attachments", &AppState::install_journal_attachments_dir},
      {"research", &AppState::install_research_dir},
      {"earnings-documents", &AppState::install_earnings_documents_dir},
  };
  for (const auto& m : media) {
    fs::path p = root / std::string(m.name);
    if (auto r = create_dir(p); !r) return r;
    shell.asset_scope().allow_directory(p, false);
    (state.*m.install)(p);
    if (m.name == "telegram-photos") state.install_data_root(root);
    // Staging copies a killed run left mid-import or mid-download.
    if (m.name == "research") research::remove_stale_staging_copies(p);
  }

  // 6. The Telegram account: its service when the vault is open, and the restore of a stored
  // session in the background.
  if (runtime != nullptr) telegram::start_telegram_account(state, *runtime);
  // 7. The community chat: its session and the restore of the last sign-in, when this build has an
  // endpoint and the vault is open.
  if (runtime != nullptr) {
    auto chat_on = chat::start_chat(state, *runtime);
    if (!chat_on) return std::unexpected(std::move(chat_on.error()));
    if (*chat_on) {
      if (auto reader = chat::chat_reader(state); reader && !reader->images_folder().empty()) {
        shell.asset_scope().allow_directory(reader->images_folder(), false);
      }
    }
  }

  // 8. Running.
  if (!state.advance_phase(ShutdownPhase::Starting, ShutdownPhase::Running))
    return std::unexpected(AppError(AppErrorKind::ShuttingDown).display_text());

  // 9. The handle for the services that need the shell later.
  state.install_app_handle(&shell);

  // 10. Long-running services, in this order: the price alert engine, the order reconcilers and,
  // when a followed Telegram channel is switched on, the news feed's Telegram tier (it reads the
  // store and may build the news hub: off the runtime's workers). No first answer needs the
  // news hub: its building waits for that answer, or for news_task_longest_wait when no call
  // comes, so that on a busy or single core it never delays it.
  if (runtime != nullptr) {
    price_alerts::start_engine(state, *runtime);
    orders::start_reconciler(state, *runtime);
    install_telegram_tier(state);
    start_after_first_answer(shell, *runtime, news_task_longest_wait, [&state, runtime] {
      auto start_tier = [](AppState& s) -> async::Task<void> {
        auto start = [&s] { start_telegram_tier_if_enabled(s); };
        co_await async::run_blocking(std::move(start));
      };
      runtime->spawn(start_tier(state));
    });
  }

  log::info(kStartup, "application_ready", {{"version", std::string(application_version)}});
  // What was logged up to here says how kova started: each new log file begins with it, however
  // much a cell's output or anything else logs later.
  log::end_of_startup();
  return {};
}

}  // namespace kova::app
