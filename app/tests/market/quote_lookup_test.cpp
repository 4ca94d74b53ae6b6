// The quote lookup chain against providers that answer what each case sets: which step's
// failure is an error, which only means "nothing found", and when the keyless provider is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "kova/async/runtime.hpp"
#include "company/company_peers.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/store.hpp"
#include "market/quote_lookup.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderId;
using provider::ProviderResult;
using quote_lookup::InstrumentQuery;

// Drives the quote lookup with two scripted providers, one as the primary and one as the keyless
// fallback, and checks who gets asked and how failures come out. The helpers build instruments,
// hits and quotes; each test loads them, or error kinds, into a ScriptedProvider before starting
// the lookup. run() blocks on resolve_quote and flattens its nested result into an Outcome that
// the chain tests compare. Later tests call quote_resolved and quote_percent_change directly, and
// the last one sends the same providers through the peers load with a store on disk.
domain::Instrument instrument_of(std::string symbol, domain::AssetClass asset_class = domain::AssetClass::Equity) {
  domain::Instrument out;
  // The id keeps its equity prefix for any asset class, so an ETF built here is told apart by
  // asset_class alone.
  out.id = "equity:XNAS:" + symbol;
  out.symbol = symbol;
  out.display_name = symbol + " Inc.";
  out.asset_class = asset_class;
  out.currency = "USD";
  return out;
}

// Both prices must be text that Decimal::parse accepts, because its result is dereferenced at
// once. A null previous leaves previous_close unset, which is how a case says there is no earlier
// close.
domain::Quote quote_of(const domain::Instrument& instrument, ProviderId provider, const char* last,
                       const char* previous) {
  domain::Quote q;
  q.instrument = instrument;
  q.provider = provider;
  q.last = domain::Price{*Decimal::parse(last), "USD", domain::PriceKind::Last};
  if (previous) q.previous_close = domain::Price{*Decimal::parse(previous), "USD", domain::PriceKind::PreviousClose};
  return q;
}

// Answers its search and quote from the case; counts the calls.
class ScriptedProvider final : public provider::MarketDataProvider {
 public:
  explicit ScriptedProvider(ProviderId id) : id_(id) {}
  ProviderId id() const noexcept override { return id_; }
  std::span<const provider::ProviderCapability> capabilities() const noexcept override { return {}; }
  async::Task<ProviderResult<void>> test_connection(async::CancellationToken) override { co_return ProviderResult<void>{}; }
  async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(domain::InstrumentSearchRequest request,
                                                                               async::CancellationToken) override {
    // Counted before the scripted error is looked at, so a failed search counts as a request too.
    ++searches;
    {
      // The lock covers just the copy of the request and is released before the coroutine returns
      // its answer.
      std::lock_guard lock(mu);
      last_search = request;
    }
    // A set error wins over the hits. Otherwise the hits are copied out, so the same list serves
    // later searches.
    if (search_error) co_return std::unexpected(ProviderError{false, id_, *search_error});
    co_return hits;
  }
  async::Task<ProviderResult<domain::Quote>> quote(domain::QuoteRequest request, async::CancellationToken) override {
    ++quotes;
    {
      std::lock_guard lock(mu);
      quoted_symbol = request.provider_symbol;
    }
    if (quote_error) co_return std::unexpected(ProviderError{false, id_, *quote_error});
    // The quote echoes the requested instrument and carries this provider's own id, which is how a
    // test learns who priced it. The previous close is fixed at 100.
    auto q = quote_of(request.instrument, id_, last, "100");
    co_return q;
  }
  async::Task<ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest, async::CancellationToken) override {
    co_return std::unexpected(ProviderError{false, id_, ProviderErrorKind::CapabilityUnavailable});
  }

  // The hits, the two errors and last are read without mu, so a test may change them only while no
  // lookup is running.
  std::vector<domain::InstrumentSearchHit> hits;
  std::optional<ProviderErrorKind> search_error;
  std::optional<ProviderErrorKind> quote_error;
  // Against the fixed previous close of 100 this default is a rise of 10 percent, the figure the
  // peers test expects.
  const char* last = "110";
  std::atomic<int> searches{0};
  std::atomic<int> quotes{0};
  std::mutex mu;  // the loads of peers run at once
  std::string quoted_symbol;
  std::optional<domain::InstrumentSearchRequest> last_search;

 private:
  ProviderId id_;
};

// The symbol is what a query is matched on and provider_symbol is what is then quoted, so the two
// can differ, as with AAPL and AAPL.US. The hit names the LSE as its provider even when a test
// gives it to the Yahoo fake; who priced a quote has to be read from the quote itself.
domain::InstrumentSearchHit hit_of(std::string symbol, std::string provider_symbol,
                                   domain::AssetClass asset_class = domain::AssetClass::Equity) {
  return domain::InstrumentSearchHit{instrument_of(std::move(symbol), asset_class), ProviderId::LondonStrategicEdge,
                                     std::move(provider_symbol), std::string("stocks"), 900};
}

