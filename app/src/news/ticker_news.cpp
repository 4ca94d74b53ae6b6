// Company news of one ticker: the layers, their row mappings, the merge and both entries.
#include "news/ticker_news.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/config.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/libicu/library.hpp"
#include "kova/provider/alpaca/market_data.hpp"
#include "kova/provider/edgar/submissions.hpp"
#include "kova/provider/finnhub/company_news.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/corporate.hpp"
#include "kova/provider/yfinance/news_search.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "providers/endpoint_reach.hpp"
#include "news/news_hub.hpp"
#include "news/news_search.hpp"
#include "providers/edgar_clients.hpp"

namespace kova::app::news_ticker {

namespace {

using domain::NewsItem;
using domain::NewsLayerState;
using domain::TickerNewsLayer;
using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderId;

// Builds the news list of one ticker from live feed stories and five outside layers. Both entries
// normalize the ticker, let gather collect stories, clients and credentials, and pass them to
// assemble_ticker_news. That runs the layers side by side through load_ticker_news and joins them
// in merge_ticker_news into one list, newest first and without repeated ids. A failed layer is
// recorded in the sources and the others still count, whereas a failure in gather ends the call.
// The row mappers write times in one UTC form, because the merge orders stories by that text.
constexpr std::size_t kMaxFilings = 40;
// Applies to dividends and splits separately, so one ticker gets up to 24 corporate-action
// stories.
constexpr std::size_t kMaxEachAction = 12;
constexpr unsigned kFinnhubDays = 90;

// Stands in for a request that was not made, so a layer whose host may not be contacted is
// reported like any other failed one.
ProviderError unreachable(ProviderId provider) { return ProviderError{true, provider, ProviderErrorKind::Unavailable}; }

// Turns blank provider fields into "absent", so that callers can fall back with value_or instead
// of storing spaces.
std::optional<std::string> present_trimmed(std::string_view raw) {
  const auto trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Whole seconds as RFC 3339 with "+00:00"; empty for 0, negative or beyond what an instant holds.
std::string epoch_text(std::int64_t seconds) {
  if (seconds <= 0) return {};
  const auto at = timetext::instant_from_unix(seconds);
  if (!at) return {};
  return timetext::format_rfc3339(*at, timetext::Offset::PlusZero);
}

// Rewrites any offset to UTC: "2024-05-01T09:30:00-04:00" becomes "2024-05-01T13:30:00+00:00".
// Left as received, texts with different offsets would sort wrongly in the merge.
std::optional<std::string> utc_text(std::string_view raw) {
  auto at = timetext::parse_rfc3339(text::trim(raw));
  if (!at) return std::nullopt;
  return timetext::format_rfc3339(*at, timetext::Offset::PlusZero);
}

// A story of the trimmed headline with its id and rating; none for a blank headline.
std::optional<NewsItem> story_of_headline(std::string_view raw) {
  auto headline = present_trimmed(raw);
  if (!headline) return std::nullopt;
  NewsItem item;
  item.id = provider::news::headline_fingerprint(*headline);
  item.impact = provider::news::tag::headline_impact(*headline);
  item.headline = std::move(*headline);
  return item;
}

// Inserts the ticker at the front only when it is missing; one already listed keeps its place.
// With NVDA, {AAPL, MSFT} becomes {NVDA, AAPL, MSFT}, while with MSFT it stays as it is.
void put_ticker_first(std::vector<std::string>& symbols, std::string_view ticker) {
  if (std::find(symbols.begin(), symbols.end(), ticker) == symbols.end()) symbols.insert(symbols.begin(), std::string(ticker));
}

// Counts beyond the 32-bit range are pinned to the maximum rather than wrapped to a small number.
std::uint32_t saturated(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Filings and corporate actions carry a date without a time. Noon UTC gives them a text of the
// same form as other stories, so they sort among those of their day.
std::string noon_of(std::chrono::year_month_day date) { return timetext::format_date(date) + "T12:00:00+00:00"; }

// The caller supplies the id, built from the kind, ticker and date rather than from the headline,
// and the impact is fixed instead of rated from the wording.
NewsItem action_item(std::string id, std::string headline, std::chrono::year_month_day date, std::string_view ticker) {
  NewsItem item;
  item.id = std::move(id);
  item.headline = std::move(headline);
  item.source = "Corporate actions";
  item.source_kind = domain::NewsSourceKind::CorporateAction;
  item.category = "equities";
  item.published_at = noon_of(date);
  item.symbols = {std::string(ticker)};
  item.impact = domain::NewsImpact::Normal;
  return item;
}

// The layers take their arguments by value because each runs as a spawned task and must not refer
// to the caller's variables. Cancellation is tested first, then reachability, and both end the
// layer before any request is made.
async::Task<LayerResult> yahoo_layer(std::string ticker, std::shared_ptr<const http::Client> client, std::string base,
                                     bool reachable, async::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Cancelled});
  if (!reachable || !client) co_return std::unexpected(unreachable(ProviderId::YFinance));
  auto searching = provider::yfinance::search_news(*client, std::move(base), ticker, 20, std::move(token));
  auto hits = co_await std::move(searching);
  if (!hits) co_return std::unexpected(hits.error());
  std::vector<NewsItem> items;
  // The tickers are cut at their first ".": a class share ("BRK.B") is compared with the uncut
  // forms too, so that a story tagged "BRK.B" is its own and one tagged "BRK.A" is not.
  const bool class_share = ticker.find('.') != std::string::npos;
  const auto names = [&ticker](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), ticker) != list.end();
  };
  for (auto& hit : *hits) {
    // A hit without tickers is kept. For "BRK.B", a hit with the cut ticker "BRK" passes if its
    // related tickers name "BRK.B" and is skipped if they name only "BRK.A". For a ticker without
    // a dot the related tickers are not consulted.
    if (!hit.tickers.empty() && !names(hit.tickers) && !(class_share && names(hit.related_tickers))) continue;
    std::vector<std::string> symbols{ticker};
    for (std::size_t i = 0; i < hit.related_tickers.size(); ++i) {
      // Both lists are read with the same index, so entry i of each must describe the same symbol
      // and `tickers` must be at least as long. Testing both forms keeps the wanted ticker from
      // being listed a second time.
      if (hit.tickers[i] != ticker && hit.related_tickers[i] != ticker) symbols.push_back(hit.related_tickers[i]);
    }
    items.push_back(news_from_yahoo_search_item(hit, std::move(symbols)));
  }
  co_return items;
}

