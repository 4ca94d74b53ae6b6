// The intraday market map: the index universe from two public CSV files (constituents and an
// index fund's holdings, cached for six hours), Yahoo spark quotes in batches of 20, and the
// assembly of the map with its sectors, tile groups and movers.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/intraday_market_map.hpp"
#include "kova/http/client.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/intraday_market_map_source.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::yfinance::imap {

// ---- Universe -------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kUniverseLifetime{21600};
inline constexpr std::size_t kMinConstituents = 490;
inline constexpr std::string_view kConstituentsPath = "/datasets/s-and-p-500-companies/main/data/constituents.csv";
inline constexpr std::string_view kHoldingsPath = "/us/products/239726/ishares-core-s-p-500-etf/latest-holdings.csv";

// One cleaned row of the constituents list.
struct IndexConstituent {
  std::string ticker;           // normalize_ticker of "Symbol"; never empty
  std::string provider_ticker;  // "." -> "-"
  std::string name;             // "Security", trimmed; never empty
  std::string sector;           // "GICS Sector" or "Unclassified"
  std::string sub_industry;     // "GICS Sub-Industry" or "Unclassified"
  std::string map_group;
  std::string cik;
  std::optional<std::string> date_added;
  bool operator==(const IndexConstituent&) const = default;
};

using Weights = std::unordered_map<std::string, kova::Decimal>;

struct Holdings {
  Weights weights;  // normalised ticker -> weight in percent, always > 0
  std::optional<std::string> as_of;
};

struct IndexUniverse {
  std::vector<IndexConstituent> constituents;  // file order
  Weights weights;
  std::optional<std::string> holdings_as_of;
};

using CsvRecord = std::vector<std::string>;

std::vector<CsvRecord> parse_csv_records(std::string_view text);
// Field text -> column; a repeated text keeps its last column.
std::unordered_map<std::string, std::size_t> header_index(const CsvRecord& header);

// Trimmed, ASCII upper-cased, and the two share classes spelt "BRK.B" and "BF.B".
std::string normalize_ticker(std::string_view text);
std::string provider_ticker(std::string_view ticker);
std::string text_or_unclassified(std::string_view text);
// The tile group of a member: three groups for information technology, else the sub-industry.
std::string map_group(std::string_view sector, std::string_view sub_industry);
// "%" and "," dropped, trimmed, then plain or exponent notation; none otherwise.
std::optional<kova::Decimal> decimal_from_text(std::string_view text);

ProviderResult<std::vector<IndexConstituent>> parse_constituents_csv(std::string_view text);
ProviderResult<Holdings> parse_holdings_csv(std::string_view text);
// At least 490 constituents, 98 percent of them weighted; MalformedResponse otherwise.
ProviderResult<void> check_universe(const IndexUniverse& universe);

// ---- Requests -------------------------------------------------------------------------------

// One GET of a full address, body as text. Cancelled, Unavailable (logged send failure or a
// status outside 2xx) or MalformedResponse (unreadable body).
async::Task<ProviderResult<std::string>> fetch_text(http::Client client, std::string url,
                                                    async::CancellationToken token);
// Both downloads at once; the first failure ends the pair and abandons the other.
async::Task<ProviderResult<std::pair<std::string, std::string>>> download_pair(http::Client client,
                                                                               std::string constituents_url,
                                                                               std::string holdings_url,
                                                                               async::CancellationToken token);

// ---- Quotes ---------------------------------------------------------------------------------

inline constexpr std::size_t kSparkBatchSize = 20;
inline constexpr std::size_t kSparkInFlight = 4;

struct SparkQuote {
  kova::Decimal last;
  kova::Decimal previous_close;
  kova::Decimal change;
  kova::Decimal change_percent;
  bool operator==(const SparkQuote&) const = default;
};

using SparkQuotes = std::unordered_map<std::string, SparkQuote>;

// A number by its text, a string through decimal_from_text; none for anything else.
std::optional<kova::Decimal> json_decimal(const kova::json::Value& value);
std::vector<kova::Decimal> positive_closes(const kova::json::Array& closes);
// Never fails: an answer of another shape gives an empty map.
SparkQuotes parse_spark_quotes(const kova::json::Value& answer);

// The symbols in batches of 20, at most four requests in flight, merged in batch order.
// Failed batches only leave their symbols without a quote; the only error is Cancelled.
async::Task<ProviderResult<SparkQuotes>> fetch_spark_quotes(http::Client client, std::string query_host,
                                                            std::vector<std::string> symbols,
                                                            async::CancellationToken token);

// ---- Assembly -------------------------------------------------------------------------------

struct IndexDefinition {
  std::string_view symbol;
  std::string_view label;
  domain::IntradayMarketMapWeighting weighting;
  std::string_view weights_source;
};
const IndexDefinition& index_definition(domain::IntradayMarketMapIndex index);

std::vector<IndexConstituent> select_members(const IndexUniverse& universe, domain::IntradayMarketMapIndex index);

// The weight-weighted mean change of the quoted members with a positive weight; 0 without.
kova::Decimal weighted_change(const std::vector<const domain::IntradayMarketMapMember*>& members);
domain::IntradayMarketMapGroup summarize_group(std::string name,
                                               const std::vector<const domain::IntradayMarketMapMember*>& members);

using SectorTiles = std::map<std::string, std::vector<const domain::IntradayMarketMapMember*>>;
// One node per sector in name order, each with its tile groups, heaviest first.
std::vector<domain::IntradayMarketMapSector> group_sectors(SectorTiles sectors);

// The map of an index from a universe and the quotes, assembled at `now`.
domain::IntradayMarketMap assemble_market_map(domain::IntradayMarketMapIndex index, const IndexUniverse& universe,
                                              bool universe_stale, const SparkQuotes& quotes,
                                              kova::timetext::Instant now);

// ---- Client ---------------------------------------------------------------------------------

struct MarketMapEndpoints {
  std::string query_host;        // Yahoo query host 1 (spark)
  std::string constituents_url;  // full address of the constituents list
  std::string holdings_url;      // full address of the fund's holdings file
};

struct UniverseLoad {
  IndexUniverse universe;
  bool stale = false;  // a refresh failed and an older universe was used
};

class IntradayMarketMapClient final : public IntradayMarketMapSource {
 public:
  IntradayMarketMapClient(http::Client client, MarketMapEndpoints endpoints);
  ~IntradayMarketMapClient() override;
  // The market map's own client; one that cannot be built gives Unavailable.
  static ProviderResult<std::shared_ptr<IntradayMarketMapClient>> build(MarketMapEndpoints endpoints,
                                                                        const clients::ClientEnvironment& env = {});

  ProviderId id() const noexcept override { return ProviderId::YFinance; }
  async::Task<ProviderResult<domain::IntradayMarketMap>> load_intraday_market_map(
      domain::IntradayMarketMapIndex index, async::CancellationToken token) override;

  // The cached universe while younger than six hours, else both files again; a failed
  // refresh falls back to the cached universe of any age, marked stale.
  async::Task<ProviderResult<UniverseLoad>> load_universe(async::CancellationToken token);

  const http::Client& client() const noexcept { return client_; }

  struct Cache;

 private:
  http::Client client_;
  MarketMapEndpoints endpoints_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace kova::provider::yfinance::imap
