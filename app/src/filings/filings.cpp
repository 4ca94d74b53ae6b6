// The SEC filings commands: 13F filer search and holdings with their six-hour cache.
#include "filings/filings.hpp"

#include <algorithm>

#include "filings/company_filings.hpp"
#include "filings/filings_wire.hpp"
#include "providers/edgar_clients.hpp"
#include "core/state.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "kova/text/utf8.hpp"
#include "request_checks/market_checks.hpp"

namespace kova::app {

// Kept apart from the wire's own source so that the wire builds without the application state
// (its race tests build it alone).
std::shared_ptr<FilingsWire> filings_wire(AppState& state) {
  // Makes the wire on first use. The caller gets what the slot returns from offer and not the
  // object just built, so the slot decides which wire is shared.
  auto& slot = state.filings_wire_slot();
  if (const auto* existing = slot.get()) return *existing;
  return slot.offer(std::make_shared<FilingsWire>());
}

}  // namespace kova::app

namespace kova::app::commands {

namespace {

namespace edgar = provider::edgar;

// These limits count bytes, so a letter that takes two bytes in UTF-8 counts twice.
constexpr std::size_t kMaxQueryBytes = 120;
constexpr std::size_t kMaxCikBytes = 24;
constexpr std::size_t kMaxSubscriptionIdBytes = 128;
constexpr std::size_t kMaxFormBytes = 16;
constexpr std::size_t kMaxTickerBytes = 24;
constexpr std::size_t kMaxDocumentUrlBytes = 2'048;

}  // namespace

// Serves both a fresh and a cached filing, so the two answers have the same shape.
std::string thirteen_f_filing_to_json(const edgar::ThirteenFFiling& filing) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("cik").string(filing.cik);
  w.key("filerName").string(filing.filer_name);
  w.key("form").string(filing.form);
  w.key("filingDate");
  write_text_or_null(w, filing.filing_date);
  w.key("periodOfReport");
  write_text_or_null(w, filing.period_of_report);
  w.key("totalValue").decimal(filing.total_value);
  w.key("holdingsCount").integer(filing.holdings_count);
  w.key("holdings").begin_array();
  for (const auto& h : filing.holdings) {
    w.begin_object();
    w.key("issuer").string(h.issuer);
    w.key("cusip").string(h.cusip);
    w.key("class").string(h.class_title);
    w.key("value").decimal(h.value);
    w.key("shares").decimal(h.shares);
    w.key("percentOfPortfolio");
    // A holding without a percentage is written as null, which keeps it distinct from a real zero.
    if (h.percent_of_portfolio) w.decimal(*h.percent_of_portfolio);
    else w.null();
    w.key("positions").integer(h.positions);
    w.end_object();
  }
  w.end_array();
  w.key("warnings").begin_array();
  for (const auto& warning : filing.warnings) w.string(warning);
  w.end_array();
  w.end_object();
  return out;
}