// Asks for at most kMaxFilings filings and maps each to a story.
async::Task<LayerResult> filings_layer(std::string ticker, std::shared_ptr<provider::edgar::EdgarClient> client,
                                       bool reachable, async::CancellationToken token) {
  // The SEC lists no symbol with an exchange suffix: nothing to ask.
  if (ticker.find('.') != std::string::npos) co_return std::vector<NewsItem>{};
  if (!reachable || !client) co_return std::unexpected(unreachable(ProviderId::SecEdgar));
  auto loading = provider::edgar::recent_filings(*client, ticker, std::nullopt, kMaxFilings, std::move(token));
  auto found = co_await std::move(loading);
  if (!found) co_return std::unexpected(found.error());
  std::vector<NewsItem> items;
  // An answer without a value is not an error: the layer then returns an empty list and is
  // reported as empty, not as failed.
  if (*found) {
    for (const auto& filing : (*found)->filings) items.push_back(news_from_filing(filing, ticker));
  }
  co_return items;
}

// Uses the Yahoo data client, not the search client of yahoo_layer, and has its own reachability
// flag, so one of the two can fail while the other answers.
async::Task<LayerResult> corporate_layer(std::string ticker,
                                         std::shared_ptr<const provider::yfinance::YahooClient> client, bool reachable,
                                         async::CancellationToken token) {
  if (!reachable || !client) co_return std::unexpected(unreachable(ProviderId::YFinance));
  auto loading = provider::yfinance::corporate::fetch_corporate_actions(*client, ticker, std::move(token));
  auto actions = co_await std::move(loading);
  if (!actions) co_return std::unexpected(actions.error());
  co_return news_from_corporate_actions(*actions, ticker);
}

