// Bodies of the SEC filings commands: 13F holdings and filer search, one filing as a page, the
// current-filings feed and the filings of one company.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "commands/adapter.hpp"
#include "filings/filings_wire.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/edgar/thirteen_f.hpp"

namespace kova::app::commands {

struct FilingDocumentRequest {
  std::string url;
};
inline const json::Record<FilingDocumentRequest>& json_record(std::type_identity<FilingDocumentRequest>) {
  static const json::Record<FilingDocumentRequest> r{"FilingDocumentRequest",
                                                     {json::field<&FilingDocumentRequest::url>("url")}};
  return r;
}

struct ThirteenFHoldingsRequest {
  std::string cik;
};
inline const json::Record<ThirteenFHoldingsRequest>& json_record(std::type_identity<ThirteenFHoldingsRequest>) {
  static const json::Record<ThirteenFHoldingsRequest> r{"ThirteenFHoldingsRequest",
                                                        {json::field<&ThirteenFHoldingsRequest::cik>("cik")}};
  return r;
}

struct ThirteenFSearchRequest {
  std::string query;
};
inline const json::Record<ThirteenFSearchRequest>& json_record(std::type_identity<ThirteenFSearchRequest>) {
  static const json::Record<ThirteenFSearchRequest> r{"ThirteenFSearchRequest",
                                                      {json::field<&ThirteenFSearchRequest::query>("query")}};
  return r;
}

// The 13F answers kept six hours, eight managers at most, keyed by the CIK text as written.
struct ThirteenFCache {
  using Value = provider::edgar::ThirteenFFiling;
  static constexpr std::chrono::seconds lifetime{21'600};
  static constexpr std::size_t capacity = 8;
};

// JSON of the answers.
std::string thirteen_f_filing_to_json(const provider::edgar::ThirteenFFiling& filing);
std::string thirteen_f_search_to_json(const std::string& query,
                                      const std::vector<provider::edgar::ThirteenFFiler>& filers);

struct SubscribeFilingsFeedInput {
  std::string subscription_id;
  std::optional<std::string> form;
};
inline const json::Record<SubscribeFilingsFeedInput>& json_record(std::type_identity<SubscribeFilingsFeedInput>) {
  static const json::Record<SubscribeFilingsFeedInput> r{
      "SubscribeFilingsFeedInput",
      {json::field<&SubscribeFilingsFeedInput::subscription_id>("subscriptionId"),
       json::field<&SubscribeFilingsFeedInput::form>("form")}};
  return r;
}

struct UnsubscribeFilingsFeedInput {
  std::string subscription_id;
};
inline const json::Record<UnsubscribeFilingsFeedInput>& json_record(std::type_identity<UnsubscribeFilingsFeedInput>) {
  static const json::Record<UnsubscribeFilingsFeedInput> r{
      "UnsubscribeFilingsFeedInput", {json::field<&UnsubscribeFilingsFeedInput::subscription_id>("subscriptionId")}};
  return r;
}

struct UnsubscribeCompanyFilingsInput {
  std::string subscription_id;
};
inline const json::Record<UnsubscribeCompanyFilingsInput>& json_record(
    std::type_identity<UnsubscribeCompanyFilingsInput>) {
  static const json::Record<UnsubscribeCompanyFilingsInput> r{
      "UnsubscribeCompanyFilingsInput",
      {json::field<&UnsubscribeCompanyFilingsInput::subscription_id>("subscriptionId")}};
  return r;
}

struct SubscribeCompanyFilingsInput {
  std::string subscription_id;
  std::string ticker;
};
inline const json::Record<SubscribeCompanyFilingsInput>& json_record(std::type_identity<SubscribeCompanyFilingsInput>) {
  static const json::Record<SubscribeCompanyFilingsInput> r{
      "SubscribeCompanyFilingsInput",
      {json::field<&SubscribeCompanyFilingsInput::subscription_id>("subscriptionId"),
       json::field<&SubscribeCompanyFilingsInput::ticker>("ticker")}};
  return r;
}

async::Task<Result<JsonText>> get_thirteen_f_holdings(Context& ctx, const ThirteenFHoldingsRequest& request);
// One filing as a single page (the document, its exhibits and images), or null when it is missing.
async::Task<Result<JsonText>> get_filing_document(Context& ctx, const FilingDocumentRequest& request);
async::Task<Result<JsonText>> search_thirteen_f_filers(Context& ctx, const ThirteenFSearchRequest& request);

// The current-filings feed of one form on the channel until unsubscribed; the first event is a
// snapshot of what the wire holds.
async::Task<Result<JsonText>> subscribe_filings_feed(Context& ctx, const SubscribeFilingsFeedInput& input,
                                                     const shell::Channel& on_event);
Result<bool> unsubscribe_filings_feed(Context& ctx, const UnsubscribeFilingsFeedInput& input);

// One company's filings on the channel: the watch's last picture at once, then every change.
async::Task<Result<JsonText>> subscribe_company_filings(Context& ctx, const SubscribeCompanyFilingsInput& input,
                                                        const shell::Channel& on_event);
Result<bool> unsubscribe_company_filings(Context& ctx, const UnsubscribeCompanyFilingsInput& input);

// Moves the wire's events for one subscription into its channel until the subscription ends
// (unsubscribed, replaced, or the application shuts down), the channel is gone or the
// broadcast closes; a receiver that lagged gets one snapshot in place of what it lost. Then
// takes its registration out of the wire.
async::Task<void> forward_filings_feed(std::string id, std::uint64_t serial, shell::Channel channel,
                                       async::broadcast::Receiver<FilingsFeedEvent> receiver,
                                       std::shared_ptr<FilingsWire> wire, async::CancellationToken ended);
async::Task<void> forward_company_filings(std::string id, std::uint64_t serial, shell::Channel channel,
                                          async::broadcast::Receiver<CompanyFilingsEvent> receiver,
                                          std::shared_ptr<FilingsWire> wire, async::CancellationToken ended);

}  // namespace kova::app::commands
