// The local research library's commands.
#include "research/research_library.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "kova/timetext/timetext.hpp"
#include "research/research_common.hpp"
#include "research/research_files.hpp"
#include "research/research_json.hpp"
#include "research/research_publisher.hpp"

namespace kova::app::commands {

namespace fs = std::filesystem;
namespace rs = storage::research;
using research::ReportFileError;

namespace {

using research::from_store;
using research::storage_unavailable;

// The answer of a command that changed the library: every report, `cached` false.
async::Task<Result<JsonText>> changed_library(Context& ctx) {
  // Read again after the change, so the answer reflects it. The null folder skips the look into
  // the research folder.
  auto listed = co_await research::listed_reports(ctx, nullptr);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return JsonText{research::research_reports_to_json(*listed)};
}

// Unreadable breaks out of the switch to the last return, which also gives an answer for a value
// outside the enumeration.
std::string_view file_refusal(ReportFileError error) {
  switch (error) {
    case ReportFileError::Empty:
      return "That file is empty.";
    case ReportFileError::TooLarge:
      return "That file is larger than 50 MB. A hundred-page report is normally under ten.";
    case ReportFileError::Unreadable:
      break;
  }
  return "That file could not be read. It may have been moved or renamed.";
}

}  // namespace

// Goes from staging to the digest lookup, the rename and the insert; a failure after staging also
// removes the file it would leave behind. The parameters are references, so what they refer to
// must live until the task has finished, not just until the first co_await.
async::Task<Result<JsonText>> add_research_report(Context& ctx, const domain::AddResearchInput& input,
                                                   const std::uint32_t& pages) {
  AppState& state = ctx.state();
  if (!state.has_store()) co_return std::unexpected(storage_unavailable());
  const fs::path* folder_slot = state.research_dir();
  if (folder_slot == nullptr) co_return std::unexpected(storage_unavailable());
  // A copy of the path, so the work after each suspension does not reach through the state's
  // pointer.
  const fs::path folder = *folder_slot;
  // This and the body size need no file access, so they are refused before anything is staged.
  if (pages == 0) co_return std::unexpected(research_refused("That document has no pages."));
  if (input.body.size() > rs::max_body_bytes) {
    co_return std::unexpected(research_refused("That document's text is larger than this library will hold."));
  }

  // Read once off the runtime's workers: checked, hashed and copied beside the library's files
  // as it is read, so the file is never held whole in memory.
  const std::string file_path = input.file_path;
  auto staged = co_await ctx.blocking(
      [&file_path, &folder]() -> std::expected<research::StagedReport, CommandError> {
        auto file = research::stage_report_file(file_path, folder);
        if (!file) return std::unexpected(research_refused(file_refusal(file.error())));
        // The signature is known only once the file has been read, so a copy may already exist.
        // StagedReport does not delete its file by itself, and this refusal has to.
        if (!file->pdf) {
          std::error_code ignored;
          if (!file->temporary.empty()) fs::remove(file->temporary, ignored);
          return std::unexpected(research_refused("The library keeps PDFs. That file is something else."));
        }
        return std::move(*file);
      },
      AppErrorKind::StorageUnavailable);
  // Two layers of failure: the outer result is that of ctx.blocking, the inner one is the lambda's
  // own refusal.
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  if (!*staged) co_return std::unexpected(std::move(staged->error()));
  research::StagedReport file = std::move(**staged);
  const std::string digest = file.digest;
  const std::uint64_t length = file.length;

  // The digest exists only now that the file has been read, so the duplicate check comes after
  // staging and before the rename. The same bytes under another file name give the same digest and
  // are refused.
  auto existing = from_store(
      co_await ctx.store_work([&digest](storage::Store& store) { return rs::title_by_digest(store, digest); }));
  // True for a failed lookup and for a title that was found; only a lookup that succeeds without a
  // title goes on with the copy.
  if (!existing || *existing) {
    // The staged copy is not kept.
    std::error_code ignored;
    if (!file.temporary.empty()) fs::remove(file.temporary, ignored);
  }
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing) {
    co_return std::unexpected(
        research_refused(fmt::format("That document is already in the library, as \u201c{}\u201d.", **existing)));
  }

  // The same folder the copy was staged in, so placing it is a rename and the data is not copied
  // again.
  const fs::path final_path = folder / research::report_file_name(digest);
  auto copied = co_await ctx.blocking(
      [&final_path, &file] { return research::place_staged(file.temporary, final_path); },
      AppErrorKind::StorageUnavailable);
  // The blocking call itself failed, so place_staged cannot be counted on to have removed the
  // copy.
  if (!copied) {
    std::error_code ignored;
    if (!file.temporary.empty()) fs::remove(file.temporary, ignored);
    co_return std::unexpected(std::move(copied.error()));
  }
  // Covers a failed rename, and also a copy that could not be written at all: its empty path makes
  // place_staged answer false.
  if (!*copied) co_return std::unexpected(research_refused("That file could not be copied into the library."));

