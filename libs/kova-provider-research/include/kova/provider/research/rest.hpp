// The community library client: every request carries the public key and the user's bearer
// token, answers are sorted into four failure kinds, and rows are read by rows.hpp. No request
// is retried; a retry is a new command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/research/rows.hpp"

namespace kova::provider::research {

enum class CommunityErrorKind : std::uint8_t {
  Unreachable,  // not sent, no status in time, or a status that is neither 2xx nor listed below
  SignedOut,    // 401, 403
  Refused,      // 400, 404, 409, 413, 422; also what the client refuses before sending
  Unexpected,   // a 2xx answer whose body did not arrive whole or is not the expected rows
  Redirected,   // a redirect to another address, not followed (the request carries the token)
};

// The user's sentence of a kind.
std::string_view community_error_message(CommunityErrorKind kind) noexcept;
// The kind of a status outside 2xx.
CommunityErrorKind kind_for_status(int status) noexcept;

template <class T>
using CommunityResult = std::expected<T, CommunityErrorKind>;

// Where a sync stopped: the last row's time and, for rows sharing that time, its id.
struct SyncCursor {
  std::string at;
  std::optional<std::string> id;

  bool operator==(const SyncCursor&) const = default;
};
// One text for the local cursor table: the time alone, or time, U+001F and id.
std::string encode_cursor(const SyncCursor& cursor);
SyncCursor decode_cursor(std::string_view text);

struct TickerPair {
  std::string symbol;
  bool is_primary = false;
};

struct PublisherOptions {
  std::string base_url;  // no trailing "/"
  std::string anon_key;
  std::filesystem::path research_folder;
  std::chrono::milliseconds rest_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds file_limit{std::chrono::seconds(180)};
  std::uint64_t max_document_bytes = 52'428'800;
};

// A download under way: its body piece by piece as it arrives, never past the limit it was
// opened with. Dropping it ends the transfer.
class DocumentDownload {
 public:
  DocumentDownload(http::BodyStream stream, std::uint64_t limit) : stream_(std::move(stream)), limit_(limit) {}

  // The next piece; none at the body's end. Refused once the body runs past the limit, Unreachable
  // when it cannot be read (cut off, timed out).
  async::Task<CommunityResult<std::optional<std::string>>> next();

 private:
  http::BodyStream stream_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
};

class ResearchPublisher {
 public:
  ResearchPublisher(http::Client client, PublisherOptions options);

  const std::string& base_url() const { return options_.base_url; }
  const std::filesystem::path& research_folder() const { return options_.research_folder; }
  const PublisherOptions& options() const { return options_; }
  // Held for a whole catalogue sync, by nothing else.
  async::Mutex<>& sync_lock() { return sync_lock_; }

  // Oldest first, at most 1000, strictly after the cursor.
  async::Task<CommunityResult<std::vector<WithdrawalRow>>> withdrawals_since(const std::string& token,
                                                                             const std::optional<SyncCursor>& cursor) const;
  // Oldest change first, at most `limit`, strictly after the cursor.
  async::Task<CommunityResult<std::vector<ReportRow>>> reports_since(const std::string& token,
                                                                     const std::optional<SyncCursor>& cursor,
                                                                     std::uint32_t limit) const;
  async::Task<CommunityResult<std::vector<TickerRow>>> tickers_for(const std::string& token,
                                                                   const std::vector<std::string>& report_ids) const;
  async::Task<CommunityResult<bool>> is_curator(const std::string& token) const;
  // Nothing is sent for no tickers.
  async::Task<CommunityResult<void>> set_tickers(const std::string& token, const std::string& report_id,
                                                 const std::vector<TickerPair>& tickers) const;
  async::Task<CommunityResult<std::vector<BodyRow>>> body_rows(const std::string& token,
                                                               const std::string& report_id) const;
  async::Task<CommunityResult<std::vector<InsideHitRow>>> search_inside(const std::string& token,
                                                                        const std::string& query,
                                                                        std::uint32_t limit) const;
  // The PDF's bytes, at most max_document_bytes; the object path's segments are
  // percent-encoded, and an empty path, one with "..", or one starting with "/" is refused
  // without a request.
  async::Task<CommunityResult<std::string>> download(const std::string& token, const std::string& object_path) const;
  // The same request, answered once its status is in: the body is then read piece by piece, so
  // that it need not be held whole. An announced length past max_document_bytes is refused
  // before any of the body is read.
  async::Task<CommunityResult<DocumentDownload>> open_download(const std::string& token,
                                                               const std::string& object_path) const;

  // Publishing: the PDF into the storage bucket (overwriting an earlier upload of the same
  // path), then the row, answered by the hosted row. The path is checked as for a download.
  async::Task<CommunityResult<void>> upload(const std::string& token, const std::string& object_path,
                                            std::string bytes) const;
  // Unexpected when the answer is not a non-empty array of rows.
  async::Task<CommunityResult<ReportRow>> insert_report(const std::string& token, std::string row_json) const;
  // Changes one hosted row (a new description, or its status); `what` names the change in the
  // log line ("update", "withdraw").
  async::Task<CommunityResult<void>> patch_report(const std::string& token, const std::string& report_id,
                                                  std::string row_json, std::string_view what) const;
  async::Task<CommunityResult<void>> clear_tickers(const std::string& token, const std::string& report_id) const;

 private:
  template <class Row>
  async::Task<CommunityResult<std::vector<Row>>> get_rows(const std::string& token, std::string_view table,
                                                          std::vector<std::pair<std::string, std::string>> query) const;
  http::Request request(http::Method method, std::string path, const std::string& token) const;

  http::Client client_;
  PublisherOptions options_;
  mutable async::Mutex<> sync_lock_;
};

}  // namespace kova::provider::research
