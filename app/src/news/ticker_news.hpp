// Company news of one ticker: five outside layers fetched together (Yahoo search, SEC filings,
// corporate actions, Alpaca news, Finnhub company news) and the live feed's own stories, merged
// without repeats, newest first, with a report of what each layer contributed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/news.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "providers/stored_keys.hpp"

namespace kova::http {
class Client;
}
namespace kova::provider::edgar {
class EdgarClient;
struct RecentFiling;
}  // namespace kova::provider::edgar
namespace kova::provider::yfinance {
struct YahooClient;
namespace corporate {
struct CorporateActions;
}
}  // namespace kova::provider::yfinance
namespace kova::provider::alpaca {
struct AlpacaNewsRow;
}
namespace kova::provider::finnhub {
struct FinnhubNewsRow;
}

namespace kova::app {
class AppState;
class NewsHub;
}  // namespace kova::app

namespace kova::app::news_ticker {

inline constexpr std::size_t kMaxTickerBytes = 24;
inline constexpr std::uint32_t kDefaultTickerNewsLimit = 120;
inline constexpr std::uint32_t kMaxTickerNewsLimit = 300;

// A layer that needs no credential: its stories, or why it failed.
using LayerResult = std::expected<std::vector<domain::NewsItem>, provider::ProviderError>;
// A layer that needs a stored credential: not configured, its stories, or the sentence of its
// failure.
struct NotConfigured {
  bool operator==(const NotConfigured&) const = default;
};
struct LayerFailed {
  std::string sentence;
  bool operator==(const LayerFailed&) const = default;
};
using LayerOutcome = std::variant<NotConfigured, std::vector<domain::NewsItem>, LayerFailed>;

// What the five outside layers are asked with. A layer whose endpoint may not be contacted
// (tests that did not replace it) fails as unreachable without a request.
struct OutsideLayers {
  std::shared_ptr<const http::Client> search_client;  // Yahoo search
  std::string search_base;
  bool search_reachable = true;
  std::shared_ptr<const provider::yfinance::YahooClient> data_client;  // corporate actions
  bool data_reachable = true;
  std::shared_ptr<provider::edgar::EdgarClient> edgar;
  bool edgar_reachable = true;
  std::optional<AlpacaCredentials> alpaca;  // none: not configured
  std::string alpaca_base;
  bool alpaca_reachable = true;
  std::shared_ptr<const secret_store::SecretBytes> finnhub_key;  // null: not configured
  std::string finnhub_base;
  bool finnhub_reachable = true;
};

struct LayerResults {
  LayerResult yahoo;
  LayerResult filings;
  LayerResult corporate_actions;
  LayerOutcome alpaca;
  LayerOutcome finnhub;
};

// Fetches the five outside layers at once and answers when all have ended. `ticker` is already
// trimmed and upper-cased. Never fails as a whole.
async::Task<LayerResults> load_ticker_news(std::string ticker, OutsideLayers layers, async::CancellationToken token);

// The row mappings of the layers.
std::optional<domain::NewsItem> news_from_finnhub_row(provider::finnhub::FinnhubNewsRow row, std::string_view ticker);
std::optional<domain::NewsItem> news_from_alpaca_row(const provider::alpaca::AlpacaNewsRow& row, std::string_view ticker);
domain::NewsItem news_from_filing(const provider::edgar::RecentFiling& filing, std::string_view ticker);
// At most the 12 newest dividends, then at most the 12 newest splits.
std::vector<domain::NewsItem> news_from_corporate_actions(const provider::yfinance::corporate::CorporateActions& actions,
                                                          std::string_view ticker);

// Appends the layer's report and answers its stories (none on failure).
std::vector<domain::NewsItem> note_layer_result(std::vector<domain::TickerNewsSource>& sources,
                                                domain::TickerNewsLayer layer, LayerResult result,
                                                std::string_view failure_note);
std::vector<domain::NewsItem> note_layer_outcome(std::vector<domain::TickerNewsSource>& sources,
                                                 domain::TickerNewsLayer layer, LayerOutcome outcome,
                                                 std::string_view unconfigured_note);

// The reports in their fixed order and the stories merged (first id wins, walking filings,
// corporate actions, live feed, Alpaca, Yahoo, Finnhub), dated ones newest first, then cut to
// the effective limit (120 for 0, else at most 300).
domain::TickerNews merge_ticker_news(std::string ticker, std::uint32_t limit, std::vector<domain::NewsItem> live,
                                     LayerResults results, std::string fetched_at);

// The assembly both entries run: InvalidMarketRequest for a ticker blank after trimming.
async::Task<std::expected<domain::TickerNews, AppError>> assemble_ticker_news(std::string ticker, std::uint32_t limit,
                                                                              std::vector<domain::NewsItem> live,
                                                                              OutsideLayers layers,
                                                                              async::CancellationToken token);

// News for one symbol, for callers outside the commands (the Python widget bridge): the same
// layers and merge as get_ticker_news; the ticker only has to be non-blank; a limit of 0 means
// the default. Errors: InvalidMarketRequest, the hub's or SEC client's getter error,
// CredentialVaultUnavailable, CredentialOperationFailed.
async::Task<std::expected<domain::TickerNews, AppError>> ticker_news_for_python(AppState& state, std::string ticker,
                                                                                std::uint32_t limit);

}  // namespace kova::app::news_ticker

namespace kova::app::commands {

// The company news of the request's ticker (1 to 24 bytes of ASCII letters, digits, "-" and "."
// after trimming).
async::Task<Result<domain::TickerNews>> get_ticker_news(Context& ctx, const domain::TickerNewsRequest& request);

}  // namespace kova::app::commands
