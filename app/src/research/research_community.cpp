// The research commands that reach the community library.
#include "research/research_community.hpp"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "research/research_common.hpp"
#include "research/research_files.hpp"
#include "research/research_json.hpp"
#include "research/research_publisher.hpp"
#include "research/research_sweep.hpp"

namespace kova::app::research {

namespace fs = std::filesystem;
namespace rs = storage::research;
namespace pr = provider::research;

// Carries research reports between the local store, the PDF folder and the hosted community
// library. A command first gets its publisher and, where the hosted side is involved, a token,
// then alternates store work, file work and hosted requests, turning the failure of each into a
// command error. Store and disk steps run through ctx.store_work and ctx.blocking, so the
// coroutine is suspended while they run. Publishing, editing and withdrawing change the hosted
// side before the local row, and answer with the whole library list. Opening a report and reading
// its text try the local copy first and need a token only when it is absent.
std::string object_path_for(std::string_view published_at, std::string_view sha256) {
  // Cutting at four bytes must not split a UTF-8 character: a fifth byte of the form 10xxxxxx
  // continues the one before it. "2024-03-01" has "-" there and gives "2024"; "202é" has 0xA9
  // there, and 0xA9 & 0xC0 is 0x80, so it falls back to "0000". Nothing checks that the four bytes
  // are digits.
  const bool whole_year = published_at.size() >= 4 &&
                          (published_at.size() == 4 || (static_cast<unsigned char>(published_at[4]) & 0xC0) != 0x80);
  const std::string_view prefix = whole_year ? published_at.substr(0, 4) : std::string_view("0000");
  // The digest names the object, so the same document with the same year gets the same path again.
  return std::string(prefix) + "/" + std::string(sha256) + ".pdf";
}

namespace {

using commands::Context;
using commands::JsonText;
using commands::Result;

// The publisher of a command that needs the store too, or the command's error.
std::expected<std::shared_ptr<ResearchPublisher>, CommandError> publisher_for(AppState& state) {
  // Checked before the publisher is asked for, so a missing store is reported as
  // StorageUnavailable even when no publisher can be had. Later code relies on it:
  // fetch_report_file dereferences the store without a check of its own.
  if (!state.has_store()) return std::unexpected(storage_unavailable());
  auto publisher = research_publisher(state);
  if (!publisher) return std::unexpected(app_error_to_command_error(std::move(publisher.error())));
  return std::move(*publisher);
}

// A report of the library; an unknown id is refused.
async::Task<Result<rs::StoredResearchReport>> library_report(Context& ctx, std::string id) {
  // The id is captured by value, so the work does not depend on the caller's string.
  auto load = [id](storage::Store& store) { return rs::load_report(store, id); };
  auto loaded = from_store(co_await ctx.store_work(std::move(load)));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Two layers: `loaded` holds the outcome of the store call, the optional inside it says whether
  // the report was found. Not finding it is a refusal with a sentence, not a storage error.
  if (!*loaded) co_return std::unexpected(research_refused("That report is no longer in the library."));
  co_return std::move(**loaded);
}

// The library list after a change, `cached` marked by the publisher's folder.
async::Task<Result<JsonText>> marked_library(Context& ctx, const ResearchPublisher& publisher) {
  const fs::path folder = publisher.research_folder();
  // The listing takes a pointer to this local; it stays valid because the coroutine frame lives
  // across the await.
  auto listed = co_await listed_reports(ctx, &folder);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return JsonText{research_reports_to_json(*listed)};
}

// A download goes into its staging copy, hashed and written off the runtime's workers, in pieces
// of about this size: the body is never held whole.
constexpr std::size_t kDownloadPiece = 1 << 20;

// A hosted report with its tickers, as the local merge takes it.
rs::ResearchCatalogEntry catalog_entry(pr::ReportRow row, const std::vector<pr::TickerRow>& tickers) {
  // The row is taken by value and emptied field by field, so a caller moves its row in and must
  // not read its strings afterwards.
  rs::ResearchCatalogEntry entry;
  entry.remote_id = std::move(row.id);
  entry.status = std::move(row.status);
  entry.title = std::move(row.title);
  entry.author_name = std::move(row.author_name);
  entry.author_org = std::move(row.author_org);
  entry.kind = std::move(row.kind);
  entry.sectors = std::move(row.sectors);
  entry.published_at = std::move(row.published_at);
  entry.uploaded_at = std::move(row.uploaded_at);
  entry.updated_at = std::move(row.updated_at);
  entry.summary = std::move(row.summary);
  entry.pages = row.pages;
  entry.bytes = row.bytes;
  entry.sha256 = std::move(row.sha256);
  entry.version = row.version;
  entry.object_path = std::move(row.object_path);
  for (const auto& t : tickers) {
    // `tickers` holds those of every report in the batch, hence the match by report. It compares
    // with entry.remote_id because row.id was already moved away above.
    if (t.report_id == entry.remote_id) entry.tickers.push_back({t.symbol, t.is_primary});
  }
  return entry;
}

}  // namespace

// Three stages, each off the runtime's workers: open a staging copy, append the body in pieces
// while hashing, then compare, rename and sweep. The caller must have made sure that a store
// exists, as publisher_for does, because the last stage dereferences it.
async::Task<Result<void>> fetch_report_file(Context& ctx, const ResearchPublisher& publisher, const std::string& token,
                                            const std::string& object_path, const std::string& expected_digest,
                                            const std::string& file_name) {
  auto download = co_await publisher.open_download(token, object_path);
  if (!download) co_return std::unexpected(community_error_text(download.error()));

  // A temporary of this download's own; it goes with `copy` on every way out but the rename,
  // a cancelled command included.
  const fs::path folder = publisher.research_folder();
  // The staging name starts with the final name up to and including its last dot, so "abc.pdf"
  // gives "abc."; a name without a dot is used whole with a dot added.
  StagingCopy copy(folder, file_name.substr(0, file_name.rfind('.')) + ".");
  auto open_copy = [&copy] { return copy.open(); };
  auto opened = co_await ctx.blocking(std::move(open_copy), AppErrorKind::StorageUnavailable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  std::string pending;
  // One buffer serves the whole download: it is filled up to about a piece, written, cleared and
  // filled again.
  pending.reserve(kDownloadPiece);
  // Captures the buffer by reference. That holds only because the loop awaits each write before it
  // touches `pending` again.
  auto take_pending = [&copy, &pending] {
    copy.append(pending);
    pending.clear();
  };
  // Removing a large file may take a while: off the runtime's workers too, where it can.
  auto drop_copy = [&copy] { copy.drop(); };
  for (;;) {
    // Three answers are possible: an error, a piece of the body, or an empty optional that marks
    // the end.
    auto piece = co_await download->next();
    if (!piece) {
      (void)co_await ctx.blocking(drop_copy, AppErrorKind::StorageUnavailable);
      co_return std::unexpected(community_error_text(piece.error()));
    }
    if (*piece) pending += **piece;
    // Goes on reading until a full piece has gathered, but falls through at the end of the body so
    // that the remainder is written too. With network pieces of 400,000 bytes, two make 800,000
    // and are held; the third makes 1,200,000, above 1,048,576, and all of it is written at once.
    if (pending.size() < kDownloadPiece && *piece) continue;
    auto taken = co_await ctx.blocking(take_pending, AppErrorKind::StorageUnavailable);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    // Tested after the write, not before it: leaving the loop earlier would lose the last partial
    // piece and the digest would not match.
    if (!*piece) break;
  }

  // What became of the file is a value, apart from a failure of the blocking call itself, so that
  // a wrong digest and a failed rename can each be answered with their own sentence.
  enum class Kept : std::uint8_t { Saved, Mismatch, NotSaved };
  // Only a matching digest is renamed into place; then the sweep, which spares the file this
  // command answers whatever else fills the folder.
  auto keep = [&copy, &expected_digest, &folder, &file_name, store = *ctx.state().store()] {
    // finish() comes once the last append is done, since it yields the digest of everything
    // written. The comparison is of exact strings, so the expected digest must use the same letter
    // case.
    if (copy.finish() != expected_digest) {
      copy.drop();
      return Kept::Mismatch;
    }
    // The sweep runs only after the rename has succeeded, with the final name passed along as the
    // one to spare.
    if (!copy.place(folder / file_name)) return Kept::NotSaved;
    sweep_report_files(folder, *store, file_name);
    return Kept::Saved;
  };
  auto kept = co_await ctx.blocking(std::move(keep), AppErrorKind::StorageUnavailable);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (*kept == Kept::Mismatch) {
    co_return std::unexpected(research_refused("That document did not match what the library expected."));
  }
  if (*kept == Kept::NotSaved) co_return std::unexpected(research_refused("That document could not be saved."));
  co_return Result<void>{};
}

// One catalogue sync: withdrawals, changed reports and their tickers, applied in one local
// transaction with the new cursors, then the folder sweep. The number of reports merged.
async::Task<pr::CommunityResult<std::uint64_t>> sync_catalog(Context& ctx, ResearchPublisher& publisher,
                                                             const std::string& token) {
  // Held until the function returns. The cursors are read, used and replaced under the one lock;
  // otherwise two overlapping syncs could start from the same cursors and the slower one could put
  // older ones back.
  auto held = co_await publisher.sync_lock().lock();
  auto read_cursors = [](storage::Store& store) { return rs::sync_cursors(store); };
  auto cursors = co_await ctx.store_work(std::move(read_cursors));
  // The outer layer is the store call, the inner one the storage result; both end as the same
  // Unexpected, and the detail is dropped.
  if (!cursors || !*cursors) co_return std::unexpected(CommunityErrorKind::Unexpected);
  // A stream with no stored cursor keeps its optional empty, and the request below is made without
  // a starting point. The two streams advance independently.
  std::optional<pr::SyncCursor> catalog_cursor, withdrawals_cursor;
  if ((*cursors)->catalog) catalog_cursor = pr::decode_cursor(*(*cursors)->catalog);
  if ((*cursors)->withdrawals) withdrawals_cursor = pr::decode_cursor(*(*cursors)->withdrawals);

  // Any failed request returns before the store is written, so the stored cursors stay where they
  // were and the next sync asks for the same rows again.
  auto withdrawals = co_await publisher.withdrawals_since(token, withdrawals_cursor);
  if (!withdrawals) co_return std::unexpected(withdrawals.error());
  auto reports = co_await publisher.reports_since(token, catalog_cursor, 500);
  if (!reports) co_return std::unexpected(reports.error());
  std::vector<pr::TickerRow> tickers;
  // With no changed report there is nothing to ask tickers for, and that request is skipped.
  if (!reports->empty()) {
    std::vector<std::string> ids;
    ids.reserve(reports->size());
    for (const auto& r : *reports) ids.push_back(r.id);
    auto fetched = co_await publisher.tickers_for(token, ids);
    if (!fetched) co_return std::unexpected(fetched.error());
    tickers = std::move(*fetched);
  }

  // The cursors carry the last row's id too: rows sharing its time are still fetched next time.
  std::optional<std::string> next_catalog, next_withdrawals;
  // Must run before the loops below, which move the ids out of these rows. Taking the last row
  // relies on the rows arriving in cursor order. An empty batch leaves the optional empty, so no
  // new cursor is handed on.
  if (!reports->empty()) next_catalog = pr::encode_cursor({reports->back().updated_at, reports->back().id});
  if (!withdrawals->empty()) {
    next_withdrawals = pr::encode_cursor({withdrawals->back().withdrawn_at, withdrawals->back().report_id});
  }
  std::vector<rs::ResearchCatalogEntry> entries;
  entries.reserve(reports->size());
  for (auto& r : *reports) entries.push_back(catalog_entry(std::move(r), tickers));
  std::vector<std::string> withdrawn;
  withdrawn.reserve(withdrawals->size());
  for (auto& w : *withdrawals) withdrawn.push_back(std::move(w.report_id));

  const fs::path folder = publisher.research_folder();
  auto apply = [&entries, &withdrawn, &next_catalog, &next_withdrawals, &folder](storage::Store& store) {
    auto applied = rs::apply_catalog(store, entries, withdrawn, next_catalog, next_withdrawals);
    // Only after a successful merge, so that the sweep works from the store as the merge left it.
    // No file name is passed to be spared here, unlike after a download.
    if (applied) sweep_report_files(folder, store);
    return applied;
  };
  auto applied = co_await ctx.store_work(std::move(apply));
  if (!applied || !*applied) co_return std::unexpected(CommunityErrorKind::Unexpected);
  co_return **applied;
}

}  // namespace kova::app::research

namespace kova::app::commands {

namespace fs = std::filesystem;
namespace rs = storage::research;
namespace pr = provider::research;
using research::community_error_text;
using research::CommunityErrorKind;
using research::from_store;
using research::read_from_store;
using research::storage_unavailable;
using research::without_token;

// Answers with the path of the PDF, its page count and the saved reading state. The file is looked
// for in the folder first and fetched only if absent, so a PDF already there opens without a
// token.
async::Task<Result<JsonText>> open_research_report(Context& ctx, const domain::ResearchRef& input) {
  AppState& state = ctx.state();
  auto publisher = research::publisher_for(state);
  if (!publisher) co_return std::unexpected(std::move(publisher.error()));
  const auto token = co_await research::community_token(state);
  const std::string id = input.report_id;

  auto read_name = [id](storage::Store& store) { return rs::file_name(store, id); };
  auto name = read_from_store(co_await ctx.store_work(std::move(read_name)));
  if (!name) co_return std::unexpected(std::move(name.error()));
  // An empty optional means the store has no file name for this id, which is answered as an
  // unknown report.
  if (!*name) co_return std::unexpected(research_refused("That report is no longer in the library."));
  const std::string file_name = **name;
  const fs::path folder = (*publisher)->research_folder();
  const fs::path path = folder / file_name;

  auto present_check = [path] {
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as absent and
    // leads on to the download.
    return fs::is_regular_file(path, ec);
  };
  auto present = co_await ctx.blocking(std::move(present_check), AppErrorKind::StorageUnavailable);
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (!*present) {
    auto read_object = [id](storage::Store& store) { return rs::object_path(store, id); };
    auto object = read_from_store(co_await ctx.store_work(std::move(read_object)));
    if (!object) co_return std::unexpected(std::move(object.error()));
    // Without a hosted object there is nowhere to fetch from, so a report whose PDF has left the
    // folder cannot be opened again. This is checked before the token: signing in would not help.
    if (!*object) co_return std::unexpected(research_refused("That report's document is missing from the library folder."));
    // The token was obtained earlier but is demanded only here, on the one path that uses the
    // network.
    if (!token) {
      co_return std::unexpected(research_refused(without_token(token, "Sign in to the community to read this report.")));
    }
    // The pair holds the object path first and the expected digest second; swapping them would
    // make every download fail.
    const std::string object_path = (*object)->first;
    const std::string expected_digest = (*object)->second;
    auto fetched = co_await research::fetch_report_file(ctx, **publisher, token->text(), object_path,
                                                        expected_digest, file_name);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  }

  auto read_pages = [id](storage::Store& store) { return rs::report_pages(store, id); };
  auto pages = from_store(co_await ctx.store_work(std::move(read_pages)));
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  auto read_reading = [id](storage::Store& store) { return rs::load_reading(store, id); };
  auto reading = from_store(co_await ctx.store_work(std::move(read_reading)));
  if (!reading) co_return std::unexpected(std::move(reading.error()));

  // Opening counts as use: the sweep evicts the least recently opened PDFs first.
  auto touch = [path] {
    // Both this error and the result of the blocking call are ignored: a time that cannot be set
    // must not stop the report from opening.
    std::error_code ignored;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ignored);
  };
  (void)co_await ctx.blocking(std::move(touch), AppErrorKind::StorageUnavailable);

