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
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/hash/siphash.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/marketbeat/parse.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app {

namespace mb = provider::marketbeat;

namespace {

constexpr std::string_view kTranscriptAccept = "application/jsonl,text/plain,*/*";
constexpr std::string_view kDocumentAccept = "application/pdf,*/*;q=0.8";

EarningsCallFailure site_failure(std::string text) { return EarningsCallFailure{std::move(text), true}; }

template <class T>
bool younger_than(const T& cached, async::Duration limit) {
  const auto now = async::now();
  const async::Duration age = now > cached.stored_at ? async::Duration(now - cached.stored_at) : async::Duration::zero();
  return age < limit;
}

// Writes the bytes under a name of this download's own, synced, then renames it over the final
// name; the temporary file is removed on any failure. False when the document could not be saved.
bool save_document(const std::filesystem::path& final_path, const std::string& bytes) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string suffix = "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
                             std::to_string(random() & 0xffffff) + ".partial";
  std::filesystem::path partial = final_path;
  partial.replace_extension();
  partial += suffix;
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t written = 0;
  while (ok && written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      ok = errno == EINTR;
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(partial.c_str(), final_path.c_str()) == 0;
  if (!ok) ::unlink(partial.c_str());
  return ok;
}

}  // namespace

std::string earnings_call_document_file_name(std::string_view url) {
  kova::hash::SipHash13 hash;
  hash.write(url);
  const std::uint8_t end = 0xFF;
  hash.write(std::span<const std::uint8_t>(&end, 1));
  char out[24];
  std::snprintf(out, sizeof out, "%016llx.pdf", static_cast<unsigned long long>(hash.finish()));
  return out;
}

provider::marketbeat::SiteConfig marketbeat_site(const AppState& state) {
  const auto& endpoints = state.config().endpoints;
  std::string media = endpoints.base_url("marketbeat.media");
  if (const auto scheme = media.find("://"); scheme != std::string::npos) media.erase(0, scheme + 3);
  media = media.substr(0, media.find('/'));
  return provider::marketbeat::SiteConfig{endpoints.base_url("marketbeat.www"), std::move(media)};
}

std::expected<std::shared_ptr<EarningsCallService>, AppError> earnings_call_client(AppState& state) {
  auto& cell = state.earnings_call_client_slot();
  if (const auto* held = cell.get()) return *held;
  const auto* dir = state.earnings_documents_dir();
  if (dir == nullptr) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  auto client = mb::EarningsCallClient::create(marketbeat_site(state));
  if (!client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto built = EarningsCallService::create(*dir, std::make_shared<mb::EarningsCallClient>(std::move(*client)));
  return cell.offer(std::move(built));
}

// ---- board ---------------------------------------------------------------------------------

async::Task<CallResult<std::shared_ptr<const CachedBoard>>> EarningsCallService::fetch_board() const {
  const auto fetched_at = async::wall_now();
  const std::string board_url = client_->site().origin + "/earnings/live-conference-calls/";
  auto page = co_await client_->fetch_page(board_url);
  if (!page) co_return std::unexpected(site_failure(std::move(page.error())));
  auto cached = std::make_shared<CachedBoard>();
  cached->board.calls = mb::parse_calls_board(*page, fetched_at, client_->site().origin);
  cached->board.fetched_at = fetched_at;
  cached->stored_at = async::now();
  co_return std::shared_ptr<const CachedBoard>(std::move(cached));
}

async::Task<CallResult<domain::EarningsCallsBoard>> EarningsCallService::board() {
  std::shared_ptr<PendingBoard> pending;
  {
    auto slot = co_await board_slot_.lock();
    if (auto* ready = std::get_if<std::shared_ptr<const CachedBoard>>(&slot->state)) {
      if (younger_than(**ready, kBoardFreshFor)) co_return (*ready)->board;
    }
    if (auto* waiting = std::get_if<std::shared_ptr<PendingBoard>>(&slot->state)) {
      pending = *waiting;
    } else {
      pending = std::make_shared<PendingBoard>();
      if (auto* ready = std::get_if<std::shared_ptr<const CachedBoard>>(&slot->state)) pending->older = *ready;
      slot->state = pending;
    }
  }
  auto self = shared_from_this();
  auto init = [self] { return self->fetch_board(); };
  const auto* outcome = co_await pending->cell.get_or_init(init);

  auto slot = co_await board_slot_.lock();
  auto* held = std::get_if<std::shared_ptr<PendingBoard>>(&slot->state);
  const bool holds_cell = held != nullptr && *held == pending;
  if (*outcome) {
    if (holds_cell) slot->state = **outcome;
    co_return (**outcome)->board;
  }
  const bool older_usable = pending->older && younger_than(*pending->older, kBoardFallbackAge);
  if (holds_cell) {
    if (older_usable) {
      slot->state = pending->older;
    } else {
      slot->state = std::monostate{};
    }
  }
  if (older_usable) co_return pending->older->board;
  co_return std::unexpected(outcome->error());
}

// ---- detail --------------------------------------------------------------------------------

async::Task<CallResult<std::shared_ptr<const CachedDetail>>> EarningsCallService::fetch_detail(
    std::string url, std::string event_date) const {
  const std::string reports = client_->site().origin + "/earnings/reports/";
  if (!url.starts_with(reports)) {
    co_return std::unexpected(EarningsCallFailure{"that is not a MarketBeat earnings report", false});
  }
  auto page = co_await client_->fetch_page(url);
  if (!page) co_return std::unexpected(site_failure(std::move(page.error())));
  auto detail = mb::parse_call_detail(*page, url, event_date, client_->site().media_host);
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

async::Task<CallResult<domain::EarningsCallDetail>> EarningsCallService::detail(std::string url,
                                                                               std::string event_date) {
  std::shared_ptr<PendingFetch<CachedDetail>> pending;
  {
    auto cache = co_await detail_cache_.lock();
    const auto it = cache->find(url);
    if (it != cache->end()) {
      if (auto* ready = std::get_if<std::shared_ptr<const CachedDetail>>(&it->second)) {
        const auto limit = (*ready)->detail.audio == domain::EarningsCallAudio::Replay
                               ? std::chrono::duration_cast<async::Duration>(kDetailFreshReplay)
                               : std::chrono::duration_cast<async::Duration>(kDetailFreshOther);
        if (younger_than(**ready, limit)) co_return (*ready)->detail;
      } else {
        pending = std::get<std::shared_ptr<PendingFetch<CachedDetail>>>(it->second);
      }
    } else if (cache->size() >= kDetailCacheLimit) {
      cache->clear();
    }
    if (!pending) {
      pending = std::make_shared<PendingFetch<CachedDetail>>();
      (*cache)[url] = pending;
    }
  }
  auto self = shared_from_this();
  auto init = [self, url, event_date] { return self->fetch_detail(url, event_date); };
  const auto* outcome = co_await pending->cell.get_or_init(init);

  auto cache = co_await detail_cache_.lock();
  const auto it = cache->find(url);
  const bool holds_cell = it != cache->end() &&
                          std::holds_alternative<std::shared_ptr<PendingFetch<CachedDetail>>>(it->second) &&
                          std::get<std::shared_ptr<PendingFetch<CachedDetail>>>(it->second) == pending;
  if (!*outcome) {
    if (holds_cell) cache->erase(it);
    co_return std::unexpected(outcome->error());
  }
  if (holds_cell) it->second = **outcome;
  co_return (**outcome)->detail;
}

std::size_t EarningsCallService::cached_details() {
  auto cache = detail_cache_.try_lock();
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
  auto accepted = mb::media_file_url(url, client_->site().media_host);
  if (!accepted) co_return std::unexpected(EarningsCallFailure{"that is not an earnings-call transcript", false});
  const auto fetched_at = async::wall_now();
  const std::string accept(kTranscriptAccept);
  auto bytes = co_await client_->fetch_file(url, accept, kMaxTranscriptBytes);
  if (!bytes) co_return std::unexpected(site_failure(std::move(bytes.error())));
  auto parsed = mb::parse_transcript(mb::decode_utf8_lossy(*bytes), fetched_at);
  {
    auto cache = co_await transcript_cache_.lock();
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
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
  };
  const bool present = co_await async::run_blocking(probe);
  if (present) co_return path_text;
  if (!mb::media_file_url(url, client_->site().media_host)) {
    co_return std::unexpected(EarningsCallFailure{"that is not an earnings-call document", false});
  }
  const std::string accept(kDocumentAccept);
  auto bytes = co_await client_->fetch_file(url, accept, kMaxDocumentBytes);
  if (!bytes) co_return std::unexpected(site_failure(std::move(bytes.error())));
  auto body = std::make_shared<std::string>(std::move(*bytes));
  auto save = [path, body] { return save_document(path, *body); };
  const bool saved = co_await async::run_blocking(save);
  if (!saved) co_return std::unexpected(EarningsCallFailure{"that document could not be saved", true});
  co_return path_text;
}

}  // namespace kova::app