async::Task<LayerOutcome> alpaca_layer(std::string ticker, std::optional<AlpacaCredentials> credentials,
                                       std::string base, bool reachable, async::CancellationToken token) {
  // Missing credentials are tested before reachability, so a user without a key is told about the
  // key and not about the network. Half a pair counts as none.
  if (!credentials || !credentials->key_id || !credentials->secret) co_return NotConfigured{};
  auto client = provider::alpaca::alpaca_news_client(credentials->key_id->view(), credentials->secret->view(), base);
  if (!client) co_return LayerFailed{std::move(client.error())};
  if (!reachable) co_return LayerFailed{"Alpaca could not be reached"};
  auto fetching = provider::alpaca::fetch_symbol_news(*client, ticker, std::move(token));
  auto rows = co_await std::move(fetching);
  if (!rows) co_return LayerFailed{std::move(rows.error())};
  std::vector<NewsItem> items;
  for (const auto& row : *rows) {
    // Rows with a blank headline give no story and are left out, so the layer can be empty
    // although the provider sent rows.
    if (auto item = news_from_alpaca_row(row, ticker)) items.push_back(std::move(*item));
  }
  co_return items;
}

async::Task<LayerOutcome> finnhub_layer(std::string ticker, std::shared_ptr<const secret_store::SecretBytes> key,
                                        std::string base, bool reachable, async::CancellationToken token) {
  // The order matches the Alpaca layer: no key, then a key no client can be made from, then an
  // unreachable host. Each gives its own outcome, and the sentence of a failure ends up as the
  // note in the sources.
  if (!key) co_return NotConfigured{};
  auto client = provider::finnhub::finnhub_client(key->view(), base);
  if (!client) co_return LayerFailed{"the stored Finnhub key is unusable"};
  if (!reachable) co_return LayerFailed{"Finnhub could not be reached"};
  auto fetching = provider::finnhub::fetch_company_news(*client, ticker, provider::finnhub::finnhub_date_window(kFinnhubDays),
                                                        std::move(token));
  auto rows = co_await std::move(fetching);
  if (!rows) co_return LayerFailed{std::move(rows.error())};
  std::vector<NewsItem> items;
  for (auto& row : *rows) {
    // The row is moved into the mapper and must not be read afterwards.
    if (auto item = news_from_finnhub_row(std::move(row), ticker)) items.push_back(std::move(*item));
  }
  co_return items;
}

// Waits for a spawned layer and puts `lost` in place of a task that ended without a value, so one
// broken task costs its own layer and not the whole answer.
template <class T>
async::Task<T> joined(async::JoinHandle<T> handle, T lost) {
  auto out = co_await handle.join();
  if (!out) co_return lost;
  co_return std::move(*out);
}

// The single place where a source entry is written, with its count pinned to 32 bits.
void append_source(std::vector<domain::TickerNewsSource>& sources, TickerNewsLayer layer, NewsLayerState state,
                   std::size_t items, std::optional<std::string> note) {
  sources.push_back(domain::TickerNewsSource{layer, state, saturated(items), std::move(note)});
}

// Records what a layer delivered and passes the stories through. The count is taken before the
// merge drops repeats and applies the limit, so the counts can add up to more than the final list.
std::vector<NewsItem> note_items(std::vector<domain::TickerNewsSource>& sources, TickerNewsLayer layer,
                                 std::vector<NewsItem> items) {
  append_source(sources, layer, items.empty() ? NewsLayerState::Empty : NewsLayerState::Answered, items.size(),
                std::nullopt);
  return items;
}

// The live lookup and the comparisons with provider symbols are exact, so " aapl " has to become
// "AAPL" before any of them.
std::string normalized_ticker(std::string_view raw) { return text::to_ascii_upper(text::trim(raw)); }

