// The broker vocabulary shared by the links, the orders and the portfolio: endpoints, link
// statuses, account figures, positions and orders as a broker reports them, the request records
// of the link commands, and the pure rules (account classes, the live-trading verdict, the mode
// mismatch, labels).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/enums/options.hpp"
#include "kova/domain/enums/trading.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// Where Trader Workstation or IB Gateway listens.
struct BrokerEndpoint {
  IbkrHost host = IbkrHost::TraderWorkstation;
  std::string address;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  bool operator==(const BrokerEndpoint&) const = default;
};

// Address 127.0.0.1, client id 3170, the host's default port for the mode (7497/7496 for
// Trader Workstation, 4002/4001 for IB Gateway).
BrokerEndpoint default_ibkr_endpoint(IbkrHost host, BrokerMode mode);
// The default port of a host and mode.
std::uint16_t default_ibkr_port(IbkrHost host, BrokerMode mode);
// An address that is not blank, a port that is not 0, a client id above 0.
bool endpoint_is_usable(const BrokerEndpoint& endpoint);
// "{address}:{port}", the address unchanged.
std::string endpoint_text(const BrokerEndpoint& endpoint);
// The mode a port is the default of (7497 and 4002 paper, 7496 and 4001 live), else none.
std::optional<BrokerMode> port_mode(std::uint16_t port);

// What a connected Interactive Brokers link learned about its mode.
struct ModeEvidence {
  BrokerMode configured = BrokerMode::Paper;
  std::optional<BrokerMode> port_suggests;
  std::optional<BrokerMode> account_suggests;
  bool operator==(const ModeEvidence&) const = default;
};

// Trimmed, ASCII upper-cased: "DU"/"DF" paper, else "U"/"F" live, else none.
std::optional<BrokerMode> classify_ibkr_account(std::string_view account_id);
// Both trimmed; the second not empty; equal length and equal ignoring ASCII case.
bool same_account_id(std::string_view a, std::string_view b);
// The account evidence first, then the port's; none when both agree or say nothing.
std::optional<std::string> broker_link_mismatch_message(const ModeEvidence& evidence);
// notApplicable (not live), lockedByHost (read-only known true), lockedUnarmed (no armed
// account), disarmed (no account, or another account), enabled.
LiveTradingState live_arming_verdict(bool live, std::optional<bool> host_read_only,
                                     const std::optional<std::string>& armed_account,
                                     const std::optional<std::string>& account);

// One broker link as the brokerage panel shows it.
struct BrokerLinkStatus {
  BrokerId broker = BrokerId::Ibkr;
  BrokerMode mode = BrokerMode::Paper;
  BrokerLinkState state = BrokerLinkState::Unconfigured;
  std::optional<BrokerEndpoint> endpoint;
  std::optional<std::string> account_id;
  std::vector<std::string> available_accounts;
  std::optional<ModeEvidence> mode_evidence;
  LiveTradingState live_trading = LiveTradingState::NotApplicable;
  std::optional<bool> host_read_only;
  std::optional<std::string> message;
  std::optional<std::string> observed_at;
  bool operator==(const BrokerLinkStatus&) const = default;
};

// A link without a connection: unconfigured, nothing known, the given message; live trading
// notApplicable for paper, lockedUnarmed for live.
BrokerLinkStatus new_disconnected_broker_status(BrokerId broker, BrokerMode mode, std::string message);

struct BrokerSelection {
  BrokerId broker = BrokerId::Alpaca;
  BrokerMode mode = BrokerMode::Paper;
  bool operator==(const BrokerSelection&) const = default;
};

// The answer of every broker link command.
struct BrokerLinksState {
  std::vector<BrokerLinkStatus> links;
  std::optional<BrokerSelection> selected;
  bool operator==(const BrokerLinksState&) const = default;
};

// One of the four default local API ports and whether something accepted a connection there.
struct GatewayProbe {
  IbkrHost host = IbkrHost::TraderWorkstation;
  BrokerMode mode = BrokerMode::Paper;
  std::uint16_t port = 0;
  bool listening = false;
  bool operator==(const GatewayProbe&) const = default;
};

