// The universe kinds of the widget data bridge: an equity screen and an index's members.
#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/equity_screener.hpp"
#include "kova/domain/intraday_market_map.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "market/market_map.hpp"
#include "market/movers.hpp"
#include "providers/edgar_clients.hpp"
#include "providers/yahoo_clients.hpp"
#include "python/host/kinds.hpp"
#include "python/host/readers.hpp"
#include "python/host/row_builders.hpp"

namespace kova::app::python_host {

namespace {

using domain::EquityScreenerUniverse;

// Pairs one accepted spelling with the universe it selects. The text is a view of a string
// literal, so it stays valid for the whole run.
struct UniverseName {
  std::string_view text;
  EquityScreenerUniverse universe;
};

// Spellings must be written in lower case: screen_request lowers the argument and then compares
// exactly, so "megaCap" arrives as "megacap" and an entry holding a capital could not match.
// Several spellings may lead to one universe, as "spx" and "sp500" do, but a spelling should
// appear once, because the search runs to the end and the last match wins.
constexpr UniverseName kUniverses[] = {
    {"all", EquityScreenerUniverse::AllUsEquities},
    {"allusequities", EquityScreenerUniverse::AllUsEquities},
    {"spx", EquityScreenerUniverse::Sp500},
    {"sp500", EquityScreenerUniverse::Sp500},
    {"ndx", EquityScreenerUniverse::Nasdaq100},
    {"nasdaq100", EquityScreenerUniverse::Nasdaq100},
    {"dow", EquityScreenerUniverse::Dow30},
    {"dow30", EquityScreenerUniverse::Dow30},
    {"rut", EquityScreenerUniverse::Russell2000},
    {"russell2000", EquityScreenerUniverse::Russell2000},
    {"technology", EquityScreenerUniverse::Technology},
    {"healthcare", EquityScreenerUniverse::Healthcare},
    {"financials", EquityScreenerUniverse::Financials},
    {"consumer", EquityScreenerUniverse::Consumer},
    {"energy", EquityScreenerUniverse::Energy},
    {"industrials", EquityScreenerUniverse::Industrials},
    {"utilities", EquityScreenerUniverse::Utilities},
    {"communicationservices", EquityScreenerUniverse::CommunicationServices},
    {"realestate", EquityScreenerUniverse::RealEstate},
    {"basicmaterials", EquityScreenerUniverse::BasicMaterials},
    {"megacap", EquityScreenerUniverse::MegaCap},
    {"largecap", EquityScreenerUniverse::LargeCap},
    {"midcap", EquityScreenerUniverse::MidCap},
    {"smallcap", EquityScreenerUniverse::SmallCap},
};

// The values must fit 16 bits, since screen_request narrows the limit to that width after finding
// it here. The refusal text there lists the same sizes by hand and has to change with them.
constexpr std::uint16_t kPageSizes[] = {50, 100, 250, 300, 500, 1000, 2000};

// The trimmed text of a string argument; none when absent or not a string (blank stays "").
std::optional<std::string> trimmed_string(const json::Value& args, std::string_view key) {
  const auto text = string_argument(args, key);
  if (!text) return std::nullopt;
  return std::string(kova::text::trim(*text));
}

// Request ids stay unique within a millisecond: a cancel names exactly one screen.
std::string next_request_id() {
  // One counter serves the whole process. Relaxed order is enough because only the uniqueness of
  // each number matters, not its order against other memory. Two screens in millisecond 5000 might
  // get "vuv-5000-7" and "vuv-5000-8".
  static std::atomic<std::uint64_t> sequence{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("vuv-{}-{}", ms, sequence.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

// Each choice gets its default first and is overwritten when its argument is present, and the
// first bad argument ends the reading with its refusal. An absent or non-string universe keeps
// Sp500, while a blank one is looked up as "" and refused. The request id is left unset here;
// screen_universe adds it.
Read<domain::EquityScreenerRequest> screen_request(const json::Value& args) {
  domain::EquityScreenerRequest request;
  request.universe = EquityScreenerUniverse::Sp500;
  if (const auto text = trimmed_string(args, "universe")) {
    // The refusal below quotes this lowered name, not the text as it was typed.
    const std::string name = kova::text::to_ascii_lower(*text);
    const UniverseName* found = nullptr;
    for (const auto& entry : kUniverses) {
      if (entry.text == name) found = &entry;
    }
    if (found == nullptr) {
      return std::unexpected(fmt::format(
          "'{}' is not a universe; try sp500, nasdaq100, dow30, russell2000, all, one of the eleven sectors, or "
          "megaCap, largeCap, midCap or smallCap",
          name));
    }
    request.universe = found->universe;
  }
  request.sort = domain::EquityScreenerSortField::MarketCap;
  if (const auto text = trimmed_string(args, "sort")) {
    // Unlike the universe, the sort name is passed on with its capitals kept, as the field names
    // are camel case.
    const auto sort = domain::from_camel<domain::EquityScreenerSortField>(*text);
    if (!sort) {
      return std::unexpected(fmt::format(
          "'{}' is not a sort field; try ticker, marketCap, lastPrice, changePercent, volume, averageVolume, "
          "trailingPe, priceToBook or dividendYield",
          *text));
    }
    request.sort = *sort;
  }
  request.direction = domain::SortDirection::Descending;
  if (const auto text = trimmed_string(args, "direction")) {
    // Directions are compared as written, so "ASC" is refused. Both descending spellings pass
    // through and leave the default standing.
    if (*text == "asc" || *text == "ascending") {
      request.direction = domain::SortDirection::Ascending;
    } else if (*text != "desc" && *text != "descending") {
      return std::unexpected(fmt::format("'{}' is not a direction; try asc or desc", *text));
    }
  }
  // The fallback of 500 is itself one of kPageSizes, so a call giving no usable limit passes the
  // check below.
  const std::uint64_t limit = whole_unsigned(args, "limit").value_or(500);
  bool allowed = false;
  for (auto size : kPageSizes) allowed = allowed || size == limit;
  if (!allowed) return std::unexpected(fmt::format("{} is not a page size; try 50, 100, 250, 300, 500, 1000 or 2000", limit));
  // The check has to come before this cast: the largest allowed size is 2000, but an unchecked
  // 65586 would wrap round to 50.
  request.page_size = static_cast<std::uint16_t>(limit);
  // Only the first page is asked for, so a universe larger than the limit is cut short; the
  // reply's "total" and "returned" carry both counts.
  request.page = 1;
  request.currency = "USD";
  request.primary_only = true;
  request.hide_no_trades = false;
  return request;
}

// Takes the arguments by value, so the coroutine's own frame holds them across its suspension; the
// state is held by reference and must outlive the task.
async::Task<Answer> screen_universe(AppState& state, json::Value args) {
  auto request = screen_request(args);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The id is set before the request is moved into the screening call, after which the request is
  // no longer read.
  request->request_id = next_request_id();
  // The child token ties the screen to the application: cancelling the shutdown token cancels this
  // screen, while a cancel of the child leaves the parent alone.
  auto screening = commands::screen_equities(state, std::move(*request), state.shutdown_token().child_token());
  auto result = co_await std::move(screening);
  if (!result) co_return std::unexpected(result.error().display_text());
  json::Array rows;
  rows.reserve(result->rows.size());
  // The cells carry no names, so their order in screener_row_cells has to match kScreenerColumns,
  // which the reply sends beside them.
  for (const auto& row : result->rows) rows.push_back(screener_row_cells(row));
  json::Array warnings;
  for (const auto& warning : result->warnings) warnings.emplace_back(warning);
  co_return json::Value(json::Object{
      {"provider", variant_name(result->provider)},
      {"source", result->source},
      {"generatedAt", utc_text(result->generated_at)},
      {"stale", result->stale},
      {"total", result->coverage.total},
      {"returned", result->coverage.returned},
      {"bounded", result->coverage.bounded},
      {"approximateUniverse", result->approximate_universe},
      {"warnings", std::move(warnings)},
      {"columns", column_names(kScreenerColumns)},
      {"rows", std::move(rows)},
  });
}

// An absent index means the S&P 500, but a blank one matches no name and is refused. The list is
// narrower than that of screen_request: "nasdaq100" is a universe there and is refused here.
Read<domain::IntradayMarketMapIndex> members_index(const json::Value& args) {
  const auto text = trimmed_string(args, "index");
  if (!text) return domain::IntradayMarketMapIndex::Sp500;
  const std::string name = kova::text::to_ascii_lower(*text);
  if (name == "sp500" || name == "spx" || name == "^gspc") return domain::IntradayMarketMapIndex::Sp500;
  if (name == "dow" || name == "djia" || name == "^dji") return domain::IntradayMarketMapIndex::Dow;
  return std::unexpected(fmt::format("'{}' is not an index this build knows; try sp500 or dow", name));
}

async::Task<Answer> index_members(AppState& state, json::Value args) {
  auto index = members_index(args);
  if (!index) co_return std::unexpected(std::move(index.error()));
  // The source is obtained only after the index has been accepted, so a misspelt index is answered
  // without needing a provider.
  auto source = intraday_market_map_source(state);
  if (!source) co_return std::unexpected(source.error().display_text());
  // The source is handed over to the loader and not used here again. The cache comes from the
  // application state, so it is not tied to this one call.
  auto loading = intraday_market_map::market_map(*market_map_cache(state), std::move(*source), *index,
                                                 state.shutdown_token().child_token());
  auto map = co_await std::move(loading);
  // The provider's error is first turned into an application error, so that its text takes the
  // same form as the other failures.
  if (!map) co_return std::unexpected(provider_error_to_app_error(map.error()).display_text());
  json::Array rows;
  member_row_cells(map->members, rows);
  // The holdings date keeps its key when it is unknown and then holds an empty JSON value, so a
  // reader finds the same keys in every successful reply.
  co_return json::Value(json::Object{
      {"label", map->label},
      {"holdingsAsOf", map->holdings_as_of ? json::Value(*map->holdings_as_of) : json::Value()},
      {"generatedAt", utc_text(map->generated_at)},
      {"provider", variant_name(map->provider)},
      {"columns", column_names(kMemberColumns)},
      {"rows", std::move(rows)},
  });
}

}  // namespace kova::app::python_host
