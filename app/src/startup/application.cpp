// The application's own commands: bootstrap, get_health, open_external_url.
#include "startup/application_commands.hpp"

#include "startup/application.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/state.hpp"
#include "core/web_address.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"
#include "kova/url/userinfo.hpp"

namespace kova::app {

std::expected<ApplicationInfo, AppError> bootstrap(const AppState& state) {
  return ApplicationInfo{std::string(application_name), std::string(application_version), state.config().environment,
                         state.health_report()};
}

std::expected<HealthReport, AppError> get_health(const AppState& state) {
  return state.health_report();
}

namespace {

// The scheme the URL standard reads at the head of a text (its blanks, controls, tabs and line
// breaks dropped as it drops them), lower-cased; nothing where the text names none.
std::optional<std::string> scheme_of(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  std::string scheme;
  bool ended = false;
  for (const char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      ended = true;
      break;
    }
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const bool letter = lower >= 'a' && lower <= 'z';
    if (!letter && (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return std::nullopt;
    }
    scheme += lower;
  }
  if (scheme.empty() || !ended) return std::nullopt;
  return scheme;
}

}  // namespace

std::expected<void, AppError> open_external_url(std::string_view text, const UrlOpener& opener) {
  const auto not_web = [] { return std::unexpected(AppError(AppErrorKind::ExternalLinkRefused, "That is not a web address.")); };
  const std::string_view trimmed = trim_unicode_space(text);
  // The rule of every address the page is given (host, port, controls) decides alone, and the
  // browser gets its serialised form: one address is one text here and wherever it was shown.
  const auto url = domain::web_address(trimmed);
  if (!url) {
    // A name or password, by any reading of the address (the one a parser makes of
    // "name:password@host", where the name stands as a scheme, too), is never written back.
    if (url::carries_userinfo(trimmed) || url::without_userinfo(trimmed) != trimmed) {
      return std::unexpected(
          AppError(AppErrorKind::ExternalLinkRefused, "That address carries a name or password, and is not opened."));
    }
    const auto scheme = scheme_of(trimmed);
    if (!scheme || *scheme == "http" || *scheme == "https") return not_web();
    return std::unexpected(AppError(AppErrorKind::ExternalLinkRefused,
                                    "Only web addresses are opened, and that one is " + *scheme + "."));
  }
  if (auto opened = opener(*url); !opened) {
    if (log::enabled(log::Level::Warn))
      log::write_line(log::Level::Warn, "kova_zirurur_lib::commands::application",
                      "[application] the browser could not be opened: " + opened.error());
    return std::unexpected(AppError(AppErrorKind::ExternalLinkRefused, "The browser could not be opened."));
  }
  return {};
}

namespace commands {

void bootstrap_started(shell::Invocation&) {
  if (log::enabled(log::Level::Debug)) log::write_line(log::Level::Debug, "kova.ipc", "command=bootstrap event=started");
}

Result<JsonText> bootstrap(Context& ctx) {
  auto info = app::bootstrap(ctx.state());
  if (!info) return std::unexpected(app_error_to_command_error(info.error()));
  return JsonText{application_info_json(*info)};
}

Result<JsonText> get_health(Context& ctx) {
  auto report = app::get_health(ctx.state());
  if (!report) return std::unexpected(app_error_to_command_error(report.error()));
  return JsonText{health_report_json(*report)};
}

async::Task<Result<Null>> open_external_url(Context& ctx, const std::string& url) {
  UrlOpener opener = ctx.env().open_url ? ctx.env().open_url : UrlOpener(&shell::open_url);
  // Starting the desktop's handler waits for its start (a keeper's report, an exec): that wait
  // is this call's alone, on a thread of its own, so no other command and no pool thread waits
  // behind a handler that hangs.
  auto channel = async::mpsc::unbounded_channel<std::expected<void, AppError>>();
  auto opening = [text = url, opener = std::move(opener), sender = std::move(channel.first)] {
    (void)sender.send(app::open_external_url(text, opener));
  };
  bool started = false;
  try {
    std::thread(std::move(opening)).detach();
    started = true;
  } catch (const std::system_error&) {
  }
  std::optional<std::expected<void, AppError>> opened;
  if (started) opened = co_await channel.second.recv();
  if (!opened) opened = std::unexpected(AppError(AppErrorKind::ExternalLinkRefused, "The browser could not be opened."));
  if (!*opened) co_return std::unexpected(app_error_to_command_error(opened->error()));
  co_return Null{};
}

}  // namespace commands

}  // namespace kova::app
