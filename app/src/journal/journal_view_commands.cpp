// The journal view and its report export: the portfolio, every fill and the journal's
// annotations read afresh, the view built from them, and one of its tables written as CSV.
#include <filesystem>
#include <memory>

#include "charts/chart_market.hpp"
#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "journal/journal_commands.hpp"
#include "journal/journal_report.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/shell/shell.hpp"
#include "kova/storage/paper.hpp"
#include "kova/storage/store.hpp"
#include "portfolio/portfolio.hpp"

namespace kova::app::journal {

const json::Record<JournalExportResult>& json_record(std::type_identity<JournalExportResult>) {
  using json::field;
  static const json::Record<JournalExportResult> r{"JournalExportResult", {
      field<&JournalExportResult::path>("path"),
      field<&JournalExportResult::rows>("rows"),
      field<&JournalExportResult::bytes>("bytes"),
  }};
  return r;
}

}  // namespace kova::app::journal

namespace kova::app::commands {

namespace {

using storage::Store;

CommandError refused(AppErrorKind kind) { return app_error_to_command_error(AppError(kind)); }

template <class T>
Result<T> paper_result(Result<std::expected<T, storage::StorageError>> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) return std::unexpected(paper_storage_error_to_command_error(std::move(done->error())));
  return std::move(**done);
}

async::Task<Result<journal_analytics::JournalView>> load_view(Context& ctx, domain::JournalWindow window,
                                                              domain::JournalScope scope) {
  auto building = portfolio::build_portfolio(ctx.state(), {}, true);
  auto snapshot = co_await std::move(building);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (!ctx.state().has_store()) co_return std::unexpected(refused(AppErrorKind::StorageUnavailable));
  // Rows that do not read are left out here as in the portfolio (the store names each one).
  auto listing = ctx.store_work([](Store& store) { return storage::paper::read_fills(store); });
  auto fills = paper_result(co_await std::move(listing));
  if (!fills) co_return std::unexpected(std::move(fills.error()));
  auto loading = ctx.store_work([](Store& store) { return storage::journal::load_review_data(store); });
  auto annotations = paper_result(co_await std::move(loading));
  if (!annotations) co_return std::unexpected(std::move(annotations.error()));
  // Every rule is measured, switched off ones too; the review data keeps the active ones only.
  auto ruling = ctx.store_work([](Store& store) { return storage::journal::list_rules(store); });
  auto rules = paper_result(co_await std::move(ruling));
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  annotations->rules = std::move(*rules);
  const auto descriptor = portfolio::connection_descriptor(scope, snapshot->broker);
  const auto now = async::wall_now();
  co_return journal_analytics::build_view(window, descriptor, *snapshot, fills->fills, *annotations, now);
}

}  // namespace

async::Task<Result<journal_analytics::JournalView>> get_journal(Context& ctx, const domain::JournalRequest& request) {
  co_return co_await load_view(ctx, request.window, request.scope);
}

async::Task<Result<journal::JournalExportResult>> export_journal_report(Context& ctx,
                                                                         const domain::JournalExportRequest& request) {
  const std::string path = request.destination_path;
  // Only where the user chose in this window's save dialog: a page cannot pick a file itself.
  auto* shell = ctx.state().app_handle();
  if (shell == nullptr || !shell->save_dialog_answers().holds(ctx.window(), path)) {
    co_return std::unexpected(refused(AppErrorKind::InvalidExportPath));
  }
  auto check_path = [path] { return export_path_acceptable(path); };
  auto acceptable = co_await ctx.blocking(std::move(check_path), AppErrorKind::InvalidExportPath);
  if (!acceptable) co_return std::unexpected(std::move(acceptable.error()));
  if (!*acceptable) co_return std::unexpected(refused(AppErrorKind::InvalidExportPath));

  auto loading = load_view(ctx, request.window, request.scope);
  auto view = co_await std::move(loading);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto csv = std::make_shared<journal::JournalCsv>(journal::render_journal_csv(*view, request.table));

  // Written beside the destination and renamed over it: a failed write leaves no part of a file.
  auto write_job = [path, csv] { return write_file_atomically(path, csv->text); };
  auto written = co_await ctx.blocking(std::move(write_job), AppErrorKind::ExportOperationFailed);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!*written) co_return std::unexpected(refused(AppErrorKind::ExportOperationFailed));
  // One dialog answer, one file: another write there needs the dialog again.
  shell->save_dialog_answers().take(ctx.window(), path);
  journal::JournalExportResult out;
  out.path = path;
  out.rows = csv->rows;
  out.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(csv->text.size(), 4'294'967'295u));
  co_return out;
}

}  // namespace kova::app::commands
