// The tick rules and the snapshot request of one option contract.
#include "kova/broker/ibkr/market_data.hpp"

#include <cmath>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/log/log.hpp"

namespace kova::broker::ibkr {

namespace {

bool delayed_price_field(int field) { return field == 66 || field == 67 || field == 68; }

// The size field that belongs to a price field in the combined form.
int size_field_of(int price_field) {
  // The result goes straight to apply_size, which ignores -1. A bid price in field 1 brings the
  // size of field 0, and its delayed twin 66 that of 69.
  switch (price_field) {
    case 1: return 0;
    case 2: return 3;
    case 66: return 69;
    case 67: return 70;
    default: return -1;  // last price: its size is not kept
  }
}

// A higher rank wins, an equal one refreshes and 0 is ignored. After field 10 with rank 2, field
// 13 with rank 4 replaces the model, and a later field 12 with rank 3 is passed over.
int computation_rank(int field) {
  switch (field) {
    case 10: case 11: case 80: case 81: return 2;
    case 12: case 82: return 3;
    case 13: case 83: return 4;
    default: return 0;
  }
}

std::optional<Decimal> price_decimal(double price) { return Decimal::from_f64(price); }

bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

void apply_size(options::IbkrOptionSnapshot& row, int field, const Decimal& size) {
  // A negative size leaves the earlier one in place. Zero is a real size and is stored.
  if (size < Decimal::zero()) return;
  switch (field) {
    case 0: case 69: row.bid_size = size; break;
    case 3: case 70: row.ask_size = size; break;
    case 8: case 74: row.volume = size; break;
    // Returning here skips the delayed flag, so a field whose size is not kept cannot mark the
    // row. Among the kept fields, those from 69 up are the delayed ones.
    default: return;
  }
  if (field >= 69) row.delayed = true;
}

}  // namespace

OptionContractSpec option_contract(const options::OccContract& contract) {
  return {contract.root, contract.expiry, contract.strike, contract.right, "SMART", "USD"};
}

// Folds one message into the row. True means a price, size or computation message, even if its
// content was ignored. A type notice returns false although it may set the delayed flag, which no
// branch here clears.
bool OptionTickRow::apply(const MarketDataMessage& message) {
  if (const auto* price = std::get_if<TickPrice>(&message)) {
    // A price that is zero, negative or not finite leaves the last good one standing.
    if (price->price > 0 && std::isfinite(price->price)) {
      std::optional<Decimal>* slot = nullptr;
      switch (price->field) {
        case 1: case 66: slot = &row_.bid; break;
        case 2: case 67: slot = &row_.ask; break;
        case 4: case 68: slot = &row_.last_price; break;
        default: break;
      }
      if (slot) {
        if (auto value = price_decimal(price->price)) *slot = *value;
        if (delayed_price_field(price->field)) row_.delayed = true;
      }
    }
    // Stands outside the price test, so a message with an unusable price still updates its size.
    if (price->size) apply_size(row_, size_field_of(price->field), *price->size);
    return true;
  }
  if (const auto* size = std::get_if<TickSize>(&message)) {
    apply_size(row_, size->field, size->size);
    return true;
  }
  if (const auto* model = std::get_if<TickOptionComputation>(&message)) {
    const int rank = computation_rank(model->field);
    if (rank == 0) return true;
    // A computation without a usable implied volatility, or below the one already taken, does
    // not count: it changes nothing, not even the delayed flag.
    if (!finite(model->implied_volatility) || *model->implied_volatility <= 0 || rank < computation_rank_) return true;
    const auto iv = Decimal::from_f64(*model->implied_volatility);
    if (!iv) return true;
    // The rank rises only after the volatility was converted. Raised earlier, an unusable
    // computation would shut out later ones of lower rank.
    computation_rank_ = rank;
    if (model->field >= 80) row_.delayed = true;
    // The counted computation replaces the model whole: what it leaves out is not kept.
    const auto kept = [](const std::optional<double>& v) { return finite(v) ? v : std::nullopt; };
    // The model is created by the first computation that counts, so a row without a model has not
    // received one.
    auto& out = row_.model ? *row_.model : row_.model.emplace();
    out.implied_volatility = *iv;
    out.delta = kept(model->delta);
    out.gamma = kept(model->gamma);
    out.vega = kept(model->vega);
    out.theta = kept(model->theta);
    out.underlying_price =
        finite(model->underlying_price) && *model->underlying_price > 0 ? model->underlying_price : std::nullopt;
    return true;
  }
  if (const auto* type = std::get_if<MarketDataTypeNotice>(&message)) {
    if (type->type > 2) row_.delayed = true;
  }
  return false;
}

// Replays the ticks in the order given, which matters because later prices and sizes overwrite
// earlier ones.
options::IbkrOptionSnapshot option_quote_from_ticks(std::string symbol, const std::vector<MarketDataMessage>& ticks,
                                                    timetext::Instant taken_at) {
  options::IbkrOptionSnapshot empty;
  empty.symbol = std::move(symbol);
  empty.taken_at = taken_at;
  OptionTickRow row(std::move(empty));
  for (const auto& tick : ticks) row.apply(tick);
  // row() refers to a member, so without the move the snapshot would be copied.
  return std::move(row.row());
}

std::string server_error_text(const MarketDataError& error) {
  return "Interactive Brokers answered " + std::to_string(error.code) + ": " + error.text;
}

// Collects messages until the end marker, an error, the end of the stream or the deadline, then
// builds the row in one go. The parameters are taken by value because they must live across the
// suspensions.
async::Task<std::expected<options::IbkrOptionSnapshot, IbkrLinkError>> contract_snapshot(
    std::shared_ptr<TwsSession> client, options::OccContract contract) {
  auto request = client->request_market_data(option_contract(contract), MarketDataMode::Snapshot);
  auto opened = co_await std::move(request);
  if (!opened) co_return std::unexpected(error_from_api(opened.error()));
  auto stream = std::move(*opened);

  // Fixed once for the whole loop. A fresh wait for each message would let a steady trickle of
  // ticks hold the request open without limit.
  const auto deadline = async::now() + kSnapshotWait;
  std::vector<MarketDataMessage> messages;
  std::optional<MarketDataError> error;
  bool ticked = false;
  for (;;) {
    auto wait = stream->next();
    auto next = co_await async::with_deadline(std::move(wait), deadline, kSnapshotWait);
    // Running out of time is not a failure: the row is built from what has arrived, even if that
    // is nothing.
    if (!next || !*next) break;  // time is up, or the snapshot's stream ended
    auto& message = **next;
    if (std::holds_alternative<MarketDataEnd>(message)) break;
    if (const auto* failed = std::get_if<MarketDataError>(&message)) {
      error = *failed;
      break;
    }
    if (const auto* notice = std::get_if<MarketDataNotice>(&message)) {
      log::debug("kova.ibkr", "option_snapshot_notice",
                 {{"symbol", contract.symbol}, {"code", notice->code}, {"message", notice->text}});
      continue;
    }
    // A type notice alone says nothing about the contract, so it does not count as data when an
    // error follows.
    ticked = ticked || !std::holds_alternative<MarketDataTypeNotice>(message);
    messages.push_back(std::move(message));
  }
  stream->cancel();

  if (error) {
    log::warn("kova.ibkr", "option_snapshot_error",
              {{"symbol", contract.symbol}, {"code", error->code}, {"message", error->text}});
    // Nothing to keep: the request did not complete.
    if (!ticked) {
      IbkrLinkError declined{IbkrLinkErrorKind::RequestFailed, server_error_text(*error), {}, 0};
      co_return std::unexpected(std::move(declined));
    }
  }
  auto row = option_quote_from_ticks(contract.symbol, messages, async::wall_now());
  // When ticks came before the error, the caller gets the partial row together with the error.
  if (error) row.error = options::SnapshotError{error->code, error->text};
  co_return row;
}

}  // namespace kova::broker::ibkr