// Accepts letters, digits, '-' and '.', so "BRK.B" and "BF-B" pass, while an empty text or one
// with a space or slash does not.
bool command_ticker(std::string_view ticker) {
  if (ticker.empty() || ticker.size() > kMaxTickerBytes) return false;
  return std::all_of(ticker.begin(), ticker.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Tells three cases apart: an error when the vault is missing or the read fails, an empty optional
// when no key is stored, and the key otherwise. The middle case must stay separate, since it marks
// the layer as unconfigured while an error ends the call.
std::expected<std::optional<std::shared_ptr<const secret_store::SecretBytes>>, AppError> load_finnhub_key(
    const AppState& state) {
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  auto value = credential_vault::read_secret(*vault, "finnhub.apiKey");
  if (!value) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  if (!value->has_value()) return std::optional<std::shared_ptr<const secret_store::SecretBytes>>();
  return std::optional(std::make_shared<const secret_store::SecretBytes>(std::move(**value)));
}

// What the layers and the merge need, collected before the first outside news request is made.
struct Gathered {
  std::vector<NewsItem> live;
  OutsideLayers layers;
};

// Steps shared by the command and the bridge: the live stories, the hub's clients, the SEC
// client and the stored credentials, in this order; the first failure ends the call.
async::Task<std::expected<Gathered, AppError>> gather(AppState& state, std::string ticker) {
  // The stories' ids lower-case their headlines with ICU.
  if (auto icu = libicu::needed(); !icu) co_return std::unexpected(AppError::configuration(std::move(icu.error())));
  Gathered out;
  auto hub = co_await news_hub_for_task(state);
  if (hub) out.live = cached_for_symbol(**hub, ticker);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  auto edgar = edgar_client(state);
  if (!edgar) co_return std::unexpected(std::move(edgar.error()));
  using Stored = std::pair<std::optional<AlpacaCredentials>, std::shared_ptr<const secret_store::SecretBytes>>;
  // Vault reads block, so both run together on the blocking pool. The closure refers to the state,
  // which stays valid because the task awaits the result here.
  auto read = [&state]() -> std::expected<Stored, AppError> {
    auto alpaca = load_alpaca_credentials(state);
    if (!alpaca) return std::unexpected(std::move(alpaca.error()));
    auto finnhub = load_finnhub_key(state);
    if (!finnhub) return std::unexpected(std::move(finnhub.error()));
    // Flattens "no key stored" to a null pointer, which finnhub_layer reads as not configured.
    return Stored(std::move(*alpaca), finnhub->value_or(nullptr));
  };
  auto credentials = co_await async::run_blocking(std::move(read));
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  const AppConfig& config = state.config();
  auto& layers = out.layers;
  layers.search_client = (*hub)->search_client;
  layers.search_base = (*hub)->search_base;
  layers.search_reachable = endpoint_reachable(config, "yahoo.query2");
  layers.data_client = (*hub)->data_client;
  layers.data_reachable = endpoint_reachable(config, "yahoo.query");
  layers.edgar = std::move(*edgar);
  // The filings layer counts as reachable only if both SEC hosts may be contacted.
  layers.edgar_reachable = endpoint_reachable(config, "sec.www") && endpoint_reachable(config, "sec.data");
  layers.alpaca = std::move(credentials->first);
  layers.alpaca_base = config.endpoints.base_url("alpaca.data");
  layers.alpaca_reachable = endpoint_reachable(config, "alpaca.data");
  layers.finnhub_key = std::move(credentials->second);
  layers.finnhub_base = config.endpoints.base_url("finnhub.rest");
  layers.finnhub_reachable = endpoint_reachable(config, "finnhub.rest");
  co_return out;
}

}  // namespace

std::optional<NewsItem> news_from_finnhub_row(provider::finnhub::FinnhubNewsRow row, std::string_view ticker) {
  // `item` refers into `started`, so filling it fills the value that is returned.
  auto started = story_of_headline(row.headline);
  if (!started) return std::nullopt;
  NewsItem& item = *started;
  std::string_view related = row.related;
  while (!related.empty()) {
    // Splits at commas and drops blank parts: "aapl, ,msft" gives AAPL and MSFT. Without a further
    // comma the rest is taken whole and the loop ends.
    const auto comma = related.find(',');
    if (auto symbol = present_trimmed(related.substr(0, comma))) item.symbols.push_back(text::to_ascii_upper(*symbol));
    if (comma == std::string_view::npos) break;
    related.remove_prefix(comma + 1);
  }
  // Comes after the split, because it has to see whether the row already names the ticker.
  put_ticker_first(item.symbols, ticker);
  item.summary = present_trimmed(row.summary);
  item.url = domain::web_address(row.url);
  item.image_url = domain::web_address(row.image);
  item.source = present_trimmed(row.source).value_or("Finnhub");
  item.source_kind = domain::NewsSourceKind::Finnhub;
  item.category = "equities";
  item.published_at = epoch_text(row.datetime);
  return started;
}

std::optional<NewsItem> news_from_alpaca_row(const provider::alpaca::AlpacaNewsRow& row, std::string_view ticker) {
  auto started = story_of_headline(row.headline);
  if (!started) return std::nullopt;
  NewsItem& item = *started;
  for (const auto& symbol : row.symbols) {
    if (auto kept = present_trimmed(symbol)) item.symbols.push_back(text::to_ascii_upper(*kept));
  }
  put_ticker_first(item.symbols, ticker);
  if (auto summary = present_trimmed(row.summary)) item.summary = std::move(*summary);
  item.source = row.source.empty() ? std::string("Alpaca") : row.source;
  item.source_kind = domain::NewsSourceKind::Alpaca;
  item.category = "equities";
  // The creation time is preferred, then the update time. If neither parses, the text stays empty
  // and the merge puts the story last.
  item.published_at = utc_text(row.created_at).value_or(utc_text(row.updated_at).value_or(std::string()));
  item.url = domain::web_address(row.url);
  return started;
}

// The id comes from the accession number because the headline does not tell filings apart: two
// filings of the same form can both read "AAPL filed a 10-Q", and an id made from that text would
// drop one of them in the merge.
NewsItem news_from_filing(const provider::edgar::RecentFiling& filing, std::string_view ticker) {
  NewsItem item;
  item.id = "sec-" + filing.accession_number;
  item.headline = std::string(ticker) + " filed a " + filing.form;
  if (!filing.items.empty()) item.headline += " \u00b7 items " + filing.items;
  item.published_at = noon_of(filing.filing_date);
  item.source = "SEC EDGAR";
  item.source_kind = domain::NewsSourceKind::Filing;
  item.category = "regulatory";
  item.source_type = "regulatory";
  item.region = "us";
  item.symbols = {std::string(ticker)};
  // A description that merely repeats the form, in whatever letter case, would add nothing to the
  // headline and is left out.
  if (!filing.description.empty() && !text::equals_ignoring_ascii_case(filing.description, filing.form))
    item.summary = filing.description;
  item.url = domain::web_address(filing.document_url);
  item.impact = domain::NewsImpact::Normal;
  return item;
}

std::vector<NewsItem> news_from_corporate_actions(const provider::yfinance::corporate::CorporateActions& actions,
                                                  std::string_view ticker) {
  // Both lists come newest first.
  std::vector<NewsItem> items;
  // One copy of the ticker for the ids and headlines of both loops.
  const std::string symbol(ticker);
  // The list comes newest first, so taking entries from the front keeps the most recent 12. The
  // index test also covers a shorter or empty list.
  for (std::size_t i = 0; i < std::min(actions.dividends.size(), kMaxEachAction); ++i) {
    const auto& dividend = actions.dividends[i];
    std::string headline = symbol + " goes ex-dividend";
    // The amount is optional: with 0.25 the headline reads "AAPL goes ex-dividend at 0.25",
    // without one it ends after "ex-dividend".
    if (dividend.amount) headline += " at " + dividend.amount->to_plain_string();
    items.push_back(action_item("div-" + symbol + "-" + timetext::format_date(dividend.date), std::move(headline),
                                dividend.date, ticker));
  }
  for (std::size_t i = 0; i < std::min(actions.splits.size(), kMaxEachAction); ++i) {
    const auto& split = actions.splits[i];
    items.push_back(action_item("split-" + symbol + "-" + timetext::format_date(split.date),
                                symbol + " splits " + split.ratio, split.date, ticker));
  }
  return items;
}

// All five tasks are spawned before the first await, so the wait is about as long as the slowest
// layer and not the sum of all. Each gets its own child token, so cancelling the caller's token
// reaches every one. The fields of `layers` are moved out once each, and the reachability flags
// are plain values that stay readable.
async::Task<LayerResults> load_ticker_news(std::string ticker, OutsideLayers layers, async::CancellationToken token) {
  auto yahoo = async::spawn(yahoo_layer(ticker, std::move(layers.search_client), std::move(layers.search_base),
                                        layers.search_reachable, token.child_token()));
  auto filings = async::spawn(filings_layer(ticker, std::move(layers.edgar), layers.edgar_reachable, token.child_token()));
  auto corporate = async::spawn(
      corporate_layer(ticker, std::move(layers.data_client), layers.data_reachable, token.child_token()));
  auto alpaca = async::spawn(alpaca_layer(ticker, std::move(layers.alpaca), std::move(layers.alpaca_base),
                                          layers.alpaca_reachable, token.child_token()));
  auto finnhub = async::spawn(finnhub_layer(ticker, std::move(layers.finnhub_key), std::move(layers.finnhub_base),
                                            layers.finnhub_reachable, token.child_token()));
  // The provider named here does not show in the answer: the merge replaces the error of these
  // three layers with a fixed note of their own.
  const LayerResult lost = std::unexpected(ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Internal});
  // Placeholders, each overwritten by the joins below.
  LayerResults out{lost, lost, lost, NotConfigured{}, NotConfigured{}};
  out.yahoo = co_await joined<LayerResult>(std::move(yahoo), lost);
  out.filings = co_await joined<LayerResult>(std::move(filings), lost);
  out.corporate_actions = co_await joined<LayerResult>(std::move(corporate), lost);
  // Named before the awaits: GCC 12 frees a braced temporary argument of an awaited call twice.
  LayerOutcome alpaca_lost = LayerFailed{"Alpaca could not be reached"};
  LayerOutcome finnhub_lost = LayerFailed{"Finnhub could not be reached"};
  out.alpaca = co_await joined<LayerOutcome>(std::move(alpaca), std::move(alpaca_lost));
  out.finnhub = co_await joined<LayerOutcome>(std::move(finnhub), std::move(finnhub_lost));
  co_return out;
}

