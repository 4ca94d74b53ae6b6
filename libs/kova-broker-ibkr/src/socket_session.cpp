// The TWS session over the socket client: each request subscribes to its answers before it is
// sent, and each answer stream turns the client's deliveries into data, notices and errors.
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <utility>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/order_ids.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/log/log.hpp"
#include "kova/tws/client.hpp"

namespace kova::broker::ibkr {

namespace {

TwsApiError not_offered(std::string what) {
  TwsApiError e;
  e.kind = TwsApiError::Kind::Other;
  e.text = std::move(what);
  return e;
}

// What one delivery becomes for a stream of T: an item, nothing (skipped), or the end.
template <class T>
struct Step {
  enum class Kind { Item, Skip, End } kind = Kind::Skip;
  std::optional<StreamItem<T>> item;
  static Step skip() { return {}; }
  static Step end() { return {Kind::End, std::nullopt}; }
  // The data is built in place: a whole StreamItem made first and moved in left a temporary
  // variant whose destruction GCC at -O3 followed into the Notice branch and took for unset.
  static Step of(T data) {
    Step step;
    step.kind = Kind::Item;
    step.item.emplace(std::in_place_index<0>, std::move(data));
    return step;
  }
};

template <class T>
using Mapper = std::function<Step<T>(tws::Inbound&)>;

// A stream over one subscription of the client. After a connection error it ends.
template <class T>
class ClientStream final : public TwsStream<T> {
 public:
  ClientStream(tws::Subscription sub, Mapper<T> map, std::function<void()> on_cancel)
      : sub_(std::move(sub)), map_(std::move(map)), on_cancel_(std::move(on_cancel)) {}
  // Dropped without cancel() (a task cut short): the routing stops, nothing is sent.
  ~ClientStream() override { sub_.close(); }

  async::Task<std::optional<StreamItem<T>>> next() override {
    for (;;) {
      if (done_) co_return std::nullopt;
      auto delivery = co_await sub_.next();
      if (!delivery) {
        done_ = true;
        co_return std::nullopt;
      }
      if (auto* failed = std::get_if<tws::Error>(&*delivery)) {
        done_ = true;
        co_return StreamItem<T>(std::move(*failed));
      }
      if (std::holds_alternative<tws::Skipped>(*delivery)) continue;
      auto& message = std::get<tws::Inbound>(*delivery);
      if (auto* e = std::get_if<tws::ErrorMsg>(&message)) co_return StreamItem<T>(Notice{e->code, e->text});
      auto step = map_(message);
      if (step.kind == Step<T>::Kind::End) {
        done_ = true;
        co_return std::nullopt;
      }
      if (step.kind == Step<T>::Kind::Item) co_return std::move(*step.item);
    }
  }

  void cancel() override {
    if (cancelled_) return;
    cancelled_ = true;
    sub_.close();
    if (on_cancel_ && !done_) on_cancel_();
  }

 private:
  tws::Subscription sub_;
  Mapper<T> map_;
  std::function<void()> on_cancel_;
  bool done_ = false;
  bool cancelled_ = false;
};

// The notices of the session: an error message becomes a notice, a skipped run its count.
class NoticeFeed final : public NoticeStream {
 public:
  explicit NoticeFeed(tws::Subscription sub) : sub_(std::move(sub)) {}
  async::Task<std::optional<StreamItem<NoticeItem>>> next() override {
    for (;;) {
      auto delivery = co_await sub_.next();
      if (!delivery) co_return std::nullopt;
      if (auto* failed = std::get_if<tws::Error>(&*delivery)) co_return StreamItem<NoticeItem>(std::move(*failed));
      if (auto* skipped = std::get_if<tws::Skipped>(&*delivery))
        co_return StreamItem<NoticeItem>(NoticeItem(NoticesSkipped{skipped->count}));
      auto& message = std::get<tws::Inbound>(*delivery);
      if (auto* e = std::get_if<tws::ErrorMsg>(&message))
        co_return StreamItem<NoticeItem>(NoticeItem(Notice{e->code, e->text}));
    }
  }
  void cancel() override { sub_.close(); }

 private:
  tws::Subscription sub_;
};

// Market data of one request in the adapter's message form.
class MarketDataFeed final : public MarketDataStream {
 public:
  MarketDataFeed(tws::Subscription sub, std::function<void()> on_cancel)
      : sub_(std::move(sub)), on_cancel_(std::move(on_cancel)) {}
  // A feed dropped before the host ended it (its reader was given up) is cancelled with the host.
  ~MarketDataFeed() override {
    if (!ended_) cancel();
    sub_.close();
  }