  // An unknown page count goes out as 0.
  co_return JsonText{research::research_document_to_json({path.string(), pages->value_or(0), *reading})};
}

// The store works as a cache for extracted text: a stored body is answered at once, otherwise it
// is fetched from the hosted library, saved and answered. Only the first time therefore needs a
// token.
async::Task<Result<JsonText>> research_body(Context& ctx, const domain::ResearchRef& input) {
  AppState& state = ctx.state();
  auto publisher = research::publisher_for(state);
  if (!publisher) co_return std::unexpected(std::move(publisher.error()));
  const auto token = co_await research::community_token(state);
  const std::string id = input.report_id;

  auto read_body = [id](storage::Store& store) { return rs::load_body(store, id); };
  auto stored = read_from_store(co_await ctx.store_work(std::move(read_body)));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) co_return JsonText{research::research_body_to_json(**stored)};

  // Shared by the two cases with nothing to fetch: no hosted object, or no hosted id.
  const auto no_text = [] { return research_refused("That report has no extracted text."); };
  auto read_object = [id](storage::Store& store) { return rs::object_path(store, id); };
  auto object = read_from_store(co_await ctx.store_work(std::move(read_object)));
  if (!object) co_return std::unexpected(std::move(object.error()));
  if (!*object) co_return std::unexpected(no_text());
  // Kept to be saved beside the text, which ties the body to the document it was taken from.
  const std::string digest = (*object)->second;
  auto read_report = [id](storage::Store& store) { return rs::load_report(store, id); };
  auto report = read_from_store(co_await ctx.store_work(std::move(read_report)));
  if (!report) co_return std::unexpected(std::move(report.error()));
  if (!*report || !(*report)->remote_id) co_return std::unexpected(no_text());
  const std::string remote_id = *(*report)->remote_id;
  if (!token) {
    co_return std::unexpected(research_refused(without_token(token, "Sign in to the community to search inside this report.")));
  }

