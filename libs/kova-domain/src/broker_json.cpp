// The JSON record tables of the broker records: keys in the order the panel and the account
// views write them; the link commands' requests read by the shared record rules.
#include "kova/domain/broker.hpp"
#include "kova/domain/json_codecs.hpp"

namespace kova::domain {

using kova::json::field;

// Maps the broker structs to JSON through one json_record overload per type. The
// std::type_identity argument carries no data; it selects the overload, and argument-dependent
// lookup finds it because the struct belongs to this namespace. Each table is a function-local
// static, built once on first call, even with several threads, and returned by reference for the
// rest of the program. A key is a literal independent of the member's name, so renaming a member
// leaves the JSON alone, while editing a key changes what the other side must read or send.
const json::Record<BrokerEndpoint>& json_record(std::type_identity<BrokerEndpoint>) {
  static const json::Record<BrokerEndpoint> r{"BrokerEndpoint", {
      field<&BrokerEndpoint::host>("host"),
      field<&BrokerEndpoint::address>("address"),
      field<&BrokerEndpoint::port>("port"),
      field<&BrokerEndpoint::client_id>("clientId"),
  }};
  return r;
}

// These are the values broker_link_mismatch_message weighs: the configured mode and the two hints,
// which may be absent. Writing them separately lets a reader see which hint disagreed, not just
// that one did.
const json::Record<ModeEvidence>& json_record(std::type_identity<ModeEvidence>) {
  static const json::Record<ModeEvidence> r{"ModeEvidence", {
      field<&ModeEvidence::configured>("configured"),
      field<&ModeEvidence::port_suggests>("portSuggests"),
      field<&ModeEvidence::account_suggests>("accountSuggests"),
  }};
  return r;
}

// A status from new_disconnected_broker_status sets just broker, mode, state, liveTrading and
// message; the other keys then carry the struct's defaults. liveTrading is a finished verdict, so
// a reader need not work it out again from hostReadOnly.
const json::Record<BrokerLinkStatus>& json_record(std::type_identity<BrokerLinkStatus>) {
  static const json::Record<BrokerLinkStatus> r{"BrokerLinkStatus", {
      field<&BrokerLinkStatus::broker>("broker"),
      field<&BrokerLinkStatus::mode>("mode"),
      field<&BrokerLinkStatus::state>("state"),
      field<&BrokerLinkStatus::endpoint>("endpoint"),
      field<&BrokerLinkStatus::account_id>("accountId"),
      field<&BrokerLinkStatus::available_accounts>("availableAccounts"),
      field<&BrokerLinkStatus::mode_evidence>("modeEvidence"),
      field<&BrokerLinkStatus::live_trading>("liveTrading"),
      field<&BrokerLinkStatus::host_read_only>("hostReadOnly"),
      field<&BrokerLinkStatus::message>("message"),
      field<&BrokerLinkStatus::observed_at>("observedAt"),
  }};
  return r;
}

// Broker and mode together name a link, since one broker can have a paper and a live one.
const json::Record<BrokerSelection>& json_record(std::type_identity<BrokerSelection>) {
  static const json::Record<BrokerSelection> r{"BrokerSelection", {
      field<&BrokerSelection::broker>("broker"),
      field<&BrokerSelection::mode>("mode"),
  }};
  return r;
}

// The list of links and the selection travel in one record, so a reader gets both from the same
// moment.
const json::Record<BrokerLinksState>& json_record(std::type_identity<BrokerLinksState>) {
  static const json::Record<BrokerLinksState> r{"BrokerLinksState", {
      field<&BrokerLinksState::links>("links"),
      field<&BrokerLinksState::selected>("selected"),
  }};
  return r;
}

// Host and mode are the two inputs from which default_ibkr_port derives a port; here the port is
// written beside them, so a reader needs no port table.
const json::Record<GatewayProbe>& json_record(std::type_identity<GatewayProbe>) {
  static const json::Record<GatewayProbe> r{"GatewayProbe", {
      field<&GatewayProbe::host>("host"),
      field<&GatewayProbe::mode>("mode"),
      field<&GatewayProbe::port>("port"),
      field<&GatewayProbe::listening>("listening"),
  }};
  return r;
}

// broker_account_to_view copies the snapshot's account into its view unchanged, so these figures
// go out as the snapshot held them.
const json::Record<BrokerAccount>& json_record(std::type_identity<BrokerAccount>) {
  static const json::Record<BrokerAccount> r{"BrokerAccount", {
      field<&BrokerAccount::broker>("broker"),
      field<&BrokerAccount::account_number>("accountNumber"),
      field<&BrokerAccount::status>("status"),
      field<&BrokerAccount::currency>("currency"),
      field<&BrokerAccount::cash>("cash"),
      field<&BrokerAccount::equity>("equity"),
      field<&BrokerAccount::last_equity>("lastEquity"),
      field<&BrokerAccount::portfolio_value>("portfolioValue"),
      field<&BrokerAccount::buying_power>("buyingPower"),
      field<&BrokerAccount::long_market_value>("longMarketValue"),
      field<&BrokerAccount::short_market_value>("shortMarketValue"),
      field<&BrokerAccount::pattern_day_trader>("patternDayTrader"),
      field<&BrokerAccount::trading_blocked>("tradingBlocked"),
      field<&BrokerAccount::daytrade_count>("daytradeCount"),
      field<&BrokerAccount::daytrade_limit>("daytradeLimit"),
      field<&BrokerAccount::day_trades_remaining>("dayTradesRemaining"),
  }};
  return r;
}

// A view from account_unavailable sets nothing but message, so the remaining keys show the
// struct's defaults. In a view of a connected account, message is set only when fewer positions
// are carried than brokerPositions counts.
const json::Record<BrokerAccountView>& json_record(std::type_identity<BrokerAccountView>) {
  static const json::Record<BrokerAccountView> r{"BrokerAccountView", {
      field<&BrokerAccountView::broker>("broker"),
      field<&BrokerAccountView::mode>("mode"),
      field<&BrokerAccountView::state>("state"),
      field<&BrokerAccountView::account>("account"),
      field<&BrokerAccountView::message>("message"),
      field<&BrokerAccountView::broker_positions>("brokerPositions"),
      field<&BrokerAccountView::observed_at>("observedAt"),
  }};
  return r;
}

// Filled by parse_occ_option_symbol. The expiry goes out both as a date for computing and as a
// label such as "19 Jan 2024" for showing; daysToExpiry was counted from the day passed to the
// parser and does not move on by itself.
const json::Record<OptionReading>& json_record(std::type_identity<OptionReading>) {
  static const json::Record<OptionReading> r{"OptionReading", {
      field<&OptionReading::underlying_symbol>("underlyingSymbol"),
      field<&OptionReading::side>("side"),
      field<&OptionReading::strike>("strike"),
      field<&OptionReading::expiration_date>("expirationDate"),
      field<&OptionReading::expiration_label>("expirationLabel"),
      field<&OptionReading::days_to_expiry>("daysToExpiry"),
  }};
  return r;
}

// The one link request here with an endpoint; disconnecting and selecting name an existing link by
// broker and mode.
const json::Record<ConnectBrokerInput>& json_record(std::type_identity<ConnectBrokerInput>) {
  static const json::Record<ConnectBrokerInput> r{"ConnectBrokerInput", {
      field<&ConnectBrokerInput::broker>("broker"),
      field<&ConnectBrokerInput::mode>("mode"),
      field<&ConnectBrokerInput::endpoint>("endpoint"),
  }};
  return r;
}

const json::Record<DisconnectBrokerInput>& json_record(std::type_identity<DisconnectBrokerInput>) {
  static const json::Record<DisconnectBrokerInput> r{"DisconnectBrokerInput", {
      field<&DisconnectBrokerInput::broker>("broker"),
      field<&DisconnectBrokerInput::mode>("mode"),
  }};
  return r;
}

// The choice sits one level down, under "selection", rather than as broker and mode at the top
// level.
const json::Record<SelectBrokerInput>& json_record(std::type_identity<SelectBrokerInput>) {
  static const json::Record<SelectBrokerInput> r{"SelectBrokerInput", {
      field<&SelectBrokerInput::selection>("selection"),
  }};
  return r;
}

// Mode is part of the request because the account belongs to one link, and a broker alone does not
// tell paper from live.
const json::Record<SelectBrokerAccountInput>& json_record(std::type_identity<SelectBrokerAccountInput>) {
  static const json::Record<SelectBrokerAccountInput> r{"SelectBrokerAccountInput", {
      field<&SelectBrokerAccountInput::broker>("broker"),
      field<&SelectBrokerAccountInput::mode>("mode"),
      field<&SelectBrokerAccountInput::account_id>("accountId"),
  }};
  return r;
}

// No mode key: arming concerns live trading only, as live_arming_verdict answers NotApplicable for
// a link that is not live. The account is named because the verdict compares the armed account
// with the current one.
const json::Record<ArmLiveTradingInput>& json_record(std::type_identity<ArmLiveTradingInput>) {
  static const json::Record<ArmLiveTradingInput> r{"ArmLiveTradingInput", {
      field<&ArmLiveTradingInput::broker>("broker"),
      field<&ArmLiveTradingInput::account_id>("accountId"),
      field<&ArmLiveTradingInput::confirmation>("confirmation"),
  }};
  return r;
}

// Needs the broker alone, with neither account nor confirmation, so disarming asks for less than
// arming.
const json::Record<DisarmLiveTradingInput>& json_record(std::type_identity<DisarmLiveTradingInput>) {
  static const json::Record<DisarmLiveTradingInput> r{"DisarmLiveTradingInput", {
      field<&DisarmLiveTradingInput::broker>("broker"),
  }};
  return r;
}

}  // namespace kova::domain
