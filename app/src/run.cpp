// Start-up sequence of the application: configuration, logging, TLS.
#include "kova/app/run.hpp"

#include <cstdio>
#include <string>

#include "kova/app/config.hpp"
#include "kova/app/paths.hpp"
#include "kova/app/tls.hpp"
#include "kova/log/log.hpp"

namespace kova::app {
namespace {

constexpr int exit_configuration_failed = 2;
constexpr int exit_fatal = 101;

void write_stderr_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

int run() {
  // Nothing may exist yet when the configuration fails: no log file, no window.
  auto config = AppConfig::from_env();
  if (!config) {
    write_stderr_line("Kova Zirurur configuration failed: " + config.error().display_text());
    return exit_configuration_failed;
  }

  // The log facility comes before the TLS step so that its debug record has somewhere to go.
  auto log_dir = app_log_dir(read_process_env);
  if (!log_dir) {
    write_stderr_line("error while running Kova Zirurur: the user's data folder cannot be found "
                      "(neither XDG_DATA_HOME nor HOME is an absolute path)");
    return exit_fatal;
  }
  log::configure(log::Options{
      .level = config->log_level,
      .file = *log_dir / std::string(log_file_name),
      .max_file_bytes = 5'000'000,
      .console = log::Console::Stdout,
  });

  if (prepare_tls() == TlsInstall::Failed) {
    write_stderr_line("error while running Kova Zirurur: the TLS library could not be initialised");
    return exit_fatal;
  }

  // The desktop shell takes over from here once it exists; until then start-up ends.
  log::flush();
  return 0;
}

}  // namespace kova::app