  auto rows = co_await (*publisher)->body_rows(token->text(), remote_id);
  if (!rows) co_return std::unexpected(community_error_text(rows.error()));
  // Guards the front() calls below, which need at least one row. Only the first row is used.
  if (rows->empty()) co_return std::unexpected(community_error_text(CommunityErrorKind::Refused));
  // Carries the local id, not the hosted one used for the request: the store and the answer both
  // go by the local id.
  rs::ResearchBody body{id, std::move(rows->front().body_text), std::move(rows->front().page_offsets)};
  auto save = [&body, &digest](storage::Store& store) {
    return rs::save_body(store, body.report_id, digest, body.body, body.page_offsets);
  };
  auto saved = read_from_store(co_await ctx.store_work(std::move(save)));
  // Saving is part of the command: if it fails, the text just fetched is not answered.
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return JsonText{research::research_body_to_json(body)};
}

// The hosted search answers with hosted ids. These are translated to local ids in a single piece
// of store work, and the answer keeps the order of the hosted rows.
async::Task<Result<JsonText>> research_search_inside(Context& ctx, const std::string& query) {
  AppState& state = ctx.state();
  auto publisher = research::publisher_for(state);
  if (!publisher) co_return std::unexpected(std::move(publisher.error()));
  const auto token = co_await research::community_token(state);
  if (!token) {
    co_return std::unexpected(research_refused(without_token(token, "Sign in to the community to search inside the documents.")));
  }
  const std::string trimmed(text::trim(query));
  // Counted in bytes after trimming: " a " leaves one byte and gives an empty list without a
  // request, while a lone "é" is two bytes and is searched. The token check comes first, so a
  // signed-out user gets the sign-in sentence even for a short query.
  if (trimmed.size() < 2) co_return JsonText{"[]"};

  auto rows = co_await (*publisher)->search_inside(token->text(), trimmed, 40);
  if (!rows) co_return std::unexpected(community_error_text(rows.error()));
  if (rows->empty()) co_return JsonText{"[]"};
  auto look_up = [&rows](storage::Store& store)
      -> std::expected<std::vector<std::optional<std::string>>, storage::StorageError> {
    std::vector<std::optional<std::string>> local;
    // Exactly one entry is added per row, empty when no local report matches, so that index i
    // means the same hit in both vectors. One failed lookup fails the whole search.
    local.reserve(rows->size());
    for (const auto& row : *rows) {
      auto found = rs::local_id_for_remote(store, row.report_id);
      if (!found) return std::unexpected(std::move(found.error()));
      local.push_back(std::move(*found));
    }
    return local;
  };
  auto local = from_store(co_await ctx.store_work(std::move(look_up)));
  if (!local) co_return std::unexpected(std::move(local.error()));
  std::vector<research::InsideHit> hits;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // A hit on a report that the local library does not hold is left out, since there is no local
    // id to open it by.
    if (!(*local)[i]) continue;
    auto& row = (*rows)[i];
    // Page 0 is turned into 1, so the answer does not name a page below the first.
    hits.push_back({std::move(*(*local)[i]), row.page == 0 ? 1u : row.page, std::move(row.excerpt)});
  }
  co_return JsonText{research::research_inside_hits_to_json(hits)};
}