// Drops the provider's error and records the given note instead, so the reader sees a plain
// sentence per source.
std::vector<NewsItem> note_layer_result(std::vector<domain::TickerNewsSource>& sources, TickerNewsLayer layer,
                                        LayerResult result, std::string_view failure_note) {
  if (!result) {
    append_source(sources, layer, NewsLayerState::Failed, 0, std::string(failure_note));
    return {};
  }
  return note_items(sources, layer, std::move(*result));
}

// Unlike note_layer_result, a failure here brings its own sentence; the fixed note serves the case
// without a key. Once both of those are ruled out, the variant holds the story list, so the get
// cannot throw.
std::vector<NewsItem> note_layer_outcome(std::vector<domain::TickerNewsSource>& sources, TickerNewsLayer layer,
                                         LayerOutcome outcome, std::string_view unconfigured_note) {
  if (std::holds_alternative<NotConfigured>(outcome)) {
    append_source(sources, layer, NewsLayerState::Unconfigured, 0, std::string(unconfigured_note));
    return {};
  }
  if (auto* failed = std::get_if<LayerFailed>(&outcome)) {
    append_source(sources, layer, NewsLayerState::Failed, 0, std::move(failed->sentence));
    return {};
  }
  return note_items(sources, layer, std::move(std::get<std::vector<NewsItem>>(outcome)));
}

