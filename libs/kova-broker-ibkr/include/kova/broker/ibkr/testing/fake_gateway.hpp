// A fake Trader Workstation / IB Gateway on a loopback TCP port, for tests of this component and
// of the application. It reads the handshake and every request with its own parsing (never the
// client's), records them, and answers from a script: the accounts, notices, account summary,
// positions, open and completed orders, executions and contract details the test sets, plus any
// handler a test installs for a request. Answers are written by its own encoders at version 176
// (or the version the script names).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/testkit/tcp_fake.hpp"

namespace kova::broker::ibkr::testing_tws {

// Request message ids as the gateway knows them.
namespace request {
inline constexpr int kMarketData = 1;
inline constexpr int kCancelMarketData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kExecutions = 7;
inline constexpr int kIds = 8;
inline constexpr int kContractDetails = 9;
inline constexpr int kAllOpenOrders = 16;
inline constexpr int kManagedAccounts = 17;
inline constexpr int kMarketDataType = 59;
inline constexpr int kPositions = 61;
inline constexpr int kAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kCompletedOrders = 99;
}  // namespace request

// One request: its message id and the text fields after it.
struct GatewayRequest {
  int id = 0;
  std::vector<std::string> fields;
  std::size_t connection = 0;
};

// A place-order request as the gateway reads it.
struct PlacedOrder {
  std::int32_t order_id = 0;
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string currency;
  std::string action;
  std::string quantity;
  std::string order_type;
  std::string limit_price;
  std::string tif;
  std::string account;
  std::string order_ref;
  bool transmit = false;
  bool what_if = false;
};
PlacedOrder placed_order_of(const GatewayRequest& request);

enum class Handshake : std::uint8_t {
  Normal,
  CloseAfterApi,  // closes once "API\0" arrived
  Silent,         // reads the handshake and never answers
  BelowRange,     // answers version 99
  Refuse326,      // answers the API start with error 326 and closes
};

// An order the gateway reports in open-order and completed-order messages.
struct FakeOrder {
  std::int32_t order_id = 1;
  std::int64_t perm_id = 0;
  std::int32_t client_id = 3170;
  std::string account = "DU111";
  std::int32_t con_id = 265598;
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string local_symbol = "AAPL";
  std::string currency = "USD";
  std::string exchange = "SMART";
  std::string action = "BUY";
  std::string quantity = "100";
  std::string filled = "0";  // completed orders
  std::string order_type = "LMT";
  std::string limit_price = "150.25";
  std::string aux_price = "0";
  std::string tif = "DAY";
  std::string order_ref;
  std::string status = "Submitted";
  bool what_if = false;
  // What-if figures as the host writes them ("" or "1.7976931348623157E308" for unset).
  std::string init_margin_after;
  std::string maint_margin_after;
  std::string equity_with_loan_after;
  std::string commission = "1.7976931348623157E308";
  std::string commission_currency;
  std::string warning;
};

struct FakeStatus {
  std::int32_t order_id = 1;
  std::string status = "Submitted";
  std::string filled = "0";
  std::string remaining = "100";
  std::string avg_fill_price = "0";
  std::int64_t perm_id = 0;
  std::int32_t client_id = 3170;
};

struct FakeExecution {
  std::int32_t order_id = 1;
  std::int64_t perm_id = 0;
  std::string account = "DU111";
  std::string symbol = "AAPL";
  std::string exec_id = "0001.01";
  std::string side = "BOT";
  std::string shares = "100";
  std::string price = "150.25";
  std::string cum_qty = "100";
  std::string avg_price = "150.25";
  std::string order_ref;
};

struct FakePosition {
  std::string account = "DU111";
  std::int32_t con_id = 265598;
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string expiry;
  std::string strike = "0";
  std::string right;
  std::string multiplier;
  std::string currency = "USD";
  std::string local_symbol = "AAPL";
  std::string position = "100";
  std::string avg_cost = "150";
};

struct FakeContract {
  std::int32_t con_id = 265598;
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string expiry;
  std::string strike = "0";
  std::string right;
  std::string exchange = "SMART";
  std::string currency = "USD";
  std::string local_symbol = "AAPL";
  std::string multiplier;
  std::string long_name = "APPLE INC";
};

// --- The host's messages, written by the gateway's own encoders ---
namespace host {
std::string frame(const std::vector<std::string>& fields);
std::string managed_accounts(const std::string& list);
std::string next_valid_id(std::int32_t id);
std::string error(std::int32_t id, std::int32_t code, const std::string& text);
std::string account_summary(std::int32_t request, const std::string& account, const std::string& tag,
                            const std::string& value, const std::string& currency);
std::string account_summary_end(std::int32_t request);
std::string position(const FakePosition& p);
std::string position_end();
std::string open_order(const FakeOrder& o);
std::string open_order_end();
std::string order_status(const FakeStatus& s);
std::string completed_order(const FakeOrder& o);
std::string completed_orders_end();
std::string execution(std::int32_t request, const FakeExecution& e);
std::string execution_end(std::int32_t request);
std::string commission_report(const std::string& exec_id, const std::string& commission);
std::string contract_details(std::int32_t request, const FakeContract& c);
std::string contract_details_end(std::int32_t request);
std::string tick_price(std::int32_t request, int field, const std::string& price, const std::string& size);
std::string tick_size(std::int32_t request, int field, const std::string& size);
std::string tick_option_computation(std::int32_t request, int field, const std::string& iv, const std::string& delta,
                                    const std::string& underlying);
std::string snapshot_end(std::int32_t request);
std::string market_data_type(std::int32_t request, int type);
}  // namespace host

// What the gateway answers without a handler of the test's own.
struct GatewayScript {
  Handshake handshake = Handshake::Normal;
  // How long after the client's handshake the gateway greets it (a host slow to answer).
  std::chrono::milliseconds greeting_delay{0};
  int server_version = 176;
  std::string accounts = "DU111";
  bool answer_accounts = true;  // the managed-accounts request (false: silent)
  std::int32_t next_order_id = 1;
  std::vector<std::pair<std::int32_t, std::string>> notices;  // sent after the API start
  // Account summary rows: account, tag, value, currency; the end marker unless summary_end false.
  std::vector<std::array<std::string, 4>> summary;
  bool summary_end = true;
  std::vector<FakePosition> positions;
  bool positions_end = true;
  std::vector<FakeOrder> open_orders;
  std::vector<FakeStatus> open_statuses;  // sent after the open orders
  bool open_orders_end = true;
  std::vector<FakeOrder> completed_orders;
  bool completed_orders_end = true;
  std::vector<FakeExecution> executions;
  bool executions_end = true;
  std::vector<FakeContract> contracts;  // answered to every contract-details request
  // Order ids as a host hands them out: the next id above every order placed on the gateway (at
  // least next_order_id), worked out when the request arrives; false: next_order_id counts up
  // with every request.
  bool ids_follow_orders = false;
  // How late the answer to each order id request comes (the n-th request of the gateway, from
  // 0); requests past the list are answered at once. Answers leave in request order.
  std::vector<std::chrono::milliseconds> id_delays;
};

class FakeGateway {
 public:
  // Sends frames to the connection that sent the request (the gateway's own frames).
  class Reply {
   public:
    explicit Reply(testkit::TcpConnection& c) : c_(c) {}
    void send(const std::string& frame) { c_.send(frame); }
    void close() { c_.close(); }
    void reset() { c_.reset(); }

   private:
    testkit::TcpConnection& c_;
  };
  // A handler replaces the scripted answer of its request id.
  using Handler = std::function<void(Reply&, const GatewayRequest&)>;

  explicit FakeGateway(GatewayScript script = {}, testkit::TcpFakeOptions options = {});
  ~FakeGateway();

  std::uint16_t port() const;
  const std::string& address() const;
  // Changes the script for later requests.
  void edit(const std::function<void(GatewayScript&)>& change);
  void on(int request_id, Handler handler);

  // The host's book: every order placed (what-if ones aside) by order id, a later placement
  // with the same id replacing the order as the host does.
  std::map<std::int32_t, PlacedOrder> book() const;
  // Answers to order id requests written so far (late ones once they left).
  std::size_t id_answers_sent() const;
  std::vector<GatewayRequest> requests() const;
  std::vector<GatewayRequest> requests_of(int request_id) const;
  // Polls until a request of that id was recorded (n of them), at most `wait`.
  bool wait_for(int request_id, std::size_t n = 1, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  std::size_t connections() const;
  std::size_t open_connections() const;
  // Sends to every open connection.
  void push(const std::string& frame);
  // Closes every connection at once (a host that went away).
  void drop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kova::broker::ibkr::testing_tws