// Community trouble does not fail this command: it becomes text in the answer, and the local list
// is still returned. Only a missing store or a failed listing is an error.
async::Task<Result<JsonText>> research_sync(Context& ctx) {
  AppState& state = ctx.state();
  if (!state.has_store()) co_return std::unexpected(storage_unavailable());
  // Filled along the way: `unreachable` when no sync took place or it failed, `synced_at` only
  // after a successful one.
  research::CatalogAnswer answer;
  auto publisher = research::research_publisher(state);
  const auto token = co_await research::community_token(state);
  if (!publisher) {
    answer.unreachable = "No community is configured in this build.";
  } else if (!token) {
    answer.unreachable = without_token(token, "Sign in to the community to see published reports.");
  } else {
    auto synced = co_await research::sync_catalog(ctx, **publisher, token->text());
    if (synced) answer.synced_at = timetext::now_rfc3339();
    else answer.unreachable = std::string(pr::community_error_message(synced.error()));
    // Asked even when the sync failed. A failed answer is reported as unknown, which keeps it
    // distinct from a plain no.
    auto curator = co_await (*publisher)->is_curator(token->text());
    if (curator) answer.curator = *curator;
    else answer.curator_unknown = std::string(pr::community_error_message(curator.error()));
  }
  auto again = research::research_publisher(state);
  std::optional<fs::path> folder;
  if (again) folder = (*again)->research_folder();
  // Without a publisher there is no folder, and the null pointer makes the listing leave out the
  // marks for PDFs present.
  auto listed = co_await research::listed_reports(ctx, folder ? &*folder : nullptr);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  answer.reports = std::move(*listed);
  co_return JsonText{research::research_catalog_to_json(answer)};
}

