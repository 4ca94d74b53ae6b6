// The chart bar commands: history, export and macro search.
#include "charts/chart_market.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <system_error>

#include "providers/chart_macro.hpp"
#include "commands/provider_operation.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/shell/shell.hpp"
#include "kova/text/utf8.hpp"
#include "providers/lse_reference_state.hpp"
#include "market/market_validation.hpp"

namespace kova::app {

// Serves the history, export and macro search commands and holds the pieces they share. History
// and export run the same request checks, take their providers from chart_providers and load
// through run_chart_load, so both see the same cache and time limit. Export adds a destination
// check before the load and an atomic write after it. Macro search goes its own way, through the
// LSE reference state and its index cache. The chart history cache sits in a slot of the
// application state and is created on first use.
std::shared_ptr<chart_history::ChartHistoryCache> chart_history_cache(AppState& state) {
  auto& slot = state.chart_history_cache_slot();
  if (const auto* cache = slot.get()) return *cache;
  return slot.offer(std::make_shared<chart_history::ChartHistoryCache>());
}

}  // namespace kova::app

namespace kova::app::commands {

namespace {

// Shortens the refusals that carry nothing but an error kind.
std::unexpected<CommandError> refused(AppErrorKind kind) {
  return std::unexpected(app_error_to_command_error(AppError(kind)));
}

// The instrument and window checks shared by history and export.
std::expected<void, AppError> check_history_request(const domain::ChartHistoryRequest& request) {
  if (auto checked = validate_instrument_request(request.instrument, request.provider_symbol, request.provider_dataset);
      !checked) {
    return checked;
  }
  // Interval and window are each valid alone but not in every pairing, so the pair is tested
  // before a provider is asked.
  if (!chart_history::window_fits_interval(request.interval, request.window)) {
    return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  }
  return {};
}

}  // namespace

PriceHistoryCsv write_price_history_csv(const domain::ChartHistoryResponse& response) {
  PriceHistoryCsv out;
  const std::size_t n = response.bars.size();
  // With 25,000 bars m is 20,000: rows says 20,000, last_at comes from bar 19,999 and truncated is
  // set.
  const std::size_t m = std::min(n, kMaxExportRows);
  // A size estimate of 64 bytes a row that saves regrowth; longer rows still fit, as the string
  // grows.
  out.text.reserve(m * 64 + 32);
  out.text += "date,open,high,low,close,volume\n";
  for (std::size_t i = 0; i < m; ++i) {
    const auto& bar = response.bars[i];
    timetext::append_rfc3339(out.text, bar.observed_at, timetext::Offset::PlusZero);
    // The order of this list must match the header line. No quoting is done, since the fields are
    // times and numbers.
    for (const auto* price : {&bar.open, &bar.high, &bar.low, &bar.close}) {
      out.text += ',';
      price->value.append_to(out.text);
    }
    out.text += ',';
    bar.volume.append_to(out.text);
    out.text += '\n';
  }
  out.result.rows = static_cast<std::uint32_t>(m);
  // The size is capped at the largest 32-bit value so that the cast cannot wrap.
  out.result.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(out.text.size(), 4'294'967'295u));
  // With no bars the two times stay unset, and front() is not called on an empty vector.
  if (m > 0) {
    out.result.first_at = response.bars.front().observed_at;
    out.result.last_at = response.bars[m - 1].observed_at;
  }
  out.result.truncated = n > kMaxExportRows || !response.warnings.empty();
  return out;
}

// The blank test works on a trimmed copy, but the path itself is used as given. A file system
// error makes is_directory return false: the first test then lets the path through, and the last
// one refuses it.
bool export_path_acceptable(const std::string& path) {
  if (text::trim(path).empty()) return false;
  const std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return false;
  // A path ending in a separator, such as /data/new/, has an empty filename and so names no file.
  if (!p.has_parent_path() || p.filename().empty()) return false;
  return std::filesystem::is_directory(p.parent_path(), ec);
}

// Given the mode a plain create or truncate would leave: the replaced file's own, else 0666 less
// the umask.
bool write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  atomic_file::ReplaceOptions options{
      .mode = 0666, .prefix = "." + path.filename().string() + ".kova-export-", .suffix = "", .owner_marked = true};
  struct stat existing {};
  // Only a regular file passes on its permission bits; for anything else, or when stat fails, the
  // default mode stays.
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    options.mode = existing.st_mode & 07777;
    options.exact_mode = true;
  }
  (void)atomic_file::remove_leftover_temporaries(path, options);
  return atomic_file::replace_file(path, text, std::move(options)).has_value();
}

// The LSE provider is fetched first because its error is final; the cache is shared, so separate
// calls add to the same one.
std::expected<ChartProviders, AppError> chart_providers(AppState& state) {
  auto lse = lse_client(state, provider::ProviderCapability::PriceHistory);
  if (!lse) return std::unexpected(lse.error());
  ChartProviders providers;
  providers.lse = std::move(*lse);
  // Without the keyless feed the load simply has no fallback.
  if (auto keyless = yfinance_session(state)) providers.keyless = std::move(*keyless);
  providers.cache = chart_history_cache(state);
  return providers;
}

