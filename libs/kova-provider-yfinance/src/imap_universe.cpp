// The market map's index universe: the constituents list and the fund's holdings file, read
// from CSV, checked, and cached for six hours with a stale fallback.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/yfinance/imap.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::imap {

namespace {

// Downloads two CSV files, joins them by ticker into an IndexUniverse and keeps the last good one
// in a cache shared by a client's callers. load_universe answers from a fresh entry or enters a
// single flight running shared_refresh, which calls refresh_universe: download_pair, the two
// parsers, then check_universe. An entry is replaced only after that whole chain succeeds, so a
// bad download cannot displace a good universe. normalize_ticker supplies the common key for both
// files and for the spark quotes.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ProviderError malformed() { return yahoo_error(ProviderErrorKind::MalformedResponse); }

// A missing column and a row too short to reach it both read as an empty cell, so callers need no
// bounds checks. The view points into the row and must not outlive it.
std::string_view cell(const CsvRecord& row, const std::unordered_map<std::string, std::size_t>& index,
                      std::string_view header) {
  const auto found = index.find(std::string(header));
  if (found == index.end() || found->second >= row.size()) return {};
  return row[found->second];
}

bool all_empty(const CsvRecord& record) {
  return std::all_of(record.begin(), record.end(), [](const std::string& f) { return f.empty(); });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// One pass with a single quoted flag. The text "a ""b"", c",d gives two fields: a "b", c and then
// d. A quote left open makes the rest of the text part of the last field.
std::vector<CsvRecord> parse_csv_records(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<CsvRecord> records;
  CsvRecord record;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        // Skips the second quote of a doubled pair, which would otherwise be read as the closing
        // one.
        ++i;
      } else {
        quoted = false;
      }
      // Bypasses the switch, so commas, line feeds and carriage returns inside quotes stay part of
      // the field.
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;  // anywhere in a field, not only at its start
        break;
      case ',':
        record.push_back(std::move(field));
        field.clear();
        break;
      case '\n':
        record.push_back(std::move(field));
        field.clear();
        // A blank line, or one of bare commas, is dropped here. The clear that follows matters
        // because a moved-from record has no guaranteed content.
        if (!all_empty(record)) records.push_back(std::move(record));
        record.clear();
        break;
      // Dropped outside quotes, so CRLF and LF files read alike; a carriage return alone does not
      // end a record.
      case '\r':
        break;
      default:
        field.push_back(c);
    }
  }
  // Saves a last line that has no line feed. Testing the record as well as the field keeps "a," as
  // two fields, the second empty.
  if (!record.empty() || !field.empty()) {
    record.push_back(std::move(field));
    records.push_back(std::move(record));
  }
  return records;
}

// Names are matched exactly, without trimming or case folding; for a repeated name the last column
// wins.
std::unordered_map<std::string, std::size_t> header_index(const CsvRecord& header) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < header.size(); ++i) index[header[i]] = i;
  return index;
}

// The two listed share classes are brought to their dotted form, so " brk-b " becomes "BRK.B". Any
// other ticker is just trimmed and upper-cased, keeping its dashes.
std::string normalize_ticker(std::string_view text) {
  std::string ticker = kova::text::to_ascii_upper(kova::text::trim(text));
  if (ticker == "BRK-B" || ticker == "BRKB") return "BRK.B";
  if (ticker == "BF-B" || ticker == "BFB") return "BF.B";
  return ticker;
}

