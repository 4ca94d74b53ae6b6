// The JSON record tables of the order side's records, keys in the order the answers write them.
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/domain/orders.hpp"

namespace kova::domain {

using kova::json::field;

// Refers to the order by a plain "symbol", whereas OrderPreview answers with "instrument" and
// "option".
const json::Record<OrderIntent>& json_record(std::type_identity<OrderIntent>) {
  // The table is created once, on the first call, and shared from then on. Callers get a reference
  // to it and must not expect a copy of their own.
  static const json::Record<OrderIntent> r{"OrderIntent", {
      field<&OrderIntent::symbol>("symbol"),
      field<&OrderIntent::quantity>("quantity"),
      field<&OrderIntent::order_type>("orderType"),
      field<&OrderIntent::time_in_force>("timeInForce"),
      field<&OrderIntent::limit_price>("limitPrice"),
      field<&OrderIntent::reference_price>("referencePrice"),
      field<&OrderIntent::broker>("broker"),
  }};
  return r;
}

const json::Record<OrderRefusal>& json_record(std::type_identity<OrderRefusal>) {
  // Two different names meet here: the unqualified field is the helper template, and
  // OrderRefusal::field is the data member written under the key "field".
  static const json::Record<OrderRefusal> r{"OrderRefusal", {
      field<&OrderRefusal::field>("field"),
      field<&OrderRefusal::message>("message"),
  }};
  return r;
}

// Quantity, prices and the other order terms stand beside the token, the one value that
// SubmitOrderInput and EstimateOrderInput carry.
const json::Record<OrderPreview>& json_record(std::type_identity<OrderPreview>) {
  // "refusal" is a key next to the order terms, not a replacement for them. The table does not
  // enforce that one excludes the other.
  static const json::Record<OrderPreview> r{"OrderPreview", {
      field<&OrderPreview::token>("token"),
      field<&OrderPreview::instrument>("instrument"),
      field<&OrderPreview::option>("option"),
      field<&OrderPreview::quantity>("quantity"),
      field<&OrderPreview::order_type>("orderType"),
      field<&OrderPreview::time_in_force>("timeInForce"),
      field<&OrderPreview::limit_price>("limitPrice"),
      field<&OrderPreview::reference_price>("referencePrice"),
      field<&OrderPreview::estimated_notional>("estimatedNotional"),
      field<&OrderPreview::contract_multiplier>("contractMultiplier"),
      field<&OrderPreview::confirmation>("confirmation"),
      field<&OrderPreview::refusal>("refusal"),
      field<&OrderPreview::broker>("broker"),
  }};
  return r;
}

// The token is the whole input. Price, quantity and the other terms have no key here, so they
// cannot be restated or altered when submitting.
const json::Record<SubmitOrderInput>& json_record(std::type_identity<SubmitOrderInput>) {
  static const json::Record<SubmitOrderInput> r{"SubmitOrderInput", {field<&SubmitOrderInput::token>("token")}};
  return r;
}

// Has the same shape as SubmitOrderInput but stays a separate type, so an estimate and a
// submission cannot be swapped without a compile error.
const json::Record<EstimateOrderInput>& json_record(std::type_identity<EstimateOrderInput>) {
  static const json::Record<EstimateOrderInput> r{"EstimateOrderInput", {field<&EstimateOrderInput::token>("token")}};
  return r;
}

// The key is "orderId", although a BrokerOrder writes its own identifier as "id". A client has to
// map one to the other.
const json::Record<CancelOrderInput>& json_record(std::type_identity<CancelOrderInput>) {
  static const json::Record<CancelOrderInput> r{"CancelOrderInput", {field<&CancelOrderInput::order_id>("orderId")}};
  return r;
}

// "limit" is unrelated to the "limitPrice" key of the order records.
const json::Record<OrdersRequest>& json_record(std::type_identity<OrdersRequest>) {
  static const json::Record<OrdersRequest> r{"OrdersRequest", {field<&OrdersRequest::limit>("limit")}};
  return r;
}

// "open" is stored separately from "status" and is not worked out here, so whoever fills the order
// must set the two in agreement.
const json::Record<BrokerOrder>& json_record(std::type_identity<BrokerOrder>) {
  // Ordered and filled quantities are separate keys, so a partly filled order can show both, for
  // example 10 and 4.
  static const json::Record<BrokerOrder> r{"BrokerOrder", {
      field<&BrokerOrder::id>("id"),
      field<&BrokerOrder::client_order_id>("clientOrderId"),
      field<&BrokerOrder::symbol>("symbol"),
      field<&BrokerOrder::quantity>("quantity"),
      field<&BrokerOrder::filled_quantity>("filledQuantity"),
      field<&BrokerOrder::order_type>("orderType"),
      field<&BrokerOrder::time_in_force>("timeInForce"),
      field<&BrokerOrder::status>("status"),
      field<&BrokerOrder::limit_price>("limitPrice"),
      field<&BrokerOrder::stop_price>("stopPrice"),
      field<&BrokerOrder::filled_average_price>("filledAveragePrice"),
      field<&BrokerOrder::submitted_at>("submittedAt"),
      field<&BrokerOrder::filled_at>("filledAt"),
      field<&BrokerOrder::canceled_at>("canceledAt"),
      field<&BrokerOrder::created_at>("createdAt"),
      field<&BrokerOrder::asset_class>("assetClass"),
      field<&BrokerOrder::option>("option"),
      field<&BrokerOrder::open>("open"),
  }};
  return r;
}

// "clientOrderId" also exists inside BrokerOrder. Here it sits at the top level, so it can be read
// without going through "order".
const json::Record<SubmitOrderResult>& json_record(std::type_identity<SubmitOrderResult>) {
  // "order", "refusal", "replayed" and "unknown" are independent keys. The table does not make
  // them exclusive, so that rule rests with the code that builds the result.
  static const json::Record<SubmitOrderResult> r{"SubmitOrderResult", {
      field<&SubmitOrderResult::order>("order"),
      field<&SubmitOrderResult::refusal>("refusal"),
      field<&SubmitOrderResult::replayed>("replayed"),
      field<&SubmitOrderResult::client_order_id>("clientOrderId"),
      field<&SubmitOrderResult::unknown>("unknown"),
  }};
  return r;
}

// The margin and equity keys all end in "After" and have no counterpart for the state before the
// order, so this record alone does not show the change.
const json::Record<OrderEstimate>& json_record(std::type_identity<OrderEstimate>) {
  static const json::Record<OrderEstimate> r{"OrderEstimate", {
      field<&OrderEstimate::broker>("broker"),
      field<&OrderEstimate::commission>("commission"),
      field<&OrderEstimate::commission_currency>("commissionCurrency"),
      field<&OrderEstimate::initial_margin_after>("initialMarginAfter"),
      field<&OrderEstimate::maintenance_margin_after>("maintenanceMarginAfter"),
      field<&OrderEstimate::equity_with_loan_after>("equityWithLoanAfter"),
      field<&OrderEstimate::warning>("warning"),
      field<&OrderEstimate::unavailable>("unavailable"),
  }};
  return r;
}

// Carries its own symbol, quantity and price rather than a nested BrokerOrder, so an alert can be
// read by itself.
const json::Record<OrderAlert>& json_record(std::type_identity<OrderAlert>) {
  static const json::Record<OrderAlert> r{"OrderAlert", {
      field<&OrderAlert::id>("id"),
      field<&OrderAlert::kind>("kind"),
      field<&OrderAlert::symbol>("symbol"),
      field<&OrderAlert::quantity>("quantity"),
      field<&OrderAlert::price>("price"),
      field<&OrderAlert::occurred_at>("occurredAt"),
  }};
  return r;
}

const json::Record<SavePaperAccountInput>& json_record(std::type_identity<SavePaperAccountInput>) {
  // The second template argument selects the codec for this one member. Dropping it would leave
  // the currency to the default handling of its type, while opening_cash already uses that
  // default.
  static const json::Record<SavePaperAccountInput> r{"SavePaperAccountInput", {
      field<&SavePaperAccountInput::base_currency, CurrencyCodeCodec>("baseCurrency"),
      field<&SavePaperAccountInput::opening_cash>("openingCash"),
  }};
  return r;
}

// There is no "id" key, so a caller cannot choose the identifier of a fill through this input.
// DeletePaperFillInput is where an id is passed in.
const json::Record<RecordPaperFillInput>& json_record(std::type_identity<RecordPaperFillInput>) {
  static const json::Record<RecordPaperFillInput> r{"RecordPaperFillInput", {
      field<&RecordPaperFillInput::instrument>("instrument"),
      field<&RecordPaperFillInput::provider_symbol>("providerSymbol"),
      field<&RecordPaperFillInput::provider_dataset>("providerDataset"),
      field<&RecordPaperFillInput::quantity>("quantity"),
      field<&RecordPaperFillInput::price>("price"),
      field<&RecordPaperFillInput::fees>("fees"),
      field<&RecordPaperFillInput::filled_at>("filledAt"),
      field<&RecordPaperFillInput::note>("note"),
  }};
  return r;
}

// Uses the key "id", not a prefixed form such as the "orderId" of CancelOrderInput.
const json::Record<DeletePaperFillInput>& json_record(std::type_identity<DeletePaperFillInput>) {
  static const json::Record<DeletePaperFillInput> r{"DeletePaperFillInput", {field<&DeletePaperFillInput::id>("id")}};
  return r;
}

// "stale" is a stored flag. Nothing here compares observed_at with a clock, so the flag is only as
// current as the code that set it.
const json::Record<LiveMark>& json_record(std::type_identity<LiveMark>) {
  // The currency goes through CurrencyCodeCodec, as in SavePaperAccountInput, so both records
  // treat currency codes alike.
  static const json::Record<LiveMark> r{"LiveMark", {
      field<&LiveMark::instrument_id>("instrumentId"),
      field<&LiveMark::price>("price"),
      field<&LiveMark::currency, CurrencyCodeCodec>("currency"),
      field<&LiveMark::provider>("provider"),
      field<&LiveMark::observed_at>("observedAt"),
      field<&LiveMark::stale>("stale"),
  }};
  return r;
}

// Asking for a refresh and passing marks along are separate keys, and the table allows both in one
// request.
const json::Record<PortfolioRequest>& json_record(std::type_identity<PortfolioRequest>) {
  static const json::Record<PortfolioRequest> r{"PortfolioRequest", {
      field<&PortfolioRequest::refresh_marks>("refreshMarks"),
      field<&PortfolioRequest::live_marks>("liveMarks"),
  }};
  return r;
}

}  // namespace kova::domain
