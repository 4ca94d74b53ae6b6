// The peers of a company from the built-in peer table, each with its live instrument and quote.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/market_data_json.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// The name is the one plain text that identifies a peer without a ticker, so do not key peers by
// ticker alone.
struct CompanyPeer {
  std::optional<std::string> ticker;  // none for a company without a listed symbol
  std::string name;
  std::optional<RealtimeInstrument> realtime_instrument;
  std::optional<Quote> quote;
  std::optional<kova::Decimal> change_percent;
  // Starts as unavailable, so a peer whose lookup never completes is not presented as ready.
  MarketItemState state = MarketItemState::Unavailable;  // "ready" or "unavailable"
  bool operator==(const CompanyPeer&) const = default;
};

struct CompanyPeers {
  std::string ticker;
  std::string as_of;
  std::vector<CompanyPeer> peers;
  bool operator==(const CompanyPeers&) const = default;
};

// Being inline, the function can be defined in a header, and its static record is one object
// shared by the whole program. It is built on the first call, with initialisation guarded against
// concurrent callers.
inline const kova::json::Record<CompanyPeer>& json_record(std::type_identity<CompanyPeer>) {
  using kova::json::field;
  // The key strings are the JSON names and do not follow the C++ names: renaming change_percent
  // leaves "changePercent" as it is. A new member needs its own line here.
  static const kova::json::Record<CompanyPeer> record{"CompanyPeer", {
      field<&CompanyPeer::ticker>("ticker"),
      field<&CompanyPeer::name>("name"),
      field<&CompanyPeer::realtime_instrument>("realtimeInstrument"),
      field<&CompanyPeer::quote>("quote"),
      field<&CompanyPeer::change_percent>("changePercent"),
      field<&CompanyPeer::state>("state"),
  }};
  return record;
}

inline const kova::json::Record<CompanyPeers>& json_record(std::type_identity<CompanyPeers>) {
  using kova::json::field;
  // The element type of "peers" has its own record above, so a change to one peer's keys belongs
  // there.
  static const kova::json::Record<CompanyPeers> record{"CompanyPeers", {
      field<&CompanyPeers::ticker>("ticker"),
      field<&CompanyPeers::as_of>("asOf"),
      field<&CompanyPeers::peers>("peers"),
  }};
  return record;
}

}  // namespace kova::domain
