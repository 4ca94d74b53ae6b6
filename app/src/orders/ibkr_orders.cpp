// Contract resolution for Interactive Brokers orders.
#include "orders/ibkr_orders.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "brokers/ibkr_link.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/session.hpp"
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

// For a definite answer the user can act on, such as no listing or several. `incomplete` is for a
// lookup that did not finish, where the ticket itself may be fine.
IbkrLinkError refusal(std::string sentence) { return IbkrLinkError{IbkrLinkErrorKind::Message, std::move(sentence), {}, 0}; }
IbkrLinkError incomplete(std::string text) {
  return IbkrLinkError{IbkrLinkErrorKind::RequestFailed, std::move(text), {}, 0};
}

// " aapl " becomes "AAPL", so different spellings of a symbol share one cache row.
std::string normalised(std::string_view text) { return text::to_ascii_upper(text::trim(text)); }

std::chrono::year_month_day day_of(timetext::Instant now) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
}

// When `failure` is set, `details` may hold only part of the answer, so the failure has to be
// checked first.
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
    // The only successful way out. Acting on fewer details could make a symbol with several
    // listings look as if it had one.
    if (!next) co_return out;  // the end marker
    if (auto* details = std::get_if<tws::ContractDetails>(&*next)) {
      out.details.push_back(std::move(*details));
      continue;
    }
    if (auto* notice = std::get_if<broker::ibkr::Notice>(&*next)) {
      // The host mixes status messages into the stream; these must not end a lookup that is still
      // being answered.
      if (broker::ibkr::is_informational_code(notice->code)) continue;
      out.failure = incomplete(broker::ibkr::notice_text(*notice));
      co_return out;
    }
    // std::get throws if the item holds anything else, so a new kind of stream item needs its own
    // branch above this line.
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
  // Rows resolved before this moment are too old: the cutoff lies 604,800 s, or seven days, before
  // `now`. It is written with the same offset form as the time saved with a row below.
  const std::string cutoff =
      timetext::format_rfc3339(now - std::chrono::duration_cast<std::chrono::nanoseconds>(kContractCacheLife),
                               timetext::Offset::PlusZero);
  // The day is passed along with the symbol to read its expiry. Whether this parses decides the
  // security type for the cache, the query sent to the host and the wording of a refusal.
  const auto option = domain::parse_occ_option_symbol(key, day_of(now));
  const std::string security_type = option ? "OPT" : "STK";

  if (store) {
    auto cached = storage::ibkr_contracts::find_contract(*store, key, security_type, money, cutoff);
    // The store's id is wider than the 32 bits the contract takes. The range is checked before the
    // cast, so an id that does not fit leads to a new lookup and not to a different contract's
    // number.
    if (cached && *cached && (*cached)->contract_id >= std::numeric_limits<std::int32_t>::min() &&
        (*cached)->contract_id <= std::numeric_limits<std::int32_t>::max()) {
      const auto& row = **cached;
      co_return ResolvedContract{static_cast<std::int32_t>(row.contract_id), row.local_symbol, row.security_type,
                                 row.exchange, row.currency, row.multiplier};
    }
  }

  // Stops an empty symbol before a query is built or the host is asked.
  if (text::trim(key).empty()) co_return std::unexpected(refusal(std::string(kNoSymbol)));
  auto query = broker::ibkr::placing::contract_query(key, option, money);
  if (!query) co_return std::unexpected(std::move(query.error()));

  auto lookup = co_await async::with_timeout(collect(session, std::move(*query)), kContractLookupWait);
  // Two failures in order: first the time limit, which leaves no Lookup at all, then an error that
  // collect met itself. Only after both are the details known to be the full list.
  if (!lookup) co_return std::unexpected(incomplete(std::string(kLookupSilent)));
  if (lookup->failure) co_return std::unexpected(std::move(*lookup->failure));

  // These point into lookup->details, which must not grow or be moved from while they are in use.
  std::vector<const tws::ContractDetails*> matches;
  for (const auto& d : lookup->details) {
    if (broker::ibkr::placing::contract_matches_symbol(d, key, option.has_value())) matches.push_back(&d);
  }
  // The refusal names what was asked for: an option by underlying, strike, side and expiry, a
  // stock by its symbol, each with the currency.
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
  // Taking the first of several listings could send an order for the wrong instrument, so the
  // choice is refused and the count is given.
  if (matches.size() > 1) {
    co_return std::unexpected(refusal(key + " matches " + std::to_string(matches.size()) +
                                      " Interactive Brokers listings in " + money +
                                      ". Kova will not choose one for you."));
  }
  const auto& c = matches.front()->contract;
  // Copied by value, because `c` refers to the lookup's details, which end with this call.
  ResolvedContract resolved{c.con_id, c.symbol, c.sec_type, c.exchange, c.currency, c.multiplier};

  // Stored under the symbol as asked for, not the host's spelling, since the next call searches by
  // that key. The host's symbol goes in the following field, which the cache branch above reads
  // back as local_symbol.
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

