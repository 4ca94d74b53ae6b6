// The desktop front end: GTK 3 windows, each with a WebKitGTK webview showing the embedded UI.
// The command bridge is an injected script plus a script message handler; the application's
// origin and the custom schemes are served by WebKit scheme handlers. WebKit headers stay here.
//
// This file is a module of its own (libkova-shell-gtk.so beside the executable), opened only
// when the desktop front end is chosen; what it uses of the shell, the log and the JSON library
// comes from the executable that opens it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "bridge_script.hpp"
#include "json_glue.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"

namespace kova::shell {

namespace {

constexpr const char* kAppScheme = "kova";
constexpr const char* kAssetScheme = "asset";

class GtkFrontEnd;

struct WindowRec {
  GtkFrontEnd* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct SchemeRec {
  GtkFrontEnd* owner = nullptr;
  std::size_t index = 0;  // into the shell's scheme list; SIZE_MAX: the app origin; -2: assets
};

void respond(WebKitURISchemeRequest* request, const HttpResponse& res) {
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : res.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "kova://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

HttpResponse not_found() {
  HttpResponse r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "not found";
  return r;
}


class GtkFrontEnd final : public FrontEnd {
 public:
  explicit GtkFrontEnd(Shell& shell) : shell_(shell) {
    // 128 random bits, fresh for each run.
    std::random_device rd;
    char hex[33];
    std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    token_ = hex;
  }

  void init() {
    context_ = webkit_web_context_get_default();
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    auto add_scheme = [&](const std::string& name, std::size_t index) {
      auto* rec = new SchemeRec{this, index};
      scheme_recs_.emplace_back(rec);
      webkit_web_context_register_uri_scheme(context_, name.c_str(), &GtkFrontEnd::on_scheme, rec, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(sm, name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, name.c_str());
    };
    add_scheme(kAppScheme, SIZE_MAX);
    add_scheme(kAssetScheme, SIZE_MAX - 1);
    for (std::size_t i = 0; i < shell_.uri_schemes().size(); ++i) add_scheme(shell_.uri_schemes()[i].first, i);
  }

  // Work for the UI thread. Once the loop has ended nothing runs any more: late answers are
  // dropped, never run on the caller's thread (which g_main_context_invoke would do for a
  // context nobody owns).
  void post(std::function<void()> fn) override {
    std::lock_guard lock(post_mutex_);
    if (stopped_) return;
    auto* boxed = new std::function<void()>(std::move(fn));
    // Always queued, never run in place, so that no caller runs UI work under this lock.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void open_window(const WindowConfig& config) override {
    if (windows_.count(config.label) != 0) return;
    auto rec = std::make_unique<WindowRec>();
    rec->owner = this;
    rec->label = config.label;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string token_js = "window.__kovaBridgeToken = " + json_glue::quote(token_) + ";";
    WebKitUserScript* token_script = webkit_user_script_new(token_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, token_script);
    webkit_user_script_unref(token_script);
    WebKitUserScript* script = webkit_user_script_new(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-received::kova", G_CALLBACK(&GtkFrontEnd::on_message), rec.get());
    webkit_user_content_manager_register_script_message_handler(ucm, "kova");

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    rec->view = WEBKIT_WEB_VIEW(view);
    GdkRGBA bg{((config.background_rgba >> 24) & 0xFF) / 255.0, ((config.background_rgba >> 16) & 0xFF) / 255.0,
               ((config.background_rgba >> 8) & 0xFF) / 255.0, (config.background_rgba & 0xFF) / 255.0};
    webkit_web_view_set_background_color(rec->view, &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(rec->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    if (std::getenv("KOVA_DEVTOOLS") != nullptr) webkit_settings_set_enable_developer_extras(settings, TRUE);

    rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(rec->window),
                         config.title.empty() ? shell_.config().product_name.c_str() : config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(rec->window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(rec->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(rec->window), view);
    g_signal_connect(rec->window, "delete-event", G_CALLBACK(&GtkFrontEnd::on_delete), rec.get());
    g_signal_connect(rec->window, "destroy", G_CALLBACK(&GtkFrontEnd::on_destroy), rec.get());
    if (config.label == "main" && std::getenv("KOVA_GTK_PROBE") != nullptr) {
      g_signal_connect(view, "load-changed", G_CALLBACK(&GtkFrontEnd::on_load_changed), rec.get());
      // A page that never finishes loading still ends the probe.
      g_timeout_add_seconds(
          60,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkFrontEnd*>(data);
            if (!self->probe_done_) self->finish_probe("timeout");
            return G_SOURCE_REMOVE;
          },
          this);
    }

    std::string url = config.url;
    if (url.find("://") == std::string::npos) url = std::string(kAppScheme) + "://localhost/" + (url.starts_with('/') ? url.substr(1) : url);
    webkit_web_view_load_uri(rec->view, url.c_str());
    gtk_widget_show_all(rec->window);

    std::string label = config.label;
    windows_.emplace(label, std::move(rec));
    shell_.window_opened(label);
  }

  void destroy_window(const std::string& label) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    gtk_widget_destroy(it->second->window);  // "destroy" reports it to the shell
  }

  std::expected<void, std::string> dispatch_event(const std::string& label, const std::string& event) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("webview not found: " + label);
    for (char c : event)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':'))
        return std::unexpected("invalid event name: " + event);
    evaluate(it->second->view, "window.dispatchEvent(new Event('" + event + "'))");
    return {};
  }

  void quit() override {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  std::expected<std::optional<std::string>, std::string> file_dialog(bool save, const std::string& title) override {
    GtkWidget* parent = windows_.count("main") ? windows_["main"]->window : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent ? GTK_WINDOW(parent) : nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (name != nullptr) {
        chosen = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  int run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    open_window(shell_.config().main_window);
    // The set-up step runs once the loop is up, on this thread.
    post([this] {
      if (auto r = shell_.run_setup(); !r) {
        log::error("kova.shell", "setup_failed", {{"error", r.error()}});
        setup_failed_ = true;
        quit();
      }
    });
    g_main_loop_run(loop_);
    {
      std::lock_guard lock(post_mutex_);
      stopped_ = true;
    }
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return setup_failed_ ? 1 : 0;
  }

 private:
  static void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void send_to_page(const std::string& label, std::string script) {
    post([this, label, script = std::move(script)] {
      auto it = windows_.find(label);
      if (it != windows_.end()) evaluate(it->second->view, script);
    });
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::size_t size = std::strlen(text);
    if (size > max_call_bytes) {
      // The bridge script refuses these itself; a page that goes around it gets no answer.
      g_free(text);
      log::warn("kova.shell", "bridge_message_too_large", {{"window", rec->label}, {"bytes", size}});
      return;
    }
    std::string message(text, size);
    g_free(text);
    rec->owner->handle_message(rec->label, message);
  }

  void handle_message(const std::string& label, const std::string& message) {
    auto parsed = json_glue::parse_call(message);
    if (!parsed) {
      log::warn("kova.shell", "bridge_message_invalid", {{"window", label}, {"error", parsed.error()}});
      return;
    }
    if (parsed->token != token_) {
      log::warn("kova.shell", "bridge_message_refused", {{"window", label}, {"reason", "not from the bridge script"}});
      return;
    }
    // Only the application's own pages may call; a window that navigated elsewhere is refused.
    bool local = false;
    if (auto it = windows_.find(label); it != windows_.end()) {
      const char* uri = webkit_web_view_get_uri(it->second->view);
      local = uri != nullptr && std::string_view(uri).starts_with("kova://localhost/");
    }
    std::string id = parsed->id_text;
    Invocation call;
    call.window = label;
    call.webview = label;
    call.command = std::move(parsed->command);
    call.args = std::move(parsed->args);
    call.local_origin = local;
    call.reply = shell_.make_reply([this, label, id](bool ok, std::string json) {
      send_to_page(label, "window.__KOVA_IPC__._reply(" + id + "," + (ok ? "true" : "false") + "," + json + ")");
    });
    call.view_channels = std::make_shared<const Channel::ViewSink>([this, label](std::uint64_t ch, std::string_view payload) {
      std::string script = "window.__KOVA_IPC__._channel(" + std::to_string(ch) + ",";
      script.reserve(script.size() + payload.size() + 1);
      script.append(payload).push_back(')');
      send_to_page(label, std::move(script));
    });
    shell_.invoke(std::move(call));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    rec->owner->shell_.close_requested(rec->label);
    return TRUE;  // the shell destroys the window itself unless the close is held back
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    GtkFrontEnd* self = rec->owner;
    std::string label = rec->label;
    // The record stays alive until the loop has left this handler.
    auto it = self->windows_.find(label);
    if (it != self->windows_.end()) {
      self->closed_.push_back(std::move(it->second));
      self->windows_.erase(it);
    }
    self->shell_.window_destroyed(label);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* rec = static_cast<SchemeRec*>(data);
    GtkFrontEnd* self = rec->owner;
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (rec->index == SIZE_MAX) {
      const auto* assets = self->shell_.config().assets;
      std::optional<HttpResponse> res;
      if (assets != nullptr) res = serve_asset(*assets, self->shell_.config().policy, path ? path : "/");
      respond(request, res ? *res : not_found());
      return;
    }
    if (rec->index == SIZE_MAX - 1) {
      respond(request, self->serve_local_file(path ? path : ""));
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::string label;
    for (const auto& [l, w] : self->windows_)
      if (w->view == view) label = l;
    const auto& handler = self->shell_.uri_schemes()[rec->index].second;
    respond(request, handler(label, uri ? uri : ""));
  }

  // asset://localhost/<absolute path>: only files the application opened to the webview.
  HttpResponse serve_local_file(const std::string& path) {
    std::filesystem::path p = asset_key_from_path(path);
    if (!shell_.asset_scope().allows(p)) return not_found();
    std::ifstream in(p, std::ios::binary);
    if (!in) return not_found();
    HttpResponse r;
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    r.content_type = content_type_for(p.string(), r.body);
    return r;
  }

  // Test probe: once the page says it is ready, keep its text and a snapshot, then close.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* rec = static_cast<WindowRec*>(data);
    g_timeout_add(200, &GtkFrontEnd::probe_tick, rec->owner);
  }

  static gboolean probe_tick(gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    auto it = self->windows_.find("main");
    if (it == self->windows_.end() || self->probe_done_) return G_SOURCE_REMOVE;
    if (++self->probe_ticks_ > 150) {  // 30 s
      self->finish_probe("timeout");
      return G_SOURCE_REMOVE;
    }
    const char* js = "document.body && document.body.dataset.ready === '1' ? document.getElementById('root').innerText : ''";
    webkit_web_view_evaluate_javascript(it->second->view, js, -1, nullptr, nullptr, nullptr,
                                        &GtkFrontEnd::probe_text, self);
    return G_SOURCE_REMOVE;
  }

  static void probe_text(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
    std::string text;
    if (value != nullptr) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
      g_object_unref(value);
    }
    if (text.empty()) {
      g_timeout_add(200, &GtkFrontEnd::probe_tick, self);
      return;
    }
    self->probe_text_ = text;
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, &GtkFrontEnd::probe_snapshot, self);
  }

  static void probe_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<GtkFrontEnd*>(data);
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
    std::filesystem::path dir = std::getenv("KOVA_GTK_PROBE");
    if (surface != nullptr) {
      cairo_surface_write_to_png(surface, (dir / "snapshot.png").c_str());
      cairo_surface_destroy(surface);
    }
    self->finish_probe(self->probe_text_);
  }

  void finish_probe(const std::string& text) {
    probe_done_ = true;
    std::filesystem::path dir = std::getenv("KOVA_GTK_PROBE");
    std::ofstream(dir / "page.txt") << text;
    // The locale the process reads and writes numbers in, and the one of its messages.
    const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    std::ofstream(dir / "locale.txt") << "numeric=" << (numeric ? numeric : "") << "\nmessages="
                                      << (messages ? messages : "") << "\n";
    shell_.close_requested("main");
  }

  Shell& shell_;
  std::mutex post_mutex_;
  bool stopped_ = false;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;
  std::vector<std::unique_ptr<WindowRec>> closed_;
  std::vector<std::unique_ptr<SchemeRec>> scheme_recs_;
  bool setup_failed_ = false;
  bool probe_done_ = false;
  int probe_ticks_ = 0;
  std::string probe_text_;
};

// GTK takes the whole locale from the environment; numbers keep the C form whatever the
// desktop's language (a decimal comma would break every number read or written in-process).
bool init_gtk() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  std::setlocale(LC_NUMERIC, "C");
  return true;
}

bool show_error_dialog_in_module(const std::string& title, const std::string& message) {
  if (!init_gtk()) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

int run_gtk_in_module(Shell& shell) {
  if (!init_gtk()) {
    log::error("kova.shell", "display_unavailable", {});
    return 1;
  }
  // Reply and channel sinks hold the front end: it lives to the end of the process, as the
  // headless one does, and drops what arrives after its loop has ended.
  auto* fe = new GtkFrontEnd(shell);
  fe->init();
  shell.attach(fe);
  int code = fe->run();
  // Calls still running get a moment to answer; later answers are dropped.
  shell.wait_idle(std::chrono::seconds(5));
  shell.attach(nullptr);
  return code;
}

}  // namespace
}  // namespace kova::shell

// The module's entry points, looked up by name when the executable opens it (desktop.cpp).
extern "C" __attribute__((visibility("default"))) int kova_shell_gtk_run(kova::shell::Shell* shell) {
  return kova::shell::run_gtk_in_module(*shell);
}

extern "C" __attribute__((visibility("default"))) bool kova_shell_gtk_error_dialog(const std::string* title,
                                                                                   const std::string* message) {
  return kova::shell::show_error_dialog_in_module(*title, *message);
}