// Pure assembly without waiting or requests. Every layer adds exactly one source entry, in a fixed
// order and even when it failed, so the reader can tell a quiet company from a source that did not
// answer.
domain::TickerNews merge_ticker_news(std::string ticker, std::uint32_t limit, std::vector<NewsItem> live,
                                     LayerResults results, std::string fetched_at) {
  // 0 means no wish and gives the default; anything else is capped at the maximum.
  const std::size_t effective =
      limit == 0 ? kDefaultTickerNewsLimit : std::min<std::uint32_t>(limit, kMaxTickerNewsLimit);
  domain::TickerNews out;
  out.ticker = std::move(ticker);
  auto& sources = out.sources;
  if (live.empty()) {
    // An empty live feed gets a note, unlike other empty layers, and its count is 0.
    append_source(sources, TickerNewsLayer::LiveFeed, NewsLayerState::Empty, 0,
                  std::string("nothing on the live wire mentions this company yet"));
  } else {
    append_source(sources, TickerNewsLayer::LiveFeed, NewsLayerState::Answered, live.size(), std::nullopt);
  }
  auto filings = note_layer_result(sources, TickerNewsLayer::Filings, std::move(results.filings),
                                   "the SEC could not be reached");
  auto corporate = note_layer_result(sources, TickerNewsLayer::CorporateActions, std::move(results.corporate_actions),
                                     "the corporate-action feed could not be reached");
  auto alpaca = note_layer_outcome(sources, TickerNewsLayer::Alpaca, std::move(results.alpaca),
                                   "no Alpaca key is configured, so its stories are not in this list");
  auto yahoo = note_layer_result(sources, TickerNewsLayer::YahooSearch, std::move(results.yahoo),
                                 "Yahoo could not be reached");
  auto finnhub = note_layer_outcome(sources, TickerNewsLayer::Finnhub, std::move(results.finnhub),
                                    "no Finnhub key is configured, so its stories are not in this list");

  std::unordered_set<std::string> ids;
  // The first list holding an id keeps its story, so this order decides which copy survives: a
  // live story wins over the same id from Alpaca, Yahoo or Finnhub. With equal times it also
  // decides the position, because the sort is stable.
  for (auto* list : {&filings, &corporate, &live, &alpaca, &yahoo, &finnhub}) {
    for (auto& item : *list) {
      if (ids.insert(item.id).second) out.items.push_back(std::move(item));
    }
  }
  // Dated stories come before undated ones, and two undated ones count as equal, which keeps the
  // ordering consistent for the sort. Two dated ones can be compared as text because the mappers
  // write them in the same UTC form.
  std::stable_sort(out.items.begin(), out.items.end(), [](const NewsItem& a, const NewsItem& b) {
    if (a.published_at.empty() || b.published_at.empty()) return !a.published_at.empty() && b.published_at.empty();
    return a.published_at > b.published_at;
  });
  // Applied after joining and sorting, so the newest stories remain whichever layer they came
  // from.
  if (out.items.size() > effective) out.items.resize(effective);
  out.fetched_at = std::move(fetched_at);
  return out;
}

