// The application's own commands: bootstrap, get_health, open_external_url.
#include "kova/app/application_commands.hpp"

#include "commands/args.hpp"
#include "commands/wrappers.hpp"
#include "kova/app/state.hpp"
#include "kova/app/web_address.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"

namespace kova::app {

// The debug line is written before the guard, so a refused call leaves its "started" record too.
// Once the guard fails, its error is returned and neither the configuration nor the health report
// is read.
std::expected<ApplicationInfo, AppError> bootstrap(const AppState& state) {
  if (log::enabled(log::Level::Debug)) log::write_line(log::Level::Debug, "kova.ipc", "command=bootstrap event=started");
  if (auto guard = state.ensure_accepting_commands(); !guard) return std::unexpected(guard.error());
  return ApplicationInfo{std::string(application_name), std::string(application_version), state.config().environment,
                         state.health_report()};
}

std::expected<HealthReport, AppError> get_health(const AppState& state) {
  if (auto guard = state.ensure_accepting_commands(); !guard) return std::unexpected(guard.error());
  return state.health_report();
}

// Trims, parses, checks the scheme and only then calls the opener, so the opener gets nothing but
// http or https addresses, and gets the parser's serialized form instead of the caller's text.
// Each refusal is an ExternalLinkRefused with its own sentence: an address with the scheme ftp is
// answered "Only web addresses are opened, and that one is ftp."
std::expected<void, AppError> open_external_url(std::string_view text, const UrlOpener& opener) {
  auto url = parse_absolute_url(trim_unicode_space(text));
  if (!url) return std::unexpected(AppError(AppErrorKind::ExternalLinkRefused, "That is not a web address."));
  // The comparison is exact, so it relies on the parser giving the scheme in lower case and
  // without its colon.
  if (url->scheme != "https" && url->scheme != "http")
    return std::unexpected(AppError(AppErrorKind::ExternalLinkRefused,
                                    "Only web addresses are opened, and that one is " + url->scheme + "."));
  // The opener's own error text goes to the log only; the caller gets the fixed sentence below.
  if (auto opened = opener(url->serialized); !opened) {
    if (log::enabled(log::Level::Warn))
      log::write_line(log::Level::Warn, "kova_zirurur_lib::commands::application",
                      "[application] the browser could not be opened: " + opened.error());
    return std::unexpected(AppError(AppErrorKind::ExternalLinkRefused, "The browser could not be opened."));
  }
  return {};
}

namespace commands {

// The state is dereferenced only after require_state has returned true. The app:: prefix is
// needed: inside this namespace the plain name finds this wrapper, which hides the function above.
void bootstrap(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  auto info = app::bootstrap(*env.state);
  if (!info) return answer(call, std::unexpected(info.error()));
  answer(call, application_info_json(*info));
}

void get_health(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  auto report = app::get_health(*env.state);
  if (!report) return answer(call, std::unexpected(report.error()));
  answer(call, health_report_json(*report));
}

// Works without an application state: it neither calls require_state nor asks the state whether
// commands are still accepted.
void open_external_url(const CommandEnv& env, shell::Invocation& call) {
  auto url = text_argument(call, "url");
  // The error is already the shell's finished text, so it goes out through error_text and not as a
  // command error's JSON.
  if (!url) {
    call.reply.error_text(url.error());
    return;
  }
  UrlOpener opener = env.open_url ? env.open_url : UrlOpener(&shell::open_url);
  auto r = app::open_external_url(*url, opener);
  if (!r) return answer(call, std::unexpected(r.error()));
  // The answer is JSON text, so these four characters are the null value, not a quoted string.
  answer(call, std::string("null"));
}

}  // namespace commands

}  // namespace kova::app