// There are four outcomes: an error, where kind applies; nothing found, with error and found both
// false; an instrument without a quote, with found true and priced_by empty; and an instrument
// with a quote, with priced_by set.
struct Outcome {
  bool error = false;
  ProviderErrorKind kind = ProviderErrorKind::Internal;
  bool found = false;
  std::optional<ProviderId> priced_by;
  std::string provider_symbol;
};

// Pass a null keyless to run the chain without a fallback. Each call builds its own runtime, so
// cases share no worker threads.
Outcome run(ScriptedProvider& primary, ScriptedProvider* keyless, InstrumentQuery query) {
  async::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  auto result = runtime.block_on(
      quote_lookup::resolve_quote(primary, keyless, std::move(query), async::CancellationToken()));
  EXPECT_TRUE(result.has_value());
  Outcome out;
  // The result is peeled one layer per star: the first star passes the runtime's own result, the
  // second the provider result that may hold an error, and the third the optional that is empty
  // when nothing was found.
  if (!*result) {
    out.error = true;
    out.kind = result->error().kind;
    return out;
  }
  if (!**result) return out;
  out.found = true;
  out.provider_symbol = (***result).instrument.provider_symbol;
  if ((***result).quote) out.priced_by = (***result).quote->provider;
  return out;
}

TEST(QuoteLookup, PrimarySearchAndQuote) {
  ScriptedProvider lse(ProviderId::LondonStrategicEdge), yahoo(ProviderId::YFinance);
  lse.hits = {hit_of("AAPLX", "AAPLX"), hit_of("AAPL", "AAPL.US")};
  // The blanks and lower case are deliberate: " aapl " still has to match the symbol AAPL, while
  // AAPLX, listed first, must be passed over.
  auto out = run(lse, &yahoo, InstrumentQuery{" aapl ", "Apple", domain::AssetClass::Equity, {}, {}, {}});
  EXPECT_TRUE(out.found);
  EXPECT_EQ(out.provider_symbol, "AAPL.US");  // the matching hit, not the first
  EXPECT_EQ(out.priced_by, ProviderId::LondonStrategicEdge);
  ASSERT_TRUE(lse.last_search);
  EXPECT_EQ(lse.last_search->limit, 10);
  EXPECT_EQ(lse.last_search->asset_class, domain::AssetClass::Equity);
  // Neither counter ever goes down, so a sum of zero means the keyless provider was neither
  // searched nor quoted.
  EXPECT_EQ(yahoo.searches + yahoo.quotes, 0);
}

TEST(QuoteLookup, NoMatchingHitQuotesTheQueryItself) {
  ScriptedProvider lse(ProviderId::LondonStrategicEdge);
  lse.hits = {hit_of("SPY", "SPY", domain::AssetClass::Etf)};
  // The hit's asset class disagrees with the query's.
  auto out = run(lse, nullptr, InstrumentQuery{"SPY", "S&P 500", domain::AssetClass::Equity, {}, {}, {}});
  EXPECT_TRUE(out.found);
  EXPECT_EQ(out.provider_symbol, "SPY");
  // quoted_symbol stays empty until a quote is requested, so this also shows that the primary was
  // really asked for a price.
  EXPECT_EQ(lse.quoted_symbol, "SPY");
}

// An empty error column means that step answers normally. The last three columns are compared with
// the Outcome from run().
struct ChainCase {
  const char* name;
  std::optional<ProviderErrorKind> lse_search, lse_quote, yahoo_search, yahoo_quote;
  bool with_yahoo;
  bool error;
  bool found;
  std::optional<ProviderId> priced_by;
};