async::Task<std::expected<domain::TickerNews, AppError>> assemble_ticker_news(std::string ticker, std::uint32_t limit,
                                                                              std::vector<NewsItem> live,
                                                                              OutsideLayers layers,
                                                                              async::CancellationToken token) {
  // The ticker is normalized once more here. For the callers in this file that changes nothing,
  // and a blank one is refused before any layer starts.
  std::string wanted = normalized_ticker(ticker);
  if (wanted.empty()) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  auto loading = load_ticker_news(wanted, std::move(layers), std::move(token));
  auto results = co_await std::move(loading);
  co_return merge_ticker_news(std::move(wanted), limit, std::move(live), std::move(results), timetext::now_rfc3339());
}

async::Task<std::expected<domain::TickerNews, AppError>> ticker_news_for_python(AppState& state, std::string ticker,
                                                                                std::uint32_t limit) {
  // Done before gather, because the live stories are looked up by this form.
  std::string wanted = normalized_ticker(ticker);
  if (wanted.empty()) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  auto gathering = gather(state, wanted);
  auto gathered = co_await std::move(gathering);
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  // The gathered parts are moved on and must not be used afterwards. The child of the shutdown
  // token stops the layers when the application ends.
  auto assembling = assemble_ticker_news(std::move(wanted), limit, std::move(gathered->live),
                                         std::move(gathered->layers), state.shutdown_token().child_token());
  co_return co_await std::move(assembling);
}

}  // namespace kova::app::news_ticker

namespace kova::app::commands {

// The command's entry: it applies the stricter command_ticker test, then takes the same two steps
// as ticker_news_for_python and turns their errors into command errors.
async::Task<Result<domain::TickerNews>> get_ticker_news(Context& ctx, const domain::TickerNewsRequest& request) {
  std::string wanted = text::to_ascii_upper(text::trim(request.ticker));
  // Tested before gather, so a malformed ticker costs neither a vault read nor a request.
  if (!news_ticker::command_ticker(wanted))
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  AppState& state = ctx.state();
  auto gathering = news_ticker::gather(state, wanted);
  auto gathered = co_await std::move(gathering);
  if (!gathered) co_return std::unexpected(app_error_to_command_error(std::move(gathered.error())));
  // A missing limit is passed as 0, which merge_ticker_news replaces with the default.
  auto assembling = news_ticker::assemble_ticker_news(std::move(wanted), request.limit.value_or(0),
                                                      std::move(gathered->live), std::move(gathered->layers),
                                                      state.shutdown_token().child_token());
  auto answer = co_await std::move(assembling);
  if (!answer) co_return std::unexpected(app_error_to_command_error(std::move(answer.error())));
  co_return std::move(*answer);
}

}  // namespace kova::app::commands