  const std::string added_at = timetext::now_rfc3339();
  // The insert follows the rename, so a report does not enter the list ahead of its PDF.
  auto inserted = from_store(co_await ctx.store_work([&input, &digest, &added_at, &length, &pages](storage::Store& store) {
    return rs::add_report(store, input, digest, length, pages, added_at);
  }));
  if (!inserted) {
    std::error_code ignored;
    // The copy has its final name by now, so that is the name to remove.
    fs::remove(final_path, ignored);
    co_return std::unexpected(std::move(inserted.error()));
  }
  co_return co_await changed_library(ctx);
}

async::Task<Result<JsonText>> research_catalog(Context& ctx) {
  AppState& state = ctx.state();
  if (!state.has_store()) co_return std::unexpected(storage_unavailable());
  // Without a community client nothing is marked, as in every answer that the client's folder marks.
  std::optional<fs::path> folder;
  // The path is copied into the optional, and the pointer handed on below stays valid because that
  // local outlives the awaited call.
  if (auto publisher = research::research_publisher(state)) folder = (*publisher)->research_folder();
  auto listed = co_await research::listed_reports(ctx, folder ? &*folder : nullptr);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return JsonText{research::research_reports_to_json(*listed)};
}

async::Task<Result<JsonText>> research_search(Context& ctx, const domain::ResearchQuery& query) {
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  // Answers ids only, in the order search_reports gives them; the rows themselves are not sent
  // again.
  auto ids = from_store(co_await ctx.store_work([&query](storage::Store& store) { return rs::search_reports(store, query); }));
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  co_return JsonText{research::research_ids_to_json(*ids)};
}

async::Task<Result<Null>> set_research_reading(Context& ctx, const domain::SetResearchReadingInput& input) {
  if (!ctx.state().has_store()) co_return std::unexpected(storage_unavailable());
  // A reading position is no part of a report row, so this command answers Null and not the list.
  auto saved = from_store(co_await ctx.store_work(
      [&input](storage::Store& store) { return rs::save_reading(store, input.report_id, input.reading); }));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return Null{};
}

async::Task<Result<JsonText>> delete_research_report(Context& ctx, const domain::ResearchRef& input) {
  AppState& state = ctx.state();
  if (!state.has_store()) co_return std::unexpected(storage_unavailable());
  const fs::path* folder_slot = state.research_dir();
  if (folder_slot == nullptr) co_return std::unexpected(storage_unavailable());
  const fs::path folder = *folder_slot;
  // The row goes first and the file second: if the store refuses, the report that remains still
  // has its PDF.
  auto released = from_store(
      co_await ctx.store_work([&input](storage::Store& store) { return rs::delete_report(store, input.report_id); }));
  if (!released) co_return std::unexpected(std::move(released.error()));
  // An optional file name inside a result: the first * opens the result, the second the name.
  // Without a name no file is touched.
  if (*released) {
    const fs::path file = folder / **released;
    // A file already gone, or one that cannot go, leaves the answer as it is.
    auto removed = co_await ctx.blocking(
        [&file] {
          std::error_code ignored;
          fs::remove(file, ignored);
        },
        AppErrorKind::StorageUnavailable);
    (void)removed;
  }
  co_return co_await changed_library(ctx);
}

// Two positions for the same report give the same key, and different reports give different ones.
std::string research_reading_key(const domain::SetResearchReadingInput& input) { return input.report_id; }

}  // namespace kova::app::commands

namespace kova::app::research {

// The rows come from store work, and only then is the folder walked as blocking work. A null
// `folder` gives the store's rows without any file access.
async::Task<commands::Result<std::vector<storage::research::ResearchReportRow>>> listed_reports(
    commands::Context& ctx, const std::filesystem::path* folder) {
  auto listed = from_store(co_await ctx.store_work([](storage::Store& store) { return storage::research::list_reports(store); }));
  // A failed listing takes this way out too, carrying its error to the caller.
  if (!listed || folder == nullptr) co_return listed;
  const std::filesystem::path where = *folder;
  auto rows = std::move(*listed);
  // `rows` and `where` are captured by reference and live in this task's frame, which lasts until
  // the awaited work is done. The rows are moved in and come back as the result, so `rows` must
  // not be used after this.
  auto marked = co_await ctx.blocking([&rows, &where] { return research_report_key_set(std::move(rows), where); },
                                      AppErrorKind::StorageUnavailable);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return std::move(*marked);
}

}  // namespace kova::app::research