TEST(QuoteLookup, FailureKindsDecideBetweenErrorsAndFallbacks) {
  using K = ProviderErrorKind;
  // A primary that is rate limited or unauthorized ends the chain with an error even though the
  // keyless provider would answer, while an unavailable one hands over to it. On the keyless side
  // a cancellation stays an error, but a rate limit does not. Which step failed matters too: after
  // a failed keyless search nothing is found, while after a failed keyless quote the instrument is
  // still returned, with priced_by empty.
  const ChainCase cases[] = {
      {"primary search rate limited", K::RateLimited, {}, {}, {}, true, true, false, {}},
      {"primary search unauthorized", K::Unauthorized, {}, {}, {}, true, true, false, {}},
      {"primary search unavailable, keyless answers", K::Unavailable, {}, {}, {}, true, false, true, ProviderId::YFinance},
      {"primary search malformed, no keyless", K::MalformedResponse, {}, {}, {}, false, false, false, {}},
      {"keyless search unavailable", K::Unavailable, {}, K::Unavailable, {}, true, false, false, {}},
      {"keyless search rate limited: warned, not found", K::Unavailable, {}, K::RateLimited, {}, true, false, false, {}},
      {"keyless search cancelled", K::Unavailable, {}, K::Cancelled, {}, true, true, false, {}},
      {"keyless quote finds nothing: instrument only", K::Unavailable, {}, {}, K::InstrumentNotFound, true, false, true, {}},
      {"primary quote unavailable: keyless quote", {}, K::Unavailable, {}, {}, true, false, true, ProviderId::YFinance},
      {"primary quote not found, no keyless: no quote", {}, K::InstrumentNotFound, {}, {}, false, false, true, {}},
      {"primary quote rate limited", {}, K::RateLimited, {}, {}, true, true, false, {}},
      {"keyless fallback quote rate limited: no quote", {}, K::Unavailable, {}, K::RateLimited, true, false, true, {}},
      {"keyless fallback quote cancelled", {}, K::Unavailable, {}, K::Cancelled, true, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New providers for each case keep errors and counters from carrying over.
    ScriptedProvider lse(ProviderId::LondonStrategicEdge), yahoo(ProviderId::YFinance);
    // Both providers know the instrument, so the scripted errors alone decide the outcome.
    lse.hits = {hit_of("MSFT", "MSFT")};
    yahoo.hits = {hit_of("MSFT", "MSFT")};
    lse.search_error = c.lse_search;
    lse.quote_error = c.lse_quote;
    yahoo.search_error = c.yahoo_search;
    yahoo.quote_error = c.yahoo_quote;
    auto out = run(lse, c.with_yahoo ? &yahoo : nullptr, InstrumentQuery{"MSFT", "Microsoft", {}, {}, {}, {}});
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.found, c.found);
    EXPECT_EQ(out.priced_by, c.priced_by);
  }
}

