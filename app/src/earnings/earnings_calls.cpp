// The earnings-call service: board, detail, transcript and document, with their caches.
#include "earnings/earnings_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <span>

#include "core/config.hpp"
#include "core/state.hpp"
#include "core/wrapper_support.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/hash/siphash.hpp"
#include "kova/libicu/library.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/marketbeat/parse.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app {

namespace mb = provider::marketbeat;

namespace {

// Serves earnings-call data from a remote site through caches held in memory and, for documents,
// through files on disk. The board and the details follow one pattern: look in the cache, else
// join a keyed load, which looks again, fetches without holding the cache lock and stores the
// result. Transcripts and documents are fetched directly by each caller. Ages are measured on the
// monotonic clock, while times shown in the data come from the wall clock.
constexpr std::string_view kTranscriptAccept = "application/jsonl,text/plain,*/*";
constexpr std::string_view kDocumentAccept = "application/pdf,*/*;q=0.8";

// The flag is true for failed fetches here and for a failed save below; refused addresses and a
// missing ICU pass false.
EarningsCallFailure site_failure(std::string text) { return EarningsCallFailure{std::move(text), true}; }

template <class T>
bool younger_than(const T& cached, async::Duration limit) {
  const auto now = async::now();
  // A stamp that is not in the past counts as age zero, so such an entry passes any positive
  // limit.
  const async::Duration age = now > cached.stored_at ? async::Duration(now - cached.stored_at) : async::Duration::zero();
  return age < limit;
}

}  // namespace

// The name depends on the address alone, which is how a later request finds the file an earlier
// one saved.
std::string earnings_call_document_file_name(std::string_view url) {
  return hashed_file_name(url, ".pdf");
}

provider::marketbeat::SiteConfig marketbeat_site(const AppState& state) {
  const auto& endpoints = state.config().endpoints;
  std::string media = endpoints.base_url("marketbeat.media");
  // Reduces the configured base to its host, with a port if there is one: the part through "://"
  // goes, then everything from the first slash. A base with neither is kept whole.
  if (const auto scheme = media.find("://"); scheme != std::string::npos) media.erase(0, scheme + 3);
  media = media.substr(0, media.find('/'));
  return provider::marketbeat::SiteConfig{endpoints.base_url("marketbeat.www"), std::move(media)};
}

