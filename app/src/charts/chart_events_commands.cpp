// The chart events command: the clients it needs, the kept list, the request's cut.
#include "charts/chart_events_commands.hpp"

#include "company/chart_event_list.hpp"
#include "company/company_frame.hpp"
#include "providers/edgar_clients.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/edgar/submissions.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "providers/lse_reference_state.hpp"
#include "providers/stored_keys.hpp"

namespace kova::app {

// The two Yahoo clients of the chart events: the earnings page needs cookies, the corporate
// actions do not. Built on the first cache miss and kept for the run.
struct ChartEventClients {
  std::shared_ptr<const provider::yfinance::YahooClient> web;
  std::shared_ptr<const provider::yfinance::YahooClient> actions;
};

namespace {

// Returns the held pair or builds it. Both clients must build before anything is put in the slot,
// so after a failure the slot stays empty and the next call tries again.
std::expected<std::shared_ptr<ChartEventClients>, AppError> chart_event_clients(AppState& state) {
  auto& slot = state.chart_event_clients_slot();
  if (const auto* held = slot.get()) return *held;
  auto web = provider::clients::build_client(provider::clients::corporate_actions());
  auto actions = provider::clients::build_client(provider::clients::chart_events());
  if (!web || !actions) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  const auto endpoints = yahoo_endpoints(state.config());
  auto clients = std::make_shared<ChartEventClients>();
  clients->web = std::make_shared<const provider::yfinance::YahooClient>(
      provider::yfinance::YahooClient{std::move(*web), endpoints});
  clients->actions = std::make_shared<const provider::yfinance::YahooClient>(
      provider::yfinance::YahooClient{std::move(*actions), endpoints});
  // The local pointer is moved away here, so callers get what the slot hands back.
  return slot.offer(std::move(clients));
}

// The chart forms among the company's recent filings; a symbol the SEC does not know has none.
async::Task<std::expected<std::vector<chart_events::FilingRow>, std::string>> sec_chart_filings(
    std::shared_ptr<provider::edgar::EdgarClient> client, std::string key, async::CancellationToken token) {
  // The client, key and token are taken by value: the coroutine uses them across the suspension
  // below, when the caller's own copies may be gone.
  std::optional<std::vector<std::string>> forms(chart_events::chart_filing_forms());
  auto recent = co_await provider::edgar::recent_filings(*client, key, std::move(forms), 250, token);
  if (!recent) co_return std::unexpected(recent.error().text());
  std::vector<chart_events::FilingRow> rows;
  // Two levels of result: an error above means the lookup failed and travels on as text, while an
  // empty answer here is a success with no rows.
  if (!*recent) co_return rows;
  for (auto& filing : (*recent)->filings) {
    chart_events::FilingRow row;
    row.filing_date = filing.filing_date;
    row.form = std::move(filing.form);
    // A blank address or accession number leaves the row's field at its default instead of storing
    // an empty string.
    if (!filing.document_url.empty()) row.url = std::move(filing.document_url);
    if (!filing.accession_number.empty()) row.accession_number = std::move(filing.accession_number);
    row.period_of_report = filing.period_of_report;
    rows.push_back(std::move(row));
  }
  co_return rows;
}

// What a load needs, bundled so that the load callback can hold its own copy. The state is a plain
// pointer and must outlive the load; the edgar and lse clients are shared, and lse is null when
// there is no key or its client could not be built.
struct LoadInputs {
  AppState* state = nullptr;
  std::shared_ptr<provider::edgar::EdgarClient> edgar;
  std::shared_ptr<provider::lse::LseClient> lse;
  async::CancellationToken token;
};

// Gathers the sources for one ticker. The Yahoo clients are fetched here and not in the command,
// so a request answered from the kept list does not build them.
async::Task<std::expected<chart_events::ChartEventSources, AppError>> load_sources(LoadInputs inputs, std::string key) {
  auto clients = chart_event_clients(*inputs.state);
  if (!clients) co_return std::unexpected(clients.error());
  auto edgar = inputs.edgar;
  // The callback owns copies of the client and the key, so it stays valid whenever the corporate
  // events load calls it.
  chart_events::FilingsSource filings = [edgar, key](async::CancellationToken token) {
    return sec_chart_filings(edgar, key, std::move(token));
  };
  // Yahoo's chart answer carries no dividend currency of its own.
  std::string currency = "USD";
  auto web = (*clients)->web;
  auto actions = (*clients)->actions;
  auto sources = co_await chart_events::load_corporate_events(key, std::move(currency), std::move(web),
                                                              std::move(actions), std::move(filings), inputs.lse,
                                                              inputs.token);
  co_return sources;
}

}  // namespace

namespace commands {

// Checks the request first, then gets the clients, then asks for the list and cuts it. A failing
// EDGAR client or key lookup ends the command even if a list is already kept, whereas a missing
// LSE key does not.
async::Task<std::expected<domain::ChartEvents, AppError>> get_chart_events(Context& ctx,
                                                                           const domain::ChartEventsRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  if (auto window = chart_events::check_event_window(request.start, request.end); !window) {
    co_return std::unexpected(window.error());
  }
  auto& state = ctx.state();
  auto edgar = edgar_client(state);
  if (!edgar) co_return std::unexpected(edgar.error());
  auto stored = load_lse_api_key(state);
  // A failed key lookup is an error; a lookup that finds no key passes on with lse left null.
  if (!stored) co_return std::unexpected(stored.error());
  std::shared_ptr<provider::lse::LseClient> lse;
  if (*stored) {
    // The reference tables' client, kept per key; one that cannot be built leaves the insider
    // kind to its note.
    if (auto built = lse_reference_state(state)->client_for_key(state, (**stored)->view())) lse = std::move(*built);
  }
  const auto kinds = chart_events::dedupe_event_types(request.types);
  auto key = company::ticker_key(request.ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));

  // The token is a child of the application's shutdown token and not tied to this request, which
  // suits a list that later requests share.
  LoadInputs inputs{&state, *edgar, lse, state.shutdown_token().child_token()};
  chart_events::ChartEventSourcesLoad load = [inputs](std::string k) { return load_sources(inputs, std::move(k)); };
  auto cache = state.ttl_caches().get<chart_events::ChartEventsCache>();
  // This test holds because lse was copied, not moved, into the inputs above.
  const bool has_lse = lse != nullptr;
  // Neither the kinds nor the window are given to the load, so one kept list per key can answer
  // requests that differ in both.
  auto list = co_await chart_events::load_chart_event_list(*key, *cache, std::move(load), has_lse);
  if (!list) co_return std::unexpected(list.error());
  co_return chart_events::build_chart_events_reply(*key, *list, kinds, request.start, request.end);
}

}  // namespace commands

}  // namespace kova::app
