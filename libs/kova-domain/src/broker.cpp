// The broker rules: endpoints, account classes, the mode mismatch, the live-trading verdict,
// the account view, OCC readings, working statuses and the journal's book labels.
#include "kova/domain/broker.hpp"

#include <array>
#include <charconv>

#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

namespace {

// Pure decision and formatting functions for broker links: they open no connection and keep no
// mutable state, so each result depends on the arguments alone. port_mode and
// classify_ibkr_account turn a port or an account id into a paper or live hint, the kind of value
// broker_link_mismatch_message compares with the configured mode. live_arming_verdict decides
// separately whether live trading is open. The view builders then pack snapshots, refusal texts
// and journal scopes into records for display.
std::string_view mode_word(BrokerMode mode) { return mode == BrokerMode::Live ? "live" : "paper"; }

}  // namespace

std::uint16_t default_ibkr_port(IbkrHost host, BrokerMode mode) {
  if (host == IbkrHost::Gateway) return mode == BrokerMode::Live ? 4001 : 4002;
  return mode == BrokerMode::Live ? 7496 : 7497;
}

// The result passes endpoint_is_usable as built: a loopback address, a non-zero port and a client
// id above 0.
BrokerEndpoint default_ibkr_endpoint(IbkrHost host, BrokerMode mode) {
  return BrokerEndpoint{host, "127.0.0.1", default_ibkr_port(host, mode), 3170};
}

bool endpoint_is_usable(const BrokerEndpoint& endpoint) {
  return !text::trim(endpoint.address).empty() && endpoint.port != 0 && endpoint.client_id > 0;
}

std::string endpoint_text(const BrokerEndpoint& endpoint) {
  return endpoint.address + ":" + std::to_string(endpoint.port);
}

// The inverse of default_ibkr_port, so the two port lists must change together. A custom port such
// as 5000 gives nullopt, which means no evidence rather than a mismatch.
std::optional<BrokerMode> port_mode(std::uint16_t port) {
  if (port == 7497 || port == 4002) return BrokerMode::Paper;
  if (port == 7496 || port == 4001) return BrokerMode::Live;
  return std::nullopt;
}

// Trimmed and upper-cased first, so " du123 " reads as DU123 and gives Paper, while U123 gives
// Live. An id with another beginning stays unclassified instead of falling back to a mode.
std::optional<BrokerMode> classify_ibkr_account(std::string_view account_id) {
  const std::string id = text::to_ascii_upper(text::trim(account_id));
  if (id.empty()) return std::nullopt;
  if (id.size() >= 2 && (id.starts_with("DU") || id.starts_with("DF"))) return BrokerMode::Paper;
  if (id.front() == 'U' || id.front() == 'F') return BrokerMode::Live;
  return std::nullopt;
}

// A blank b never matches, so two blank ids do not count as the same account. A blank a needs no
// check of its own, since it cannot equal a non-blank b.
bool same_account_id(std::string_view a, std::string_view b) {
  const auto ta = text::trim(a);
  const auto tb = text::trim(b);
  if (tb.empty()) return false;
  return text::equals_ignoring_ascii_case(ta, tb);
}

// Only builds the text; nullopt means that no hint contradicts the configured mode. An absent hint
// is skipped, and the account is tested before the port, so when both disagree the message names
// the account.
std::optional<std::string> broker_link_mismatch_message(const ModeEvidence& evidence) {
  if (evidence.account_suggests && *evidence.account_suggests != evidence.configured) {
    return "This link is configured as " + std::string(mode_word(evidence.configured)) +
           " and the account it reported is " + std::string(mode_word(*evidence.account_suggests)) +
           ". Kova has disconnected rather than trade the wrong account.";
  }
  if (evidence.port_suggests && *evidence.port_suggests != evidence.configured) {
    return "This link is configured as " + std::string(mode_word(evidence.configured)) +
           " and the port it connected to is the " + std::string(mode_word(*evidence.port_suggests)) +
           " default. Kova has disconnected rather than guess.";
  }
  return std::nullopt;
}