  async::Task<std::optional<MarketDataMessage>> next() override {
    for (;;) {
      auto delivery = co_await sub_.next();
      if (!delivery || std::holds_alternative<tws::Error>(*delivery)) {
        ended_ = true;
        co_return std::nullopt;
      }
      if (!std::holds_alternative<tws::Inbound>(*delivery)) continue;
      auto& m = std::get<tws::Inbound>(*delivery);
      if (auto* p = std::get_if<tws::TickPriceMsg>(&m)) co_return MarketDataMessage(TickPrice{p->field, p->price, p->size});
      if (auto* s = std::get_if<tws::TickSizeMsg>(&m)) {
        if (!s->size) continue;
        co_return MarketDataMessage(TickSize{s->field, *s->size});
      }
      if (auto* c = std::get_if<tws::TickOptionComputationMsg>(&m)) {
        co_return MarketDataMessage(TickOptionComputation{c->field, c->implied_volatility, c->delta, c->gamma, c->vega,
                                                          c->theta, c->underlying_price});
      }
      if (auto* t = std::get_if<tws::MarketDataTypeMsg>(&m)) co_return MarketDataMessage(MarketDataTypeNotice{t->type});
      if (std::holds_alternative<tws::TickSnapshotEndMsg>(m)) {
        ended_ = true;
        co_return MarketDataMessage(MarketDataEnd{});
      }
      if (auto* e = std::get_if<tws::ErrorMsg>(&m)) {
        if (is_informational_code(e->code)) co_return MarketDataMessage(MarketDataNotice{e->code, e->text});
        ended_ = true;  // the host ended the request
        co_return MarketDataMessage(MarketDataError{e->code, e->text});
      }
    }
  }
  void cancel() override {
    if (cancelled_) return;
    cancelled_ = true;
    sub_.close();
    if (on_cancel_ && !ended_) on_cancel_();
  }

 private:
  tws::Subscription sub_;
  std::function<void()> on_cancel_;
  bool cancelled_ = false;
  bool ended_ = false;  // the host ended the request: nothing to cancel there
};

// Sends a cancel request without waiting: a stream's cancel is not a task.
void send_later(const std::shared_ptr<tws::Client>& client, std::string frame) {
  auto* runtime = async::Runtime::current();
  if (runtime == nullptr || !client->is_open()) return;
  runtime->spawn([](std::shared_ptr<tws::Client> c, std::string f) -> async::Task<void> {
    auto sending = c->send(std::move(f));
    (void)co_await std::move(sending);
  }(client, std::move(frame)));
}

tws::Contract option_wire_contract(const OptionContractSpec& spec) {
  tws::Contract c;
  c.symbol = spec.root;
  c.sec_type = "OPT";
  c.last_trade_date_or_contract_month = spec.expiry;
  c.strike = spec.strike;
  c.right = spec.right == options::OptionRight::Call ? "C" : "P";
  c.exchange = spec.exchange;
  c.currency = spec.currency;
  return c;
}

// The answer to one order id request: the id, or why there is none. A plain struct: at -O2 GCC
// takes the int of an expected<int, E> moved through the channel for uninitialised.
struct OrderIdAnswer {
  std::int32_t id = 0;
  std::optional<TwsApiError> error;
};

// The session's order id requests and the one reader that hands each next-valid-id of the host
// to the requests waiting when it arrives.
struct OrderIdDesk {
  explicit OrderIdDesk(std::int32_t announced) : book(announced) {}

  std::mutex mu;  // everything below
  OrderIdBook book;
  std::map<std::uint64_t, async::mpsc::UnboundedSender<OrderIdAnswer>> waiting;
  std::optional<TwsApiError> ended;

  void answer(std::int32_t id) {
    std::lock_guard lock(mu);
    for (const auto request : book.answered(id)) {
      auto it = waiting.find(request);
      if (it == waiting.end()) continue;
      // Taken here, in asking order, so that requests answered together get rising ids in turn.
      auto taken = book.take();
      if (taken) {
        (void)it->second.send(OrderIdAnswer{*taken, std::nullopt});
      } else {
        (void)it->second.send(OrderIdAnswer{0, not_offered(std::string(kOrderIdsUsedUp))});
      }
      waiting.erase(it);
    }
  }