// A quote that did not come because nothing could be reached is told apart from one that the
// providers said they do not have.
TEST(QuoteLookup, AnOutageIsNotAMissingInstrument) {
  using K = ProviderErrorKind;
  using quote_lookup::QuoteMiss;
  struct Case {
    const char* name;
    // Not optional: the primary's quote fails in every row, and the keyless provider's answer
    // varies.
    K lse_quote;
    std::optional<K> yahoo_quote;  // none: Yahoo answers a quote
    bool with_yahoo;
    std::optional<QuoteMiss> miss;  // none: a quote came
  };
  // An unreadable answer from either provider outranks the other reasons. Failing that, one
  // provider saying it has no such instrument is enough for NothingFound, even when the other was
  // unreachable. Unreachable remains for rows where no provider gave a verdict; a keyless rate
  // limit counts as none.
  const Case cases[] = {
      {"both unreachable", K::Unavailable, K::Unavailable, true, QuoteMiss::Unreachable},
      {"primary unreachable, no keyless", K::Unavailable, {}, false, QuoteMiss::Unreachable},
      {"primary unreachable, keyless rate limited", K::Unavailable, K::RateLimited, true, QuoteMiss::Unreachable},
      {"primary unreachable, keyless has no such instrument", K::Unavailable, K::InstrumentNotFound, true,
       QuoteMiss::NothingFound},
      {"primary has no such instrument, keyless unreachable", K::InstrumentNotFound, K::Unavailable, true,
       QuoteMiss::NothingFound},
      {"primary unreachable, keyless answers", K::Unavailable, {}, true, {}},
      {"primary unreadable, no keyless", K::MalformedResponse, {}, false, QuoteMiss::Unreadable},
      {"primary unreadable, keyless has no such instrument", K::MalformedResponse, K::InstrumentNotFound, true,
       QuoteMiss::Unreadable},
      {"primary unreadable, keyless unreachable", K::MalformedResponse, K::Unavailable, true, QuoteMiss::Unreadable},
      {"primary has no such instrument, keyless unreadable", K::InstrumentNotFound, K::MalformedResponse, true,
       QuoteMiss::Unreadable},
      {"primary unreachable, keyless unreadable", K::Unavailable, K::MalformedResponse, true, QuoteMiss::Unreadable},
      {"primary unreadable, keyless answers", K::MalformedResponse, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider lse(ProviderId::LondonStrategicEdge), yahoo(ProviderId::YFinance);
    lse.quote_error = c.lse_quote;
    yahoo.quote_error = c.yahoo_quote;
    // The instrument is already resolved, so no search takes part and only the quote errors need
    // scripting.
    domain::RealtimeInstrument instrument{instrument_of("MSFT"), "MSFT", std::string("stocks")};
    async::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
    // The starting value differs from Unreachable and Unreadable, so rows expecting those pass
    // only if the call writes miss.
    auto miss = QuoteMiss::NothingFound;
    auto result = runtime.block_on(quote_lookup::quote_resolved(lse, c.with_yahoo ? &yahoo : nullptr, instrument,
                                                                async::CancellationToken(), std::nullopt, &miss));
    ASSERT_TRUE(result.has_value());
    // Even when both providers fail, the provider result holds a value with no quote in it rather
    // than an error; the reason comes back through miss.
    ASSERT_TRUE(*result);
    EXPECT_EQ(static_cast<bool>(**result), !c.miss);
    if (c.miss) {
      EXPECT_EQ(miss, *c.miss);
    }
  }
}

TEST(QuoteLookup, PercentChange) {
  const auto instrument = instrument_of("X");
  struct Case {
    const char* last;
    const char* previous;
    std::optional<const char*> change;
  };
  // The change is measured against the previous close: from 100 to 95 is -5 percent. A missing,
  // zero or negative previous close gives no change at all.
  const Case cases[] = {{"110", "100", "10"}, {"95", "100", "-5"}, {"1", nullptr, std::nullopt},
                        {"1", "0", std::nullopt}, {"1", "-2", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    auto change = quote_lookup::quote_percent_change(quote_of(instrument, ProviderId::YFinance, c.last, c.previous));
    // This has to stop the test on a mismatch, because the comparison below dereferences the
    // expected change whenever an actual one exists.
    ASSERT_EQ(change.has_value(), c.change.has_value());
    if (change) {
      EXPECT_EQ(*change, *Decimal::parse(*c.change));
    }
  }
}

TEST(CompanyPeersLoad, TableRowsResolvedPricedAndCached) {
  company_peers::PeerTable table;
  table.as_of = "2026-08-23";
  // The middle row has a name but no ticker, so it can be listed but neither looked up nor priced.
  table.subjects["AA"] = {{"RIO", "Rio Tinto"}, {"", "Emirates Global Aluminium"}, {"CENX", "Century Aluminum"}};
  auto lse = std::make_shared<ScriptedProvider>(ProviderId::LondonStrategicEdge);
  auto yahoo = std::make_shared<ScriptedProvider>(ProviderId::YFinance);
  lse->hits = {hit_of("RIO", "RIO"), hit_of("CENX", "CENX")};
  // Declared before the store, so the store is destroyed first and the directory outlives it.
  test_support::TempDir dir;
  auto store = test_support::open_test_store(dir.path());
  async::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  auto load = [&](std::string ticker) {
    return runtime
        .block_on(company_peers::load_peers(table, std::move(ticker), lse, yahoo, store, async::CancellationToken()))
        .value();
  };

  // The ticker is trimmed and upper-cased before the table is consulted: " aa " finds the subject
  // AA.
  auto peers = load(" aa ");
  ASSERT_TRUE(peers) << peers.error().text();
  EXPECT_EQ(peers->ticker, "AA");
  EXPECT_EQ(peers->as_of, "2026-08-23");
  // Rows keep the table's order, and the one without a ticker stays in place as Unavailable
  // instead of being dropped.
  ASSERT_EQ(peers->peers.size(), 3u);
  EXPECT_EQ(peers->peers[0].ticker, std::optional<std::string>("RIO"));
  EXPECT_EQ(peers->peers[0].state, domain::MarketItemState::Ready);
  EXPECT_EQ(peers->peers[0].change_percent, *Decimal::parse("10"));
  EXPECT_EQ(peers->peers[1].ticker, std::nullopt);
  EXPECT_EQ(peers->peers[1].name, "Emirates Global Aluminium");
  EXPECT_EQ(peers->peers[1].state, domain::MarketItemState::Unavailable);
  EXPECT_EQ(peers->peers[2].ticker, std::optional<std::string>("CENX"));
  // Three rows but two searches: the row without a ticker costs no request.
  EXPECT_EQ(lse->searches, 2);

  // The resolutions were kept: the next load only prices.
  peers = load("AA");
  ASSERT_TRUE(peers);
  EXPECT_EQ(lse->searches, 2);
  EXPECT_EQ(peers->peers[2].state, domain::MarketItemState::Ready);

  // Not covered: no request at all.
  const int quotes = lse->quotes;
  peers = load("ZZZZZZ");
  ASSERT_TRUE(peers);
  // An uncovered ticker is a success with an empty list, still dated by the table, and not an
  // error.
  EXPECT_TRUE(peers->peers.empty());
  EXPECT_EQ(peers->as_of, "2026-08-23");
  EXPECT_EQ(lse->quotes, quotes);

  // One peer's provider error fails the whole load.
  lse->quote_error = ProviderErrorKind::RateLimited;
  // The resolutions are already stored, so the failure comes from pricing. The Yahoo fake would
  // still quote, but a rate limit on the primary does not fall back, as in the chain cases above.
  peers = load("AA");
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().kind, ProviderErrorKind::RateLimited);
}

}  // namespace
}  // namespace kova::app
