// The desktop front end: GTK 3 windows, each with a WebKitGTK webview showing the embedded UI.
// The command bridge is an injected script plus a script message handler; the application's
// origin and the custom schemes are served by WebKit scheme handlers. WebKit headers stay here.
//
// This file is a module of its own (libkova-shell-gtk.so beside the executable), opened only
// when the desktop front end is chosen; what it uses of the shell, the log and the JSON library
// comes from the executable that opens it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_script.hpp"
#include "json_glue.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"
#include "page_output.hpp"

namespace kova::shell {

namespace {

constexpr const char* kAppScheme = "kova";
constexpr const char* kAssetScheme = "asset";
constexpr std::string_view kAppOrigin = "kova://localhost/";
// The script world of the bridge's relay and message handler: no page script runs in it.
constexpr const char* kBridgeWorld = "kova-bridge";
// The channels a window's page may hold at once; a call that would pass it is refused.
constexpr std::size_t kChannelsPerWindow = 4096;
// Ids of replaced documents kept per window, so that their late calls are not taken for a new one.
constexpr std::size_t kRetiredDocuments = 64;

class GtkFrontEnd;

// One document of a window, from its commit until the next one replaces it, with the number of
// its channels the backend still keeps. The channels of a document replaced end as their senders
// next send; they no longer count against the window's bound.
struct PageDocument {
  std::atomic<bool> open{true};
  std::atomic<std::size_t> channels{0};
};

// The window's hold on one channel of a page: counted while the backend keeps the channel.
class WindowChannelHold final : public ChannelHold {
 public:
  explicit WindowChannelHold(std::shared_ptr<PageDocument> document) : document_(std::move(document)) {
    document_->channels.fetch_add(1);
  }
  ~WindowChannelHold() override { document_->channels.fetch_sub(1); }
  bool open() const override { return document_->open.load(); }

 private:
  std::shared_ptr<PageDocument> document_;
};

struct WindowRec {
  GtkFrontEnd* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageOutput> output;
  // The document shown: its number (PageOutput's), the id its bridge gave itself (empty until
  // its first call), and its life, which its channels read.
  std::uint64_t document = 0;
  std::string document_id;
  std::shared_ptr<PageDocument> life = std::make_shared<PageDocument>();
  std::deque<std::string> retired_ids;
};

// A script handed to a page, until WebKit says it ran.
struct HandedScript {
  std::shared_ptr<PageOutput> output;
  std::uint64_t ticket;
};

bool is_web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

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
    // A page of a test's own, in the application's origin, only where the environment is the
    // test one: a user's start never serves anything but the embedded UI.
    if (const char* page = std::getenv("KOVA_TEST_PAGE"); page != nullptr && *page != '\0') {
      const char* env = std::getenv("KOVA_APP_ENV");
      if (env != nullptr && std::string_view(env) == "test")
        test_page_ = std::filesystem::path(page);
      else
        log::warn("kova.shell", "test_page_ignored", {{"reason", "KOVA_APP_ENV is not test"}});
    }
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
    rec->output = std::make_shared<PageOutput>([this, label = config.label] { post([this, label] { hand_over(label); }); });