std::expected<std::shared_ptr<EarningsCallService>, AppError> earnings_call_client(AppState& state) {
  auto& cell = state.earnings_call_client_slot();
  if (const auto* held = cell.get()) return *held;
  // The directory is checked before the client is built, and no failure fills the slot, so the
  // next call starts afresh.
  const auto* dir = state.earnings_documents_dir();
  if (dir == nullptr) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  auto client = mb::EarningsCallClient::create(marketbeat_site(state));
  if (!client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto built = EarningsCallService::create(*dir, std::make_shared<mb::EarningsCallClient>(std::move(*client)));
  return cell.offer(std::move(built));
}

// ---- board ---------------------------------------------------------------------------------

async::Task<CallResult<std::shared_ptr<const CachedBoard>>> EarningsCallService::fetch_board() const {
  // Taken before the request, so the board's shown time is never later than the moment its page
  // arrived.
  const auto fetched_at = async::wall_now();
  const std::string board_url = client_->site().origin + "/earnings/live-conference-calls/";
  auto page = co_await client_->fetch_page(board_url);
  if (!page) co_return std::unexpected(site_failure(std::move(page.error())));
  auto cached = std::make_shared<CachedBoard>();
  cached->board.calls = mb::parse_calls_board(*page, fetched_at, client_->site().origin);
  cached->board.fetched_at = fetched_at;
  // Freshness counts from the end of parsing, so a slow download does not shorten the time the
  // board may be served.
  cached->stored_at = async::now();
  co_return std::shared_ptr<const CachedBoard>(std::move(cached));
}

async::Task<CallResult<std::shared_ptr<const CachedBoard>>> EarningsCallService::refresh_board() {
  {
    auto held = co_await board_.lock();
    // Stored by a refresh that ended while this one was being started.
    if (*held && younger_than(**held, kBoardFreshFor)) co_return *held;
  }
  // No lock is held during the fetch, so other callers can still read the old board meanwhile.
  auto fetched = co_await fetch_board();
  auto held = co_await board_.lock();
  if (fetched) {
    *held = *fetched;
  } else if (*held && !younger_than(**held, kBoardFallbackAge)) {
    // After a failure, a board too old to stand in is dropped, while a younger one stays for
    // board() to answer with. The failure is returned in both cases.
    held->reset();
  }
  co_return fetched;
}

async::Task<CallResult<domain::EarningsCallsBoard>> EarningsCallService::board() {
  {
    auto held = co_await board_.lock();
    if (*held && younger_than(**held, kBoardFreshFor)) co_return (*held)->board;
  }
  // The load shares ownership of the service, which therefore must itself be held by a shared
  // pointer, and stays valid even if the caller lets go of it.
  auto self = shared_from_this();
  auto refresh = [self](async::CancellationToken) { return self->refresh_board(); };
  // There is one board, so every caller uses the key 0. The token passed belongs to no caller.
  auto outcome = co_await board_loads_.run(0, async::CancellationToken(), refresh);
  // Two layers can fail: the outer one is the load's own run, the inner one the result of
  // refresh_board.
  if (outcome && *outcome) co_return (**outcome)->board;
  // Every caller of a failed refresh answers the board it would have replaced while that one
  // is younger than the fallback age.
  {
    auto held = co_await board_.lock();
    if (*held && younger_than(**held, kBoardFallbackAge)) co_return (*held)->board;
  }
  if (!outcome) co_return std::unexpected(site_failure(std::string(mb::kPageUnreachable)));
  co_return std::unexpected(outcome->error());
}

// ---- detail --------------------------------------------------------------------------------

async::Task<CallResult<std::shared_ptr<const CachedDetail>>> EarningsCallService::fetch_detail(
    std::string url, std::string event_date) const {
  const std::string reports = client_->site().origin + "/earnings/reports/";
  // Checked before any request, so only report pages under the configured origin are fetched.
  if (!url.starts_with(reports)) {
    co_return std::unexpected(EarningsCallFailure{"that is not a MarketBeat earnings report", false});
  }
  auto page = co_await client_->fetch_page(url);
  if (!page) co_return std::unexpected(site_failure(std::move(page.error())));
  auto detail = mb::parse_call_detail(*page, url, event_date, client_->site().media_host);
  // The media reply only adds to a detail already parsed from the page. If that second request
  // fails, the detail is still returned and cached, without the addition.
  if (auto form = mb::conference_call_form(*page)) {
    auto reply = co_await client_->call_media(url, std::move(*form));
    if (reply) {
      mb::apply_call_media(detail, *reply, client_->site().media_host);
    } else {
      kova::log::debug("kova.marketbeat", "call_media_unavailable", {{"url", url}, {"reason", reply.error()}});
    }
  }
  auto cached = std::make_shared<CachedDetail>();
  cached->detail = std::move(detail);
  cached->stored_at = async::now();
  co_return std::shared_ptr<const CachedDetail>(std::move(cached));
}

namespace {

bool detail_fresh(const CachedDetail& cached) {
  // The limit depends on the audio state, so a call with a replay can be kept for a different time
  // than one whose page may still change. Both limits are cast to one type because the conditional
  // needs it.
  const auto limit = cached.detail.audio == domain::EarningsCallAudio::Replay
                         ? std::chrono::duration_cast<async::Duration>(kDetailFreshReplay)
                         : std::chrono::duration_cast<async::Duration>(kDetailFreshOther);
  return younger_than(cached, limit);
}

}  // namespace

async::Task<CallResult<std::shared_ptr<const CachedDetail>>> EarningsCallService::load_detail(std::string url,
                                                                                             std::string event_date) {
  {
    auto cache = co_await details_.lock();
    // Stored by a load that ended while this one was being started.
    if (const auto it = cache->find(url); it != cache->end() && detail_fresh(*it->second)) co_return it->second;
  }
  auto fetched = co_await fetch_detail(url, event_date);
  auto cache = co_await details_.lock();
  if (!fetched) {
    cache->erase(url);
    co_return fetched;
  }
  // A new address arriving at a full cache empties it completely, which keeps the size within the
  // limit without tracking use. Replacing an address already held clears nothing.
  if (cache->size() >= kDetailCacheLimit && !cache->contains(url)) cache->clear();
  (*cache)[url] = *fetched;
  co_return fetched;
}

async::Task<CallResult<domain::EarningsCallDetail>> EarningsCallService::detail(std::string url,
                                                                               std::string event_date) {
  {
    // A fresh detail is copied out under the lock, so the caller's copy is independent of later
    // reloads.
    auto cache = co_await details_.lock();
    if (const auto it = cache->find(url); it != cache->end() && detail_fresh(*it->second)) {
      co_return it->second->detail;
    }
  }
  auto self = shared_from_this();
  // The address and date are captured by value, since the load may run after this call's own
  // arguments are gone.
  auto load = [self, url, event_date](async::CancellationToken) { return self->load_detail(url, event_date); };
  auto outcome = co_await detail_loads_.run(url, async::CancellationToken(), load);
  if (!outcome) co_return std::unexpected(site_failure(std::string(mb::kPageUnreachable)));
  if (!*outcome) co_return std::unexpected(outcome->error());
  co_return (**outcome)->detail;
}

std::size_t EarningsCallService::cached_details() {
  // Does not wait: while another holder has the lock the answer is 0, so 0 does not prove that the
  // cache is empty.
  auto cache = details_.try_lock();
  return cache ? (*cache)->size() : 0;
}

// ---- transcript and document ---------------------------------------------------------------

async::Task<CallResult<domain::EarningsCallTranscript>> EarningsCallService::transcript(std::string url) {
  {
    auto cache = co_await transcript_cache_.lock();
    if (const auto it = cache->find(url); it != cache->end() && younger_than(it->second, kTranscriptFreshFor)) {
      co_return it->second.transcript;
    }
  }
  // Comes after the cache lookup because a cached address has already passed this test.
  auto accepted = mb::media_file_url(url, client_->site().media_host);
  if (!accepted) co_return std::unexpected(EarningsCallFailure{"that is not an earnings-call transcript", false});
  const auto fetched_at = async::wall_now();
  const std::string accept(kTranscriptAccept);
  auto bytes = co_await client_->fetch_file(url, accept, kMaxTranscriptBytes);
  if (!bytes) co_return std::unexpected(site_failure(std::move(bytes.error())));
  // The sections' names are upper-cased with ICU.
  if (auto icu = libicu::needed(); !icu) co_return std::unexpected(EarningsCallFailure{std::move(icu.error()), false});
  auto parsed = mb::parse_transcript(mb::decode_utf8_lossy(*bytes), fetched_at);
  {
    auto cache = co_await transcript_cache_.lock();
    // Clearing first means that at most one transcript is held, the latest stored; asking for two
    // in turn fetches each time.
    cache->clear();
    cache->emplace(url, CachedTranscript{parsed, async::now()});
  }
  co_return parsed;
}

async::Task<CallResult<std::string>> EarningsCallService::document(std::string url) {
  const std::filesystem::path path = documents_dir_ / earnings_call_document_file_name(url);
  const std::string path_text = mb::decode_utf8_lossy(path.string());
  auto probe = [path] {
    std::error_code error;
    // symlink_status does not follow links, so a link counts as present even if its target is
    // gone. An error counts as absent and leads to a download.
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
  };
  // File system calls can block, so both the probe and the save go through run_blocking.
  const bool present = co_await async::run_blocking(probe);
  // A saved document is answered without any request. Its address is not tested here, and only its
  // hash goes into the path.
  if (present) co_return path_text;
  if (!mb::media_file_url(url, client_->site().media_host)) {
    co_return std::unexpected(EarningsCallFailure{"that is not an earnings-call document", false});
  }
  const std::string accept(kDocumentAccept);
  auto bytes = co_await client_->fetch_file(url, accept, kMaxDocumentBytes);
  if (!bytes) co_return std::unexpected(site_failure(std::move(bytes.error())));
  // Shared so that copying the save function copies a pointer and not the whole document.
  auto body = std::make_shared<std::string>(std::move(*bytes));
  auto save = [path, body] { return save_download(path, *body); };
  const bool saved = co_await async::run_blocking(save);
  if (!saved) co_return std::unexpected(EarningsCallFailure{"that document could not be saved", true});
  // The text form is for the caller only; the probe and the save use the original path, since
  // lossy decoding may alter unusual names.
  co_return path_text;
}

}  // namespace kova::app
