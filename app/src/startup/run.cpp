// Start-up sequence of the application: configuration, logging, TLS.
#include "kova/app/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ai/sessions.hpp"
#include "commands/command_table.hpp"
#include "core/memory.hpp"
#include "core/config.hpp"
#include "core/data_root_hold.hpp"
#include "startup/change_followers.hpp"
#include "startup/context.hpp"
#include "commands/dispatcher.hpp"
#include "core/paths.hpp"
#include "core/protocol_response.hpp"
#include "startup/setup.hpp"
#include "startup/shutdown.hpp"
#include "core/state.hpp"
#include "core/tls.hpp"
#include "news/news_hub.hpp"
#include "quant/html_park.hpp"
#include "quant/quant_schemes.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/process/installation.hpp"
#include "kova/process/process.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/shell/shell.hpp"

namespace kova::app {
namespace {

constexpr int exit_configuration_failed = 2;
constexpr int exit_setup_failed = 1;
constexpr int exit_already_running = 3;
constexpr int exit_fatal = 101;

void write_stderr_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Builds the context on a thread with an 8 MiB stack while the caller waits.
std::expected<ApplicationContext, std::string> create_context_on_own_thread() {
  struct Job {
    std::optional<ApplicationContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread{};
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "kova-shell-ctx");
        auto* j = static_cast<Job*>(p);
        j->context.emplace(build_application_context(embedded_ui_assets()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(std::string("the generated context of the kova shell failed during its creation"));
  return std::move(*job.context);
}

shell::HttpResponse to_http_response(const ProtocolResponse& r) {
  shell::HttpResponse res;
  res.status = r.status;
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type") res.content_type = v;
    else res.headers.emplace_back(k, v);
  }
  res.body = r.body;
  return res;
}

async::Task<void> run_later(std::chrono::milliseconds delay, std::function<void()> fn) {
  co_await async::sleep_for(delay);
  fn();
}

}  // namespace

int run() {
  // Headless, an end signal (a closing terminal, Ctrl-C, `kill`) ends the application as the end
  // of its input does: held off every thread from the first on, and taken by the front end.
  if (shell::choose_front_end() == shell::FrontEndKind::Headless) shell::hold_end_signals();
  memory::set_allocator_limits();
  // A peer that goes away mid-write must not end the process, nor a write past the file size
  // limit: that write fails with EFBIG instead.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  // Nothing may exist yet when the configuration fails: no log file, no window.
  auto config = AppConfig::from_env();
  if (config) {
    if (auto loaded = config->load_test_files(); !loaded) config = std::unexpected(std::move(loaded.error()));
  }
  if (!config) {
    std::string message = "Kova Zirurur configuration failed: " + config.error().display_text();
    write_stderr_line(message);
    // Started from the desktop there is no error stream: the user gets a dialog instead.
    if (::fcntl(2, F_GETFD) == -1 && shell::choose_front_end() == shell::FrontEndKind::Gtk)
      shell::show_error_dialog("Kova Zirurur", message);
    return exit_configuration_failed;
  }

  const auto data_root = config->data_dir ? config->data_dir : app_data_dir(read_process_env);
  if (!data_root) {
    write_stderr_line("error while running Kova Zirurur: the user's data folder cannot be found "
                      "(neither XDG_DATA_HOME nor HOME is an absolute path)");
    return exit_fatal;
  }
  const shell::FrontEndKind front_end = shell::choose_front_end();
  // One running kova for each data root: the root is held before anything is written in it, the
  // log included, so that a second start on a root in use ends here having changed nothing,
  // whatever name it was given. A root that cannot be made or opened is the set-up's to report.
  std::shared_ptr<const DataRootHold> hold;
  if (auto taken = hold_data_root(*data_root)) {
    hold = std::make_shared<const DataRootHold>(std::move(*taken));
  } else if (taken.error().kind == DataRootRefusal::Kind::InUse) {
    write_stderr_line(taken.error().text);
    // A second window asked for from the desktop says why none comes.
    if (front_end == shell::FrontEndKind::Gtk) shell::show_error_dialog("Kova Zirurur", taken.error().text);
    return exit_already_running;
  } else if (taken.error().kind == DataRootRefusal::Kind::Foreign) {
    // Another user's folder gets not even a log folder: its owner could read whatever kova wrote.
    write_stderr_line("error while running Kova Zirurur: " + taken.error().text);
    if (front_end == shell::FrontEndKind::Gtk) shell::show_error_dialog("Kova Zirurur", taken.error().text);
    return exit_setup_failed;
  }

  // The log facility comes before the TLS step so that its debug record has somewhere to go.
  // With the test environment's data root the log lies under it too: tests and probes never
  // write into the user's own log folder.
  const std::filesystem::path log_dir = (hold ? hold->root() : *data_root) / "logs";
  log::configure(log::Options{
      .level = config->log_level,
      .file = log_dir / std::string(log_file_name),
      .max_file_bytes = 5'000'000,
      // Standard output carries only protocol lines in headless mode.
      .console = front_end == shell::FrontEndKind::Headless ? log::Console::Stderr : log::Console::Stdout,
  });

  auto state = std::make_unique<AppState>(*config);
  if (hold) state->install_data_root_hold(std::move(hold));
  subscribe_change_followers(state->notices());
  // Headless, the set-up always follows at once: its storage steps (which need the log and
  // nothing below) start now, beside the TLS step and the building of the runtime and the
  // shell. The desktop front end runs them in its set-up.
  std::optional<StorageSetup> storage;
  if (front_end == shell::FrontEndKind::Headless) storage.emplace(*state);

  // Idle connections, pipes and files all take a descriptor: the soft limit (often 1,024) goes
  // up to what the system allows.
  if (auto open_files = process::raise_open_file_limit(); !open_files) {
    log::warn("kova.startup", "open_file_limit_unchanged", {{"reason", open_files.error().text()}});
  }
  // What is started for the user (the browser, the AI tools) runs under a keeper of its own:
  // what it leaves behind lives on with the keeper, and should the keeper be killed, the
  // subreaper of last resort leaves it running: it ends only what carries a kernel tree's mark.
  // Without one nothing of the user's is started: it would outlive a killed application.
  if (const auto& installed = process::installation_folder(); !installed) {
    log::warn("kova.startup", "installation_unknown", {{"reason", installed.error()}});
  }
  if (const auto keeper = process::shipped_keeper(); keeper && ::access(keeper->c_str(), X_OK) == 0) {
    process::start_children_under_keeper(*keeper);
  } else {
    const std::string why = keeper ? "kova-keeper is missing from " + keeper->parent_path().string() : keeper.error();
    log::warn("kova.startup", "keeper_missing", {{"reason", why}});
    process::refuse_children_without_keeper("nothing is started for the user without its keeper: " + why);
  }

  (void)prepare_tls();
  if (config->extra_ca_pem) install_extra_trust_anchor(*config->extra_ca_pem);

  // Task commands and background work run here; the shell's threads only start them.
  auto runtime = std::make_unique<async::Runtime>();
  async::Runtime* rt = runtime.get();
  DelayedSpawner spawn_after = [rt](std::chrono::milliseconds delay, std::function<void()> fn) {
    rt->spawn(run_later(delay, std::move(fn)));
  };

  auto context = create_context_on_own_thread();
  if (!context) {
    write_stderr_line(context.error());
    return exit_fatal;
  }

  shell::ShellConfig shell_config;
  shell_config.product_name = context->product_name;
  shell_config.identifier = context->identifier;
  shell_config.main_window = context->main_window;
  shell_config.access = std::move(context->access);
  shell_config.policy = context->policy;
  shell_config.assets = context->assets;
  auto shell = std::make_unique<shell::Shell>(std::move(shell_config));

  // The Python page schemes: parked kernel pages, and the widget frame with the runtime's
  // lab extensions. One park for the whole application, shared with python_park_html.
  AppState* st = state.get();
  auto park = html_park(*st);
  // The shipped widget script (well over a megabyte) is read when a widget frame first asks for
  // it, not before the first answer; once read it is kept, as before.
  struct WidgetScript {
    std::once_flag read;
    std::optional<std::string> text;
  };
  auto widget_script = std::make_shared<WidgetScript>();
  shell->register_uri_scheme("vuv-html", [park](const std::string&, const std::string& uri) {
    return to_http_response(html_scheme_response(*park, uri));
  });
  shell->register_uri_scheme("vuv-widget", [st, widget_script](const std::string&, const std::string& uri) {
    std::call_once(widget_script->read, [&] {
      if (const auto& resources = shell::resource_dir()) widget_script->text = shipped_widget_script(*resources);
    });
    return to_http_response(widget_scheme_response(st->data_root(), widget_script->text, uri));
  });
  shell::Shell* sh = shell.get();
  shell->set_dispatcher([st, sh, rt](shell::Invocation& call) {
    CommandEnv env;
    env.state = st;
    env.shell = sh;
    env.runtime = rt;
    return dispatch_command(env, call);
  });
  StorageSetup* started = storage ? &*storage : nullptr;
  shell->set_setup([st, rt, started](shell::Shell& s) { return setup_application(*st, s, rt, started); });
  // Reads waiting for a turn are answered at once: the calls still running are waited for.
  shell->set_input_end([] { provider::news::end_waiting_reads(); });
  // A feed refresh begun for those calls is given the reads' grace too: its stories reach the
  // windows, or its sources say they were not read.
  shell->set_input_settled([st] { news_feed::finish_refreshes(*st, provider::news::reads_end_by()); });
  shell->set_window_listener([st, spawn_after](shell::Shell& s, shell::WindowEvent& event) {
    handle_window_event(*st, s, event, spawn_after);
  });

  int code = front_end == shell::FrontEndKind::Headless ? shell::run_headless(*shell) : shell::run_gtk(*shell);
  if (storage) (void)storage->wait();
  // Whatever path ended the loop, the assistants' sessions, kernels and sign-ins are ended (a
  // graceful shutdown has ended them already), then the finishing step has run once.
  if (auto* assistants = ai::existing_ai_sessions(*state)) (void)runtime->block_on(assistants->shutdown_all());
  state->finish_shutdown();
  // A start still waiting for its program (called off, or not answered yet) ends here with its
  // keeper: nothing asked for starts once the application has gone.
  if (!process::close_starts(std::chrono::seconds(2))) log::warn("kova.lifecycle", "starts_not_closed");
  runtime->shutdown();
  log::flush();
  // What the headless output took is written while its reader still reads; what a reader that
  // stopped reading leaves is dropped. Its lines never go through stdio, whose lock a write
  // blocked on that reader would hold: only the desktop's standard output (its log) is flushed.
  if (front_end == shell::FrontEndKind::Headless) {
    if (!shell::drain_headless_output(std::chrono::milliseconds(500))) log::warn("kova.lifecycle", "output_unread_at_exit");
  } else {
    std::fflush(stdout);
  }
  // Threads of detached work may still hold the state: the process ends here without unwinding it.
  std::_Exit(code);
}

}  // namespace kova::app