// The order of the tests sets which reason is reported: a read-only host wins over a missing
// arming. An armed account that differs from the current one, or a current account that is not
// known, gives Disarmed.
LiveTradingState live_arming_verdict(bool live, std::optional<bool> host_read_only,
                                     const std::optional<std::string>& armed_account,
                                     const std::optional<std::string>& account) {
  if (!live) return LiveTradingState::NotApplicable;
  // An empty optional does not equal true, so a host whose read-only setting is unknown passes on
  // to the arming tests.
  if (host_read_only == true) return LiveTradingState::LockedByHost;
  if (!armed_account) return LiveTradingState::LockedUnarmed;
  if (!account) return LiveTradingState::Disarmed;
  if (text::equals_ignoring_ascii_case(text::trim(*armed_account), text::trim(*account))) {
    return LiveTradingState::Enabled;
  }
  return LiveTradingState::Disarmed;
}

BrokerLinkStatus new_disconnected_broker_status(BrokerId broker, BrokerMode mode, std::string message) {
  BrokerLinkStatus s;
  s.broker = broker;
  s.mode = mode;
  s.state = BrokerLinkState::Unconfigured;
  // Matches what live_arming_verdict gives for a live link with no armed account and no read-only
  // host.
  s.live_trading = mode == BrokerMode::Live ? LiveTradingState::LockedUnarmed : LiveTradingState::NotApplicable;
  s.message = std::move(message);
  return s;
}

BrokerAccountView broker_account_to_view(BrokerId broker, const BrokerAccountSnapshot& snapshot) {
  BrokerAccountView view;
  view.broker = broker;
  view.mode = snapshot.mode;
  view.state = BrokerLinkState::Connected;
  view.account = snapshot.account;
  view.positions = snapshot.positions;
  view.broker_positions = snapshot.reported_positions;
  view.observed_at = timetext::format_rfc3339(snapshot.observed_at, timetext::Offset::PlusZero);
  // The message appears only when the list was cut short: with 250 reported and 100 carried it
  // names both numbers, and with equal counts it stays unset.
  if (snapshot.positions.size() < snapshot.reported_positions) {
    view.message = "The broker reported " + std::to_string(snapshot.reported_positions) +
                   " positions and this shows the largest " + std::to_string(snapshot.positions.size()) + ".";
  }
  return view;
}

BrokerAccountView account_unavailable(std::string message) {
  BrokerAccountView view;
  view.message = std::move(message);
  return view;
}

