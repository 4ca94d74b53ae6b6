// The built-in application context and the access rule.
#include "startup/context.hpp"

#include "commands/command_table.hpp"
#include "updates/update_commands.hpp"

namespace kova::app {

namespace {

// Hosts of the build: the video site, the code-hosting site's raw files and the earnings-report
// site. The features that load from them use the same constants.
constexpr std::string_view kVideoOrigin = "https://www.youtube.com";
constexpr std::string_view kVideoNoCookieOrigin = "https://www.youtube-nocookie.com";
constexpr std::string_view kRawFilesOrigin = "https://raw.githubusercontent.com";
constexpr std::string_view kEarningsReportOrigin = "https://earnings.kova-zirurur.invalid";

// The two flags are independent, main first and then widget: the dialog open row (true, false)
// reaches only the main window, while inner_size (false, true) reaches only widget windows.
constexpr ShellOperationGrant kShellOperations[] = {
    {"plugin:dialog|open", true, false},
    {"plugin:dialog|save", true, true},
    {"plugin:event|emit", true, true},
    {"plugin:event|emit_to", true, true},
    {"plugin:event|listen", true, true},
    {"plugin:event|unlisten", true, true},
    {"plugin:webview|create_webview_window", true, false},
    {"plugin:window|available_monitors", true, false},
    {"plugin:window|close", true, true},
    {"plugin:window|current_monitor", true, true},
    {"plugin:window|destroy", true, false},
    {"plugin:window|inner_size", false, true},
    {"plugin:window|outer_position", true, true},
    {"plugin:window|outer_size", true, true},
    {"plugin:window|primary_monitor", true, false},
    {"plugin:window|scale_factor", true, true},
    {"plugin:window|set_always_on_top", true, true},
    {"plugin:window|set_focus", true, true},
    {"plugin:window|set_position", true, false},
    {"plugin:window|set_size", true, false},
    {"plugin:window|set_title", true, true},
    {"plugin:window|show", true, false},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and
// callers need not copy it.
std::span<const ShellOperationGrant> shell_operation_grants() { return kShellOperations; }

// The rule is built wholly from the two tables, so a new row in either takes effect here without
// further edits. Every command row is granted to main unconditionally; only shell operations can
// be withheld from it.
shell::AccessRule build_access_rule() {
  shell::AccessRule rule;
  for (const auto& c : command_table()) {
    rule.grant(c.name, "main");
    // The grant is made to a label pattern, not to one window, so it covers each window whose
    // label starts with "widget-".
    if (c.widget_allowed) rule.grant(c.name, "widget-*");
  }
  for (const auto& op : kShellOperations) {
    if (op.main) rule.grant(op.key, "main");
    if (op.widget) rule.grant(op.key, "widget-*");
  }
  return rule;
}

// A fetch directive left out falls back to default-src, here the application's own origin.
// base-uri and form-action have no such fallback, so dropping either would lift its restriction.
// The vuv-html and vuv-widget entries in frame-src must keep matching the scheme names run()
// registers, or those frames are blocked.
shell::ContentSecurityPolicy application_policy() {
  auto s = [](std::string_view v) { return std::string(v); };
  return {
      {"base-uri", {"'none'"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost", "asset:", "http://asset.localhost", "https:"}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'"}},
      {"form-action", {"'none'"}},
      {"frame-src",
       {"'self'", "http://vuv-html.localhost", "vuv-html:", "http://vuv-widget.localhost", "vuv-widget:",
        s(kVideoOrigin), s(kVideoNoCookieOrigin)}},
      {"img-src",
       {"'self'", "asset:", "http://asset.localhost", "data:", "blob:", s(kRawFilesOrigin), s(kEarningsReportOrigin)}},
      {"media-src", {"'self'", "blob:", "https:"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
}

ApplicationContext build_application_context(const shell::EmbeddedAssetSet& assets) {
  ApplicationContext c;
  // This label has to equal the "main" that build_access_rule grants to; if only one is renamed,
  // the window loses its commands.
  c.main_window.label = "main";
  c.main_window.url = "index.html";
  c.main_window.title = c.product_name;
  c.main_window.width = 1440;
  c.main_window.height = 900;
  c.main_window.min_width = 960;
  c.main_window.min_height = 640;
  c.main_window.background_rgba = 0x121212FF;
  c.policy = application_policy();
  // The update service and release asset hosts (the endpoint table) and the signing key are
  // settings of the build.
  c.updater.endpoints = update_manifest_urls(Endpoints());
  c.updater.public_key = std::string(kUpdaterPublicKey);
  c.access = build_access_rule();
  // Only the address is kept, and run() passes it on to the shell, so the asset set must outlive
  // both the context and the shell.
  c.assets = &assets;
  return c;
}

}  // namespace kova::app
