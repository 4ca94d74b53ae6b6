// The ownership loader.
#include "company/company_ownership.hpp"

#include <fmt/format.h>

#include "company/company_frame.hpp"
#include "providers/edgar_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/yfinance/ownership.hpp"
#include "kova/provider/yfinance/quote_summary.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::company_ownership {

using domain::OwnershipInsiderSource;
using domain::OwnershipLayer;

// Builds the ownership answer from a required Yahoo request and an optional LSE one.
// load_ownership checks the cache, fetches Yahoo's summary through fetch_ownership, then lets LSE
// rows, converted by insider_trade_of, replace Yahoo's insider trades. A Yahoo failure ends the
// load, while an LSE failure only adds a note to the errors. The source is set last, once it is
// settled whose rows remain.
domain::OwnershipInsiderTrade insider_trade_of(const provider::lse::InsiderTradeRow& row) {
  domain::OwnershipInsiderTrade trade;
  trade.date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(row.date.year()),
                           static_cast<unsigned>(row.date.month()), static_cast<unsigned>(row.date.day()));
  trade.name = row.reporting_name.value_or("");
  trade.relationship = row.type_of_owner;
  const auto transaction = kova::text::trim(row.transaction_type);
  if (!transaction.empty()) trade.transaction = std::string(transaction);
  trade.shares = row.securities_transacted;
  // A zero price counts as no price, which also keeps the value below from being reported as 0.
  if (row.price && !row.price->is_zero()) trade.price = row.price;
  // 100 shares at 12.50 give a value of 1250; with shares or price absent or zero the value stays
  // unset.
  if (row.securities_transacted && trade.price && !row.securities_transacted->is_zero()) {
    // A product beyond the decimal's range is left out.
    if (auto value = row.securities_transacted->checked_mul(*trade.price)) trade.value = *value;
  }
  trade.shares_owned = row.securities_owned;
  return trade;
}

namespace {

async::Task<provider::ProviderResult<domain::CompanyOwnership>> fetch_ownership(
    const provider::yfinance::YahooSession& session, std::string key, async::CancellationToken token) {
  auto symbol = provider::yfinance::normalize_symbol(key);
  if (!symbol) co_return std::unexpected(symbol.error());
  std::string modules(provider::yfinance::ownership::kOwnershipModules);
  auto answer = co_await provider::yfinance::quote_summary_with_session_retry(session, *symbol, modules, token);
  if (!answer) co_return std::unexpected(answer.error());
  co_return provider::yfinance::ownership::parse_company_ownership(*symbol, *answer);
}

}  // namespace

async::Task<std::expected<domain::CompanyOwnership, AppError>> load_ownership(
    std::string ticker, const provider::yfinance::YahooSession& session,
    std::shared_ptr<const provider::lse::LseClient> lse, TtlCache<domain::CompanyOwnership>& cache,
    async::CancellationToken token, bool lse_key_stored) {
  auto key = company::ticker_key(ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  if (auto cached = co_await cache.get(*key, OwnershipCache::lifetime)) co_return std::move(*cached);

  auto fetched = co_await fetch_ownership(session, *key, token);
  if (!fetched) co_return std::unexpected(provider_error_to_app_error(fetched.error()));
  domain::CompanyOwnership ownership = std::move(*fetched);
  // Set aside, so that LSE rows go into an empty list and Yahoo's can be put back if none arrive.
  auto yahoo_trades = std::move(ownership.insider_trades);
  ownership.insider_trades.clear();

  bool from_lse = false;
  if (lse) {
    const auto child = token.child_token();
    std::string table = "insider_trades";
    auto answer = co_await provider::lse::get_reference_rows(*lse, std::move(table), *key, child);
    if (answer) {
      const auto rows = provider::lse::parse_insider_trades(*answer);
      for (std::size_t i = 0; i < rows.size() && i < kMaxInsiderTrades; ++i) {
        ownership.insider_trades.push_back(insider_trade_of(rows[i]));
      }
      // An answer without rows is no error: Yahoo's rows return below and no note is added.
      from_lse = !rows.empty();
    } else {
      ownership.errors.push_back({OwnershipLayer::InsiderTransactions, std::string(kLseUnreachableNote)});
    }
  } else if (!lse_key_stored) {
    // A stored key without a client gets no note, since advice to add a key would not fit.
    ownership.errors.push_back({OwnershipLayer::InsiderTransactions, std::string(kNoLseKeyNote)});
  }
  if (!from_lse) ownership.insider_trades = std::move(yahoo_trades);
  // Cleared first because the source may be set only when there are rows, whatever the parser left
  // in it.
  ownership.insider_source.reset();
  if (!ownership.insider_trades.empty()) {
    ownership.insider_source = from_lse ? OwnershipInsiderSource::Lse : OwnershipInsiderSource::YFinance;
  }
  if (ownership.institutional_holders.empty() && ownership.fund_holders.empty()) {
    ownership.errors.push_back({OwnershipLayer::Holders, std::string(kNoHoldersNote)});
  }
  // Stored with its notes, so a cached answer repeats them until its hour is over.
  co_await cache.insert(*key, ownership, OwnershipCache::capacity);
  co_return ownership;
}

}  // namespace kova::app::company_ownership
