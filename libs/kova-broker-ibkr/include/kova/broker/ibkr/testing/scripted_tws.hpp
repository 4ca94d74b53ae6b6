// A TWS session whose market data a test writes, one message feed per contract, for the tests
// of this component and of the application.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kova/async/mpsc.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/market_data.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/broker/ibkr/tws_session.hpp"

namespace kova::broker::ibkr::testing_tws {

// Plays the part of a connected TWS client in tests: the test pushes messages under a contract
// key, and the market-data request for that key reads them from a channel. Messages pushed before
// the request wait in a queue and are delivered first, so push order holds across the opening. One
// mutex guards the queues, the channel senders and the record of requests. Refusals are plain
// fields without that lock, to be set before the code under test makes its requests.
inline std::string key_of(const OptionContractSpec& spec) {
  // The strike is written in thousandths without padding: 187.5 becomes 187500.
  return spec.root + spec.expiry + (spec.right == options::OptionRight::Call ? "C" : "P") +
         std::to_string(static_cast<long>(spec.strike * 1000));
}

inline std::string key_of(const options::OccContract& contract) { return key_of(option_contract(contract)); }

class ScriptedStream final : public MarketDataStream {
 public:
  ScriptedStream(async::mpsc::Receiver<MarketDataMessage> messages, std::shared_ptr<std::atomic<int>> cancels)
      : messages_(std::move(messages)), cancels_(std::move(cancels)) {}
  async::Task<std::optional<MarketDataMessage>> next() override { return messages_.recv(); }
  // Counts calls and leaves the channel open, so a second cancel counts again and queued messages
  // can still be read.
  void cancel() override { ++*cancels_; }

 private:
  async::mpsc::Receiver<MarketDataMessage> messages_;
  std::shared_ptr<std::atomic<int>> cancels_;
};

// A session whose market data the test writes, one message feed per contract.
class ScriptedTws final : public TwsSession {
 public:
  std::optional<TwsApiError> refuse_requests;
  // The requested type is recorded even when this refuses it.
  std::optional<TwsApiError> refuse_type;
  std::atomic<int> type_requested{0};
  // Shared with the streams handed out: one total for the session, which a stream can still raise
  // after the session is gone.
  std::shared_ptr<std::atomic<int>> cancels = std::make_shared<std::atomic<int>>(0);

  int server_version() const override { return 176; }
  async::Task<std::expected<void, TwsApiError>> request_market_data_type(int type) override {
    type_requested = type;
    if (refuse_type) co_return std::unexpected(*refuse_type);
    co_return std::expected<void, TwsApiError>{};
  }
  async::Task<std::expected<options::IbkrOptionSnapshot, TwsApiError>> option_snapshot(options::OccContract) override {
    co_return std::unexpected(TwsApiError{TwsApiError::Kind::Other, "not scripted"});
  }
  async::Task<std::expected<std::unique_ptr<MarketDataStream>, TwsApiError>> request_market_data(
      OptionContractSpec contract, MarketDataMode mode) override {
    // Nothing below awaits, so the lock is not held across a suspension.
    std::lock_guard lock(mu_);
    // Recorded ahead of the refusal, so requested() is true for a refused contract too.
    requests_.emplace_back(contract, mode);
    if (refuse_requests) co_return std::unexpected(*refuse_requests);
    auto [tx, rx] = async::mpsc::unbounded_channel<MarketDataMessage>();
    for (auto& m : queued_[key_of(contract)]) (void)tx.send(std::move(m));
    queued_.erase(key_of(contract));
    // A second request for the same key replaces the sender, which ends the earlier stream just as
    // end() does.
    feeds_.insert_or_assign(key_of(contract), std::move(tx));
    std::unique_ptr<MarketDataStream> stream = std::make_unique<ScriptedStream>(std::move(rx), cancels);
    co_return stream;
  }
  async::Task<void> shutdown() override { co_return; }

  // Delivered at once when the request is open, else when it opens.
  void push(const std::string& key, MarketDataMessage message) {
    std::lock_guard lock(mu_);
    if (auto it = feeds_.find(key); it != feeds_.end()) {
      (void)it->second.send(std::move(message));
    } else {
      // Also reached after end(): the message then waits for the next request of that key.
      queued_[key].push_back(std::move(message));
    }
  }
  // Ends the contract's stream.
  void end(const std::string& key) {
    std::lock_guard lock(mu_);
    feeds_.erase(key);
  }
  std::vector<std::pair<OptionContractSpec, MarketDataMode>> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool requested(const std::string& key) const {
    std::lock_guard lock(mu_);
    for (const auto& [spec, mode] : requests_)
      if (key_of(spec) == key) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<OptionContractSpec, MarketDataMode>> requests_;
  std::map<std::string, async::mpsc::UnboundedSender<MarketDataMessage>> feeds_;
  std::map<std::string, std::vector<MarketDataMessage>> queued_;
};

// A session record around a scripted client, as a connection would leave it in the link.
inline std::shared_ptr<IbkrSession> scripted_session(std::shared_ptr<TwsSession> client,
                                                    std::vector<std::string> accounts = {"DU111"}) {
  auto session = std::make_shared<IbkrSession>();
  session->endpoint = "127.0.0.1:7497";
  session->account_ids = std::move(accounts);
  session->client = std::move(client);
  // open_order_lookup compares this id with an order's client id, so a scripted order counts as
  // the session's own when it carries 3170.
  session->client_id = 3170;
  session->port = 7497;
  return session;
}

}  // namespace kova::broker::ibkr::testing_tws
