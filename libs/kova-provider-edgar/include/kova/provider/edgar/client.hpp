// The one way the program reaches SEC EDGAR: request starts at least 110 ms apart, the contact
// user agent, redirects followed only between the SEC hosts, and every failure as a
// ProviderError of secEdgar. Readers reach the network only through an EdgarFetcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::edgar {

// Outcome of a fetch: a value, not found (nullopt: the server answered 404), or an error.
template <class T>
using Fetched = std::expected<std::optional<T>, ProviderError>;

ProviderError edgar_error(ProviderErrorKind kind, bool retryable = false);

// Base URLs of the three SEC hosts ("https://www.sec.gov", no trailing '/').
struct EdgarEndpoints {
  std::string archive = "https://www.sec.gov";
  std::string data = "https://data.sec.gov";
  std::string search = "https://efts.sec.gov";
};

struct FetchedBody {
  std::string content_type;  // empty when missing or not plain header text
  std::string body;
};

// "Kova Zirurur <contact address of the build>".
std::string default_user_agent();

// True when the URL begins, byte for byte, with one of the three base URLs followed by '/'.
bool is_sec_url(const EdgarEndpoints& endpoints, std::string_view url);
// Letters, digits and "-._~" kept; every other byte as %XX (upper-case hex).
std::string encode_query_value(std::string_view text);
// Largest JSON answer read: the company facts of the largest filers, about 60 MB, with room to
// grow; one byte more is refused before it is parsed. Documents name their own cap per fetch.
inline constexpr std::size_t kMaxJsonBytes = std::size_t{96} << 20;
inline constexpr std::chrono::milliseconds kRequestSpacing{110};

// The layer's settings: starts 110 ms apart, the status table (2xx, 3xx and 404 answered; 400
// InvalidRequest, 401/403 Unauthorized, 429 RateLimited, other statuses Unavailable, all not
// retryable but 5xx), nothing retryable but transport failures and 5xx.
RestEndpointOptions edgar_endpoint_options(std::size_t max_json_bytes = kMaxJsonBytes);

// The transport of the client.
class EdgarFetcher {
 public:
  virtual ~EdgarFetcher() = default;
  // A 404 is not found; a body that is not JSON is MalformedResponse.
  virtual async::Task<Fetched<json::Value>> get_json(std::string url, async::CancellationToken token) = 0;
  // `max_bytes`: the body is refused (MalformedResponse) once it grows past this while it
  // streams; none for no cap.
  virtual async::Task<Fetched<FetchedBody>> get_bytes(std::string url, async::CancellationToken token,
                                                      std::optional<std::size_t> max_bytes = std::nullopt) = 0;
};

struct EdgarClientOptions {
  std::string user_agent = default_user_agent();
  EdgarEndpoints endpoints;
  std::optional<std::string> ca_pem;  // trust only this CA (tests)
  std::size_t max_json_bytes = kMaxJsonBytes;
};

struct TickerDirectory;

class EdgarClient {
 public:
  // InvalidRequest for an empty agent or one holding a control byte; Internal when the HTTP
  // client cannot be built.
  static ProviderResult<std::shared_ptr<EdgarClient>> create(EdgarClientOptions options);
  // A client over another transport (tests).
  EdgarClient(std::shared_ptr<EdgarFetcher> fetcher, EdgarEndpoints endpoints)
      : fetcher_(std::move(fetcher)), endpoints_(std::move(endpoints)) {}

  EdgarFetcher& fetcher() const { return *fetcher_; }
  const EdgarEndpoints& endpoints() const { return endpoints_; }
  std::string archive_url(std::string_view path) const { return endpoints_.archive + std::string(path); }
  std::string data_url(std::string_view path) const { return endpoints_.data + std::string(path); }
  std::string search_url(std::string_view path) const { return endpoints_.search + std::string(path); }

  // The cached ticker directory (directory.hpp owns its contents and lifetime).
  async::RwLock<std::shared_ptr<const TickerDirectory>>& directory_cache() const { return directory_; }

 private:
  std::shared_ptr<EdgarFetcher> fetcher_;
  EdgarEndpoints endpoints_;
  mutable async::RwLock<std::shared_ptr<const TickerDirectory>> directory_;
};

async::Task<Fetched<json::Value>> get_json(const EdgarClient& client, std::string url,
                                           async::CancellationToken token);
// Refuses (InvalidRequest, nothing sent) a URL outside the SEC hosts.
async::Task<Fetched<FetchedBody>> fetch_bytes(const EdgarClient& client, std::string url,
                                              async::CancellationToken token,
                                              std::optional<std::size_t> max_bytes = std::nullopt);
// fetch_bytes with the body decoded as UTF-8, invalid sequences as U+FFFD.
async::Task<Fetched<std::string>> fetch_text(const EdgarClient& client, std::string url,
                                             async::CancellationToken token);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kova::provider::edgar
