// The built-in application context: identity, the main window, the page policy, the updater's
// settings, the per-window access rule and the embedded UI files.
#pragma once

#include <string>
#include <vector>

#include "core/endpoints.hpp"
#include "core/identity.hpp"
#include "kova/shell/shell.hpp"

namespace kova::app {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of a minisign public key file
  std::string windows_install_mode = "passive";
};

struct ApplicationContext {
  std::string product_name{kProductName};
  std::string version{kProductVersion};
  std::string identifier{kProductIdentifier};
  std::string package_name{kPackageName};
  std::string dev_url = "http://127.0.0.1:1420/";
  shell::WindowConfig main_window;
  shell::ContentSecurityPolicy policy;
  UpdaterSettings updater;
  shell::AccessRule access;
  const shell::EmbeddedAssetSet* assets = nullptr;
};

// The shell operations pages may call, each with whether widget windows may (main always may,
// except where noted in the table).
struct ShellOperationGrant {
  std::string_view key;
  bool main;
  bool widget;
};
std::span<const ShellOperationGrant> shell_operation_grants();

// Every application command for "main"; those not main-only also for "widget-*"; the shell
// operations as their table says.
shell::AccessRule build_access_rule();

// The page policy, its eleven directives in this order.
shell::ContentSecurityPolicy application_policy();

ApplicationContext build_application_context(const shell::EmbeddedAssetSet& assets);

// The UI files compiled into the executable.
const shell::EmbeddedAssetSet& embedded_ui_assets();

}  // namespace kova::app