// The opposite direction, for requests: every dot becomes a dash, so "BRK.B" is asked for as
// "BRK-B".
std::string provider_ticker(std::string_view ticker) {
  std::string out(ticker);
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

std::string text_or_unclassified(std::string_view text) {
  const auto trimmed = kova::text::trim(text);
  return trimmed.empty() ? std::string("Unclassified") : std::string(trimmed);
}

// Sectors other than Information Technology keep their sub-industry as the group; the sector name
// must match exactly.
std::string map_group(std::string_view sector, std::string_view sub_industry) {
  if (sector != "Information Technology") return std::string(sub_industry);
  const std::string lower = kova::text::to_ascii_lower(sub_industry);
  // This test must come before the hardware one: "Semiconductor Materials & Equipment" contains
  // "equipment" too and would otherwise land in "Hardware".
  if (contains(lower, "semiconductor") || contains(lower, "electronic")) {
    return "Electronic Components and Manufacturing";
  }
  if (contains(lower, "hardware") || contains(lower, "equipment") || contains(lower, "distributor")) {
    return "Hardware";
  }
  // Takes whatever matched no keyword, including a sub-industry of "Unclassified".
  return "Software and Consulting";
}

// Percent signs and commas are removed, not interpreted: "1,234.5%" gives 1234.5, with no division
// by 100. Text without an e or E skips the scientific attempt.
std::optional<kova::Decimal> decimal_from_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (c != '%' && c != ',') kept.push_back(c);
  }
  const auto trimmed = kova::text::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  if (auto plain = kova::Decimal::parse(trimmed)) return *plain;
  if (trimmed.find_first_of("eE") == std::string_view::npos) return std::nullopt;
  if (auto scientific = kova::Decimal::parse_scientific(trimmed)) return *scientific;
  return std::nullopt;
}

// The header must be the first record. A missing required column fails the whole file, while a row
// without a ticker or name is merely skipped. "CIK" and "Date added" may be absent, since cell
// then returns an empty view.
ProviderResult<std::vector<IndexConstituent>> parse_constituents_csv(std::string_view text) {
  const auto records = parse_csv_records(text);
  if (records.empty()) return std::unexpected(malformed());
  const auto index = header_index(records.front());
  for (const auto* required : {"Symbol", "Security", "GICS Sector", "GICS Sub-Industry"}) {
    if (!index.contains(required)) return std::unexpected(malformed());
  }
  std::vector<IndexConstituent> constituents;
  // The subtraction cannot wrap, because an empty record list has already returned.
  constituents.reserve(records.size() - 1);
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& row = records[r];
    IndexConstituent member;
    member.ticker = normalize_ticker(cell(row, index, "Symbol"));
    member.name = std::string(kova::text::trim(cell(row, index, "Security")));
    if (member.ticker.empty() || member.name.empty()) continue;
    member.sector = text_or_unclassified(cell(row, index, "GICS Sector"));
    member.sub_industry = text_or_unclassified(cell(row, index, "GICS Sub-Industry"));
    // Needs the sector and sub-industry set just above, with blanks already replaced by
    // "Unclassified".
    member.map_group = map_group(member.sector, member.sub_industry);
    member.provider_ticker = provider_ticker(member.ticker);
    member.cik = std::string(kova::text::trim(cell(row, index, "CIK")));
    const auto added = kova::text::trim(cell(row, index, "Date added"));
    if (!added.empty()) member.date_added = std::string(added);
    constituents.push_back(std::move(member));
  }
  return constituents;
}

// Lines may precede the table, so the header is searched for: a record starting with "Ticker" that
// also has a "Weight (%)" column.
ProviderResult<Holdings> parse_holdings_csv(std::string_view text) {
  const auto records = parse_csv_records(text);
  const auto is_header = [](const CsvRecord& r) {
    return !r.empty() && r.front() == "Ticker" && std::find(r.begin(), r.end(), "Weight (%)") != r.end();
  };
  const auto header = std::find_if(records.begin(), records.end(), is_header);
  if (header == records.end()) return std::unexpected(malformed());

  Holdings holdings;
  // The search stops at the header, so it returns the header itself when no date line exists; the
  // test below relies on that.
  const auto dated = std::find_if(records.begin(), header, [](const CsvRecord& r) {
    return !r.empty() && r.front() == "Fund Holdings as of";
  });
  if (dated != header && dated->size() > 1) {
    const auto as_of = kova::text::trim((*dated)[1]);
    if (!as_of.empty()) holdings.as_of = std::string(as_of);
  }
  const auto index = header_index(*header);
  for (auto row = std::next(header); row != records.end(); ++row) {
    // Without an "Asset Class" column this compares an empty string, so every row is skipped and
    // the weights stay empty.
    if (kova::text::to_ascii_lower(kova::text::trim(cell(*row, index, "Asset Class"))) != "equity") continue;
    std::string ticker = normalize_ticker(cell(*row, index, "Ticker"));
    const auto weight = decimal_from_text(cell(*row, index, "Weight (%)"));
    if (!weight || ticker.empty() || !weight->is_positive()) continue;
    // A ticker listed twice keeps its last weight; the weights are not added up.
    holdings.weights.insert_or_assign(std::move(ticker), *weight);
  }
  return holdings;
}