    // The bridge, and its relay in a world of its own, only in top documents of the
    // application's origin: a page of any other origin, and every frame, gets neither.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string app_pattern = std::string(kAppOrigin) + "*";
    const char* const allowed[] = {app_pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    const std::string relay = std::string(kBridgeRelayScript) + "(" + json_glue::quote(token_) + ");";
    WebKitUserScript* relay_script =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allowed, nullptr);
    webkit_user_content_manager_add_script(ucm, relay_script);
    webkit_user_script_unref(relay_script);
    g_signal_connect(ucm, "script-message-received::kova", G_CALLBACK(&GtkFrontEnd::on_message), rec.get());
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "kova", kBridgeWorld);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    rec->view = WEBKIT_WEB_VIEW(view);
    GdkRGBA bg{((config.background_rgba >> 24) & 0xFF) / 255.0, ((config.background_rgba >> 16) & 0xFF) / 255.0,
               ((config.background_rgba >> 8) & 0xFF) / 255.0, (config.background_rgba & 0xFF) / 255.0};
    webkit_web_view_set_background_color(rec->view, &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(rec->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // A document left is gone for good: none comes back from a cache with its calls retired.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (std::getenv("KOVA_DEVTOOLS") != nullptr) webkit_settings_set_enable_developer_extras(settings, TRUE);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkFrontEnd::on_document_changed), rec.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkFrontEnd::on_web_process_ended), rec.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkFrontEnd::on_decide_policy), rec.get());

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
    if (config.label == "main" && !test_page_.empty()) url = test_page_.filename().string();
    if (url.find("://") == std::string::npos) url = std::string(kAppOrigin) + (url.starts_with('/') ? url.substr(1) : url);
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
    ui_thread_ = std::this_thread::get_id();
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
    // Senders waiting for a page's room wait no longer: nothing is handed over any more.
    for (auto& [label, rec] : windows_) end_page(*rec);
    for (auto& rec : closed_) end_page(*rec);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return setup_failed_ ? 1 : 0;
  }

 private:
  static void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // UI thread: hands the page the scripts its output has ready, as many as may be with it at once.
  void hand_over(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    WindowRec& rec = *it->second;
    while (auto script = rec.output->next()) {
      if (script->doc != rec.document || rec.document_id.empty()) {
        rec.output->ran(script->ticket);
        continue;
      }
      // Handed as data in a string: the page reads it with JSON.parse, so that what each
      // hand-over compiles is one call, and what it leaves behind is its data alone.
      std::size_t size = 96 + rec.document_id.size() + script->pieces.size();
      for (const auto& piece : script->pieces) size += piece.size() + piece.size() / 8;
      std::string text;
      text.reserve(size);
      text.append("window.__KOVA_IPC__&&window.__KOVA_IPC__._take('").append(rec.document_id).append("','[");
      bool first = true;
      for (auto& piece : script->pieces) {
        if (!first) text.push_back(',');
        first = false;
        append_quoted(text, piece);
        std::string().swap(piece);
      }
      text.append("]');void 0;");
      auto* handed = new HandedScript{rec.output, script->ticket};
      webkit_web_view_evaluate_javascript(rec.view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                          nullptr, &GtkFrontEnd::on_script_ran, handed);
    }
  }

  // JSON text inside a single-quoted script string: its backslashes and quotes escaped, and the
  // line ends a writer may leave between values.
  static void append_quoted(std::string& out, std::string_view json) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < json.size(); ++i) {
      const char c = json[i];
      if (c != '\\' && c != '\'' && c != '\n' && c != '\r') continue;
      out.append(json.substr(from, i - from));
      out.append(c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\\' ? "\\\\" : "\\'");
      from = i + 1;
    }
    out.append(json.substr(from));
  }

