// Assembling the market map: members and their weights, sectors with their tile groups,
// movers, coverage and the index's change; and the map operation of the client.
#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/yfinance/imap.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::provider::yfinance::imap {

using domain::IntradayMarketMap;
using domain::IntradayMarketMapGroup;
using domain::IntradayMarketMapIndex;
using domain::IntradayMarketMapMember;
using domain::IntradayMarketMapSector;
using domain::IntradayMarketMapWeighting;
using Members = std::vector<const IntradayMarketMapMember*>;

namespace {

// Compared exactly with the universe's tickers by select_members. The array size must match the
// number of names, since std::array would silently fill a shortfall with empty ones.
constexpr std::array<std::string_view, 30> kDowTickers = {
    "MMM", "GOOGL", "AXP", "AMGN", "AMZN", "AAPL", "BA",  "CAT", "CVX", "CSCO", "KO",  "DIS", "GS", "HD",  "HON",
    "IBM", "JNJ",   "JPM", "MCD",  "MRK",  "MSFT", "NKE", "NVDA", "PG", "CRM",  "SHW", "TRV", "UNH", "V", "WMT"};

constexpr std::size_t kMovers = 5;

const IndexDefinition kSp500{"^GSPC", "S&P 500", IntradayMarketMapWeighting::IvvHoldings, "ishares-ivv"};
const IndexDefinition kDow{"^DJI", "DJIA", IntradayMarketMapWeighting::Price, "price-weighted"};

// Figures are a few hundred percentages and prices: the checked forms only guard against
// input far outside that, which then counts as zero rather than stopping the program.
kova::Decimal plus(kova::Decimal a, kova::Decimal b) { return a.checked_add(b).value_or(a); }
// On overflow plus() keeps the sum so far, while these two give zero, so a term that fails drops
// out of a total instead of spoiling it.
kova::Decimal times(kova::Decimal a, kova::Decimal b) { return a.checked_mul(b).value_or(kova::Decimal::zero()); }
kova::Decimal over(kova::Decimal a, kova::Decimal b) { return a.checked_div(b).value_or(kova::Decimal::zero()); }

std::uint16_t count16(std::size_t n) {
  // Clamps instead of wrapping: 70,000 becomes 65,535, where a plain cast would give 4,464.
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

// Heaviest first; equal weights by name.
template <class Node>
void sort_by_weight(std::vector<Node>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    // The name decides only between equal weights, which gives a fixed order from one map to the
    // next.
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.name < b.name;
  });
}

}  // namespace

const IndexDefinition& index_definition(IntradayMarketMapIndex index) {
  // Returns a reference to a constant that lives as long as the program. Any index other than Dow
  // gets the S&P 500 definition.
  return index == IntradayMarketMapIndex::Dow ? kDow : kSp500;
}

// Members keep the universe's order. For the Dow, a listed ticker that the universe lacks is
// simply missing, so the result may hold fewer than 30.
std::vector<IndexConstituent> select_members(const IndexUniverse& universe, IntradayMarketMapIndex index) {
  if (index == IntradayMarketMapIndex::Sp500) return universe.constituents;
  std::vector<IndexConstituent> members;
  for (const auto& c : universe.constituents) {
    if (std::find(kDowTickers.begin(), kDowTickers.end(), c.ticker) != kDowTickers.end()) members.push_back(c);
  }
  return members;
}

// The mean change weighted by member weight: weights 60 and 40 with changes 1 and -0.5 give (60 -
// 20) / 100 = 0.4. The result is zero when no member counts.
kova::Decimal weighted_change(const Members& members) {
  kova::Decimal weights;
  kova::Decimal weighted;
  for (const auto* m : members) {
    // A member without a price is left out of both sums. Counting its weight but not its change
    // would pull the mean toward zero.
    if (!m->last.is_positive() || !m->weight.is_positive()) continue;
    weights = plus(weights, m->weight);
    weighted = plus(weighted, times(m->change_percent, m->weight));
  }
  if (!weights.is_positive()) return kova::Decimal::zero();
  return over(weighted, weights);
}

// The weight covers all members, priced or not, while the change comes from the priced ones only.
// Rounding is done last, on the finished figures.
IntradayMarketMapGroup summarize_group(std::string name, const Members& members) {
  kova::Decimal weight;
  for (const auto* m : members) weight = plus(weight, m->weight);
  return IntradayMarketMapGroup{std::move(name), std::nullopt, weight.round_dp(6), weighted_change(members).round_dp(4),
                                count16(members.size())};
}