// Judges the two files together: enough constituents, and a weight for at least 98 percent of
// them. Weights for tickers outside the list are ignored.
ProviderResult<void> check_universe(const IndexUniverse& universe) {
  const std::size_t members = universe.constituents.size();
  if (members < kMinConstituents) return std::unexpected(malformed());
  const auto weighted = static_cast<std::size_t>(
      std::count_if(universe.constituents.begin(), universe.constituents.end(),
                    [&](const IndexConstituent& c) { return universe.weights.contains(c.ticker); }));
  // Whole-number form of the ratio: for 500 members, 490 weighted pass (49000 against 49000) and
  // 489 fail (48900).
  if (weighted * 100 < members * 98) return std::unexpected(malformed());
  return {};
}

// ---- Downloads ------------------------------------------------------------------------------

async::Task<ProviderResult<std::string>> fetch_text(http::Client client, std::string url,
                                                    async::CancellationToken token) {
  auto request = http::Request::get(std::move(url));
  request.max_body_bytes = kJsonBodyCap;
  const auto endpoint = plain_endpoint(client);
  auto answer = co_await send_request(endpoint, std::move(request), token, true, &download_statuses());
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(answer->body);
}

namespace {

struct PairState {
  // Holds -1 while nothing has failed, then the slot of the first failure: 0 for the constituents,
  // 1 for the holdings.
  std::atomic<int> first_failure{-1};
  async::CancellationToken group;
};

async::Task<ProviderResult<std::string>> fetch_one_of_pair(http::Client client, std::string url, int slot,
                                                            std::shared_ptr<PairState> state) {
  auto text = co_await fetch_text(std::move(client), std::move(url), state->group);
  if (!text) {
    // The exchange succeeds only while the value is still -1, so a second failure, often just the
    // result of the cancellation, cannot replace the first.
    int none = -1;
    // The first failure ends the pair: the other download is abandoned.
    if (state->first_failure.compare_exchange_strong(none, slot)) state->group.cancel();
  }
  co_return text;
}

}  // namespace

async::Task<ProviderResult<std::pair<std::string, std::string>>> download_pair(http::Client client,
                                                                               std::string constituents_url,
                                                                               std::string holdings_url,
                                                                               async::CancellationToken token) {
  // Shared ownership keeps the state alive for both spawned downloads, even if this coroutine is
  // dropped before they end.
  auto state = std::make_shared<PairState>();
  state->group = token.child_token();
  auto first = async::spawn(fetch_one_of_pair(client, std::move(constituents_url), 0, state));
  auto second = async::spawn(fetch_one_of_pair(client, std::move(holdings_url), 1, state));
  auto a = co_await first.join();
  auto b = co_await second.join();
  if (!a || !b) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  // Returns the error that started the failure, not the one it caused. If the holdings fail first,
  // the constituents may end as cancelled, and the holdings' error is still the one reported.
  if (const int failed = state->first_failure.load(); failed >= 0) {
    co_return std::unexpected(failed == 0 ? a->error() : b->error());
  }
  // Both results hold a value here, because a failed download always leaves a slot number in
  // first_failure.
  co_return std::pair{std::move(**a), std::move(**b)};
}

// ---- Client ---------------------------------------------------------------------------------

struct IntradayMarketMapClient::Cache {
  struct Entry {
    IndexUniverse universe;
    async::Instant stored_at{};
  };
  std::mutex mutex;  // held only to copy or replace the entry
  // Empty until a refresh succeeds; afterwards it is replaced but never cleared.
  std::optional<Entry> entry;
  async::KeyedSingleFlight<int, ProviderResult<UniverseLoad>> refreshes;  // one refresh for every caller

  // Returns a copy, so callers can read the universe and suspend without holding the mutex.
  std::optional<Entry> stored() {
    std::lock_guard lock(mutex);
    return entry;
  }
};