  void end(TwsApiError why) {
    std::lock_guard lock(mu);
    if (!ended) ended = why;
    for (auto& [request, tx] : waiting) (void)tx.send(OrderIdAnswer{0, why});
    waiting.clear();
  }

  void give_up(std::uint64_t request) {
    std::lock_guard lock(mu);
    waiting.erase(request);
    book.dropped(request);
  }
};

async::Task<void> read_order_ids(std::shared_ptr<OrderIdDesk> desk, tws::Subscription ids) {
  for (;;) {
    auto delivery = co_await ids.next();
    if (!delivery) {
      desk->end(not_offered("the order id request ended"));
      co_return;
    }
    if (auto* failed = std::get_if<tws::Error>(&*delivery)) {
      desk->end(std::move(*failed));
      co_return;
    }
    if (auto* m = std::get_if<tws::Inbound>(&*delivery)) {
      if (auto* id = std::get_if<tws::NextValidIdMsg>(m)) desk->answer(id->order_id);
    }
  }
}

class SocketTwsSession final : public TwsSession, public std::enable_shared_from_this<SocketTwsSession> {
 public:
  explicit SocketTwsSession(std::shared_ptr<tws::Client> client)
      : client_(std::move(client)), ids_(std::make_shared<OrderIdDesk>(client_->first_valid_order_id())) {
    // Every later next-valid-id, whichever request it answers, goes through the desk's reader.
    if (auto* runtime = async::Runtime::current()) {
      runtime->spawn(read_order_ids(ids_, client_->subscribe(tws::Feed::NextValidId)));
    } else {
      ids_->end(not_offered("the order ids cannot be read outside the runtime"));
    }
  }

  int server_version() const override { return client_->server_version(); }
  std::int32_t client_id() const override { return client_->client_id(); }

  async::Task<std::expected<void, TwsApiError>> request_market_data_type(int type) override {
    auto client = client_;
    std::string frame = tws::encode_req_market_data_type(type);
    auto sending = client->send(std::move(frame));
    co_return co_await std::move(sending);
  }

