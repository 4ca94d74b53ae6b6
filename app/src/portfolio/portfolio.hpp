// The portfolio view: the local paper book valued with the UI's live prices, beside the account
// of the brokerage the user selected (the Alpaca paper account over REST, or an Interactive
// Brokers account from the connected session). A broker failure is a message in the answer,
// never a failure of the command.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/command_error.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/orders.hpp"
#include "kova/json/read.hpp"
#include "orders/paper_account.hpp"

namespace kova::app {
class AppState;
}

namespace kova::storage::paper {
const json::Record<PaperFillRow>& json_record(std::type_identity<PaperFillRow>);
const json::Record<PaperAccountRow>& json_record(std::type_identity<PaperAccountRow>);
}  // namespace kova::storage::paper

namespace kova::app::paper_account {
std::span<const std::string_view> json_enum_names(std::type_identity<MarkRefusal>);
const json::Record<MarkProvenance>& json_record(std::type_identity<MarkProvenance>);
const json::Record<PortfolioPosition>& json_record(std::type_identity<PortfolioPosition>);
const json::Record<PortfolioTotals>& json_record(std::type_identity<PortfolioTotals>);
const json::Record<PortfolioGap>& json_record(std::type_identity<PortfolioGap>);
const json::Record<PortfolioSnapshot>& json_record(std::type_identity<PortfolioSnapshot>);
}  // namespace kova::app::paper_account

namespace kova::app::portfolio {

// A mark older than this is stale.
inline constexpr std::chrono::seconds kStaleAfter{900};
// How long the Interactive Brokers account summary may take.
inline constexpr std::chrono::seconds kAccountWait{20};

// The paper account used while none is stored: USD, opening cash 0, no creation time.
storage::paper::PaperAccountRow default_paper_account();

// The marks by instrument id (the last of several wins): observed time in UTC (an unreadable
// one counts as now), age in whole seconds never below 0, stale above 900 s or when marked.
paper_account::Marks live_mark_table(std::span<const domain::LiveMark> marks, timetext::Instant now);

// Which book the journal shows for the requested scope, labelled, with the account number the
// portfolio's broker view holds when it is that book.
domain::JournalScopeView connection_descriptor(const domain::JournalScope& requested,
                                               const domain::BrokerAccountView& view);

// How the snapshot comes by an Interactive Brokers account: read through the link (waiting for it
// at most kLinkWait), or the one the link read last, without waiting for the link at all.
enum class IbkrAccount : std::uint8_t { Read, Remembered };

inline constexpr std::string_view kIbkrLinkBusy =
    "The link to Interactive Brokers was busy with another request, so the account and its positions are not "
    "shown this time; refresh in a moment.";
inline constexpr std::string_view kIbkrAsLastRead =
    "This is the Interactive Brokers account as it was last read; it was not read again for this change.";
inline constexpr std::string_view kIbkrNotReread =
    "The Interactive Brokers account was not read for this change; refresh the portfolio to see it.";

// The snapshot; fails only on shutdown, without a database, or when the paper book cannot be read.
async::Task<std::expected<paper_account::PortfolioSnapshot, CommandError>> build_portfolio(
    AppState& state, std::vector<domain::LiveMark> marks, bool refresh, IbkrAccount ibkr_account = IbkrAccount::Read);

}  // namespace kova::app::portfolio