// Takes its arguments by value because the coroutine outlives the call expression that starts it.
// The state is a reference and must stay alive until the load ends.
async::Task<std::expected<domain::ChartHistoryResponse, AppError>> run_chart_load(AppState& state,
                                                                                 ChartProviders providers,
                                                                                 domain::ChartHistoryRequest request,
                                                                                 std::string operation) {
  auto token = state.shutdown_token().child_token();
  // The load runs on a child of the operation's token, so cancelling the operation or shutting
  // down reaches the load, while cancelling the load's own token leaves the parent alone.
  auto load_token = token.child_token();
  auto load = chart_history::load_history(std::move(request), providers.cache, providers.lse, providers.keyless,
                                          load_token);
  co_return co_await run_provider_operation<domain::ChartHistoryResponse>(kProviderOperationTimeout,
                                                                          std::move(operation), token,
                                                                          std::move(load));
}

async::Task<Result<domain::ChartHistoryResponse>> get_chart_history(Context& ctx,
                                                                    const domain::ChartHistoryRequest& request) {
  auto& state = ctx.state();
  // Checked before the providers are fetched, so a malformed request costs no client set-up.
  if (auto checked = check_history_request(request); !checked)
    co_return std::unexpected(app_error_to_command_error(checked.error()));
  auto providers = chart_providers(state);
  if (!providers) co_return std::unexpected(app_error_to_command_error(providers.error()));
  auto copy = request;
  std::string operation = "chart_history";
  auto loaded = co_await run_chart_load(state, std::move(*providers), std::move(copy), std::move(operation));
  if (!loaded) co_return std::unexpected(app_error_to_command_error(loaded.error()));
  co_return std::move(*loaded);
}

// The steps run from cheap to costly: request checks, dialog answer, destination check on a
// blocking thread, load, write. A bad destination is thus refused before any bars are fetched.
async::Task<Result<domain::PriceHistoryExportResult>> export_price_history(
    Context& ctx, const domain::PriceHistoryExportRequest& request) {
  auto& state = ctx.state();
  if (auto checked = check_history_request(request.history); !checked) {
    co_return std::unexpected(app_error_to_command_error(checked.error()));
  }
  const std::string path = request.destination_path;
  // Only where the user chose in this window's save dialog: a page cannot pick a file itself.
  auto* shell = state.app_handle();
  if (shell == nullptr || !shell->save_dialog_answers().holds(ctx.window(), path)) {
    co_return refused(AppErrorKind::InvalidExportPath);
  }
  auto check_path = [path] { return export_path_acceptable(path); };
  auto acceptable = co_await ctx.blocking(std::move(check_path), AppErrorKind::InvalidExportPath);
  // Two failures are kept apart: the blocking job itself going wrong, which brings its own error,
  // and the job answering that the path is unacceptable.
  if (!acceptable) co_return std::unexpected(acceptable.error());
  if (!*acceptable) co_return refused(AppErrorKind::InvalidExportPath);

  auto providers = chart_providers(state);
  if (!providers) co_return std::unexpected(app_error_to_command_error(providers.error()));
  auto history = request.history;
  std::string operation = "price_export";
  auto loaded = co_await run_chart_load(state, std::move(*providers), std::move(history), std::move(operation));
  if (!loaded) co_return std::unexpected(app_error_to_command_error(loaded.error()));

  auto csv = write_price_history_csv(*loaded);
  // The text is shared so that the job can be copied cheaply and still own it while it runs on
  // another thread. Moving it out leaves csv.result intact for the reply.
  auto text = std::make_shared<std::string>(std::move(csv.text));
  // Path and text are captured by value, so the job depends on nothing in this coroutine's frame.
  auto write_job = [path, text] { return write_file_atomically(path, *text); };
  auto written = co_await ctx.blocking(std::move(write_job), AppErrorKind::ExportOperationFailed);
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return refused(AppErrorKind::ExportOperationFailed);
  // One dialog answer, one file: another write there needs the dialog again.
  shell->save_dialog_answers().take(ctx.window(), path);
  // The CSV writer knows no destination, so the path is filled in only once the file exists.
  csv.result.path = request.destination_path;
  co_return std::move(csv.result);
}

// Finds macro series by text in the cached index; any failure to get the client or the index ends
// the command, and no hits give an empty, successful result.
async::Task<Result<domain::ChartMacroSearchResult>> search_chart_macro(Context& ctx,
                                                                       const domain::ChartMacroSearchRequest& request) {
  auto& state = ctx.state();
  // The limit counts bytes, so a query in a non-Latin script reaches it with fewer than 128
  // characters.
  if (request.query.size() > 128) co_return refused(AppErrorKind::InvalidMarketRequest);
  auto reference = lse_reference_state(state);
  auto client = lse_reference_client(state);
  if (!client) co_return std::unexpected(app_error_to_command_error(client.error()));
  auto token = state.shutdown_token().child_token();
  auto lse = std::move(*client);
  auto index = co_await chart_macro::load_chart_macro_index(reference->macro_index_cache(), lse, token);
  if (!index) co_return std::unexpected(app_error_to_command_error(index.error()));
  const auto hits = chart_macro::search_chart_macro_index(**index, request.query, request.limit, request.include_slow);
  domain::ChartMacroSearchResult result;
  result.series.reserve(hits.entries.size());
  // The hits are pointers, so each series is copied into the result while index is still held by
  // this coroutine.
  for (const auto* entry : hits.entries) result.series.push_back(entry->series);
  result.truncated = hits.truncated;
  co_return result;
}

}  // namespace kova::app::commands