// Reads from the right, because the last 15 characters have a fixed layout: six date digits, C or
// P, eight strike digits. ABC240119C00150000 has 18 characters, so the root is the first 3, the
// expiry 19 Jan 2024 and the strike 150. The total of 16 to 21 leaves a root of 1 to 6; a root
// padded with inner spaces is refused.
std::optional<OptionReading> parse_occ_option_symbol(std::string_view symbol, std::chrono::year_month_day today) {
  const std::string s = text::to_ascii_upper(text::trim(symbol));
  if (s.size() < 16 || s.size() > 21) return std::nullopt;
  const std::size_t root_len = s.size() - 15;
  // Both views point into the local s, so the root is copied into a string before the function
  // returns.
  const std::string_view root(s.data(), root_len);
  const std::string_view tail(s.data() + root_len, 15);
  for (char c : root)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  auto digits = [](std::string_view t) {
    for (char c : t)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // This must come before the conversions: from_chars stops at the first non-digit, and its error
  // result is not looked at below.
  if (!digits(tail.substr(0, 6)) || !digits(tail.substr(7, 8))) return std::nullopt;
  if (tail[6] != 'C' && tail[6] != 'P') return std::nullopt;
  auto num = [](std::string_view t) {
    int v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  };
  const std::chrono::year_month_day expiry{std::chrono::year(2000 + num(tail.substr(0, 2))),
                                           std::chrono::month(static_cast<unsigned>(num(tail.substr(2, 2)))),
                                           std::chrono::day(static_cast<unsigned>(num(tail.substr(4, 2))))};
  // Refuses dates such as 240230, and month 00, which would otherwise index before the start of
  // kMonths.
  if (!expiry.ok()) return std::nullopt;
  std::int64_t thousandths = 0;
  std::from_chars(tail.data() + 7, tail.data() + 15, thousandths);
  // The strike digits count thousandths: 00150000 is 150000 at scale 3, or 150.000, which
  // normalises to 150.
  auto strike = Decimal::from_scaled(thousandths, 3);
  if (!strike) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  OptionReading r;
  r.underlying_symbol = std::string(root);
  r.side = tail[6] == 'C' ? OptionContractSide::Call : OptionContractSide::Put;
  r.strike = strike->normalized();
  r.expiration_date = timetext::format_date(expiry);
  r.expiration_label = std::to_string(static_cast<unsigned>(expiry.day())) + " " +
                       std::string(kMonths[static_cast<unsigned>(expiry.month()) - 1]) + " " +
                       std::to_string(static_cast<int>(expiry.year()));
  // Whole calendar days, signed: 0 on the expiry day and negative once it has passed.
  r.days_to_expiry = (std::chrono::sys_days(expiry) - std::chrono::sys_days(today)).count();
  return r;
}

// True means the order is still working, a pending cancel and a partial fill included. False does
// not mean it ended without a fill: "filled" and unknown words give false both here and in
// ended_without_fill.
bool parse_order_status(std::string_view status) {
  static constexpr std::array<std::string_view, 11> kWorking{
      "new",          "held",          "accepted",      "submitted",        "apipending",          "pending_new",
      "presubmitted", "pendingsubmit", "pendingcancel", "partially_filled", "accepted_for_bidding"};
  const std::string s = text::to_ascii_lower(text::trim(status));
  for (auto w : kWorking)
    if (s == w) return true;
  return false;
}

// Both spellings of "canceled" are listed because the match is on the whole word after trimming
// and lower-casing.
bool ended_without_fill(std::string_view status) {
  static constexpr std::array<std::string_view, 9> kEnded{"expired",  "stopped",  "canceled",  "cancelled",   "rejected",
                                                          "replaced", "inactive", "suspended", "apicancelled"};
  const std::string s = text::to_ascii_lower(text::trim(status));
  for (auto e : kEnded)
    if (s == e) return true;
  return false;
}

// Without a broker the mode is ignored. The name is a two-way choice, so a further BrokerId value
// would take the second name unless it gets a case here.
std::string connection_label(std::optional<BrokerId> broker, std::optional<BrokerMode> mode) {
  if (!broker) return "Local records";
  std::string name = *broker == BrokerId::Alpaca ? "Alpaca" : "Interactive Brokers";
  if (!mode) return name;
  return name + " \u00B7 " + (*mode == BrokerMode::Live ? "Live" : "Paper");
}

JournalScopeView no_broker_connection() {
  JournalScopeView v;
  v.requested = JournalScope{JournalScopeTag::Connected, std::nullopt, std::nullopt};
  v.label = "No brokerage connected";
  return v;
}

JournalScopeView local_records_connection(JournalScope requested) {
  JournalScopeView v;
  v.requested = std::move(requested);
  v.label = "Local records";
  return v;
}

// The label is built from broker and mode alone, so two accounts of one broker in the same mode
// share it and differ only in the account field.
JournalScopeView broker_connection(JournalScope requested, BrokerId broker, BrokerMode mode,
                                   std::optional<std::string> account) {
  JournalScopeView v;
  v.requested = std::move(requested);
  v.broker = broker;
  v.mode = mode;
  v.account = std::move(account);
  v.label = connection_label(broker, mode);
  return v;
}

}  // namespace kova::domain
