// Contract resolution for Interactive Brokers orders.
#include "orders/ibkr_orders.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/domain/broker.hpp"
#include "kova/domain/values.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/broker.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ibkr_orders {

using broker::ibkr::IbkrLinkError;
using broker::ibkr::IbkrLinkErrorKind;
using broker::ibkr::placing::ResolvedContract;

namespace {

constexpr std::string_view kTarget = "kova.orders.ibkr";

IbkrLinkError refusal(std::string sentence) { return IbkrLinkError{IbkrLinkErrorKind::Message, std::move(sentence), {}, 0}; }
IbkrLinkError incomplete(std::string text) {
  return IbkrLinkError{IbkrLinkErrorKind::RequestFailed, std::move(text), {}, 0};
}

std::string normalised(std::string_view text) { return text::to_ascii_upper(text::trim(text)); }

std::chrono::year_month_day day_of(timetext::Instant now) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
}

struct Lookup {
  std::vector<tws::ContractDetails> details;
  std::optional<IbkrLinkError> failure;
};

// Every detail up to the end marker; an error answer or a client failure ends the lookup.
async::Task<Lookup> collect(std::shared_ptr<broker::ibkr::TwsSession> session, tws::Contract query) {
  Lookup out;
  auto opening = session->contract_details(std::move(query));
  auto opened = co_await std::move(opening);
  if (!opened) {
    out.failure = incomplete(opened.error().text.empty() ? std::string("the contract lookup could not be sent")
                                                         : opened.error().text);
    co_return out;
  }
  auto stream = std::move(*opened);
  for (;;) {
    auto next = co_await stream->next();
    if (!next) co_return out;  // the end marker
    if (auto* details = std::get_if<tws::ContractDetails>(&*next)) {
      out.details.push_back(std::move(*details));
      continue;
    }
    if (auto* notice = std::get_if<broker::ibkr::Notice>(&*next)) {
      if (broker::ibkr::is_informational_code(notice->code)) continue;
      out.failure = incomplete(broker::ibkr::notice_text(*notice));
      co_return out;
    }
    const auto& failed = std::get<broker::ibkr::TwsApiError>(*next);
    out.failure = incomplete(failed.text.empty() ? std::string("the contract lookup ended early") : failed.text);
    co_return out;
  }
}

std::string side_word(domain::OptionContractSide side) { return side == domain::OptionContractSide::Call ? "call" : "put"; }

}  // namespace

async::Task<std::expected<ResolvedContract, IbkrLinkError>> resolve_contract(
    std::shared_ptr<storage::Store> store, std::shared_ptr<broker::ibkr::TwsSession> session, std::string symbol,
    std::string currency, timetext::Instant now) {
  const std::string key = normalised(symbol);
  const std::string money = normalised(currency);
  const std::string cutoff =
      timetext::format_rfc3339(now - std::chrono::duration_cast<std::chrono::nanoseconds>(kContractCacheLife),
                               timetext::Offset::PlusZero);
  const auto option = domain::parse_occ_option_symbol(key, day_of(now));
  const std::string security_type = option ? "OPT" : "STK";

  if (store) {
    auto cached = storage::ibkr_contracts::find_contract(*store, key, security_type, money, cutoff);
    if (cached && *cached && (*cached)->contract_id >= std::numeric_limits<std::int32_t>::min() &&
        (*cached)->contract_id <= std::numeric_limits<std::int32_t>::max()) {
      const auto& row = **cached;
      co_return ResolvedContract{static_cast<std::int32_t>(row.contract_id), row.local_symbol, row.security_type,
                                 row.exchange, row.currency, row.multiplier};
    }
  }

  if (text::trim(key).empty()) co_return std::unexpected(refusal(std::string(kNoSymbol)));
  auto query = broker::ibkr::placing::contract_query(key, option, money);
  if (!query) co_return std::unexpected(std::move(query.error()));

  auto lookup = co_await async::with_timeout(collect(session, std::move(*query)), kContractLookupWait);
  if (!lookup) co_return std::unexpected(incomplete(std::string(kLookupSilent)));
  if (lookup->failure) co_return std::unexpected(std::move(*lookup->failure));

  std::vector<const tws::ContractDetails*> matches;
  for (const auto& d : lookup->details) {
    if (broker::ibkr::placing::contract_matches_symbol(d, key, option.has_value())) matches.push_back(&d);
  }
  if (matches.empty()) {
    if (option) {
      co_return std::unexpected(refusal("Interactive Brokers has no " + option->underlying_symbol + " " +
                                        domain::decimal_to_plain_string(option->strike) + " " +
                                        side_word(option->side) + " expiring " + option->expiration_label + " in " +
                                        money + ". Check the strike and the expiry."));
    }
    co_return std::unexpected(
        refusal("Interactive Brokers has no " + key + " listing in " + money + " that Kova can trade."));
  }
  if (matches.size() > 1) {
    co_return std::unexpected(refusal(key + " matches " + std::to_string(matches.size()) +
                                      " Interactive Brokers listings in " + money +
                                      ". Kova will not choose one for you."));
  }
  const auto& c = matches.front()->contract;
  ResolvedContract resolved{c.con_id, c.symbol, c.sec_type, c.exchange, c.currency, c.multiplier};

  storage::ibkr_contracts::IbkrContractRow row{c.con_id,     key,        c.symbol,     c.sec_type,
                                               c.exchange,   c.currency, c.multiplier,
                                               timetext::format_rfc3339(now, timetext::Offset::PlusZero)};
  std::expected<void, storage::StorageError> saved =
      store ? storage::ibkr_contracts::save_contract(*store, row)
            : std::expected<void, storage::StorageError>(std::unexpected(storage::StorageErrorKind::Closed));
  if (!saved) {
    log::warn(kTarget, "ibkr_contract_cache_failed", {{"symbol", key}, {"error", saved.error().chain_text()}});
  }
  co_return resolved;
}

}  // namespace kova::app::ibkr_orders
