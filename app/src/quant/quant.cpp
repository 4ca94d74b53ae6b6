// Bodies of the quant commands.
#include "quant/quant.hpp"

#include <functional>

#include "core/state.hpp"
#include "kova/atomic_file/private_folder.hpp"
#include "kova/python/apps.hpp"
#include "kova/python/bundles.hpp"
#include "kova/python/notebook.hpp"
#include "kova/python/projects.hpp"
#include "kova/python/scripts.hpp"
#include "kova/shell/shell.hpp"
#include "kova/text/utf8.hpp"
#include "quant/quant_library.hpp"

namespace kova::app::commands {

namespace {

namespace fs = std::filesystem;
namespace store = kova::python::apps;
using quant_projects::python_error;

// Resolves the folder a command works in, packs the file work into a Work closure and awaits it
// through file_work. The closures own copies of the paths and arguments, because they run on the
// blocking pool and not in the command's own body. Store and script failures are turned into
// command errors inside the closure, so a command body only passes the result on. Commands with a
// shelf argument open that shelf; those without one use the data root, the user's own projects,
// the received folder or the log of sent bundles. The lane functions at the end give the key that
// orders file changes.
template <class T>
using Work = std::function<std::expected<T, CommandError>()>;

// The file work of a command on the blocking pool.
template <class T>
async::Task<Result<T>> file_work(Context& ctx, Work<T> work) {
  // Two results are nested here: the outer one tells whether the blocking call itself went
  // through, the inner one is what the work answered. An outer error ends the command at once;
  // otherwise the inner value or CommandError is moved out as the command's result.
  auto done = co_await ctx.blocking(std::move(work), AppErrorKind::StorageUnavailable);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// Answers a copy of the path, so a closure can keep it without pointing into the application
// state. A null root becomes the storage error before any work is queued.
std::expected<fs::path, CommandError> data_root(const Context& ctx) {
  const auto* root = ctx.state().data_root();
  if (root == nullptr) return std::unexpected(quant_projects::storage_unavailable());
  return *root;
}

// Carries a store result over to the command's error type, keeping only the error's text. The void
// case needs a branch of its own, since there is no value to move out of an expected<void>.
template <class T>
std::expected<T, CommandError> from_store(std::expected<T, kova::python::ProjectError> r) {
  if (!r) return std::unexpected(python_error(r.error().text()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// For store calls that answer nothing on success: the command still has to answer a value, so
// success becomes Null.
std::expected<Null, CommandError> done_or(std::expected<void, kova::python::ProjectError> r) {
  if (!r) return std::unexpected(python_error(r.error().text()));
  return Null{};
}

// The twin of from_store for ScriptError. It has no void branch, so quant_delete_script converts
// its result by hand.
template <class T>
std::expected<T, CommandError> from_scripts(std::expected<T, kova::python::ScriptError> r) {
  if (!r) return std::unexpected(python_error(r.error().text()));
  return std::move(*r);
}

}  // namespace

// ---- scripts ----

async::Task<Result<std::vector<domain::QuantScript>>> quant_list_scripts(Context& ctx) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The variable's type is spelled out because file_work cannot deduce T from a bare lambda; it
  // needs a finished Work<T>. The other commands follow the same pattern.
  Work<std::vector<domain::QuantScript>> work = [r = *root] { return from_scripts(kova::python::scripts::list_scripts(r)); };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<domain::QuantScript>> quant_new_script(Context& ctx) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<domain::QuantScript> work = [r = *root] {
    // The name is picked in the same closure that creates the script, so it is chosen against the
    // folder as it stands just before the creation and not when the command arrived.
    const std::string name = kova::python::scripts::unique_script_name(r, "untitled");
    return from_scripts(kova::python::scripts::new_script(r, name, ""));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<domain::QuantScriptContent>> quant_read_script(Context& ctx, const std::string& name) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The return type is written out because the body returns both an unexpected and a content
  // value, which a lambda could not deduce as one type. A script leaves the third field, the
  // notebook, empty; only quant_read_project_file fills it.
  Work<domain::QuantScriptContent> work = [r = *root, name]() -> std::expected<domain::QuantScriptContent, CommandError> {
    auto text = kova::python::scripts::read_script(r, name);
    if (!text) return std::unexpected(python_error(text.error().text()));
    return domain::QuantScriptContent{name, std::move(*text), std::nullopt};
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<domain::QuantScript>> quant_save_script(Context& ctx, const domain::SaveQuantScript& input) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The whole input is copied into the closure, so the name and code that are saved are those the
  // command was called with.
  Work<domain::QuantScript> work = [r = *root, input] {
    return from_scripts(kova::python::scripts::save_script(r, input.name, input.code));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<Null>> quant_delete_script(Context& ctx, const std::string& name) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<Null> work = [r = *root, name]() -> std::expected<Null, CommandError> {
    // A failed deletion answers the store's text as a python error; success has no value, so Null
    // stands in for it.
    auto done = kova::python::scripts::delete_script(r, name);
    if (!done) return std::unexpected(python_error(done.error().text()));
    return Null{};
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

// ---- projects ----

async::Task<Result<std::vector<domain::QuantProject>>> quant_list_projects(Context& ctx, const QuantLibraryShelf& shelf) {
  // A missing data root is the one failure open_shelf reports, so errors about the folder's
  // contents come from list_projects inside the work.
  auto folder = quant_projects::open_shelf(ctx.state(), shelf);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  Work<std::vector<domain::QuantProject>> work = [f = *folder] { return from_store(store::list_projects(f)); };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<domain::QuantProject>> quant_create_project(Context& ctx, const std::string& name) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The name is trimmed while the closure is built, so the store sees the trimmed text: " Alpha "
  // arrives as "Alpha". Wrapping it in std::string gives the closure its own copy. There is no
  // shelf argument, as new projects go to the user's own folder.
  Work<domain::QuantProject> work = [f = store::projects_dir(*root), trimmed = std::string(text::trim(name))] {
    return from_store(store::create_project(f, trimmed));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

// Copies from whichever shelf is named, but the target is the user's own projects folder. This is
// how a received or example project gets a copy that the file commands below can change, since
// they work in that folder alone. The store takes the source folder first, then the project's
// name, then the target folder.
async::Task<Result<domain::QuantProject>> quant_duplicate_project(Context& ctx, const QuantLibraryShelf& shelf,
                                                                  const std::string& name) {
  auto source = quant_projects::open_shelf(ctx.state(), shelf);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<domain::QuantProject> work = [s = *source, t = store::projects_dir(*root), name] {
    return from_store(store::duplicate_project(s, name, t));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<Null>> quant_delete_project(Context& ctx, const QuantLibraryShelf& shelf, const std::string& name) {
  auto folder = quant_projects::open_shelf(ctx.state(), shelf);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // The deletion acts on the shelf the caller named, not only on the user's own projects. Nothing
  // is refused by shelf here, so a mistaken shelf value points the deletion at another folder.
  Work<Null> work = [f = *folder, name] { return done_or(store::delete_project(f, name)); };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<std::vector<domain::QuantProjectFile>>> quant_project_entries(Context& ctx, const QuantLibraryShelf& shelf,
                                                                                 const std::string& project,
                                                                                 const std::string& path) {
  auto folder = quant_projects::open_shelf(ctx.state(), shelf);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Listing works on all three shelves. The path is handed to the store as given, and the store's
  // error text is what the caller sees when it cannot be listed.
  Work<std::vector<domain::QuantProjectFile>> work = [f = *folder, project, path] {
    return from_store(store::project_entries(f, project, path));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

// ---- project files ----

async::Task<Result<Null>> quant_create_folder(Context& ctx, const std::string& project, const std::string& path) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The commands that change project files use projects_dir and take no shelf, so they cannot be
  // pointed at received or example projects. Giving one of them a shelf argument would lift that
  // rule.
  Work<Null> work = [f = store::projects_dir(*root), project, path] {
    return done_or(store::create_project_folder(f, project, path));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

// Reads from any shelf and answers one of two shapes. A plain file fills the text field and leaves
// the notebook empty; a notebook leaves the text field empty and brings its cells together with
// the raw file text. Callers therefore have to look at the notebook field before they use the
// text.
async::Task<Result<domain::QuantScriptContent>> quant_read_project_file(Context& ctx, const QuantLibraryShelf& shelf,
                                                                        const std::string& project,
                                                                        const std::string& path) {
  auto folder = quant_projects::open_shelf(ctx.state(), shelf);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  Work<domain::QuantScriptContent> work = [f = *folder, project,
                                           path]() -> std::expected<domain::QuantScriptContent, CommandError> {
    auto text = store::read_project_file(f, project, path);
    if (!text) return std::unexpected(python_error(text.error().text()));
    if (!kova::python::notebook::is_notebook_path(path)) return domain::QuantScriptContent{path, std::move(*text), std::nullopt};
    // The parse has to come before the next return, which moves the raw text into the notebook's
    // original field. A notebook that cannot be parsed fails the whole read instead of coming back
    // as plain text.
    auto notebook = kova::python::notebook::read_notebook(path, *text);
    if (!notebook) return std::unexpected(python_error(notebook.error().text()));
    return domain::QuantScriptContent{path, std::string(), quant_cells::notebook_from_store(std::move(*text), *notebook)};
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<Null>> quant_save_project_file(Context& ctx, const std::string& project, const std::string& path,
                                                  const std::string& code) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // All three strings arrive by reference and are copied here, so the work does not depend on the
  // caller's strings. The code is passed on unchanged, also when the path names a notebook; cell
  // edits go through quant_save_project_notebook.
  Work<Null> work = [f = store::projects_dir(*root), project, path, code] {
    return done_or(store::save_project_file(f, project, path, code));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<std::string>> quant_save_project_notebook(Context& ctx, const std::string& project,
                                                             const std::string& path, const std::string& original,
                                                             const std::vector<domain::QuantNotebookCellSave>& cells) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  std::vector<kova::python::notebook::CellEdit> edits;
  edits.reserve(cells.size());
  // The cells are turned into store edits before the work is queued, one edit per cell and in the
  // same order. The closure then owns the edits and needs neither the caller's vector nor the
  // command's own types.
  for (const auto& c : cells) edits.push_back(quant_cells::to_store(c));
  Work<std::string> work = [f = store::projects_dir(*root), project, path, original, edits = std::move(edits)] {
    return from_store(store::save_project_notebook(f, project, path, original, edits));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<std::string>> quant_rename_project_file(Context& ctx, const std::string& project,
                                                           const std::string& path, const std::string& name) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<std::string> work = [f = store::projects_dir(*root), project, path, name] {
    // The string the store answers is passed on as it is, so callers should go on with that answer
    // instead of building the renamed path themselves.
    return from_store(store::rename_project_file(f, project, path, name));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<Null>> quant_delete_project_file(Context& ctx, const std::string& project, const std::string& path) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<Null> work = [f = store::projects_dir(*root), project, path] {
    // The project's name and the path go to the store separately; no path is joined here.
    return done_or(store::delete_project_file(f, project, path));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<domain::QuantProjectFile>> quant_import_file(Context& ctx, const std::string& project,
                                                                const std::string& path, const std::string& source) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<domain::QuantProjectFile> work = [f = store::projects_dir(*root), project, path, source] {
    // Only the target side is tied to a folder here, the user's own projects. The source is handed
    // on as the caller gave it.
    return from_store(store::import_project_file(f, project, path, source));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

// ---- bundles ----

async::Task<Result<std::string>> quant_bundle_file_name(Context&, const std::string& name) {
  // Works on the name alone, so it needs neither the context nor the blocking pool. It is a
  // coroutine only to have the same form as the other commands.
  co_return store::bundle_file_name(name);
}

// Checks come first, then the bundle is written, then the send is logged, and last the dialog
// answer is used up. A failed write leaves no log record and keeps the answer, so the same
// destination can be tried again without a new dialog. The destination is read again after the
// await, so the caller's string must live until the task ends.
async::Task<Result<domain::QuantSentProject>> quant_send_project(Context& ctx, const std::string& name,
                                                                 const std::string& destination) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto log = quant_projects::open_sent_log(ctx.state());
  if (!log) co_return std::unexpected(std::move(log.error()));
  // Only where the user chose in this window's save dialog: a page cannot pick a file itself.
  auto* shell = ctx.state().app_handle();
  // The null test has to stand first, because the second half goes through the pointer. Running
  // without a shell is refused in the same way as a destination that was never chosen. The answer
  // is tied to the window, so a choice made in one window does not count for another.
  if (shell == nullptr || !shell->save_dialog_answers().holds(ctx.window(), destination))
    co_return std::unexpected(python_error(destination + " was not chosen in a save dialog. Choose where to save the bundle first."));
  Work<domain::QuantSentProject> work = [f = store::projects_dir(*root), l = *log, name,
                                         destination]() -> std::expected<domain::QuantSentProject, CommandError> {
    auto bytes = store::send_project(f, name, fs::path(destination));
    if (!bytes) return std::unexpected(python_error(bytes.error().text()));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The time is in whole seconds since 1970. A clock set before that gives a negative count,
    // which is stored as 0: -5 becomes 0, while 1000 stays 1000.
    domain::QuantSentProject record{name, now < 0 ? 0 : now, destination, *bytes};
    // Reached only once the bundle is written. record_send reports nothing back, so a log that
    // cannot be written does not turn a finished send into an error.
    quant_projects::record_send(l, record);
    return record;
  };
  auto out = co_await file_work(ctx, std::move(work));
  // One dialog answer, one bundle: another write there needs the dialog again.
  if (out) shell->save_dialog_answers().take(ctx.window(), destination);
  co_return out;
}

async::Task<Result<std::vector<domain::QuantSentProject>>> quant_sent_projects(Context& ctx) {
  auto log = quant_projects::open_sent_log(ctx.state());
  if (!log) co_return std::unexpected(std::move(log.error()));
  Work<std::vector<domain::QuantSentProject>> work =
      [l = *log]() -> std::expected<std::vector<domain::QuantSentProject>, CommandError> {
    // A missing or unreadable log comes back as an empty list, so this work has no error of its
    // own. The command fails only when there is no data root or the blocking call does not go
    // through.
    return quant_projects::parse_sent_log(l);
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<domain::QuantProject>> quant_receive_project(Context& ctx, const std::string& source) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<domain::QuantProject> work = [f = store::shelf_dir(*root, store::ProjectShelf::Received),
                                     source]() -> std::expected<domain::QuantProject, CommandError> {
    // The received folder may not exist before the first bundle arrives, so it is made before the
    // store unpacks into it. If it cannot be made, the command ends here and the bundle is not
    // touched.
    if (auto made = atomic_file::create_private_folders(f); !made) return std::unexpected(python_error(made.error().message()));
    return from_store(store::receive_project(f, fs::path(source)));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

// ---- apps ----

async::Task<Result<std::vector<domain::QuantApp>>> quant_apps(Context& ctx) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<std::vector<domain::QuantApp>> work = [r = *root]() -> std::expected<std::vector<domain::QuantApp>, CommandError> {
    std::vector<domain::QuantApp> out;
    for (auto& app : store::list_apps(r)) {
      // The reverse of store_shelf: Mine stands for the store's Projects and for any value not
      // tested below. A new shelf in the store needs its own line here, or its apps would be
      // listed as the user's own.
      domain::QuantLibraryShelf shelf = domain::QuantLibraryShelf::Mine;
      if (app.shelf == store::ProjectShelf::Received) shelf = domain::QuantLibraryShelf::Received;
      if (app.shelf == store::ProjectShelf::Examples) shelf = domain::QuantLibraryShelf::Examples;
      out.push_back(quant_apps::build_manifest(shelf, app.project, app.manifest));
    }
    return out;
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

// Has three outcomes: an error when the manifest cannot be read, an empty optional when the
// project has none, and the app otherwise. Callers must not take the empty answer for a failure.
async::Task<Result<std::optional<domain::QuantApp>>> quant_app_manifest(Context& ctx, const QuantLibraryShelf& shelf,
                                                                        const std::string& project) {
  auto folder = quant_projects::open_shelf(ctx.state(), shelf);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  Work<std::optional<domain::QuantApp>> work = [f = *folder, shelf,
                                                project]() -> std::expected<std::optional<domain::QuantApp>, CommandError> {
    auto manifest = store::read_app_manifest(f, project);
    if (!manifest) return std::unexpected(python_error(manifest.error().text()));
    // The first star opens the expected, the second the optional inside it, so this test must
    // stand before the double star below.
    if (!*manifest) return std::optional<domain::QuantApp>{};
    return std::optional<domain::QuantApp>(quant_apps::build_manifest(shelf, project, **manifest));
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<domain::QuantApp>> quant_publish_app(Context& ctx, const domain::PublishQuantApp& input) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  Work<domain::QuantApp> work = [f = store::projects_dir(*root), input]() -> std::expected<domain::QuantApp, CommandError> {
    // The values are matched by position, so their order must follow the fields of PublishRequest.
    // The inputs start out empty and are added next, each turned into the JSON value that the
    // store keeps.
    store::PublishRequest request{input.code, input.name, input.entry, input.width, input.height, {}};
    for (const auto& i : input.inputs) request.inputs.push_back(domain::quant_input_to_value(i));
    auto manifest = store::publish_app(f, input.project, request);
    if (!manifest) return std::unexpected(python_error(manifest.error().text()));
    // The answer is built from the manifest the store returned and not from the request, so the
    // caller sees the app as the store has it. The shelf is fixed to Mine because publishing works
    // only in the user's own projects.
    return quant_apps::build_manifest(domain::QuantLibraryShelf::Mine, input.project, *manifest);
  };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

async::Task<Result<Null>> quant_unpublish_app(Context& ctx, const std::string& project) {
  auto root = data_root(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // As with publishing, only the user's own projects can be named here; an app on another shelf
  // cannot be withdrawn this way.
  Work<Null> work = [f = store::projects_dir(*root), project] { return done_or(store::unpublish_app(f, project)); };
  auto out = co_await file_work(ctx, std::move(work));
  co_return out;
}

// The lane is the project's name alone. Saving "a.py" and renaming "b.py" in project "Alpha" both
// give "Alpha" and so share a lane, while a change in "Beta" gets another. The unnamed parameters
// are there only so that each function matches the argument list of the commands it serves.
std::string project_lane_2(const std::string& project, const std::string&) { return project; }
std::string project_lane_3(const std::string& project, const std::string&, const std::string&) { return project; }
std::string project_lane_4(const std::string& project, const std::string&, const std::string&,
                           const std::vector<domain::QuantNotebookCellSave>&) {
  return project;
}

}  // namespace kova::app::commands
