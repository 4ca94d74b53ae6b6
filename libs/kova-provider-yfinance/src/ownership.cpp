// The ownership parser of quote-summary answers.
#include "kova/provider/yfinance/ownership.hpp"

#include <algorithm>

#include "kova/provider/yfinance/summary_values.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::ownership {

using kova::json::Array;
using kova::json::Value;
using profile::at_path;
using profile::read_decimal_at;
using profile::read_text;

namespace {

constexpr std::size_t kMaxHolders = 25;
constexpr std::size_t kMaxInsiders = 40;
constexpr std::size_t kMaxTrades = 100;

std::optional<std::uint32_t> count_at(const Value& root, profile::KeyPath path) {
  return profile::read_count(at_path(root, path));
}

// The first `limit` entries are read; entries that give nothing still count.
template <class T, class Read>
std::vector<T> read_first(const Array* list, std::size_t limit, Read read) {
  std::vector<T> out;
  if (!list) return out;
  for (std::size_t i = 0; i < list->size() && i < limit; ++i) {
    if (auto row = read((*list)[i])) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

std::optional<domain::OwnershipHolder> read_ownership_holder(const Value& entry, domain::OwnershipHolderKind kind) {
  auto name = read_text(entry, {"organization"});
  if (!name) return std::nullopt;
  domain::OwnershipHolder holder;
  holder.name = std::move(*name);
  holder.kind = kind;
  const auto change = read_decimal_at(entry, {"pctChange"});
  holder.new_position = change && *change == kova::Decimal::one();
  if (!holder.new_position) holder.percent_change = change;
  holder.shares = read_decimal_at(entry, {"position"});
  holder.percent_held = read_decimal_at(entry, {"pctHeld"});
  holder.market_value = read_decimal_at(entry, {"value"});
  holder.report_date = profile::read_epoch_date(entry, {"reportDate"});
  return holder;
}

std::optional<domain::OwnershipInsider> read_insider_holder(const Value& entry) {
  auto name = read_text(entry, {"name"});
  if (!name) return std::nullopt;
  return domain::OwnershipInsider{std::move(*name), read_text(entry, {"relation"}).value_or(""),
                                  read_text(entry, {"transactionDescription"}),
                                  profile::read_epoch_date(entry, {"latestTransDate"}),
                                  read_decimal_at(entry, {"positionDirect"})};
}

std::optional<domain::OwnershipInsiderTrade> read_insider_trade(const Value& entry) {
  auto date = profile::read_epoch_date(entry, {"startDate"});
  if (!date) return std::nullopt;
  domain::OwnershipInsiderTrade trade;
  trade.date = std::move(*date);
  trade.name = read_text(entry, {"filerName"}).value_or("");
  trade.relationship = read_text(entry, {"filerRelation"});
  if (auto text = read_text(entry, {"transactionText"})) {
    std::string_view what = *text;
    what = trim_space(what.substr(0, what.find(" at price ")));
    while (!what.empty() && what.back() == '.') what.remove_suffix(1);
    what = trim_space(what);
    if (!what.empty()) trade.transaction = std::string(what);
  }
  trade.shares = read_decimal_at(entry, {"shares"});
  if (auto value = read_decimal_at(entry, {"value"}); value && !value->is_zero()) trade.value = value;
  return trade;
}

domain::CompanyOwnership parse_company_ownership(std::string_view ticker, const Value& result) {
  domain::CompanyOwnership out;
  const Value* breakdown = result.find("majorHoldersBreakdown");
  if (!breakdown || breakdown->is_null()) {
    out.warnings.emplace_back("No ownership breakdown is published for this security.");
  }
  using Kind = domain::OwnershipHolderKind;
  out.institutional_holders = read_first<domain::OwnershipHolder>(
      profile::list_at(result, {"institutionOwnership", "ownershipList"}), kMaxHolders,
      [](const Value& e) { return read_ownership_holder(e, Kind::Institution); });
  out.fund_holders = read_first<domain::OwnershipHolder>(profile::list_at(result, {"fundOwnership", "ownershipList"}),
                                                         kMaxHolders,
                                                         [](const Value& e) { return read_ownership_holder(e, Kind::Fund); });
  if (out.institutional_holders.empty() && out.fund_holders.empty()) {
    out.warnings.emplace_back("No institutional or fund holders are on file.");
  }
  out.ticker = std::string(ticker);
  out.name = read_text(result, {"price", "longName"}).value_or(read_text(result, {"price", "shortName"}).value_or(out.ticker));

  auto& s = out.summary;
  s.shares_outstanding = read_decimal_at(result, {"defaultKeyStatistics", "sharesOutstanding"});
  s.float_shares = read_decimal_at(result, {"defaultKeyStatistics", "floatShares"});
  s.insider_percent_held = read_decimal_at(result, {"majorHoldersBreakdown", "insidersPercentHeld"});
  s.institution_percent_held = read_decimal_at(result, {"majorHoldersBreakdown", "institutionsPercentHeld"});
  s.institution_float_percent_held = read_decimal_at(result, {"majorHoldersBreakdown", "institutionsFloatPercentHeld"});
  s.institution_count = count_at(result, {"majorHoldersBreakdown", "institutionsCount"});
  s.shares_short = read_decimal_at(result, {"defaultKeyStatistics", "sharesShort"});
  s.short_ratio = read_decimal_at(result, {"defaultKeyStatistics", "shortRatio"});
  s.short_percent_of_float = read_decimal_at(result, {"defaultKeyStatistics", "shortPercentOfFloat"});

  auto& a = out.activity;
  a.period = read_text(result, {"netSharePurchaseActivity", "period"});
  a.insider_buy_count = count_at(result, {"netSharePurchaseActivity", "buyInfoCount"});
  a.insider_sell_count = count_at(result, {"netSharePurchaseActivity", "sellInfoCount"});
  a.insider_buy_shares = read_decimal_at(result, {"netSharePurchaseActivity", "buyInfoShares"});
  a.insider_sell_shares = read_decimal_at(result, {"netSharePurchaseActivity", "sellInfoShares"});
  if (a.insider_buy_shares && a.insider_sell_shares) {
    if (auto net = a.insider_buy_shares->checked_sub(*a.insider_sell_shares)) a.insider_net_shares = *net;
  }
  a.total_insider_shares = read_decimal_at(result, {"netSharePurchaseActivity", "totalInsiderShares"});
  a.institution_net_shares = read_decimal_at(result, {"netSharePurchaseActivity", "netInstSharesBuying"});

  out.insiders =
      read_first<domain::OwnershipInsider>(profile::list_at(result, {"insiderHolders", "holders"}), kMaxInsiders,
                                           [](const Value& e) { return read_insider_holder(e); });
  if (const Array* trades = profile::list_at(result, {"insiderTransactions", "transactions"})) {
    for (const Value& entry : *trades) {
      if (auto trade = read_insider_trade(entry)) out.insider_trades.push_back(std::move(*trade));
    }
    std::stable_sort(out.insider_trades.begin(), out.insider_trades.end(),
                     [](const auto& x, const auto& y) { return x.date > y.date; });
    if (out.insider_trades.size() > kMaxTrades) out.insider_trades.resize(kMaxTrades);
  }
  out.insider_source = domain::OwnershipInsiderSource::YFinance;
  return out;
}

}  // namespace kova::provider::yfinance::ownership