std::expected<std::pair<std::shared_ptr<broker::ibkr::IbkrSession>, std::string>, std::string> require_session_account(
    const IbkrLinkState& link) {
  // The connection is tested first, so a link that is down is reported as such and not as a
  // missing account.
  if (!link.session) return std::unexpected(std::string(kNotConnectedForOrders));
  if (!link.selected_account) return std::unexpected(std::string(kNoAccountForOrders));
  // The session is shared and the account copied, so both remain usable if the link's state
  // changes later.
  return std::pair(link.session, *link.selected_account);
}

std::optional<std::string> check_live_placement(storage::Store* store, const broker::ibkr::IbkrSession& session,
                                                std::string_view account) {
  const std::string shown(account);
  // Any mode other than Live ends in this branch: the account must be recognised as a paper one,
  // and arming is not looked at.
  if (session.mode != domain::BrokerMode::Live) {
    if (domain::classify_ibkr_account(account) == domain::BrokerMode::Paper) return std::nullopt;
    return "Account " + shown +
           " is not an Interactive Brokers paper account \u2014 those begin DU or DF \u2014 so Kova did not place this "
           "order.";
  }
  // Stays empty when there is no store, the links cannot be read or no row fits, and an empty
  // value refuses the order below. A storage problem therefore blocks live orders.
  std::optional<std::string> armed;
  if (store) {
    if (auto links = storage::broker::list_links(*store)) {
      for (const auto& row : *links) {
        // The first live row for this broker decides, armed or not. It counts as armed only with
        // both an account and a time.
        if (row.broker_id != "ibkr" || row.mode != "live") continue;
        if (row.armed_account_id && row.armed_at) armed = *row.armed_account_id;
        break;
      }
    }
  }
  // Tested before the arming, so the user hears of the host's setting first, and an arming for
  // another account is not withdrawn by this refusal.
  if (session.read_only == true) {
    return "Interactive Brokers' own Read-Only API setting forbids placing orders. Untick \"Read-Only API\" in Trader "
           "Workstation under File \u2192 Global Configuration \u2192 API \u2192 Settings, then reconnect.";
  }
  if (!armed) {
    return "Live trading is not armed. Arm it in Brokerage, which asks you to type the account id, before placing a "
           "live order.";
  }
  // Arming for one account says nothing about another, so a mismatch refuses the order and
  // withdraws the arming. With it withdrawn, the next attempt meets the "not armed" sentence. The
  // refusal stands even if the withdrawal cannot be written.
  if (domain::same_account_id(*armed, account)) return std::nullopt;
  auto disarmed = store ? storage::broker::disarm_link(*store, "ibkr", "live")
                        : std::expected<void, storage::StorageError>(std::unexpected(storage::StorageErrorKind::Closed));
  if (!disarmed) log::error(kTarget, "ibkr_disarm_failed", {{"error", disarmed.error().chain_text()}});
  log::warn(kTarget, "ibkr_disarmed_at_submit", {{"account", shown}});
  return "Live trading was armed for a different account than " + shown +
         ", so this order was refused and the arming has been withdrawn. Arm it again in Brokerage for the account "
         "you mean to trade.";
}

