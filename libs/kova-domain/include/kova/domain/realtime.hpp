// Live prices as the UI sees them: the subscription requests, the batches a subscription
// receives, the acknowledgement, and the counters of the stream hub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/price.hpp"
#include "kova/domain/price_json.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// Holds live price data in plain value structs and pairs each struct with a JSON description. A
// caller passes std::type_identity of a struct to json_record; the tag carries no data and only
// lets overload resolution pick the matching description. That description lists pairs of member
// pointer and key. The structs share no state, and the descriptions can be requested in any order.
// A new member has to be added both to its struct and to its field list: the defaulted equality
// picks it up by itself, the JSON description does not.
struct SubscribePricesInput {
  std::string subscription_id;
  std::vector<RealtimeInstrument> instruments;
  // Vectors compare element by element, so the same instruments listed in another order make an
  // unequal request.
  bool operator==(const SubscribePricesInput&) const = default;
};

// The requests that name a subscription by its id alone; one record each, for the record's
// name in reading errors.
struct UnsubscribePricesInput {
  std::string subscription_id;
  bool operator==(const UnsubscribePricesInput&) const = default;
};
struct SubscribePriceAlertsInput {
  std::string subscription_id;
  bool operator==(const SubscribePriceAlertsInput&) const = default;
};
struct UnsubscribePriceAlertsInput {
  std::string subscription_id;
  bool operator==(const UnsubscribePriceAlertsInput&) const = default;
};

// One live quote of a batch: no previous close, and the volume may be missing.
struct QuoteTick {
  std::uint64_t sequence = 0;
  Instrument instrument;
  ProviderId provider = ProviderId::LondonStrategicEdge;
  kova::timetext::Instant observed_at{};
  Price last;
  // Bid and ask are independently optional, so a tick may carry one side without the other, while
  // last is present in every tick.
  std::optional<Price> bid;
  std::optional<Price> ask;
  std::optional<kova::Decimal> volume;
  bool stale = false;
  // Compares sequence and observed_at too, so two ticks with identical prices but different
  // sequence numbers are unequal. It cannot serve as a test for an unchanged price.
  bool operator==(const QuoteTick&) const = default;
};

// Stream state travels with the quotes, and the quote list may be empty, so a batch can report a
// state without any price.
struct PriceBatch {
  std::string subscription_id;
  std::uint64_t batch_sequence = 0;
  kova::timetext::Instant emitted_at{};
  StreamConnectionState state = StreamConnectionState::Connecting;
  // An absent detail and an empty string are different values, and equality tells them apart.
  std::optional<std::string> detail;
  std::vector<QuoteTick> quotes;
  // The struct does not sort this list; the code that fills it has to. In byte order "B" (0x42)
  // comes before "a" (0x61), so a sort that ignores case would break the rule and make batches
  // with equal contents compare unequal.
  std::vector<std::string> uncarried;  // ascending bytes
  bool operator==(const PriceBatch&) const = default;
};

struct PriceSubscriptionAck {
  std::string subscription_id;
  // Sixteen bits hold at most 65535. A vector size of 65536 converted to this type becomes 0, so
  // the count must be within range before it is stored.
  std::uint16_t instrument_count = 0;
  bool operator==(const PriceSubscriptionAck&) const = default;
};

// The counters of a running stream hub.
struct StreamHubCounters {
  ProviderId provider = ProviderId::LondonStrategicEdge;
  StreamConnectionState state = StreamConnectionState::Connecting;
  // These three values are 16 bits wide, unlike the 64-bit totals below. All are plain integers,
  // not atomics, so an object shared between threads needs outside synchronisation.
  std::uint16_t active_consumers = 0;
  std::uint16_t active_symbols = 0;
  std::uint16_t ingress_capacity = 0;
  std::uint64_t ticks_received = 0;
  std::uint64_t coalesced_ticks = 0;
  std::uint64_t batches_emitted = 0;
  std::uint64_t quotes_delivered = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t snapshot_reconciliations = 0;
  std::uint64_t snapshot_failures = 0;
  bool operator==(const StreamHubCounters&) const = default;
};

inline const kova::json::Record<SubscribePricesInput>& json_record(std::type_identity<SubscribePricesInput>) {
  using kova::json::field;
  // Built on the first call and kept until the program ends, which is why returning a reference is
  // valid. C++ makes this initialisation happen once even with concurrent first calls, and the
  // inline function shares one object across all translation units.
  static const kova::json::Record<SubscribePricesInput> record{"SubscribePricesInput", {
      field<&SubscribePricesInput::subscription_id>("subscriptionId"),
      field<&SubscribePricesInput::instruments>("instruments"),
  }};
  return record;
}

