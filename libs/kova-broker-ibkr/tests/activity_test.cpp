// The order activity book and the stream collectors of the order reads.
#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/activity.hpp"
#include "vector_stream.hpp"

namespace kova::broker::ibkr {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using testing_streams::VectorStream;

// The book tests pass this date to book_rows as today. The option row counts its days to expiry
// from it: 16 January minus 5 January is 11, so moving the date changes that expectation.
const auto kToday = year(2026) / month(1) / day(5);

// Builds a plain buy limit order that the tests copy and alter one field at a time. It sets no
// filled quantity, and the merge test depends on that: booking it a second time must not wipe
// fills that arrived in between.
OrderEntry entry(std::int64_t perm, std::int32_t id) {
  OrderEntry e;
  e.symbol = "AAPL";
  e.security_type = "STK";
  e.action = "BUY";
  e.order_type = "LMT";
  e.time_in_force = "DAY";
  e.status = "Submitted";
  e.total_quantity = 100;
  e.limit_price = 12.5;
  e.perm_id = perm;
  e.order_id = id;
  return e;
}

// The book key depends on the perm id. With 0 the order id is used, giving "api-7"; otherwise the
// key is "perm-1234567". The row id keeps the api- prefix but shows a perm id bare, and the lookup
// tests below pass their keys in that same form.
TEST(IbkrActivityBook, KeysAndIds) {
  OrderActivityBook book;
  book_open_order(book, entry(0, 7));
  book_open_order(book, entry(1234567, 8));
  auto rows = book_rows(book, kToday, 10);
  ASSERT_EQ(rows.orders.size(), 2u);
  EXPECT_EQ(book.keys, (std::vector<std::string>{"api-7", "perm-1234567"}));
  EXPECT_EQ(rows.orders[0].id, "api-7");
  EXPECT_EQ(rows.orders[1].id, "1234567");
}

// Three kinds of message update one order, and each may leave things out. The row has to end with
// the status of the open order and the fills of the status message, whichever came last.
TEST(IbkrActivityBook, MergesKeepWhatEachMessageKnows) {
  OrderActivityBook book;
  book_open_order(book, entry(5, 1));
  book_order_status(book, 5, 1, "  ", 40, 12.4);  // a blank status keeps the old one
  book_open_order(book, entry(5, 1));              // a later open order keeps the fills
  book_execution(book, 0, 99, 99);                 // perm id 0: nothing
  // The row is copied out because book_rows returns a temporary. The at() call throws on an empty
  // book, so a lost order fails the test instead of reading past the end.
  auto row = book_rows(book, kToday, 10).orders.at(0);
  EXPECT_EQ(row.status, "Submitted");
  EXPECT_EQ(row.filled_quantity, Decimal(40));
  EXPECT_EQ(row.filled_average_price->to_string(), "12.4");
  EXPECT_TRUE(row.open);
}

// Each order here exercises one display rule. A sell turns both quantities negative, so 100
// ordered and 40 filled read as -100 and -40.
TEST(IbkrActivityBook, RowsSignsAndPrices) {
  OrderActivityBook book;
  auto sell = entry(1, 1);
  sell.action = "SELL";
  sell.filled_quantity = 40;
  sell.order_type = "MKT";  // a market order shows no limit
  book_open_order(book, sell);
  // A limit order with price 0 is shown without a limit, the same as a market order, rather than
  // with a limit of zero.
  auto zero_limit = entry(2, 2);
  zero_limit.limit_price = 0;
  book_open_order(book, zero_limit);
  // The local symbol is padded with spaces, and the row must carry the compact form because the
  // expiry is read for the option details. The order reference is trimmed before it becomes the
  // client order id.
  auto option = entry(3, 3);
  option.security_type = "OPT";
  option.local_symbol = "SPY   260116C00600000";
  option.order_ref = " kova-1 ";
  book_open_order(book, option);
  // An order whose symbol is only whitespace gets no row but still counts in the total, which is
  // why 3 rows stand beside a total of 4.
  auto blank = entry(4, 4);
  blank.symbol = " ";
  book_open_order(book, blank);
  auto rows = book_rows(book, kToday, 10);
  ASSERT_EQ(rows.orders.size(), 3u);
  EXPECT_EQ(rows.total, 4u);
  EXPECT_EQ(rows.orders[0].quantity, Decimal(-100));
  EXPECT_EQ(rows.orders[0].filled_quantity, Decimal(-40));
  EXPECT_FALSE(rows.orders[0].limit_price);
  EXPECT_FALSE(rows.orders[1].limit_price);
  EXPECT_EQ(rows.orders[2].symbol, "SPY260116C00600000");
  EXPECT_EQ(rows.orders[2].client_order_id, "kova-1");
  EXPECT_EQ(rows.orders[2].option->days_to_expiry, 11);
}

// The caller asks for 500 rows and gets 200, while the total still reports all 250 booked orders,
// so a reader can tell that the list was cut. Using i for both ids keeps the 250 keys distinct.
TEST(IbkrActivityBook, RenderingIsCappedAtTwoHundred) {
  OrderActivityBook book;
  for (int i = 1; i <= 250; ++i) book_open_order(book, entry(i, i));
  auto rows = book_rows(book, kToday, 500);
  EXPECT_EQ(rows.orders.size(), 200u);
  EXPECT_EQ(rows.total, 250u);
}

// The message form of an order, as the stream delivers it, where entry() builds the book's own
// form. The default client id equals the 3170 that the lookup tests pass as their own, so a match
// counts as the same client unless a test names another id.
tws::OpenOrderMsg open_order(std::int64_t perm, std::int32_t id, std::string account, std::int32_t client = 3170) {
  tws::OpenOrderMsg m;
  m.contract.symbol = "AAPL";
  m.contract.sec_type = "STK";
  m.contract.local_symbol = "AAPL";
  m.order.perm_id = perm;
  m.order.order_id = id;
  m.order.account = std::move(account);
  m.order.client_id = client;
  m.order.action = "BUY";
  m.order.total_quantity = Decimal(100);
  m.order.order_type = "LMT";
  m.state.status = "Submitted";
  return m;
}

TEST(IbkrOrderReads, CollectorKeepsTheAccountsOrdersAndEveryStatus) {
  async::Runtime rt;
  std::deque<StreamItem<OrderItem>> items;
  items.emplace_back(OrderItem(open_order(1, 1, "DU111")));
  items.emplace_back(OrderItem(open_order(2, 2, "DU999")));  // another account
  items.emplace_back(OrderItem(open_order(3, 3, "")));       // no account: kept
  // This status refers to the order of the other account, which the collector skipped. It must not
  // create a row, or orders of foreign accounts would enter the book through their status
  // messages.
  tws::OrderStatusMsg status;
  status.perm_id = 2;
  status.status = "Filled";
  items.emplace_back(OrderItem(status));  // no row for it: nothing
  items.emplace_back(Notice{399, "warning"});
  VectorStream<OrderItem> stream(std::move(items));
  OrderActivityBook book;
  std::optional<std::string> last;
  // The result of the read is not checked here. The expectations rest on the book and on the last
  // notice, which the collector fills through references.
  rt.block_on(collect_order_stream(stream, "DU111", book, last)).value();
  EXPECT_EQ(book.keys, (std::vector<std::string>{"perm-1", "perm-3"}));
  EXPECT_EQ(last, "[399] warning");
}

TEST(IbkrOrderReads, LookupMatchesByKeyInTheAccount) {
  async::Runtime rt;
  // Takes the items by value, so one list can be searched with several keys. Each call starts with
  // a fresh stream and empty results, and nothing carries over between lookups.
  auto run = [&](std::string key, std::deque<StreamItem<OrderItem>> items) {
    VectorStream<OrderItem> stream(std::move(items));
    std::optional<OpenOrderMatch> found;
    std::optional<std::string> last;
    rt.block_on(collect_open_order(stream, std::move(key), "DU111", 3170, found, last)).value();
    return found;
  };
  // Both orders have the same ids, and the first belongs to another account but to client 3170. A
  // false same_client therefore also proves that the first one was passed over and the DU111 order
  // of client 9 was taken.
  std::deque<StreamItem<OrderItem>> perms;
  perms.emplace_back(OrderItem(open_order(701, 17, "DU222")));
  perms.emplace_back(OrderItem(open_order(701, 17, "DU111", 9)));
  auto found = run("701", perms);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->order_id, 17);
  EXPECT_FALSE(found->same_client);
  EXPECT_FALSE(run("api-17", perms));  // every perm id is set: no api- key matches
  // With perm id 0 the order is found by its order id. The empty account does not rule it out, in
  // line with the collector above.
  std::deque<StreamItem<OrderItem>> api;
  api.emplace_back(OrderItem(open_order(0, 17, "")));
  EXPECT_TRUE(run("api-17", api)->same_client);
}