IntradayMarketMapClient::IntradayMarketMapClient(http::Client client, MarketMapEndpoints endpoints)
    : client_(std::move(client)), endpoints_(std::move(endpoints)), cache_(std::make_shared<Cache>()) {}

IntradayMarketMapClient::~IntradayMarketMapClient() = default;

ProviderResult<std::shared_ptr<IntradayMarketMapClient>> IntradayMarketMapClient::build(
    MarketMapEndpoints endpoints, const clients::ClientEnvironment& env) {
  auto client = clients::build_client(clients::market_map(), env);
  if (!client) return std::unexpected(yahoo_error(ProviderErrorKind::Unavailable));
  return std::make_shared<IntradayMarketMapClient>(std::move(*client), std::move(endpoints));
}

namespace {

async::Task<ProviderResult<IndexUniverse>> refresh_universe(http::Client client, MarketMapEndpoints endpoints,
                                                            async::CancellationToken token) {
  auto texts = co_await download_pair(std::move(client), std::move(endpoints.constituents_url),
                                      std::move(endpoints.holdings_url), token);
  if (!texts) co_return std::unexpected(texts.error());
  auto constituents = parse_constituents_csv(texts->first);
  if (!constituents) co_return std::unexpected(constituents.error());
  auto holdings = parse_holdings_csv(texts->second);
  if (!holdings) co_return std::unexpected(holdings.error());
  IndexUniverse universe{std::move(*constituents), std::move(holdings->weights), std::move(holdings->as_of)};
  // An error here keeps the new universe from reaching the cache, so shared_refresh can still fall
  // back to the stored one.
  if (auto checked = check_universe(universe); !checked) co_return std::unexpected(checked.error());
  co_return universe;
}

}  // namespace

namespace {

// The one refresh of every concurrent caller: a universe stored meanwhile, else both files
// (stored when they read well), else the stored universe of any age marked stale.
async::Task<ProviderResult<UniverseLoad>> shared_refresh(std::shared_ptr<IntradayMarketMapClient::Cache> cache,
                                                         http::Client client, MarketMapEndpoints endpoints,
                                                         async::CancellationToken token) {
  // Looks again because another refresh may have finished between the caller's own check and the
  // start of this one. The copy also serves as the fallback after a failed download.
  auto entry = cache->stored();
  if (entry && async::now() - entry->stored_at < kUniverseLifetime) co_return UniverseLoad{entry->universe, false};
  auto refreshed = co_await refresh_universe(std::move(client), std::move(endpoints), std::move(token));
  if (refreshed) {
    std::lock_guard lock(cache->mutex);
    // The copy into the cache must come before the move in the return below. The lock is taken
    // after the last co_await, so it is never held across a suspension.
    cache->entry = IntradayMarketMapClient::Cache::Entry{*refreshed, async::now()};
    co_return UniverseLoad{std::move(*refreshed), false};
  }
  // Any refresh error leads here when an entry exists, cancellation included. stored_at is left
  // alone, so the entry stays expired and the next load tries to refresh again.
  if (entry) co_return UniverseLoad{entry->universe, true};
  co_return std::unexpected(refreshed.error());
}

}  // namespace

async::Task<ProviderResult<UniverseLoad>> IntradayMarketMapClient::load_universe(async::CancellationToken token) {
  const auto cache = cache_;  // the client may be dropped while a load runs
  if (auto entry = cache->stored(); entry && async::now() - entry->stored_at < kUniverseLifetime) {
    co_return UniverseLoad{entry->universe, false};
  }
  // Captures copies instead of this, and shared_refresh takes its arguments by value, so the
  // running task needs neither the client object nor this lambda.
  auto refresh = [cache, client = client_, endpoints = endpoints_](async::CancellationToken stop) {
    return shared_refresh(cache, client, endpoints, std::move(stop));
  };
  // The key is always 0, so all concurrent callers of one cache meet in the same flight.
  auto shared = co_await cache->refreshes.run(0, std::move(token), refresh);
  if (!shared) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  co_return std::move(*shared);
}

}  // namespace kova::provider::yfinance::imap