inline const kova::json::Record<UnsubscribePricesInput>& json_record(std::type_identity<UnsubscribePricesInput>) {
  using kova::json::field;
  static const kova::json::Record<UnsubscribePricesInput> record{"UnsubscribePricesInput", {
      field<&UnsubscribePricesInput::subscription_id>("subscriptionId"),
  }};
  return record;
}

// Has the same single key as both unsubscribe records, so the JSON alone cannot tell these
// requests apart; the type the caller asks for decides.
inline const kova::json::Record<SubscribePriceAlertsInput>& json_record(std::type_identity<SubscribePriceAlertsInput>) {
  using kova::json::field;
  static const kova::json::Record<SubscribePriceAlertsInput> record{"SubscribePriceAlertsInput", {
      field<&SubscribePriceAlertsInput::subscription_id>("subscriptionId"),
  }};
  return record;
}

inline const kova::json::Record<UnsubscribePriceAlertsInput>& json_record(std::type_identity<UnsubscribePriceAlertsInput>) {
  using kova::json::field;
  static const kova::json::Record<UnsubscribePriceAlertsInput> record{"UnsubscribePriceAlertsInput", {
      field<&UnsubscribePriceAlertsInput::subscription_id>("subscriptionId"),
  }};
  return record;
}

inline const kova::json::Record<QuoteTick>& json_record(std::type_identity<QuoteTick>) {
  using kova::json::field;
  // Member and key are tied only by their pair here: renaming observed_at in C++ leaves the key
  // "observedAt" as it is, while editing the string changes the JSON form.
  static const kova::json::Record<QuoteTick> record{"QuoteTick", {
      field<&QuoteTick::sequence>("sequence"),
      field<&QuoteTick::instrument>("instrument"),
      field<&QuoteTick::provider>("provider"),
      field<&QuoteTick::observed_at>("observedAt"),
      field<&QuoteTick::last>("last"),
      field<&QuoteTick::bid>("bid"),
      field<&QuoteTick::ask>("ask"),
      field<&QuoteTick::volume>("volume"),
      field<&QuoteTick::stale>("stale"),
  }};
  return record;
}

inline const kova::json::Record<PriceBatch>& json_record(std::type_identity<PriceBatch>) {
  using kova::json::field;
  static const kova::json::Record<PriceBatch> record{"PriceBatch", {
      field<&PriceBatch::subscription_id>("subscriptionId"),
      field<&PriceBatch::batch_sequence>("batchSequence"),
      field<&PriceBatch::emitted_at>("emittedAt"),
      field<&PriceBatch::state>("state"),
      field<&PriceBatch::detail>("detail"),
      field<&PriceBatch::quotes>("quotes"),
      field<&PriceBatch::uncarried>("uncarried"),
  }};
  return record;
}

inline const kova::json::Record<PriceSubscriptionAck>& json_record(std::type_identity<PriceSubscriptionAck>) {
  using kova::json::field;
  static const kova::json::Record<PriceSubscriptionAck> record{"PriceSubscriptionAck", {
      field<&PriceSubscriptionAck::subscription_id>("subscriptionId"),
      field<&PriceSubscriptionAck::instrument_count>("instrumentCount"),
  }};
  return record;
}

inline const kova::json::Record<StreamHubCounters>& json_record(std::type_identity<StreamHubCounters>) {
  using kova::json::field;
  using R = StreamHubCounters;
  // The record's name differs from the struct's, so a search for StreamHubCounters will not find
  // text that carries this name.
  static const kova::json::Record<R> record{"StreamHubHealth", {
      field<&R::provider>("provider"),
      field<&R::state>("state"),
      field<&R::active_consumers>("activeConsumers"),
      field<&R::active_symbols>("activeSymbols"),
      field<&R::ingress_capacity>("ingressCapacity"),
      field<&R::ticks_received>("ticksReceived"),
      field<&R::coalesced_ticks>("coalescedTicks"),
      field<&R::batches_emitted>("batchesEmitted"),
      field<&R::quotes_delivered>("quotesDelivered"),
      field<&R::reconnects>("reconnects"),
      field<&R::snapshot_reconciliations>("snapshotReconciliations"),
      field<&R::snapshot_failures>("snapshotFailures"),
  }};
  return record;
}

}  // namespace kova::domain