TEST(IbkrOrderReads, LookupKeepsItsNoticesAndTellsAnEndFromALostConnection) {
  async::Runtime rt;
  std::deque<StreamItem<OrderItem>> notices;
  notices.emplace_back(Notice{2104, "Market data farm connection is OK"});
  notices.emplace_back(Notice{399, "held"});
  VectorStream<OrderItem> ended(std::move(notices));
  std::optional<OpenOrderMatch> found;
  std::optional<std::string> last;
  // The returned optional separates two outcomes that both leave found empty: no value means the
  // stream ran to its end without a match, and an error means the answer is unknown because the
  // connection broke.
  auto end = rt.block_on(collect_open_order(ended, "701", "DU111", 3170, found, last)).value();
  EXPECT_FALSE(end);  // the stream ended by itself
  EXPECT_FALSE(found);
  EXPECT_EQ(last, "[399] held");

  std::deque<StreamItem<OrderItem>> lost;
  lost.emplace_back(TwsApiError{TwsApiError::Kind::ConnectionReset, "the host closed the connection"});
  VectorStream<OrderItem> cut(std::move(lost));
  auto error = rt.block_on(collect_open_order(cut, "701", "DU111", 3170, found, last)).value();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, TwsApiError::Kind::ConnectionReset);
  EXPECT_FALSE(found);

  // An error in mid-stream does not undo what was read before it. The first order stays in the
  // book and the error is returned, so a caller must look at the result before treating the book
  // as complete.
  std::deque<StreamItem<OrderItem>> cut_orders;
  cut_orders.emplace_back(OrderItem(open_order(1, 1, "DU111")));
  cut_orders.emplace_back(TwsApiError{TwsApiError::Kind::ConnectionReset, "the host closed the connection"});
  VectorStream<OrderItem> orders(std::move(cut_orders));
  OrderActivityBook book;
  EXPECT_TRUE(rt.block_on(collect_order_stream(orders, "DU111", book, last)).value());
  EXPECT_EQ(book.keys.size(), 1u);
}

// A total of 0 with 100 filled shows a quantity of 100, and 0 with 0 shows no quantity at all. As
// soon as the total is set it wins: 100 with 40 filled stays 100. The filled quantity is reported
// unchanged in each case.
TEST(IbkrOrderReads, AZeroTotalQuantityTakesTheFilledQuantity) {
  struct Case {
    int total;
    int filled;
    std::optional<Decimal> quantity;
  };
  const Case cases[] = {{0, 100, Decimal(100)}, {0, 0, std::nullopt}, {100, 40, Decimal(100)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.filled));
    auto m = open_order(9, 9, "DU111");
    m.order.total_quantity = Decimal(c.total);
    m.order.filled_quantity = Decimal(c.filled);
    OrderActivityBook book;
    // entry_of joins the three parts of the message into one book entry, so this covers the
    // conversion together with the row rendering, without a stream.
    book_open_order(book, entry_of(m.contract, m.order, m.state));
    const auto row = book_rows(book, kToday, 10).orders.at(0);
    EXPECT_EQ(row.quantity, c.quantity);
    EXPECT_EQ(row.filled_quantity, Decimal(c.filled));
  }
}

}  // namespace
}  // namespace kova::broker::ibkr