// --- Account figures, positions and orders as a broker reports them ---

struct BrokerAccount {
  BrokerId broker = BrokerId::Alpaca;
  std::string account_number;
  std::string status;
  std::string currency = "USD";
  Decimal cash;
  Decimal equity;
  std::optional<Decimal> last_equity;
  Decimal portfolio_value;
  Decimal buying_power;
  std::optional<Decimal> long_market_value;
  std::optional<Decimal> short_market_value;
  bool pattern_day_trader = false;
  std::optional<bool> trading_blocked;
  std::optional<std::uint32_t> daytrade_count;
  std::optional<std::uint32_t> daytrade_limit;
  std::optional<std::int32_t> day_trades_remaining;
  bool operator==(const BrokerAccount&) const = default;
};

struct BrokerPosition {
  std::string symbol;
  std::string currency;
  Decimal contract_multiplier = Decimal::one();
  Decimal quantity;  // negative for a short position
  Decimal average_price;
  std::optional<Decimal> current_price;
  std::optional<Decimal> previous_close;
  std::optional<Decimal> market_value;
  AssetClass asset_class = AssetClass::Equity;
  bool operator==(const BrokerPosition&) const = default;
};

// What an account read delivers: at most 200 positions, largest or earliest first, and how many
// the broker reported.
struct BrokerAccountSnapshot {
  BrokerAccount account;
  std::vector<BrokerPosition> positions;
  std::uint32_t reported_positions = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> observed_at{};
  BrokerMode mode = BrokerMode::Paper;
  bool operator==(const BrokerAccountSnapshot&) const = default;
};

// The account block the orders and portfolio screens send; the positions travel beside it.
struct BrokerAccountView {
  std::optional<BrokerId> broker;
  std::optional<BrokerMode> mode;
  BrokerLinkState state = BrokerLinkState::Unconfigured;
  std::optional<BrokerAccount> account;
  std::optional<std::string> message;
  std::uint32_t broker_positions = 0;  // the broker's count (the list may be cut)
  std::optional<std::string> observed_at;
  std::vector<BrokerPosition> positions;  // not written with the view
  bool operator==(const BrokerAccountView&) const = default;
};

// State connected, the snapshot's broker, mode, account, positions and time; a message when the
// positions were cut ("The broker reported {} positions and this shows the largest {}.").
BrokerAccountView broker_account_to_view(BrokerId broker, const BrokerAccountSnapshot& snapshot);
// No broker, no mode, unconfigured, the message only.
BrokerAccountView account_unavailable(std::string message);

// An OCC option symbol read for display: root, side, strike, expiry and days to it.
struct OptionReading {
  std::string underlying_symbol;
  OptionContractSide side = OptionContractSide::Call;
  Decimal strike;
  std::string expiration_date;   // %Y-%m-%d
  std::string expiration_label;  // "5 Jan 2026"
  std::int64_t days_to_expiry = 0;
  bool operator==(const OptionReading&) const = default;
};

// Trimmed and upper-cased; 16 to 21 characters: a root of 1 to 6 letters or digits, YYMMDD
// (year 2000 + YY, a real date), C or P, eight strike digits in thousandths.
std::optional<OptionReading> parse_occ_option_symbol(std::string_view symbol, std::chrono::year_month_day today);

// Trimmed, lower-cased: true for the working statuses of both brokers.
bool parse_order_status(std::string_view status);
// Trimmed, lower-cased: true for the statuses of an order that ended without a fill (expired,
// stopped, canceled or cancelled, rejected, replaced, inactive, suspended, apicancelled).
bool ended_without_fill(std::string_view status);