// Builds one node per sector with its groups inside, heaviest group first. The tiles are borrowed
// pointers that must stay valid during the call; the nodes hold only values and keep none of them.
// The sectors themselves are left for the caller to sort.
std::vector<IntradayMarketMapSector> group_sectors(SectorTiles sectors) {
  std::vector<IntradayMarketMapSector> nodes;
  nodes.reserve(sectors.size());
  for (auto& [sector, tiles] : sectors) {
    std::map<std::string, Members> groups;
    for (const auto* tile : tiles) groups[tile->map_group].push_back(tile);
    std::vector<IntradayMarketMapGroup> children;
    children.reserve(groups.size());
    for (auto& [group, members] : groups) children.push_back(summarize_group(group, members));
    sort_by_weight(children);
    // The sector is summed from its tiles, not from its groups, whose figures are already rounded.
    auto summary = summarize_group(sector, tiles);
    nodes.push_back(IntradayMarketMapSector{std::move(summary.name), std::nullopt, summary.weight, summary.change,
                                            summary.member_count, std::move(children)});
  }
  return nodes;
}

// Runs in a fixed order: raw weights, shares of 100, members sorted by ticker, then sectors,
// movers and the index change read from those members. It makes no requests; everything comes in
// through the arguments.
IntradayMarketMap assemble_market_map(IntradayMarketMapIndex index, const IndexUniverse& universe,
                                      bool universe_stale, const SparkQuotes& quotes, kova::timetext::Instant now) {
  const auto& definition = index_definition(index);
  const auto constituents = select_members(universe, index);
  const std::size_t n = constituents.size();

  IntradayMarketMap map;
  map.provider = ProviderId::YFinance;
  map.index = index;
  map.label = std::string(definition.label);
  map.member_count = count16(n);
  map.weighting = definition.weighting;
  map.generated_at = now;
  if (index == IntradayMarketMapIndex::Sp500) map.holdings_as_of = universe.holdings_as_of;
  map.sources = {"github-datasets/wikipedia", std::string(definition.weights_source), "yfinance"};

  const auto quote_of = [&](const std::string& ticker) -> const SparkQuote* {
    const auto found = quotes.find(ticker);
    return found == quotes.end() ? nullptr : &found->second;
  };

  // Runs parallel to `constituents`, so raw[i] belongs to constituents[i] until the members are
  // built. An entry not filled below stays zero.
  std::vector<kova::Decimal> raw(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ticker = constituents[i].ticker;
    if (index == IntradayMarketMapIndex::Dow) {
      // The Dow is weighted by price, so the last price is the raw weight, and a member without a
      // quote weighs nothing.
      if (const auto* q = quote_of(ticker)) raw[i] = q->last;
    } else if (const auto held = universe.weights.find(ticker); held != universe.weights.end()) {
      raw[i] = held->second;
    } else {
      // Recorded before the gap is filled with a substitute weight below, so coverage still shows
      // which members the holdings lacked.
      map.coverage.missing_weights.push_back(ticker);
    }
  }
  if (index == IntradayMarketMapIndex::Sp500) {
    // Members the holdings list misses take the smallest weight it gives, so none vanishes.
    std::optional<kova::Decimal> smallest;
    for (const auto& w : raw) {
      // Only positive weights are compared, because the gaps are still zero here and would
      // otherwise be the smallest.
      if (w.is_positive() && (!smallest || w < *smallest)) smallest = w;
    }
    for (auto& w : raw) {
      // With holdings 7, 3 and one gap, the gap becomes 3, and the shares are about 53.85, 23.08
      // and 23.08. If no weight is known, every member gets 1 and all weigh the same.
      if (!w.is_positive()) w = smallest.value_or(kova::Decimal::one());
    }
  }
  kova::Decimal total;
  for (const auto& w : raw) {
    if (w.is_positive()) total = plus(total, w);
  }
  // Used only when the total is zero, as for the Dow without any quote: 30 members then get about
  // 3.33 each. The test for n avoids dividing by zero.
  const kova::Decimal equal = n == 0 ? kova::Decimal::zero() : over(kova::Decimal(100), kova::Decimal(n));

  map.members.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = constituents[i];
    IntradayMarketMapMember member{c.ticker, c.provider_ticker, c.name, c.sector, c.sub_industry, c.map_group,
                                   c.cik,    c.date_added,      {},     {},       {},             {},
                                   {},       std::nullopt};
    // Negative values count as zero here and are left out of the total above, so the shares still
    // add up to about 100.
    const kova::Decimal share = raw[i].is_negative() ? kova::Decimal::zero() : raw[i];
    member.weight = total.is_positive() ? over(times(share, kova::Decimal(100)), total) : equal;
    // A member without a quote stays on the map with a zero price, and a price that is not
    // positive is what later steps take as unquoted.
    if (const auto* q = quote_of(c.ticker)) {
      member.last = q->last;
      member.previous_close = q->previous_close;
      member.change = q->change;
      member.change_percent = q->change_percent;
      member.quote_source = "yfinance";
    }
    map.members.push_back(std::move(member));
  }
  std::stable_sort(map.members.begin(), map.members.end(),
                   [](const IntradayMarketMapMember& a, const IntradayMarketMapMember& b) { return a.ticker < b.ticker; });

  const auto quoted = static_cast<std::size_t>(std::count_if(
      map.members.begin(), map.members.end(), [](const IntradayMarketMapMember& m) { return m.last.is_positive(); }));
  map.coverage.quoted = count16(quoted);
  map.coverage.total = map.member_count;
  map.coverage.quote_coverage =
      n == 0 ? kova::Decimal::zero() : over(kova::Decimal(quoted), kova::Decimal(n)).round_dp(4);

  SectorTiles sectors;
  // Takes pointers into map.members, so it must follow the sort and the last push_back; moving the
  // elements afterwards would leave the pointers on the wrong members.
  for (const auto& m : map.members) sectors[m.sector].push_back(&m);
  map.sectors = group_sectors(std::move(sectors));
  sort_by_weight(map.sectors);

  std::vector<IntradayMarketMapMember> pool;
  for (const auto& m : map.members) {
    // Members without a price would show a change of zero and could pass for movers, so only
    // priced ones are ranked.
    if (m.last.is_positive()) pool.push_back(m);
  }
  std::stable_sort(pool.begin(), pool.end(), [](const IntradayMarketMapMember& a, const IntradayMarketMapMember& b) {
    if (a.change_percent != b.change_percent) return a.change_percent > b.change_percent;
    return a.ticker < b.ticker;
  });
  const std::size_t movers = std::min(kMovers, pool.size());
  // Gainers are the front of the ranking and losers its back, read in reverse so the worst comes
  // first. With fewer than ten priced members the lists overlap: six give five each, four of them
  // shared.
  map.gainers.assign(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(movers));
  map.losers.assign(pool.rbegin(), pool.rbegin() + static_cast<std::ptrdiff_t>(movers));

  // The index's own quote is preferred. Its symbol is normalised first because the quotes are
  // keyed that way; without it, the weighted mean of the members stands in.
  if (const auto* q = quote_of(normalize_ticker(definition.symbol))) {
    map.index_change = q->change_percent.round_dp(4);
  } else {
    Members all;
    all.reserve(map.members.size());
    for (const auto& m : map.members) all.push_back(&m);
    map.index_change = weighted_change(all).round_dp(4);
  }

  // The unrounded ratio decides: 19,999 of 25,000 rounds to 0.8 but is still below it.
  map.stale = universe_stale || n == 0 || quoted * 10 < n * 8;
  return map;
}