// Returns nothing, so a caller cannot tell a written outcome from a failed one; the log is the
// only trace.
void settle_claim(storage::Store* store, std::string_view client_ref,
                  const storage::orders::OrderSubmissionSettlement& settlement) {
  auto settled = store ? storage::orders::settle_submission(*store, client_ref, settlement)
                       : std::expected<void, storage::StorageError>(std::unexpected(storage::StorageErrorKind::Closed));
  if (!settled) {
    log::error(kTarget, "ibkr_settle_failed",
               {{"reference", std::string(client_ref)}, {"state", settlement.state}, {"error", settled.error().chain_text()}});
  }
}

namespace {

// A decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> permanent_id_of(std::string_view text) {
  std::int64_t value = 0;
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed first: "+42"
  // gives 42.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits == "-") return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used up: "12a" stops at the letter and gives none, as does a number
  // beyond 64 bits. "api-7" gives none too, which leaves the settlement without a permanent id.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::size_t match_claims(storage::Store* store, std::string_view account, std::span<const domain::BrokerOrder> orders,
                         timetext::Instant now) {
  if (!store) return 0;
  auto claims = storage::orders::open_submissions(*store, "ibkr", account);
  // If the claims cannot be read, nothing is judged and they stay open for a later call.
  if (!claims) return 0;
  const auto cutoff = now - std::chrono::duration_cast<std::chrono::nanoseconds>(kClaimJudgedAfter);
  const std::string now_text = timetext::format_rfc3339(now, timetext::Offset::PlusZero);
  std::size_t settled = 0;
  for (const auto& claim : *claims) {
    // A time that cannot be read is taken as now, so that claim counts as too young and is left
    // alone. A claim 179 s old is skipped; one exactly 180 s old is judged.
    const auto made = timetext::parse_rfc3339(claim.submitted_at).value_or(now);
    if (made > cutoff) continue;
    const domain::BrokerOrder* found = nullptr;
    // The client order id is tried first because this application issued it, which ties the order
    // directly to the claim.
    for (const auto& o : orders) {
      if (o.client_order_id && *o.client_order_id == claim.client_ref) {
        found = &o;
        break;
      }
    }
    // Reached only if no order carries the claim's reference. A permanent id of 0 is treated as
    // not known, so it is not searched for.
    if (!found && claim.perm_id && *claim.perm_id != 0) {
      const std::string perm = std::to_string(*claim.perm_id);
      for (const auto& o : orders) {
        if (o.id == perm) {
          found = &o;
          break;
        }
      }
    }
    // Being in the broker's book outweighs the state recorded so far: whatever the claim said, it
    // becomes "placed" with the broker's status as its message.
    if (found) {
      log::info(kTarget, "ibkr_claim_matched", {{"reference", claim.client_ref}, {"order", found->id}, {"was", claim.state}});
      storage::orders::OrderSubmissionSettlement placed;
      placed.state = "placed";
      placed.perm_id = permanent_id_of(found->id);
      placed.message = found->status;
      placed.settled_at = now_text;
      settle_claim(store, claim.client_ref, placed);
      ++settled;
    } else if (claim.state == "claimed") {
      log::warn(kTarget, "ibkr_claim_unresolved", {{"reference", claim.client_ref}, {"symbol", claim.symbol}});
      storage::orders::OrderSubmissionSettlement unknown;
      unknown.state = "unknown";
      // Absence from the book does not prove that the order was not sent, so the claim is not
      // called failed and nothing is sent again; the user is asked to check first.
      unknown.message = "Kova claimed this order and never recorded what became of it, and Interactive Brokers' order "
                        "book does not carry it. Check Trader Workstation before placing " +
                        claim.symbol + " again \u2014 Kova will not retry it.";
      unknown.settled_at = now_text;
      settle_claim(store, claim.client_ref, unknown);
      ++settled;
    }
  }
  return settled;
}

}  // namespace kova::app::ibkr_orders