// One order as the broker reports it; quantities are signed (negative sells).
struct BrokerOrder {
  std::string id;
  std::optional<std::string> client_order_id;
  std::string symbol;
  std::optional<OptionReading> option;
  AssetClass asset_class = AssetClass::Equity;
  std::optional<Decimal> quantity;
  Decimal filled_quantity;
  std::optional<Decimal> filled_average_price;
  std::string order_type;
  std::string time_in_force;
  std::optional<Decimal> limit_price;
  std::optional<Decimal> stop_price;
  std::string status;
  bool open = false;
  std::optional<std::string> submitted_at;
  std::optional<std::string> filled_at;
  std::optional<std::string> canceled_at;
  std::optional<std::string> created_at;
  // Interactive Brokers only: the contract's currency, kept for booking fills (not written).
  std::optional<std::string> currency;
  bool operator==(const BrokerOrder&) const = default;
};

// --- The link commands' requests ---

struct ConnectBrokerInput {
  BrokerId broker = BrokerId::Alpaca;
  BrokerMode mode = BrokerMode::Paper;
  std::optional<BrokerEndpoint> endpoint;
};
struct DisconnectBrokerInput {
  BrokerId broker = BrokerId::Alpaca;
  BrokerMode mode = BrokerMode::Paper;
};
struct SelectBrokerInput {
  std::optional<BrokerSelection> selection;
};
struct SelectBrokerAccountInput {
  BrokerId broker = BrokerId::Ibkr;
  BrokerMode mode = BrokerMode::Paper;
  std::string account_id;
};
struct ArmLiveTradingInput {
  BrokerId broker = BrokerId::Ibkr;
  std::string account_id;
  std::string confirmation;
};
struct DisarmLiveTradingInput {
  BrokerId broker = BrokerId::Ibkr;
};

// --- Labels of the journal's book (which broker's records it shows) ---

enum class JournalScopeTag : std::uint8_t { Connected, Local, Book };
struct JournalScope {
  JournalScopeTag tag = JournalScopeTag::Connected;
  std::optional<BrokerId> broker;  // Book only
  std::optional<BrokerMode> mode;  // Book only
  bool operator==(const JournalScope&) const = default;
};
struct JournalScopeView {
  JournalScope requested;
  std::optional<BrokerId> broker;
  std::optional<BrokerMode> mode;
  std::optional<std::string> account;
  std::string label;
  bool operator==(const JournalScopeView&) const = default;
};
// "Local records"; the broker's name alone; or "{broker} · {mode}".
std::string connection_label(std::optional<BrokerId> broker, std::optional<BrokerMode> mode);
JournalScopeView no_broker_connection();
JournalScopeView local_records_connection(JournalScope requested);
JournalScopeView broker_connection(JournalScope requested, BrokerId broker, BrokerMode mode,
                                   std::optional<std::string> account);

const json::Record<BrokerEndpoint>& json_record(std::type_identity<BrokerEndpoint>);
const json::Record<ModeEvidence>& json_record(std::type_identity<ModeEvidence>);
const json::Record<BrokerLinkStatus>& json_record(std::type_identity<BrokerLinkStatus>);
const json::Record<BrokerSelection>& json_record(std::type_identity<BrokerSelection>);
const json::Record<BrokerLinksState>& json_record(std::type_identity<BrokerLinksState>);
const json::Record<GatewayProbe>& json_record(std::type_identity<GatewayProbe>);
const json::Record<BrokerAccount>& json_record(std::type_identity<BrokerAccount>);
const json::Record<BrokerAccountView>& json_record(std::type_identity<BrokerAccountView>);
const json::Record<OptionReading>& json_record(std::type_identity<OptionReading>);
const json::Record<ConnectBrokerInput>& json_record(std::type_identity<ConnectBrokerInput>);
const json::Record<DisconnectBrokerInput>& json_record(std::type_identity<DisconnectBrokerInput>);
const json::Record<SelectBrokerInput>& json_record(std::type_identity<SelectBrokerInput>);
const json::Record<SelectBrokerAccountInput>& json_record(std::type_identity<SelectBrokerAccountInput>);
const json::Record<ArmLiveTradingInput>& json_record(std::type_identity<ArmLiveTradingInput>);
const json::Record<DisarmLiveTradingInput>& json_record(std::type_identity<DisarmLiveTradingInput>);

}  // namespace kova::domain
