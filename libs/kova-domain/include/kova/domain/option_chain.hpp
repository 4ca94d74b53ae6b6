// Option chain and option quote records: one expiry of a listed chain with its contracts,
// greeks and totals, the chain request, and the quote pictures, batches and snapshots of the
// option quote commands. Every key is always written; absent optionals are null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/options.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// The six numbers of one contract travel as a unit: none is optional, so a contract without them
// leaves OptionContract::greeks empty instead of filling some. Mind the units when combining them
// with the contract. vega is per volatility point while implied_volatility is a fraction, so a
// move from 0.25 to 0.27 is 2 points, and a vega of 0.12 makes that a price change of about 0.24.
struct OptionGreeks {
  Decimal price;
  Decimal delta;
  Decimal gamma;
  Decimal theta;  // per calendar day
  Decimal vega;   // per volatility point
  Decimal rho;    // per rate point
  bool operator==(const OptionGreeks&) const = default;
};

// One call or put with its market figures and the origin of its quote. The optional fields keep
// "not known" apart from zero: an empty bid says that no value is held, a bid of 0 is a value.
// volume and open_interest have no such state, so they cannot express a missing figure.
struct OptionContract {
  std::optional<std::string> occ_symbol;
  // Defaults to Call, and membership of OptionChain::puts does not set it, so code that builds a
  // put must assign it explicitly.
  OptionContractSide side = OptionContractSide::Call;
  Decimal strike;
  std::optional<Decimal> last_price;
  std::optional<Decimal> bid;
  std::optional<Decimal> ask;
  std::optional<Decimal> bid_size;
  std::optional<Decimal> ask_size;
  Decimal volume;
  Decimal open_interest;
  std::optional<Decimal> implied_volatility;  // a fraction: 0.25 for 25 %
  // Independent of implied_volatility as far as the type goes; set and clear the two together, or
  // the origin will describe a value that is gone.
  std::optional<ImpliedVolatilitySource> implied_volatility_source;
  // days_to_expiry answers 0 for a past or unreadable date as well as for today, so 0 alone does
  // not prove that the contract expires today.
  std::uint16_t dte = 0;
  std::optional<OptionGreeks> greeks;
  // This field and the three after it describe the quote as a whole. When a quote is replaced,
  // replace all four, or the new prices keep the old flags and time.
  std::optional<ProviderId> quote_provider;
  bool quote_indicative = false;
  bool quote_delayed = false;
  std::optional<kova::timetext::Instant> quote_observed_at;
  // Compares every member, the quote's origin and time included: two contracts with equal prices
  // but different quote_observed_at are unequal.
  bool operator==(const OptionContract&) const = default;
};

// The shape chain_totals returns: volume and open interest summed separately for each side. Two
// calls with volumes 10 and 15 give a call_volume of 25. A sum outside the decimal range yields no
// totals at all, not a partly filled record.
struct OptionChainTotals {
  Decimal call_volume;
  Decimal put_volume;
  Decimal call_open_interest;
  Decimal put_open_interest;
  bool operator==(const OptionChainTotals&) const = default;
};

// One expiry of one underlying. Value semantics: copies are deep.
struct OptionChain {
  std::string ticker;
  std::string expiration;                // "%Y-%m-%d"
  // Do not assume sorted or unique entries: collect_row_expirations leaves sorting to its caller
  // and collect_yahoo_expirations keeps duplicates.
  std::vector<std::string> expirations;  // as the skeleton source listed them
  std::uint16_t dte = 0;
  std::optional<Decimal> underlying_price;
  std::optional<Decimal> dividend_yield;  // continuous, a fraction
  std::vector<OptionContract> calls;
  std::vector<OptionContract> puts;
  // A stored result, not a view of calls and puts. Changing either vector leaves it as it was
  // until chain_totals is run again.
  OptionChainTotals totals;
  ProviderId provider = ProviderId::YFinance;  // who supplied the skeleton
  std::vector<ProviderId> supplemental_providers;
  std::optional<ProviderId> quote_provider;
  // The chain has its own quote flags beside those of each contract, and the records do not keep
  // the two levels in step.
  bool quote_indicative = false;
  bool quote_delayed = false;
  std::optional<std::string> quote_notice;
  // Value-initialised, so an unfilled chain holds a fixed starting value here and not the current
  // time.
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;
  bool operator==(const OptionChain&) const = default;
};

// The argument "request" of get_option_chain.
struct OptionChainRequest {
  std::string ticker;
  // normalize_expiration_request accepts a date only as the whole text: "2025-01-17" passes, while
  // "2025-01-17T00:00" gives none, although read_expiration_date would take its first 10
  // characters from a provider's row.
  std::optional<std::string> expiry;
  std::optional<Decimal> spot;  // a JSON string only
  bool operator==(const OptionChainRequest&) const = default;
};