  async::Task<std::expected<std::unique_ptr<MarketDataStream>, TwsApiError>> request_market_data(
      OptionContractSpec contract, MarketDataMode mode) override {
    auto client = client_;
    const std::int32_t id = client->next_request_id();
    auto sub = client->subscribe_request(id);
    const bool snapshot = mode == MarketDataMode::Snapshot;
    auto frame = tws::encode_req_market_data(id, option_wire_contract(contract), "", snapshot, false,
                                             client->server_version());
    auto sending = client->send(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // A snapshot the host has not ended yet is cancelled there too when its reader gives up.
    std::function<void()> on_cancel = [client, id] { send_later(client, tws::encode_cancel_market_data(id)); };
    std::unique_ptr<MarketDataStream> stream = std::make_unique<MarketDataFeed>(std::move(sub), std::move(on_cancel));
    co_return stream;
  }

  async::Task<std::expected<options::IbkrOptionSnapshot, TwsApiError>> option_snapshot(
      options::OccContract contract) override {
    auto opening = request_market_data(option_contract(contract), MarketDataMode::Snapshot);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto stream = std::move(*opened);
    const auto deadline = async::now() + kSnapshotWait;
    std::vector<MarketDataMessage> ticks;
    for (;;) {
      auto wait = stream->next();
      auto next = co_await async::with_deadline(std::move(wait), deadline, kSnapshotWait);
      if (!next || !*next) break;
      auto& message = **next;
      if (std::holds_alternative<MarketDataEnd>(message)) break;
      if (const auto* failed = std::get_if<MarketDataError>(&message)) {
        if (ticks.empty()) co_return std::unexpected(not_offered(server_error_text(*failed)));
        break;
      }
      if (std::holds_alternative<MarketDataNotice>(message)) continue;
      ticks.push_back(std::move(message));
    }
    stream->cancel();
    co_return option_quote_from_ticks(contract.symbol, ticks, async::wall_now());
  }

  async::Task<void> shutdown() override {
    auto client = client_;
    co_await client->shutdown();
  }

  async::Task<void> wait_closed() override {
    auto client = client_;
    co_await client->wait_closed();
  }

  std::optional<TwsApiError> closed_reason() const override { return client_->end_reason(); }

  std::uint64_t messages_heard() const override { return client_->messages_heard(); }

  async::Task<std::expected<std::vector<std::string>, TwsApiError>> managed_accounts() override {
    auto client = client_;
    auto sub = client->subscribe(tws::Feed::ManagedAccounts);
    std::string request_frame = tws::encode_req_managed_accounts();
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
    for (;;) {
      auto delivery = co_await sub.next();
      if (!delivery) co_return std::unexpected(not_offered("the account list ended"));
      if (auto* failed = std::get_if<tws::Error>(&*delivery)) co_return std::unexpected(std::move(*failed));
      if (auto* m = std::get_if<tws::Inbound>(&*delivery)) {
        if (auto* accounts = std::get_if<tws::ManagedAccountsMsg>(m)) co_return tws::split_accounts(accounts->accounts);
      }
    }
  }

  std::unique_ptr<NoticeStream> take_notices() override {
    auto sub = client_->take_notices();
    if (!sub) return nullptr;
    return std::make_unique<NoticeFeed>(std::move(*sub));
  }

  async::Task<std::expected<std::unique_ptr<TwsStream<AccountSummaryItem>>, TwsApiError>> account_summary(
      std::string group, std::string tags) override {
    auto client = client_;
    const std::int32_t id = client->next_request_id();
    auto sub = client->subscribe_request(id);
    std::string request_frame = tws::encode_req_account_summary(id, group, tags);
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
    Mapper<AccountSummaryItem> map = [](tws::Inbound& m) -> Step<AccountSummaryItem> {
      if (auto* row = std::get_if<tws::AccountSummaryMsg>(&m)) return Step<AccountSummaryItem>::of(AccountSummaryItem(*row));
      if (auto* end = std::get_if<tws::AccountSummaryEndMsg>(&m)) return Step<AccountSummaryItem>::of(AccountSummaryItem(*end));
      return Step<AccountSummaryItem>::skip();
    };
    auto cancel = [client, id] { send_later(client, tws::encode_cancel_account_summary(id)); };
    std::unique_ptr<TwsStream<AccountSummaryItem>> stream =
        std::make_unique<ClientStream<AccountSummaryItem>>(std::move(sub), std::move(map), std::move(cancel));
    co_return stream;
  }

  async::Task<std::expected<std::unique_ptr<TwsStream<PositionItem>>, TwsApiError>> positions() override {
    auto client = client_;
    auto sub = client->subscribe(tws::Feed::Positions);
    std::string request_frame = tws::encode_req_positions();
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
    Mapper<PositionItem> map = [](tws::Inbound& m) -> Step<PositionItem> {
      if (auto* p = std::get_if<tws::PositionMsg>(&m)) return Step<PositionItem>::of(PositionItem(std::move(*p)));
      if (auto* e = std::get_if<tws::PositionEndMsg>(&m)) return Step<PositionItem>::of(PositionItem(*e));
      return Step<PositionItem>::skip();
    };
    auto cancel = [client] { send_later(client, tws::encode_cancel_positions()); };
    std::unique_ptr<TwsStream<PositionItem>> stream =
        std::make_unique<ClientStream<PositionItem>>(std::move(sub), std::move(map), std::move(cancel));
    co_return stream;
  }

  static Step<OrderItem> order_step(tws::Inbound& m) {
    if (auto* o = std::get_if<tws::OpenOrderMsg>(&m)) return Step<OrderItem>::of(OrderItem(std::move(*o)));
    if (auto* s = std::get_if<tws::OrderStatusMsg>(&m)) return Step<OrderItem>::of(OrderItem(std::move(*s)));
    if (auto* c = std::get_if<tws::CompletedOrderMsg>(&m)) return Step<OrderItem>::of(OrderItem(std::move(*c)));
    if (auto* e = std::get_if<tws::ExecutionDataMsg>(&m)) return Step<OrderItem>::of(OrderItem(std::move(*e)));
    if (auto* r = std::get_if<tws::CommissionReportMsg>(&m)) return Step<OrderItem>::of(OrderItem(std::move(*r)));
    if (std::holds_alternative<tws::OpenOrderEndMsg>(m) || std::holds_alternative<tws::CompletedOrdersEndMsg>(m))
      return Step<OrderItem>::end();
    return Step<OrderItem>::skip();
  }

  async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> open_orders() override {
    auto client = client_;
    auto sub = client->subscribe_answer(tws::Feed::OpenOrders);
    std::string request_frame = tws::encode_req_all_open_orders();
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
    std::unique_ptr<TwsStream<OrderItem>> stream =
        std::make_unique<ClientStream<OrderItem>>(std::move(sub), &SocketTwsSession::order_step, nullptr);
    co_return stream;
  }

  async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> completed_orders() override {
    auto client = client_;
    if (client->server_version() < kCompletedOrdersVersion) {
      co_return std::unexpected(
          tws::server_version_error(kCompletedOrdersVersion, client->server_version(), "completed orders"));
    }
    auto sub = client->subscribe_answer(tws::Feed::CompletedOrders);
    std::string request_frame = tws::encode_req_completed_orders(false);
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
    std::unique_ptr<TwsStream<OrderItem>> stream =
        std::make_unique<ClientStream<OrderItem>>(std::move(sub), &SocketTwsSession::order_step, nullptr);
    co_return stream;
  }

  async::Task<std::expected<std::unique_ptr<TwsStream<ExecutionItem>>, TwsApiError>> executions() override {
    auto client = client_;
    const std::int32_t id = client->next_request_id();
    auto sub = client->subscribe_request(id, true);
    std::string request_frame = tws::encode_req_executions(id, {});
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
    Mapper<ExecutionItem> map = [](tws::Inbound& m) -> Step<ExecutionItem> {
      if (auto* e = std::get_if<tws::ExecutionDataMsg>(&m)) return Step<ExecutionItem>::of(ExecutionItem(std::move(*e)));
      if (auto* r = std::get_if<tws::CommissionReportMsg>(&m)) return Step<ExecutionItem>::of(ExecutionItem(std::move(*r)));
      if (std::holds_alternative<tws::ExecutionDataEndMsg>(m)) return Step<ExecutionItem>::end();
      return Step<ExecutionItem>::skip();
    };
    std::unique_ptr<TwsStream<ExecutionItem>> stream =
        std::make_unique<ClientStream<ExecutionItem>>(std::move(sub), std::move(map), nullptr);
    co_return stream;
  }

  async::Task<std::expected<std::unique_ptr<TwsStream<tws::ContractDetails>>, TwsApiError>> contract_details(
      tws::Contract query) override {
    auto client = client_;
    const std::int32_t id = client->next_request_id();
    auto sub = client->subscribe_request(id);
    std::string request_frame = tws::encode_req_contract_details(id, query, client->server_version());
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
    Mapper<tws::ContractDetails> map = [](tws::Inbound& m) -> Step<tws::ContractDetails> {
      if (auto* d = std::get_if<tws::ContractDataMsg>(&m)) return Step<tws::ContractDetails>::of(std::move(d->details));
      if (std::holds_alternative<tws::ContractDataEndMsg>(m)) return Step<tws::ContractDetails>::end();
      return Step<tws::ContractDetails>::skip();
    };
    std::unique_ptr<TwsStream<tws::ContractDetails>> stream =
        std::make_unique<ClientStream<tws::ContractDetails>>(std::move(sub), std::move(map), nullptr);
    co_return stream;
  }

  async::Task<std::expected<std::int32_t, TwsApiError>> next_order_id() override {
    auto client = client_;
    auto desk = ids_;
    auto [tx, rx] = async::mpsc::unbounded_channel<OrderIdAnswer>();
    std::uint64_t request = 0;
    {
      std::lock_guard lock(desk->mu);
      if (desk->ended) co_return std::unexpected(*desk->ended);
      // Waiting before it is sent: an answer that comes while the request is written serves it
      // as well as a later one would.
      request = desk->book.asked();
      desk->waiting.emplace(request, std::move(tx));
    }
    // Dropped before its answer (its caller's time limit ran out) or never sent: a later answer
    // only raises the announced id.
    struct GiveUp {
      std::shared_ptr<OrderIdDesk> desk;
      std::uint64_t request = 0;
      bool armed = true;
      ~GiveUp() {
        if (armed) desk->give_up(request);
      }
    } give_up{desk, request};
    std::string request_frame = tws::encode_req_ids();
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto answer = co_await rx.recv();
    give_up.armed = false;
    if (!answer) co_return std::unexpected(not_offered("the order id request ended"));
    if (answer->error) co_return std::unexpected(std::move(*answer->error));
    co_return answer->id;
  }

  void order_ids_used_before(std::int64_t highest) override {
    std::lock_guard lock(ids_->mu);
    ids_->book.used(highest);
  }

  async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> place_order(
      std::int32_t order_id, tws::Contract contract, tws::Order order) override {
    auto client = client_;
    {
      std::lock_guard lock(ids_->mu);
      ids_->book.used(order_id);
    }
    auto sub = client->subscribe_order(order_id);
    auto frame = tws::encode_place_order(order_id, contract, order, client->server_version());
    auto sending = client->send(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    std::unique_ptr<TwsStream<OrderItem>> stream =
        std::make_unique<ClientStream<OrderItem>>(std::move(sub), &SocketTwsSession::order_step, nullptr);
    co_return stream;
  }

  async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> cancel_order(
      std::int32_t order_id) override {
    auto client = client_;
    auto sub = client->subscribe_order(order_id);
    std::string request_frame = tws::encode_cancel_order(order_id, client->server_version());
    auto sending = client->send(std::move(request_frame));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
    std::unique_ptr<TwsStream<OrderItem>> stream =
        std::make_unique<ClientStream<OrderItem>>(std::move(sub), &SocketTwsSession::order_step, nullptr);
    co_return stream;
  }

 private:
  std::shared_ptr<tws::Client> client_;
  std::shared_ptr<OrderIdDesk> ids_;
};

}  // namespace

bool is_informational_code(std::int32_t code) {
  return (code >= 2100 && code < 2200) || code == 10167 || code == 10168;
}

async::Task<std::expected<std::shared_ptr<TwsSession>, TwsApiError>> connect_client(std::string host,
                                                                                     std::uint16_t port,
                                                                                     std::int32_t client_id) {
  tws::ConnectOptions options;
  options.host = std::move(host);
  options.port = port;
  options.client_id = client_id;
  auto connecting = tws::Client::connect(std::move(options));
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::shared_ptr<TwsSession> session = std::make_shared<SocketTwsSession>(std::move(*client));
  co_return session;
}

// --- The defaults of a session that offers only market data (scripted sessions) ---

async::Task<void> TwsSession::wait_closed() {
  async::CancellationToken never;
  co_await never.cancelled();
}

async::Task<std::expected<std::vector<std::string>, TwsApiError>> TwsSession::managed_accounts() {
  co_return std::unexpected(not_offered("this session does not report accounts"));
}
async::Task<std::expected<HostConfig, TwsApiError>> TwsSession::host_config() {
  // The configuration request came with server version 219, after the versions this client speaks.
  co_return std::unexpected(tws::server_version_error(kConfigVersion, server_version(), "the API configuration"));
}
async::Task<std::expected<std::unique_ptr<TwsStream<AccountSummaryItem>>, TwsApiError>> TwsSession::account_summary(
    std::string, std::string) {
  co_return std::unexpected(not_offered("this session does not report account summaries"));
}
async::Task<std::expected<std::unique_ptr<TwsStream<PositionItem>>, TwsApiError>> TwsSession::positions() {
  co_return std::unexpected(not_offered("this session does not report positions"));
}
async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> TwsSession::open_orders() {
  co_return std::unexpected(not_offered("this session does not report orders"));
}
async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> TwsSession::completed_orders() {
  co_return std::unexpected(not_offered("this session does not report orders"));
}
async::Task<std::expected<std::unique_ptr<TwsStream<ExecutionItem>>, TwsApiError>> TwsSession::executions() {
  co_return std::unexpected(not_offered("this session does not report executions"));
}
async::Task<std::expected<std::unique_ptr<TwsStream<tws::ContractDetails>>, TwsApiError>> TwsSession::contract_details(
    tws::Contract) {
  co_return std::unexpected(not_offered("this session does not look contracts up"));
}
async::Task<std::expected<std::int32_t, TwsApiError>> TwsSession::next_order_id() {
  co_return std::unexpected(not_offered("this session does not place orders"));
}
async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> TwsSession::place_order(
    std::int32_t, tws::Contract, tws::Order) {
  co_return std::unexpected(not_offered("this session does not place orders"));
}
async::Task<std::expected<std::unique_ptr<TwsStream<OrderItem>>, TwsApiError>> TwsSession::cancel_order(std::int32_t) {
  co_return std::unexpected(not_offered("this session does not place orders"));
}

}  // namespace kova::broker::ibkr