// Strict order: read the file, upload it, insert the hosted row, mark the local report, send the
// tickers. A hosted row thus never names a document whose upload has failed.
async::Task<Result<JsonText>> publish_research_report(Context& ctx, const domain::ResearchRef& input) {
  AppState& state = ctx.state();
  auto publisher = research::publisher_for(state);
  if (!publisher) co_return std::unexpected(std::move(publisher.error()));
  const auto token = co_await research::community_token(state);
  if (!token) {
    co_return std::unexpected(research_refused(without_token(token, "Sign in to the community to publish.")));
  }
  const std::string id = input.report_id;
  auto loaded = co_await research::library_report(ctx, id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const rs::StoredResearchReport report = std::move(*loaded);
  // Also covers a run that stopped after the local report was marked: trying again is refused here
  // rather than inserting another hosted row.
  if (report.remote_id) co_return std::unexpected(research_refused("That report is already published."));

  // Read in full before anything is sent, so a missing document is refused with the hosted library
  // untouched.
  const fs::path file = (*publisher)->research_folder() / report.file_name;
  auto read = [file] { return research::read_report_file(file); };
  auto bytes = co_await ctx.blocking(std::move(read), AppErrorKind::StorageUnavailable);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!*bytes) co_return std::unexpected(research_refused("That report's document is missing from the library folder."));

  // The same path goes to the upload, the hosted row and the local mark, so all three point at one
  // object.
  const std::string object_path = research::object_path_for(report.published_at, report.sha256);
  auto uploaded = co_await (*publisher)->upload(token->text(), object_path, std::move(**bytes));
  if (!uploaded) co_return std::unexpected(community_error_text(uploaded.error()));
  auto row = co_await (*publisher)->insert_report(token->text(), research::serialize_research_publish_row(report, object_path));
  if (!row) co_return std::unexpected(community_error_text(row.error()));

  // The hosted row exists from here on: the local report is marked published before the tickers
  // go, so that a failed ticker insert can never lead to a second hosted row.
  auto mark = [id, &row, &object_path](storage::Store& store) {
    // The hosted id, update time and version come from the inserted row, not from local values, so
    // the local copy records what the library holds.
    return rs::mark_published(store, id, row->id, object_path, row->updated_at, row->version);
  };
  auto marked = from_store(co_await ctx.store_work(std::move(mark)));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  std::vector<pr::TickerPair> tickers;
  for (const auto& t : report.tickers) tickers.push_back({t.symbol, t.is_primary});
  const std::string remote_id = row->id;
  auto sent = co_await (*publisher)->set_tickers(token->text(), remote_id, tickers);
  if (!sent) co_return std::unexpected(community_error_text(sent.error()));
  co_return co_await research::marked_library(ctx, **publisher);
}