// One contract's quote picture.
struct OptionQuote {
  std::string occ_symbol;
  std::optional<Decimal> bid;
  std::optional<Decimal> ask;
  std::optional<Decimal> bid_size;
  std::optional<Decimal> ask_size;
  // Never absent, unlike the contract's quote_provider: a quote whose source was not assigned
  // reads as Alpaca.
  ProviderId provider = ProviderId::Alpaca;
  bool indicative = false;
  bool delayed = false;
  std::optional<kova::timetext::Instant> observed_at;
  bool operator==(const OptionQuote&) const = default;
};

// What one live subscription's channel carries.
struct OptionQuoteBatch {
  std::string subscription_id;
  std::uint64_t batch_sequence = 0;
  kova::timetext::Instant emitted_at{};
  // Carried in each batch beside the quotes, so a batch without quotes can still report a state
  // and warnings.
  OptionQuoteStreamState state = OptionQuoteStreamState::Unconfigured;
  std::vector<OptionQuote> quotes;
  std::vector<std::string> warnings;
  bool operator==(const OptionQuoteBatch&) const = default;
};

// The answer of get_option_quotes.
struct OptionQuoteSnapshot {
  // Lets a caller tell an empty quotes list of a configured source from one where nothing is
  // configured; the default is the latter.
  bool configured = false;
  std::vector<OptionQuote> quotes;
  std::vector<std::string> warnings;
  bool operator==(const OptionQuoteSnapshot&) const = default;
};

// The argument "request" of get_option_quotes.
struct OptionQuotesRequest {
  std::vector<std::string> symbols;
  bool operator==(const OptionQuotesRequest&) const = default;
};

// The argument "input" of subscribe_option_quotes.
struct SubscribeOptionQuotesInput {
  std::string subscription_id;
  // The text as requested. normalize_contract_symbols trims, upper-cases and de-duplicates it, so
  // " aapl250117c00150000" and "AAPL250117C00150000" become one symbol, and a blank entry
  // disappears.
  std::vector<std::string> symbols;
  bool operator==(const SubscribeOptionQuotesInput&) const = default;
};

// The argument "input" of unsubscribe_option_quotes.
struct UnsubscribeOptionQuotesInput {
  // The only key there is for naming a subscription here, so it has to be the same text that was
  // given when subscribing.
  std::string subscription_id;
  bool operator==(const UnsubscribeOptionQuotesInput&) const = default;
};

struct OptionQuotesSubscriptionAck {
  std::string subscription_id;
  // Holds at most 65535; a larger count has to be limited before it is stored, since conversion to
  // this type wraps.
  std::uint16_t symbol_count = 0;
  bool operator==(const OptionQuotesSubscriptionAck&) const = default;
};

// The empty type_identity argument selects the overload by type, without needing an OptionGreeks
// object. Argument-dependent lookup finds it through the namespace of OptionGreeks, so the
// function must stay in the same namespace as the struct.
inline const kova::json::Record<OptionGreeks>& json_record(std::type_identity<OptionGreeks>) {
  using kova::json::field;
  using R = OptionGreeks;
  // Built on the first call, which the language makes safe between threads, then shared. As the
  // function is inline, every source file that includes the header uses this same object.
  static const kova::json::Record<R> record{"OptionGreeks", {
      field<&R::price>("price"),
      field<&R::delta>("delta"),
      field<&R::gamma>("gamma"),
      field<&R::theta>("theta"),
      field<&R::vega>("vega"),
      field<&R::rho>("rho"),
  }};
  return record;
}

// Each line ties a member to its JSON key by hand. Renaming a member leaves the key alone, whereas
// editing the string changes the stored and exchanged form.
inline const kova::json::Record<OptionContract>& json_record(std::type_identity<OptionContract>) {
  using kova::json::field;
  using R = OptionContract;
  static const kova::json::Record<R> record{"OptionContract", {
      field<&R::occ_symbol>("occSymbol"),
      field<&R::side>("side"),
      field<&R::strike>("strike"),
      field<&R::last_price>("lastPrice"),
      field<&R::bid>("bid"),
      field<&R::ask>("ask"),
      field<&R::bid_size>("bidSize"),
      field<&R::ask_size>("askSize"),
      field<&R::volume>("volume"),
      field<&R::open_interest>("openInterest"),
      field<&R::implied_volatility>("impliedVolatility"),
      field<&R::implied_volatility_source>("impliedVolatilitySource"),
      field<&R::dte>("dte"),
      field<&R::greeks>("greeks"),
      field<&R::quote_provider>("quoteProvider"),
      field<&R::quote_indicative>("quoteIndicative"),
      field<&R::quote_delayed>("quoteDelayed"),
      field<&R::quote_observed_at>("quoteObservedAt"),
  }};
  return record;
}

inline const kova::json::Record<OptionChainTotals>& json_record(std::type_identity<OptionChainTotals>) {
  using kova::json::field;
  using R = OptionChainTotals;
  static const kova::json::Record<R> record{"OptionChainTotals", {
      field<&R::call_volume>("callVolume"),
      field<&R::put_volume>("putVolume"),
      field<&R::call_open_interest>("callOpenInterest"),
      field<&R::put_open_interest>("putOpenInterest"),
  }};
  return record;
}

