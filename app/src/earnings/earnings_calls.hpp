// The earnings-call service shared by the four earnings-call commands: the site client, the
// documents folder, and the board, detail and transcript caches. One fetch serves every caller
// that asks for the same board or report page at the same time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/app_error.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/domain/earnings_calls.hpp"
#include "kova/provider/marketbeat/client.hpp"

namespace kova::app {

class AppState;

inline constexpr std::size_t kMaxRequestUrlBytes = 2048;
inline constexpr std::chrono::seconds kBoardFreshFor{60};
inline constexpr std::chrono::seconds kBoardFallbackAge{600};
inline constexpr std::chrono::seconds kDetailFreshReplay{1800};
inline constexpr std::chrono::seconds kDetailFreshOther{45};
inline constexpr std::size_t kDetailCacheLimit = 64;
inline constexpr std::chrono::seconds kTranscriptFreshFor{4};
inline constexpr std::uint64_t kMaxTranscriptBytes = 16'777'216;
inline constexpr std::uint64_t kMaxDocumentBytes = 50'331'648;

// A lower-case text shown as it is, and whether trying again may help.
struct EarningsCallFailure {
  std::string message;
  bool retryable = true;
  bool operator==(const EarningsCallFailure&) const = default;
};
template <class T>
using CallResult = std::expected<T, EarningsCallFailure>;

struct CachedBoard {
  domain::EarningsCallsBoard board;
  async::Instant stored_at{};
};
struct CachedDetail {
  domain::EarningsCallDetail detail;
  async::Instant stored_at{};
};
struct CachedTranscript {
  domain::EarningsCallTranscript transcript;
  async::Instant stored_at{};
};

class EarningsCallService : public std::enable_shared_from_this<EarningsCallService> {
 public:
  EarningsCallService(std::filesystem::path documents_dir, std::shared_ptr<provider::marketbeat::EarningsCallClient> client)
      : documents_dir_(std::move(documents_dir)), client_(std::move(client)) {}
  static std::shared_ptr<EarningsCallService> create(std::filesystem::path documents_dir,
                                                     std::shared_ptr<provider::marketbeat::EarningsCallClient> client) {
    return std::make_shared<EarningsCallService>(std::move(documents_dir), std::move(client));
  }

  async::Task<CallResult<domain::EarningsCallsBoard>> board();
  // url trimmed; event_date from the URL as received ("" when it has none).
  async::Task<CallResult<domain::EarningsCallDetail>> detail(std::string url, std::string event_date);
  async::Task<CallResult<domain::EarningsCallTranscript>> transcript(std::string url);
  // The full path of the saved PDF.
  async::Task<CallResult<std::string>> document(std::string url);

  const std::filesystem::path& documents_dir() const { return documents_dir_; }
  const provider::marketbeat::EarningsCallClient& client() const { return *client_; }

  // Test access to the caches.
  std::size_t cached_details();

 private:
  async::Task<CallResult<std::shared_ptr<const CachedBoard>>> fetch_board() const;
  // The one refresh of every caller: stores the board it fetched; after a failure, drops a
  // stored board too old to answer in its place.
  async::Task<CallResult<std::shared_ptr<const CachedBoard>>> refresh_board();
  async::Task<CallResult<std::shared_ptr<const CachedDetail>>> fetch_detail(std::string url,
                                                                            std::string event_date) const;
  // The one load of a report page for every caller: stores the detail, or forgets the URL.
  async::Task<CallResult<std::shared_ptr<const CachedDetail>>> load_detail(std::string url, std::string event_date);

  std::filesystem::path documents_dir_;
  std::shared_ptr<provider::marketbeat::EarningsCallClient> client_;
  async::Mutex<std::shared_ptr<const CachedBoard>> board_;
  async::KeyedSingleFlight<int, CallResult<std::shared_ptr<const CachedBoard>>> board_loads_;
  async::Mutex<std::unordered_map<std::string, std::shared_ptr<const CachedDetail>>> details_;
  async::KeyedSingleFlight<std::string, CallResult<std::shared_ptr<const CachedDetail>>> detail_loads_;
  async::Mutex<std::unordered_map<std::string, CachedTranscript>> transcript_cache_;
};

// 16 lower-case hex digits of SipHash-1-3 (zero keys) over the text's bytes and one 0xFF, + ".pdf".
std::string earnings_call_document_file_name(std::string_view url);

// The site's origin and media host from the "marketbeat.*" rows.
provider::marketbeat::SiteConfig marketbeat_site(const AppState& state);

// The shared service: StorageUnavailable before the documents folder is recorded,
// ProviderOperationFailed when the site client cannot be built.
std::expected<std::shared_ptr<EarningsCallService>, AppError> earnings_call_client(AppState& state);

}  // namespace kova::app