// Loads the universe, then one set of quotes, and hands both to assemble_market_map. An error in
// either step ends the call, so no map is built without an answer to the quote request.
async::Task<ProviderResult<IntradayMarketMap>> IntradayMarketMapClient::load_intraday_market_map(
    IntradayMarketMapIndex index, async::CancellationToken token) {
  auto universe = co_await load_universe(token);
  if (!universe) co_return std::unexpected(universe.error());
  const auto& definition = index_definition(index);
  // Selected here only to know which symbols to ask for; the assembly selects again from the same
  // universe and gets the same members.
  const auto members = select_members(universe->universe, index);
  std::vector<std::string> symbols;
  symbols.reserve(members.size() + 1);
  // Yahoo spells share classes with "-" ("BRK-B"); the answer's keys are normalised back.
  for (const auto& m : members) symbols.push_back(m.provider_ticker);
  // The index is asked for along with its members, so the assembly can find its quote in the same
  // answer. This is the extra place reserved above.
  symbols.emplace_back(definition.symbol);
  auto quotes = co_await fetch_spark_quotes(client_, endpoints_.query_host, std::move(symbols), token);
  if (!quotes) co_return std::unexpected(quotes.error());
  co_return assemble_market_map(index, universe->universe, universe->stale, *quotes, async::wall_now());
}

}  // namespace kova::provider::yfinance::imap