// A member added to OptionChain needs a line here too. Without one the code still compiles, but
// the member is not described to the JSON layer while operator== goes on comparing it.
inline const kova::json::Record<OptionChain>& json_record(std::type_identity<OptionChain>) {
  using kova::json::field;
  using R = OptionChain;
  static const kova::json::Record<R> record{"OptionChain", {
      field<&R::ticker>("ticker"),
      field<&R::expiration>("expiration"),
      field<&R::expirations>("expirations"),
      field<&R::dte>("dte"),
      field<&R::underlying_price>("underlyingPrice"),
      field<&R::dividend_yield>("dividendYield"),
      field<&R::calls>("calls"),
      field<&R::puts>("puts"),
      field<&R::totals>("totals"),
      field<&R::provider>("provider"),
      field<&R::supplemental_providers>("supplementalProviders"),
      field<&R::quote_provider>("quoteProvider"),
      field<&R::quote_indicative>("quoteIndicative"),
      field<&R::quote_delayed>("quoteDelayed"),
      field<&R::quote_notice>("quoteNotice"),
      field<&R::requested_at>("requestedAt"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

inline const kova::json::Record<OptionChainRequest>& json_record(std::type_identity<OptionChainRequest>) {
  using kova::json::field;
  using R = OptionChainRequest;
  static const kova::json::Record<R> record{"OptionChainRequest", {
      field<&R::ticker>("ticker"),
      field<&R::expiry>("expiry"),
      field<&R::spot>("spot"),
  }};
  return record;
}

// The keys differ from the contract's for the same facts: "provider" and "observedAt" here,
// "quoteProvider" and "quoteObservedAt" there.
inline const kova::json::Record<OptionQuote>& json_record(std::type_identity<OptionQuote>) {
  using kova::json::field;
  using R = OptionQuote;
  static const kova::json::Record<R> record{"OptionQuote", {
      field<&R::occ_symbol>("occSymbol"),
      field<&R::bid>("bid"),
      field<&R::ask>("ask"),
      field<&R::bid_size>("bidSize"),
      field<&R::ask_size>("askSize"),
      field<&R::provider>("provider"),
      field<&R::indicative>("indicative"),
      field<&R::delayed>("delayed"),
      field<&R::observed_at>("observedAt"),
  }};
  return record;
}

inline const kova::json::Record<OptionQuoteBatch>& json_record(std::type_identity<OptionQuoteBatch>) {
  using kova::json::field;
  using R = OptionQuoteBatch;
  static const kova::json::Record<R> record{"OptionQuoteBatch", {
      field<&R::subscription_id>("subscriptionId"),
      field<&R::batch_sequence>("batchSequence"),
      field<&R::emitted_at>("emittedAt"),
      field<&R::state>("state"),
      field<&R::quotes>("quotes"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

inline const kova::json::Record<OptionQuoteSnapshot>& json_record(std::type_identity<OptionQuoteSnapshot>) {
  using kova::json::field;
  using R = OptionQuoteSnapshot;
  static const kova::json::Record<R> record{"OptionQuoteSnapshot", {
      field<&R::configured>("configured"),
      field<&R::quotes>("quotes"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

inline const kova::json::Record<OptionQuotesRequest>& json_record(std::type_identity<OptionQuotesRequest>) {
  using kova::json::field;
  using R = OptionQuotesRequest;
  static const kova::json::Record<R> record{"OptionQuotesRequest", {
      field<&R::symbols>("symbols"),
  }};
  return record;
}

inline const kova::json::Record<SubscribeOptionQuotesInput>& json_record(
    std::type_identity<SubscribeOptionQuotesInput>) {
  using kova::json::field;
  using R = SubscribeOptionQuotesInput;
  static const kova::json::Record<R> record{"SubscribeOptionQuotesInput", {
      field<&R::subscription_id>("subscriptionId"),
      field<&R::symbols>("symbols"),
  }};
  return record;
}

inline const kova::json::Record<UnsubscribeOptionQuotesInput>& json_record(
    std::type_identity<UnsubscribeOptionQuotesInput>) {
  using kova::json::field;
  using R = UnsubscribeOptionQuotesInput;
  static const kova::json::Record<R> record{"UnsubscribeOptionQuotesInput", {
      field<&R::subscription_id>("subscriptionId"),
  }};
  return record;
}

// Returns a reference to the static record, so callers may keep it without copying or owning it.
inline const kova::json::Record<OptionQuotesSubscriptionAck>& json_record(
    std::type_identity<OptionQuotesSubscriptionAck>) {
  using kova::json::field;
  using R = OptionQuotesSubscriptionAck;
  static const kova::json::Record<R> record{"OptionQuotesSubscriptionAck", {
      field<&R::subscription_id>("subscriptionId"),
      field<&R::symbol_count>("symbolCount"),
  }};
  return record;
}

}  // namespace kova::domain