// The query written back is the trimmed one that was searched for, not the text as typed.
std::string thirteen_f_search_to_json(const std::string& query, const std::vector<edgar::ThirteenFFiler>& filers) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("query").string(query);
  w.key("filers").begin_array();
  for (const auto& f : filers) {
    w.begin_object();
    w.key("cik").string(f.cik);
    w.key("name").string(f.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

async::Task<Result<JsonText>> search_thirteen_f_filers(Context& ctx, const ThirteenFSearchRequest& request) {
  const std::string query(text::trim(request.query));
  // Length is measured after trimming, so outer spaces do not count towards the 120 bytes.
  if (query.empty() || query.size() > kMaxQueryBytes || !typed_text_valid(query))
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  auto client = edgar_client(ctx.state());
  if (!client) co_return std::unexpected(app_error_to_command_error(client.error()));
  // A child of the shutdown token, so closing the application also cancels this request.
  auto token = ctx.state().shutdown_token().child_token();
  auto filers = co_await edgar::thirteen_f_filers(**client, query, token);
  if (!filers) co_return std::unexpected(app_error_to_command_error(app::provider_error_to_app_error(filers.error())));
  co_return JsonText{thirteen_f_search_to_json(query, *filers)};
}

async::Task<Result<JsonText>> get_thirteen_f_holdings(Context& ctx, const ThirteenFHoldingsRequest& request) {
  const std::string key(text::trim(request.cik));
  // Here the length is that of the text as received: ten digits followed by twenty spaces make 30
  // bytes and are refused, though the trimmed key would fit in 24.
  if (key.empty() || request.cik.size() > kMaxCikBytes || !typed_text_valid(key))
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  // Even a cached answer needs a working client.
  auto client = edgar_client(ctx.state());
  if (!client) co_return std::unexpected(app_error_to_command_error(client.error()));
  auto cache = ctx.state().ttl_caches().get<ThirteenFCache>();
  // A hit answers before any request is made. The key is the trimmed CIK, the same one the insert
  // below uses.
  if (auto cached = co_await cache->get(key, ThirteenFCache::lifetime))
    co_return JsonText{thirteen_f_filing_to_json(*cached)};
  auto token = ctx.state().shutdown_token().child_token();
  auto loaded = co_await edgar::thirteen_f_holdings(**client, key, token);
  if (!loaded) co_return std::unexpected(app_error_to_command_error(app::provider_error_to_app_error(loaded.error())));
  // No filing is a valid answer, the JSON text null, and not an error. It is not cached, so the
  // next call asks again.
  if (!*loaded) co_return JsonText{"null"};
  // The JSON must be written before the insert, which moves the filing out of loaded.
  std::string text = thirteen_f_filing_to_json(**loaded);
  co_await cache->insert(key, std::move(**loaded), ThirteenFCache::capacity);
  co_return JsonText{std::move(text)};
}

async::Task<Result<JsonText>> subscribe_filings_feed(Context& ctx, const SubscribeFilingsFeedInput& input,
                                                     const shell::Channel& on_event) {
  // Trimming serves only to refuse a blank id. The wire and the acknowledgement get the id as
  // received, and unsubscribe passes its id on untrimmed too, so a change to one of these must be
  // made to all.
  const auto trimmed_id = text::trim(input.subscription_id);
  if (trimmed_id.empty() || input.subscription_id.size() > kMaxSubscriptionIdBytes)
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  // The form is optional, and only its length is checked here.
  if (input.form && input.form->size() > kMaxFormBytes)
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  auto client = edgar_client(ctx.state());
  if (!client) co_return std::unexpected(app_error_to_command_error(client.error()));
  auto wire = filings_wire(ctx.state());
  auto subscribed = wire->subscribe_feed(input.subscription_id, input.form, edgar_filings_source(*client),
                                         ctx.state().shutdown_token());
  if (!subscribed) co_return std::unexpected(app_error_to_command_error(subscribed.error()));
  // The first event goes out before the forwarding task exists, so it precedes every event that
  // task sends. If the channel refuses it, the registration is taken back, as no task would be
  // left to remove it.
  if (!on_event.send(filings_feed_event_to_json(subscribed->first))) {
    wire->remove_feed_subscription(subscribed->id, subscribed->serial);
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  }
  std::string ack;
  json::Writer w(ack);
  // The id is echoed as the caller sent it, while the form is the one the wire settled on.
  w.begin_object().key("subscriptionId").string(input.subscription_id).key("form").string(subscribed->form).end_object();
  // The task outlives this command, so it takes its own copies of the id, channel and wire, and
  // the receiver is moved in. References to the input would dangle.
  auto forwarding = forward_filings_feed(subscribed->id, subscribed->serial, on_event, std::move(subscribed->receiver),
                                         wire, subscribed->ended);
  async::spawn(std::move(forwarding));
  co_return JsonText{std::move(ack)};
}

namespace {

// One forwarding loop for both kinds of subscription: events into the channel as JSON, one
// snapshot in place of events a lagging receiver lost; the registration leaves the wire at the end.
template <class Event>
async::Task<void> forward_events(std::string id, std::uint64_t serial, shell::Channel channel,
                                 async::broadcast::Receiver<Event> receiver, std::shared_ptr<FilingsWire> wire,
                                 async::CancellationToken ended,
                                 Event (FilingsWire::*snapshot)(std::string_view),
                                 bool (FilingsWire::*remove)(std::string_view, std::optional<std::uint64_t>),
                                 std::string (*write)(const Event&)) {
  for (;;) {
    // Waits for an event or for the end of the subscription, whichever comes first. The token is
    // tested again because it may be cancelled just as an event arrives.
    auto next = co_await ended.run_until_cancelled(receiver.recv());
    if (!next || ended.is_cancelled()) break;
    Event event;
    if (*next) {
      event = std::move(**next);
    } else if (next->error().is_lagged()) {
      // Events lost to lag cannot be recovered, so the current snapshot stands in for them. A
      // receiver that missed five events sends one snapshot and then carries on with the loop.
      event = ((*wire).*snapshot)(id);
    } else {
      break;  // the broadcast closed
    }
    // Nothing goes out once the subscription has ended.
    if (ended.is_cancelled() || !channel.send(write(event))) break;
  }
  ((*wire).*remove)(id, serial);
}

}  // namespace

// Binds the shared loop to the feed's snapshot, removal and JSON functions. These must all belong
// to the same kind of subscription, since the id is looked up through them.
async::Task<void> forward_filings_feed(std::string id, std::uint64_t serial, shell::Channel channel,
                                       async::broadcast::Receiver<FilingsFeedEvent> receiver,
                                       std::shared_ptr<FilingsWire> wire, async::CancellationToken ended) {
  co_await forward_events<FilingsFeedEvent>(std::move(id), serial, std::move(channel), std::move(receiver),
                                            std::move(wire), std::move(ended),
                                            &FilingsWire::feed_snapshot_for_subscription,
                                            &FilingsWire::remove_feed_subscription, &filings_feed_event_to_json);
}

// The same loop for one company's filings, with the issuer versions of the three functions.
async::Task<void> forward_company_filings(std::string id, std::uint64_t serial, shell::Channel channel,
                                          async::broadcast::Receiver<CompanyFilingsEvent> receiver,
                                          std::shared_ptr<FilingsWire> wire, async::CancellationToken ended) {
  co_await forward_events<CompanyFilingsEvent>(std::move(id), serial, std::move(channel), std::move(receiver),
                                               std::move(wire), std::move(ended),
                                               &FilingsWire::issuer_snapshot_for_subscription,
                                               &FilingsWire::remove_issuer_subscription,
                                               &company_filings_event_to_json);
}

// Gives no serial, unlike the forwarding loop, so the id alone names what to remove. The bool from
// the wire is returned as it is.
Result<bool> unsubscribe_filings_feed(Context& ctx, const UnsubscribeFilingsFeedInput& input) {
  return filings_wire(ctx.state())->remove_feed_subscription(input.subscription_id);
}

async::Task<Result<JsonText>> subscribe_company_filings(Context& ctx, const SubscribeCompanyFilingsInput& input,
                                                        const shell::Channel& on_event) {
  const auto trimmed_id = text::trim(input.subscription_id);
  if (trimmed_id.empty() || input.subscription_id.size() > kMaxSubscriptionIdBytes)
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  const auto ticker = text::trim(input.ticker);
  // Plain ASCII letters, digits, dot and hyphen only: "BRK.B" passes, while "BRK B" fails on its
  // inner space.
  const bool plain = std::all_of(ticker.begin(), ticker.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  // The empty test is needed on its own, because all_of is true for an empty text.
  if (ticker.empty() || ticker.size() > kMaxTickerBytes || !plain)
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  auto client = edgar_client(ctx.state());
  if (!client) co_return std::unexpected(app_error_to_command_error(client.error()));
  auto wire = filings_wire(ctx.state());
  // The wire gets the ticker as received, spaces included. The acknowledgement below therefore
  // uses the ticker the wire hands back.
  auto subscribed = wire->subscribe_issuer(input.subscription_id, input.ticker, edgar_filings_source(*client),
                                           ctx.state().shutdown_token());
  if (!subscribed) co_return std::unexpected(app_error_to_command_error(subscribed.error()));
  // As with the feed, the first event is sent before the forwarding task starts, and a refused
  // send removes the registration by id and serial.
  if (!on_event.send(company_filings_event_to_json(subscribed->first))) {
    wire->remove_issuer_subscription(subscribed->id, subscribed->serial);
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  }
  std::string ack;
  json::Writer w(ack);
  w.begin_object().key("subscriptionId").string(input.subscription_id).key("ticker").string(subscribed->ticker).end_object();
  // Only the receiver is moved out of subscribed. The id, serial and token are copied, and the
  // wire is shared with the task.
  auto forwarding = forward_company_filings(subscribed->id, subscribed->serial, on_event,
                                            std::move(subscribed->receiver), wire, subscribed->ended);
  async::spawn(std::move(forwarding));
  co_return JsonText{std::move(ack)};
}

// Removes by id alone, like the feed's unsubscribe, but among the issuer subscriptions.
Result<bool> unsubscribe_company_filings(Context& ctx, const UnsubscribeCompanyFilingsInput& input) {
  return filings_wire(ctx.state())->remove_issuer_subscription(input.subscription_id);
}

async::Task<Result<JsonText>> get_filing_document(Context& ctx, const FilingDocumentRequest& request) {
  // Blankness is judged on the trimmed address and length on the address as received. The loader
  // trims again to make its cache key.
  if (text::trim(request.url).empty() || request.url.size() > kMaxDocumentUrlBytes)
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  auto client = edgar_client(ctx.state());
  if (!client) co_return std::unexpected(app_error_to_command_error(client.error()));
  auto cache = ctx.state().ttl_caches().get<FilingDocumentCache>();
  auto token = ctx.state().shutdown_token().child_token();
  // The loader holds references to the cache and the client, so both must stay in this frame until
  // it finishes. The address is copied into it.
  auto loaded = co_await load_filing_document(request.url, *cache, **client, token);
  if (!loaded) co_return std::unexpected(app_error_to_command_error(loaded.error()));
  // A missing document answers null, which the caller can tell apart from a failed load.
  if (!*loaded) co_return JsonText{"null"};
  co_return JsonText{filing_document_to_json(**loaded)};
}

}  // namespace kova::app::commands