// A published report is edited in the hosted library first and locally afterwards, so a refused
// edit leaves the local row as it was. A report that was never published skips the hosted part and
// needs no token, though a publisher is still required for the folder used in the final listing.
async::Task<Result<JsonText>> update_research_report(Context& ctx, const domain::UpdateResearchInput& input) {
  AppState& state = ctx.state();
  auto publisher = research::publisher_for(state);
  if (!publisher) co_return std::unexpected(std::move(publisher.error()));
  auto loaded = co_await research::library_report(ctx, input.report_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  if (const auto& remote = loaded->remote_id) {
    // Copied out, so the hosted calls below do not depend on the loaded report.
    const std::string remote_id = *remote;
    const auto token = co_await research::community_token(state);
    if (!token) {
      co_return std::unexpected(research_refused(without_token(token, "Sign in to the community to edit a published report.")));
    }
    auto edited = co_await (*publisher)->patch_report(token->text(), remote_id,
                                                      research::serialize_research_update_row(input), "update");
    if (!edited) co_return std::unexpected(community_error_text(edited.error()));
    std::vector<pr::TickerPair> tickers;
    for (const auto& t : input.tickers) {
      std::string symbol(text::trim(t.symbol));
      for (char& c : symbol) {
        // Only ASCII letters are raised, other bytes stay as they are: " brk.b " is sent as
        // "BRK.B".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      tickers.push_back({std::move(symbol), t.is_primary});
    }
    // The hosted list is replaced, not merged: clearing first is what removes tickers that are no
    // longer in the input.
    auto cleared = co_await (*publisher)->clear_tickers(token->text(), remote_id);
    if (!cleared) co_return std::unexpected(community_error_text(cleared.error()));
    auto sent = co_await (*publisher)->set_tickers(token->text(), remote_id, tickers);
    if (!sent) co_return std::unexpected(community_error_text(sent.error()));
  }

  auto update = [&input](storage::Store& store) { return rs::update_report(store, input); };
  auto updated = from_store(co_await ctx.store_work(std::move(update)));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return co_await research::marked_library(ctx, **publisher);
}

// Changes the hosted status first and marks the local report only after that succeeds, so the
// local library does not show a withdrawal that the community library refused. The report stays in
// both: nothing is deleted here.
async::Task<Result<JsonText>> withdraw_research_report(Context& ctx, const domain::ResearchRef& input) {
  AppState& state = ctx.state();
  auto publisher = research::publisher_for(state);
  if (!publisher) co_return std::unexpected(std::move(publisher.error()));
  const auto token = co_await research::community_token(state);
  if (!token) {
    co_return std::unexpected(research_refused(without_token(token, "Sign in to the community to withdraw a report.")));
  }
  const std::string id = input.report_id;
  auto loaded = co_await research::library_report(ctx, id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Without a hosted id there is no row to patch, so a purely local report is refused.
  if (!loaded->remote_id) co_return std::unexpected(research_refused("That report was never published."));
  const std::string remote_id = *loaded->remote_id;

  // The patch carries the status alone, with no other field of the hosted row.
  auto withdrawn = co_await (*publisher)->patch_report(token->text(), remote_id, R"({"status":"withdrawn"})", "withdraw");
  if (!withdrawn) co_return std::unexpected(community_error_text(withdrawn.error()));
  auto mark = [id](storage::Store& store) { return rs::mark_withdrawn(store, id); };
  auto marked = from_store(co_await ctx.store_work(std::move(mark)));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return co_await research::marked_library(ctx, **publisher);
}

}  // namespace kova::app::commands