  static void on_script_ran(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<HandedScript> handed(static_cast<HandedScript*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    handed->output->ran(handed->ticket);
  }

  // A top document of the window committed: the one before it is gone, with its calls' answers
  // still on their way and its channels.
  static void on_document_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* rec = static_cast<WindowRec*>(data);
    replace_document(*rec);
  }

  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    // Its window's end ends it on purpose; any other end leaves the window without its page.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
      log::warn("kova.shell", "web_process_ended", {{"window", rec->label}, {"reason", static_cast<int>(reason)}});
    replace_document(*rec);
  }

  static void replace_document(WindowRec& rec) {
    rec.life->open.store(false);
    rec.life = std::make_shared<PageDocument>();
    if (!rec.document_id.empty()) {
      rec.retired_ids.push_back(std::move(rec.document_id));
      if (rec.retired_ids.size() > kRetiredDocuments) rec.retired_ids.pop_front();
    }
    rec.document_id.clear();
    rec.output->show(++rec.document);
  }

  // The window's page is gone for good: its channels end and nothing waits for it.
  static void end_page(WindowRec& rec) {
    rec.life->open.store(false);
    rec.output->close();
  }

  // The main window stays on the application's origin: a top document of any other is not
  // loaded, and a web address opens in the user's browser instead, as a new window's does.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    std::string uri;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      uri = target != nullptr ? target : "";
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* target = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      uri = target != nullptr ? target : "";
      if (uri.starts_with(kAppOrigin)) return FALSE;
    } else {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (is_web_address(uri)) {
      if (auto opened = open_url(uri); !opened)
        log::warn("kova.shell", "open_url_failed", {{"window", rec->label}, {"error", opened.error()}});
    } else {
      log::warn("kova.shell", "navigation_refused", {{"window", rec->label}, {"reason", "not the application's origin"}});
    }
    return TRUE;
  }

  // The bridge's message: the token, the document's id, the call's id, then the call's JSON. Its
  // size is looked at before its text is copied out of the script engine.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double units = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
    if (length != nullptr) g_object_unref(length);
    // Each UTF-16 unit is at most three bytes of UTF-8; the header is short.
    constexpr double header_room = 128;
    if (!(units >= 0) || units > static_cast<double>(max_call_bytes) + header_room) {
      log::warn("kova.shell", "bridge_message_too_large", {{"window", rec->label}, {"units", units}});
      return;
    }
    char* text = jsc_value_to_string(value);
    const std::size_t size = std::strlen(text);
    if (size > max_call_bytes + static_cast<std::size_t>(header_room)) {
      g_free(text);
      log::warn("kova.shell", "bridge_message_too_large", {{"window", rec->label}, {"bytes", size}});
      return;
    }
    std::string message(text, size);
    g_free(text);
    rec->owner->handle_message(*rec, message);
  }

  struct BridgeHeader {
    std::string_view document_id;
    std::string_view call_id;
    std::string_view call;
  };

  // "<token><document id> <call id> <call>", or nothing when the message is not the relay's.
  std::optional<BridgeHeader> read_header(std::string_view message) const {
    if (message.size() < token_.size() || message.substr(0, token_.size()) != token_) return std::nullopt;
    message.remove_prefix(token_.size());
    const auto first = message.find(' ');
    if (first != 32) return std::nullopt;
    const auto second = message.find(' ', first + 1);
    if (second == std::string_view::npos || second == first + 1 || second - first - 1 > 15) return std::nullopt;
    BridgeHeader h{message.substr(0, first), message.substr(first + 1, second - first - 1), message.substr(second + 1)};
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(h.document_id.begin(), h.document_id.end(), hex)) return std::nullopt;
    if (!std::all_of(h.call_id.begin(), h.call_id.end(), digit)) return std::nullopt;
    return h;
  }

  void handle_message(WindowRec& rec, const std::string& message) {
    const auto header = read_header(message);
    if (!header) {
      log::warn("kova.shell", "bridge_message_refused", {{"window", rec.label}, {"reason", "not from the bridge script"}});
      return;
    }
    // The call's document: the one shown, which its first call names; a replaced one is refused.
    const std::string document_id(header->document_id);
    if (std::find(rec.retired_ids.begin(), rec.retired_ids.end(), document_id) != rec.retired_ids.end() ||
        (!rec.document_id.empty() && rec.document_id != document_id)) {
      log::warn("kova.shell", "bridge_message_refused", {{"window", rec.label}, {"reason", "not the document shown"}});
      return;
    }
    if (rec.document_id.empty()) rec.document_id = document_id;
    const std::string label = rec.label;
    const std::string id(header->call_id);
    const std::uint64_t document = rec.document;
    std::shared_ptr<PageOutput> output = rec.output;
    Reply reply = shell_.make_reply([output, document, id](bool ok, std::string json) {
      std::string piece;
      piece.reserve(json.size() + id.size() + 16);
      piece.append("[0,").append(id).append(ok ? ",true," : ",false,").append(json).push_back(']');
      output->answer(document, std::move(piece));
    });
    auto parsed = json_glue::parse_command(header->call);
    if (!parsed) {
      reply.error_text(parsed.error());
      return;
    }
    // The channels the call names, held for the window while the backend keeps them.
    std::vector<std::uint64_t> named;
    if (parsed->args.is_object())
      for (const auto& [key, v] : parsed->args.as_object()) {
        const json::Value* ref = v.is_object() ? v.find("$channel") : nullptr;
        if (ref == nullptr || !ref->is_number()) continue;
        std::uint64_t number = 0;
        const std::string& digits = ref->number_text();
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec == std::errc() && end == digits.data() + digits.size()) named.push_back(number);
      }
    if (!named.empty() && rec.life->channels.load() + named.size() > kChannelsPerWindow) {
      reply.error_text("too many channels open in this window: the limit is " + std::to_string(kChannelsPerWindow));
      return;
    }
    // Only the application's own pages may call; a window that navigated elsewhere is refused.
    const char* uri = webkit_web_view_get_uri(rec.view);
    Invocation call;
    call.window = label;
    call.webview = label;
    call.command = std::move(parsed->command);
    call.args = std::move(parsed->args);
    call.local_origin = uri != nullptr && std::string_view(uri).starts_with(kAppOrigin);
    call.reply = std::move(reply);
    for (std::uint64_t ch : named)
      call.channel_holds.emplace_back(ch, std::make_shared<const WindowChannelHold>(rec.life));
    const auto ui = ui_thread_;
    call.view_channels =
        std::make_shared<const Channel::ViewSink>([output, document, ui](std::uint64_t ch, std::string_view payload) {
          std::string piece = "[1," + std::to_string(ch) + ",";
          piece.reserve(piece.size() + payload.size() + 1);
          piece.append(payload).push_back(']');
          // The UI thread hands the page what waits: it never waits for room itself.
          output->message(document, std::move(piece), std::this_thread::get_id() != ui);
        });
    call.backlog = output;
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
      end_page(*it->second);
      // The page's process ends with its window, however much it still had to run.
      webkit_web_view_terminate_web_process(it->second->view);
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
      if (!self->test_page_.empty()) {
        if (auto res = self->serve_test_file(path ? path : "/")) {
          respond(request, *res);
          return;
        }
      }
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

  // A file of the test page's own folder (its direct files only), ahead of the embedded UI.
  std::optional<HttpResponse> serve_test_file(const std::string& path) const {
    const std::filesystem::path key = asset_key_from_path(path);
    const std::string name = key.filename().string();
    if (key.parent_path() != "/" || name.empty() || name == "." || name == "..") return std::nullopt;
    std::ifstream in(test_page_.parent_path() / name, std::ios::binary);
    if (!in) return std::nullopt;
    HttpResponse r;
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    r.content_type = content_type_for(name, r.body);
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
  std::thread::id ui_thread_;
  std::string token_;
  std::filesystem::path test_page_;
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
