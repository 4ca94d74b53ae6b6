// The order side's Alpaca requests against a loopback fake: refusal sentences, the order list's
// failures, paging by cursor (the query in order, a cursor that does not move, a failing second
// page), cancellation, a time limit and nothing listening; placing an order, where every answer
// that may hide an order is settled by one lookup of this ticket's own order, else left open.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::alpaca::trading {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

// Starts from a 200-style JSON reply and swaps only the status, so a refusal carries its message
// exactly as a successful answer carries an order. Reply::status_only serves the cases where the
// answer has no body to read.
Reply status_answer(int status, std::string body) {
  auto reply = Reply::json(std::move(body));
  reply.status = status;
  return reply;
}

// Handed to every request function in these tests, so the day argument is the same on each run and
// no expectation shifts with the calendar.
constexpr std::chrono::year_month_day kListDay{std::chrono::year(2025), std::chrono::January, std::chrono::day(10)};

// Pins how refusal_error turns a body into a sentence: the whole body has to parse as a JSON
// object whose "message" is a string with something in it besides blanks. Everything else falls
// back to a sentence naming the status, which is why 422 shows up in the expected text.
TEST(AlpacaOrderRefusals, Sentences) {
  struct Case {
    std::string_view body;
    std::string_view sentence;
  };
  // The message is trimmed first and then given a final period only if it lacks one: "  qty must
  // be > 0.  " keeps its own period, "spaced" gains one. Blanks after the closing brace are
  // tolerated, but any other text there makes the body unreadable, so "late" is not used.
  const Case cases[] = {
      {R"({"code":40310000,"message":"insufficient buying power"})", "insufficient buying power."},
      {R"({"message":"  qty must be > 0.  "})", "qty must be > 0."},
      {"", "Alpaca answered 422 to the order."},
      {"not json", "Alpaca answered 422 to the order."},
      {R"({"message":"   "})", "Alpaca answered 422 to the order."},
      {R"({"message":null})", "Alpaca answered 422 to the order."},
      {R"({"message":42})", "Alpaca answered 422 to the order."},
      {R"(["message"])", "Alpaca answered 422 to the order."},
      {R"({"message":"late"} trailing)", "Alpaca answered 422 to the order."},
      {R"({"message":"spaced"}  )", "spaced."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto e = refusal_error(422, c.body);
    EXPECT_EQ(e.kind, AlpacaOrderError::Kind::Refused);
    EXPECT_EQ(e.sentence, c.sentence);
  }
}

// A duplicate needs both halves in one sentence: the field name client_order_id, and either "must
// be unique" or "exists", in any letter case. Each half alone is in the table as false. The answer
// matters to place_order: true sends it to the lookup and marks the outcome replayed, false leaves
// a plain refusal.
TEST(AlpacaOrderRefusals, DuplicateClientOrderIds) {
  struct Case {
    std::string_view sentence;
    bool duplicate;
  };
  const Case cases[] = {
      {"client_order_id must be unique.", true},                        // Alpaca's own words
      {"an order with this client_order_id already exists.", true},     // the form first described
      {"CLIENT_ORDER_ID must be UNIQUE.", true},
      {"Client_Order_Id Exists.", true},
      {"client_order_id is too long.", false},
      {"order exists.", false},
      {"must be unique.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(names_duplicate_order(c.sentence), c.duplicate);
  }
  // The only place where this text is spelled out; the placement table compares against the
  // function's own result, so a change of wording shows up here and not there.
  EXPECT_EQ(server_failure_sentence(502),
            "Alpaca answered 502 to the order, so Kova cannot tell whether it was placed. Submitting this ticket "
            "again is safe: it carries the same order id.");
}

// Builds order n with ids derived from it: n = 7 gives "o7" and "kova-7". The closing brace is
// added last so that submitted_at can be appended, and without a value the field is absent, not
// null. The order is a sell with unsigned quantities, so a mapped result has to show -2 and -1.
// Doubled braces are fmt's escape for a literal one.
std::string listed_order_json(int n, std::optional<std::string> submitted_at, std::string_view symbol = "AAPL") {
  std::string out = fmt::format(R"({{"id":"o{}","client_order_id":"kova-{}","symbol":"{}","side":"sell","qty":"2",)"
                                R"("filled_qty":"1","type":"limit","time_in_force":"day","status":"partially_filled")",
                                n, n, symbol);
  if (submitted_at) out += fmt::format(R"(,"submitted_at":"{}")", *submitted_at);
  return out + "}";
}

// Only the last order carries last_submitted; the others get "t" and their number. order_page(0,
// 500, "c1") holds o0 to o499 with times t0 to t498 and then c1, so a listing that took its cursor
// from any other order would ask for a page the fake does not have. A count of 0 would give an
// empty array.
std::string order_page(int first, int count, std::optional<std::string> last_submitted) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    const bool last = i + 1 == count;
    out += listed_order_json(first + i, last ? last_submitted : std::optional<std::string>(fmt::format("t{}", first + i)));
  }
  return out + "]";
}

// GoogleTest builds a new fixture for each test, so the request log starts empty there. Within one
// test the log keeps growing while routes are replaced, and later counts include the earlier
// calls.
class AlpacaOrderList : public ::testing::Test {
 protected:
  // An empty base stands for the fixture's own server; a test passes another one to reach an
  // address where nobody answers. The check is EXPECT_TRUE because GoogleTest's ASSERT macros
  // return from the function without a value and do not compile in one that returns something.
  RestEndpoint client(std::chrono::milliseconds timeout = 5s, std::string base = {}) {
    if (base.empty()) base = server_.base_url();
    // The last option is the log target: the time limit test expects the warning under
    // "kova.orders".
    auto built = build_trading_endpoint("key-1", "s3cr3t", TradingClientOptions{std::move(base), timeout, "kova.orders"});
    EXPECT_TRUE(built);
    return std::move(*built);
  }
  // Lists through a new endpoint on every call, so each can have its own time limit and none
  // inherits a connection from the call before. The outer value() unwraps what block_on returns;
  // the expected that is handed back is the listing's own result, success or failure.
  std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError> list(std::optional<std::string> cursor = {},
                                                                         bool all = true,
                                                                         async::CancellationToken token = {},
                                                                         std::chrono::milliseconds timeout = 5s) {
    auto endpoint = client(timeout);
    return kova::testkit::block_on(runtime_,
        list_orders(endpoint, std::move(cursor), all, std::move(token), kListDay)).value();
  }
  // Pages by the "after" of the query: none is the first.
  void pages(std::map<std::string, Reply> by_cursor) {
    // The map moves into the handler because the handler is called long after this function has
    // returned. A cursor that is not in the map is answered with 500, so a wrong cursor appears as
    // a failed listing and not as a quietly shorter one.
    server_.route("GET", "/v2/orders", [by_cursor = std::move(by_cursor)](const testkit::RecordedRequest& r) {
      std::string cursor;
      // Takes everything up to the end of the query, which works because "after" is the last
      // parameter. The value is compared as it was sent, still percent-encoded, so the map's keys
      // must be encoded too: 15:30 is looked up as 15%3A30.
      if (auto at = r.query.find("after="); at != std::string::npos) cursor = r.query.substr(at + 6);
      auto it = by_cursor.find(cursor);
      return it == by_cursor.end() ? Reply::status_only(500) : it->second;
    });
  }
  // Lets a test compare a failure's sentence in one line: a listing that unexpectedly succeeds
  // gives "<listed>", which matches no sentence, instead of reading error() from a result that has
  // none. Rejected credentials give an empty string, since their sentence is empty.
  static std::string failed(const std::expected<std::vector<domain::BrokerOrder>, AlpacaOrderError>& r) {
    return r ? "<listed>" : r.error().sentence;
  }

  // Members are destroyed in reverse order, so the runtime ends first, while the server its
  // connections lead to still exists.
  testkit::FakeServer server_;
  async::Runtime runtime_;
};

TEST_F(AlpacaOrderList, FullPagesContinueFromTheLastSubmissionTime) {
  // The first page holds as many orders as the limit of 500, so more may follow; the second holds
  // 499 and ends the listing. A third request would carry after=t998, which has no page here, and
  // its 500 would fail the whole list.
  pages({{"", Reply::json(order_page(0, 500, "2025-01-10T15:30:00.5Z"))},
         {"2025-01-10T15%3A30%3A00.5Z", Reply::json(order_page(500, 499, "t998"))}});
  auto listed = list();
  ASSERT_TRUE(listed) << failed(listed);
  ASSERT_EQ(listed->size(), 999u);
  EXPECT_EQ(listed->front().id, "o0");
  // 500 + 499 orders numbered from 0 end at o998, so first and last together show that the second
  // page was appended after the first.
  EXPECT_EQ(listed->back().id, "o998");
  // The side signs the quantities; the other fields are the mapping's.
  EXPECT_EQ(listed->front().quantity, Decimal::parse("-2").value());
  EXPECT_EQ(listed->front().filled_quantity, Decimal::parse("-1").value());
  EXPECT_EQ(listed->front().client_order_id, "kova-0");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "status=all&limit=500&direction=asc&nested=false");
  // Compared as a whole string, so the parameters' order and the encoding of the cursor are both
  // fixed: colons are escaped, the dot of the fraction is not. The first request has no "after" at
  // all, not an empty one.
  EXPECT_EQ(requests[1].query, "status=all&limit=500&direction=asc&nested=false&after=2025-01-10T15%3A30%3A00.5Z");
  // The credentials have to go with the continued page as well as with the first request.
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("APCA-API-KEY-ID"), "key-1");
    EXPECT_EQ(r.header("APCA-API-SECRET-KEY"), "s3cr3t");
  }
}

// Whether a page is full is judged by the orders received, not by those mapped. The first page
// brings 500 and maps none, yet the second has to be requested; counting mapped orders would end
// the listing with nothing and lose o7.
TEST_F(AlpacaOrderList, OrdersTheMappingLeavesOutStillMoveTheCursor) {
  std::string first = "[";
  for (int i = 0; i < 500; ++i) {
    if (i) first += ",";
    // Every order without a symbol: nothing is mapped, the last one still names the cursor.
    first += fmt::format(R"({{"id":"x{}","submitted_at":"{}"}})", i, i == 499 ? "c1" : "t");
  }
  first += "]";
  pages({{"", Reply::json(first)}, {"c1", Reply::json("[" + listed_order_json(7, "c2") + "]")}});
  auto listed = list();
  ASSERT_TRUE(listed) << failed(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "o7");
}

TEST_F(AlpacaOrderList, ListingsThatStop) {
  // A full page whose cursor does not move ends the listing.
  pages({{"same", Reply::json(order_page(0, 500, "same"))}});
  // The listing starts at "same" and the page's last order names "same" again. Following it would
  // repeat the identical request without end, so the 500 orders are returned after a single
  // request.
  auto repeated = list("same");
  ASSERT_TRUE(repeated) << failed(repeated);
  EXPECT_EQ(repeated->size(), 500u);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].query.find("after=same"), std::string::npos);

  // A full page whose last order has no submission time ends it too.
  pages({{"", Reply::json(order_page(0, 500, std::nullopt))}});
  // With all set to false the query asks for status=open. The count of two below is one request
  // for this call and one for the call before it, since both go to the same server.
  auto uncursored = list(std::nullopt, false);
  ASSERT_TRUE(uncursored) << failed(uncursored);
  EXPECT_EQ(uncursored->size(), 500u);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].query, "status=open&limit=500&direction=asc&nested=false");

  // A second page that fails gives the failure, not the first page.
  pages({{"", Reply::json(order_page(0, 500, "c1"))}, {"c1", Reply::status_only(500)}});
  // A caller given only the first 500 orders could not tell them from a complete list, so the
  // failure replaces them.
  EXPECT_EQ(failed(list()), "Alpaca answered 500 to the order.");
}

// Sorts listing failures into three groups: 401 and 403 mean the credentials, other refusals carry
// a sentence for the user, and an answer with status 200 that is not a list of orders is
// unreadable.
TEST_F(AlpacaOrderList, RefusalsAndUnreadableAnswers) {
  server_.route("GET", "/v2/orders", status_answer(401, R"({"message":"forbidden. try again"})"));
  auto rejected = list();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, AlpacaOrderError::Kind::CredentialsRejected);
  // The broker's message is dropped here although the body has one; callers have to go by the
  // kind, because there is no text to show.
  EXPECT_TRUE(rejected.error().sentence.empty());
  server_.route("GET", "/v2/orders", Reply::status_only(403));
  EXPECT_EQ(list().error().kind, AlpacaOrderError::Kind::CredentialsRejected);

  server_.route("GET", "/v2/orders", status_answer(422, R"({"message":"invalid status"})"));
  auto refused = list();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AlpacaOrderError::Kind::Refused);
  EXPECT_EQ(refused.error().sentence, "invalid status.");
  // Bytes that are not UTF-8 in the broker's message are replaced, never passed on.
  server_.route("GET", "/v2/orders", status_answer(422, "{\"message\":\"bad \xff byte\"}"));
  auto replaced = list();
  ASSERT_FALSE(replaced);
  // The byte 0xFF cannot occur in UTF-8. It becomes one U+FFFD, written here as its three bytes,
  // and the rest of the message is kept and gets its period as usual.
  EXPECT_EQ(replaced.error().sentence, "bad \xEF\xBF\xBD byte.");

  server_.route("GET", "/v2/orders", Reply::json(R"({"id":"o1"})"));
  EXPECT_EQ(failed(list()), kOrderUnreadable);
  // An id of the wrong type makes the entire answer unreadable. That differs from an order without
  // a symbol, which parses but is left out of the result while the others stay.
  server_.route("GET", "/v2/orders", Reply::json(R"([{"id":1}])"));
  EXPECT_EQ(failed(list()), kOrderUnreadable);
}

// The fake answers with an empty list after 5 s. The first call allows 10 s, so without the token
// it would succeed; the second allows 300 ms, so only its limit can end it. Each failure thus has
// a single possible cause.
TEST_F(AlpacaOrderList, CancelledSlowAndUnreachable) {
  server_.route("GET", "/v2/orders", Reply::json("[]").after(5s));
  async::CancellationToken token;
  // Fires only once the server has the request, so the token meets a call in flight and not one
  // that has yet to start. The listing receives a copy of the token, and cancelling this one
  // reaches it because copies share their state.
  std::jthread firing([&] {
    server_.wait_for_requests(1);
    token.cancel();
  });
  EXPECT_EQ(failed(list(std::nullopt, true, token, 10s)), kRequestCancelled);
  firing.join();

  // Capturing starts after the cancelled call, so the single warning expected below belongs to the
  // one that ran out of time.
  log::Capture capture;
  EXPECT_EQ(failed(list(std::nullopt, true, {}, 300ms)), kOrderTimedOut);
  auto warnings = capture.events("broker_request_failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "kova.orders");
  EXPECT_NE(warnings[0].line.find("path=/v2/orders"), std::string::npos) << warnings[0].line;
  // Every captured line is checked, not just the warning: the secret key must not reach the log
  // through any of them.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos);

  // Counts on nothing listening on port 1 of the loopback address, so the connection is refused
  // and the 2 s limit does not come into play.
  auto nowhere = client(2s, "http://127.0.0.1:1");
  auto r = runtime_.block_on(list_orders(nowhere, std::nullopt, true, {}, kListDay)).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, kOrderUnreachable);
}

// The two mapped orders keep the order in which the server sent them, o2 before o1; newest first
// is obtained by asking for direction=desc. The entry without a symbol is left out as in the paged
// listing, and the caller's 200 becomes the limit.
TEST_F(AlpacaOrderList, RecentOrdersInOneRequestNewestFirst) {
  server_.route("GET", "/v2/orders", Reply::json("[" + listed_order_json(2, "t2") + "," + listed_order_json(1, "t1") +
                                                 R"(,{"id":"no-symbol"}])"));
  // One endpoint serves all four calls; setting a route again replaces the earlier reply for that
  // method and path.
  auto endpoint = client();
  auto recent = runtime_.block_on(recent_orders(endpoint, 200, {}, kListDay)).value();
  ASSERT_TRUE(recent) << recent.error().sentence;
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].id, "o2");
  EXPECT_EQ((*recent)[1].id, "o1");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].query, "status=all&limit=200&direction=desc&nested=false");

  server_.route("GET", "/v2/orders", Reply::json("[]"));
  // An empty array is a success with no orders, while the "{}" further down is a failure. Mixing
  // the two up would report an unreadable answer as an account without orders.
  EXPECT_TRUE(runtime_.block_on(recent_orders(endpoint, 200, {}, kListDay)).value()->empty());
  server_.route("GET", "/v2/orders", status_answer(403, R"({"message":"forbidden"})"));
  EXPECT_EQ(runtime_.block_on(recent_orders(endpoint, 200, {}, kListDay)).value().error().kind,
            AlpacaOrderError::Kind::CredentialsRejected);
  server_.route("GET", "/v2/orders", Reply::json("{}"));
  EXPECT_EQ(runtime_.block_on(recent_orders(endpoint, 200, {}, kListDay)).value().error().sentence, kOrderUnreadable);
}


// --- Placing one order: what Alpaca's answer proves about the order ---

constexpr std::string_view kTicketId = "kova-20250110T153000-00000000000000a1";

// An order that matches the ticket in symbol, side and quantity, so only the client order id
// decides whether it is the ticket's own. With std::nullopt the field is left out altogether.
std::string placed_json(std::optional<std::string_view> client_order_id, std::string_view id = "a-1") {
  std::string out = fmt::format(R"({{"id":"{}","symbol":"AAPL","side":"buy","qty":"1","filled_qty":"0",)"
                                R"("type":"market","time_in_force":"day","status":"accepted")",
                                id);
  if (client_order_id) out += fmt::format(R"(,"client_order_id":"{}")", *client_order_id);
  return out + "}";
}

// An order as Alpaca describes it, for the comparisons with the ticket (AAPL, buy 1).
std::string order_json(std::string_view client_order_id, std::string_view symbol, std::string_view side,
                       std::string_view qty, std::string_view id = "a-1", std::string_view status = "accepted") {
  return fmt::format(R"({{"id":"{}","client_order_id":"{}","symbol":"{}","side":"{}","qty":"{}","filled_qty":"0",)"
                     R"("type":"market","time_in_force":"day","status":"{}"}})",
                     id, client_order_id, symbol, side, qty, status);
}

// Ten bytes are far fewer than any order built here, so the body never arrives whole. The reply is
// taken by value, and the caller's original stays complete.
Reply cut(Reply reply) {
  reply.cut_after = 10;
  return reply;
}

// server_ plays Alpaca and elsewhere_ a second host that must not hear from Kova. A test's
// requests pile up in server_; copies() counts them from the start and lookups() only what is new,
// so choosing the wrong one gives counts that are off by the earlier steps.
class AlpacaPlacement : public ::testing::Test {
 protected:
  RestEndpoint endpoint(std::chrono::milliseconds timeout = 5s) {
    auto built = build_trading_endpoint("key-1", "s3cr3t",
                                        TradingClientOptions{server_.base_url(), timeout, "kova.orders"});
    EXPECT_TRUE(built);
    return std::move(*built);
  }
  // Builds a new endpoint for each placement, so no connection is left over from the previous one.
  // The temporary lives until the whole expression ends, which covers the blocking call inside
  // place_on.
  PlacementOutcome place(std::chrono::milliseconds timeout = 5s) { return place_on(endpoint(timeout)); }
  // On the endpoint's client, whose connections earlier requests may have left open.
  PlacementOutcome place_on(const RestEndpoint& client) {
    // The ticket is the same in every placement: AAPL with +1, the positive sign meaning buy. The
    // replies in the tables count as this ticket's order or as a foreign one by comparison with
    // these three values.
    OrderSubmission order;
    order.client_order_id = std::string(kTicketId);
    order.symbol = "AAPL";
    order.signed_quantity = Decimal::parse("1").value();
    return kova::testkit::block_on(runtime_, place_order(client, std::move(order), {}, kListDay)).value();
  }
  // The requests of that method and path since the start.
  std::vector<testkit::RecordedRequest> copies(std::string_view method, std::string_view path) const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  // The lookups since the last call.
  std::vector<testkit::RecordedRequest> lookups() {
    // Works on one snapshot, so the loop and the new mark agree even if another request comes in
    // meanwhile. seen_ moves past all requests, not only lookups: after one POST and one lookup it
    // is 2, and a second call with nothing new returns an empty list.
    std::vector<testkit::RecordedRequest> out;
    const auto all = server_.requests();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].path == "/v2/orders:by_client_order_id") out.push_back(all[i]);
    }
    seen_ = all.size();
    return out;
  }

  testkit::FakeServer server_;
  testkit::FakeServer elsewhere_;  // where a redirect points: it would take the order
  async::Runtime runtime_;
  std::size_t seen_ = 0;
};

// Each row gives the answer to the POST, the answer to the lookup if one is expected, and the
// result. An order is reported only when some answer shows the ticket's own; otherwise the outcome
// is open with a sentence. A 404 from the lookup does not close it either, since the order may
// still exist.
TEST_F(AlpacaPlacement, AnswersThatMayHideAnOrderAreLookedUpOnce) {
  const std::string duplicate = R"({"code":40010001,"message":"client_order_id must be unique"})";
  const std::string mine = placed_json(kTicketId);
  // Kept in a named string because the rows hold only a string_view of it; a temporary would be
  // gone before the loop reads it.
  const std::string open_after_502 = server_failure_sentence(502);
  struct Case {
    const char* name;
    Reply posted;
    std::optional<Reply> looked_up;  // none: no lookup is expected
    std::string_view order_id;       // empty: no order
    std::string_view unknown;        // the open outcome's sentence
    // Follows the answer to the POST and not the lookup's result: true in exactly the rows where
    // Alpaca refused the id as a duplicate, whether or not the order was then found.
    bool replayed;
  };
  // In the row beyond the cap, 9 << 20 is 9,437,184 blanks before a valid order. Leading blanks
  // are legal JSON, so the size alone makes that answer unusable. The row in other letters is the
  // counterpart: " aapl ", "BUY" and "1.000" equal AAPL, buy and 1, so the answer is accepted
  // without a lookup.
  const Case cases[] = {
      {"taken and shown", Reply::json(mine), std::nullopt, "a-1", {}, false},
      // Alpaca took the order: a body that does not show it leaves the outcome open.
      {"2xx cut, found", Reply::json(R"({"id":"a-1","client_ord)"), Reply::json(mine), "a-1", {}, false},
      {"2xx cut, lookup fails", Reply::json(R"({"id":"a-1","client_ord)"), Reply::status_only(500), {},
       kOrderFateOpen, false},
      {"2xx without an id, not found", Reply::json(R"({"symbol":"AAPL","status":"accepted"})"),
       Reply::status_only(404), {}, kOrderFateOpen, false},
      {"2xx without an id, found", Reply::json(R"({"symbol":"AAPL","status":"accepted"})"), Reply::json(mine), "a-1",
       {}, false},
      {"2xx not an object", Reply::json("[]"), Reply::status_only(503), {}, kOrderFateOpen, false},
      // The connection closes inside the body: Alpaca answered, and its answer shows nothing.
      {"body cut by the connection, found", cut(Reply::json(mine)), Reply::json(mine), "a-1", {}, false},
      {"body cut by the connection, lookup fails", cut(Reply::json(mine)), Reply::status_only(500), {},
       kOrderFateOpen, false},
      {"body beyond the cap, lookup fails", Reply::json(std::string(9 << 20, ' ') + mine), Reply::status_only(500),
       {}, kOrderFateOpen, false},
      // Alpaca's duplicate refusal says the order exists: only its lookup decides what it is.
      {"duplicate, found", status_answer(422, duplicate), Reply::json(mine), "a-1", {}, true},
      {"duplicate, lookup 500", status_answer(422, duplicate), Reply::status_only(500), {}, kOrderFateOpen, true},
      {"duplicate, lookup 404", status_answer(422, duplicate), Reply::status_only(404), {}, kOrderFateOpen, true},
      {"duplicate, lookup 401", status_answer(422, duplicate), Reply::status_only(401), {}, kOrderFateOpen, true},
      {"duplicate, lookup unreadable", status_answer(422, duplicate), Reply::json("{"), {}, kOrderFateOpen, true},
      // A looked-up order under another client order id is not this ticket's.
      {"duplicate, another ticket's order", status_answer(422, duplicate),
       Reply::json(placed_json("kova-20250110T153000-00000000000000ff", "a-2")), {}, kOrderFateOpen, true},
      {"duplicate, an order without a client order id", status_answer(422, duplicate),
       Reply::json(placed_json(std::nullopt, "a-2")), {}, kOrderFateOpen, true},
      {"502, found", status_answer(502, "{}"), Reply::json(mine), "a-1", {}, false},
      {"502, another ticket's order", status_answer(502, "{}"),
       Reply::json(placed_json("kova-other", "a-2")), {}, open_after_502, false},
      // A 2xx answer is this ticket's order only when it says so, as a lookup is.
      {"2xx with another ticket's filled order, not found",
       Reply::json(order_json("kova-20250110T153000-ffffffffffffffff", "AAPL", "buy", "1", "a-9", "filled")),
       Reply::status_only(404), {}, kOrderFateOpen, false},
      {"2xx with another ticket's order, found", Reply::json(placed_json("kova-other", "a-9")), Reply::json(mine),
       "a-1", {}, false},
      {"2xx of another symbol", Reply::json(order_json(kTicketId, "MSFT", "buy", "1")), Reply::status_only(404), {},
       kOrderFateOpen, false},
      {"2xx of the other side", Reply::json(order_json(kTicketId, "AAPL", "sell", "1")), Reply::status_only(404), {},
       kOrderFateOpen, false},
      {"2xx of another quantity", Reply::json(order_json(kTicketId, "AAPL", "buy", "500")), Reply::status_only(404),
       {}, kOrderFateOpen, false},
      {"2xx in other letters", Reply::json(order_json(kTicketId, " aapl ", "BUY", "1.000")), std::nullopt, "a-1", {},
       false},
      // A lookup is compared the same way.
      {"duplicate, this id on MSFT sell 500", status_answer(422, duplicate),
       Reply::json(order_json(kTicketId, "MSFT", "sell", "500", "a-3", "filled")), {}, kOrderFateOpen, true},
      {"502, this id on the other side", status_answer(502, "{}"),
       Reply::json(order_json(kTicketId, "AAPL", "sell", "1")), {}, open_after_502, false},
      {"2xx cut, lookup without a quantity", Reply::json(R"({"id":"a-1","client_ord)"),
       Reply::json(fmt::format(R"({{"id":"a-1","client_order_id":"{}","symbol":"AAPL","side":"buy",)"
                               R"("notional":"100","status":"accepted"}})",
                               kTicketId)),
       {}, kOrderFateOpen, false},
      // A redirect is an answer Kova cannot read: never followed, looked up once.
      {"307, found", Reply::redirect(307, elsewhere_.base_url() + "/v2/orders"), Reply::json(mine), "a-1", {}, false},
      {"307, not found", Reply::redirect(307, elsewhere_.base_url() + "/v2/orders"), Reply::status_only(404), {},
       kOrderFateOpen, false},
      {"308, lookup fails", Reply::redirect(308, elsewhere_.base_url() + "/v2/orders"), Reply::status_only(500), {},
       kOrderFateOpen, false},
      {"302, not found", Reply::redirect(302, elsewhere_.base_url() + "/v2/orders"), Reply::status_only(404), {},
       kOrderFateOpen, false},
      // The host read the order and the connection broke before any answer: it may hold it.
      {"read and reset, found", Reply::reset_connection(), Reply::json(mine), "a-1", {}, false},
      {"read and reset, not found", Reply::reset_connection(), Reply::status_only(404), {}, kOrderFateOpen, false},
      // A lookup sent elsewhere is a failed lookup, whatever the other host would say.
      {"duplicate, lookup 307 to a host that shows it", status_answer(422, duplicate),
       Reply::redirect(307, elsewhere_.base_url() + "/v2/orders:by_client_order_id?client_order_id=" +
                                std::string(kTicketId)),
       {}, kOrderFateOpen, true},
      {"read and reset, lookup 302 to a host that shows it", Reply::reset_connection(),
       Reply::redirect(302, elsewhere_.base_url() + "/v2/orders:by_client_order_id"), {}, kOrderFateOpen, false},
  };
  // The other host would show the ticket's own order to any request. A redirect that was followed
  // would therefore turn an open outcome into a found order, besides leaving a request in that
  // host's log.
  elsewhere_.route("*", "/v2/orders*", Reply::json(mine));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("POST", "/v2/orders", c.posted);
    // When no lookup is expected the route still exists and answers 418, a status no row uses, so
    // a stray lookup cannot find an order and is then caught by the count.
    server_.route("GET", "/v2/orders:by_client_order_id", c.looked_up.value_or(Reply::status_only(418)));
    auto out = place();
    EXPECT_EQ(out.replayed, c.replayed);
    if (!c.order_id.empty()) {
      ASSERT_TRUE(out.order) << out.order.error().sentence;
      EXPECT_EQ(out.order->id, c.order_id);
      EXPECT_FALSE(out.unknown);
    } else {
      ASSERT_FALSE(out.order) << out.order->id;
      EXPECT_TRUE(out.unknown);
      // An open outcome has the kind Failed and not Refused. Calling it a refusal would tell the
      // user that no order exists, which none of these answers proves.
      EXPECT_EQ(out.order.error().kind, AlpacaOrderError::Kind::Failed);
      EXPECT_EQ(out.order.error().sentence, c.unknown);
    }
    const auto asked = lookups();
    // Exactly one lookup, also when it fails with 500 or 503: it is not repeated in the hope of a
    // better answer.
    ASSERT_EQ(asked.size(), c.looked_up ? 1u : 0u);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].query, "client_order_id=" + std::string(kTicketId));
    }
    EXPECT_TRUE(elsewhere_.requests().empty());
  }
}

// A host that reads the order and resets the connection before answering gets one copy per
// submission: the resubmission goes on the connection the lookup kept alive, and when that one
// dies under it too it is not sent again.
TEST_F(AlpacaPlacement, AnOrderTheHostReadsAndResetsIsSentOncePerSubmission) {
  server_.route("POST", "/v2/orders", Reply::reset_connection());
  server_.route("GET", "/v2/orders:by_client_order_id", Reply::status_only(404));
  // All three submissions share this client; with a new one each time there would be no kept-alive
  // connection for the second and third POST to go out on.
  const auto client = endpoint();
  for (std::size_t submission = 1; submission <= 3; ++submission) {
    SCOPED_TRACE(submission);
    auto out = place_on(client);
    ASSERT_FALSE(out.order);
    EXPECT_TRUE(out.unknown);
    EXPECT_EQ(out.order.error().sentence, kOrderFateOpen);
    const auto posts = copies("POST", "/v2/orders");
    ASSERT_EQ(posts.size(), submission);
    // on_connection is the request's position on its connection. The first POST opens one and is
    // reset; the lookup opens another and leaves it alive, so the second POST is number 2 there.
    // After that reset the next lookup opens a connection again, and the third POST is number 2 as
    // well.
    EXPECT_EQ(posts.back().on_connection, submission == 1 ? 1u : 2u);
    EXPECT_EQ(lookups().size(), 1u);
  }
}

// A cancel is sent once as the order is, and a redirect of it or of a lookup is not followed.
TEST_F(AlpacaPlacement, ACancelGoesOutOnceAndNoRedirectIsFollowed) {
  const auto client = endpoint();
  server_.route("GET", "/v2/orders:by_client_order_id", Reply::status_only(404));
  auto none = kova::testkit::block_on(runtime_, order_by_client_id(client, std::string(kTicketId), {}, kListDay));
  // Three layers are checked in turn: block_on finished, the lookup did not fail, and it found no
  // order. A 404 is thus a successful lookup with an empty result.
  ASSERT_TRUE(none && *none && !**none);  // the lookup's connection stays open

  // The DELETE goes out on a connection that already carried a request. That is where HTTP clients
  // commonly resend on their own when the peer closes it, so a single DELETE in the log shows that
  // this one does not.
  server_.route("DELETE", "/v2/orders/a-1", Reply::reset_connection());
  server_.route("GET", "/v2/orders/a-1", Reply::status_only(500));
  auto reset = kova::testkit::block_on(runtime_, cancel_order(client, "a-1", {}, kListDay)).value();
  ASSERT_FALSE(reset.answer);
  EXPECT_TRUE(reset.open);
  EXPECT_EQ(reset.answer.error().sentence, kCancelFateOpen);
  const auto deletes = copies("DELETE", "/v2/orders/a-1");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].on_connection, 2u);  // on the lookup's kept-alive connection

  elsewhere_.route("*", "/v2/orders*", Reply::json(placed_json(kTicketId)));
  server_.route("DELETE", "/v2/orders/a-1", Reply::redirect(307, elsewhere_.base_url() + "/v2/orders/a-1"));
  auto moved = kova::testkit::block_on(runtime_, cancel_order(client, "a-1", {}, kListDay)).value();
  ASSERT_FALSE(moved.answer);
  // A redirect of a cancel is an answer and ends as a refusal with its status, not as an open
  // outcome. Placing an order treats the same 307 differently: there it is looked up and may stay
  // open.
  EXPECT_FALSE(moved.open);
  EXPECT_EQ(moved.answer.error().kind, AlpacaOrderError::Kind::Refused);
  EXPECT_EQ(moved.answer.error().sentence, "Alpaca answered 307 to the order.");
  EXPECT_EQ(moved.answer.error().status, 307);
  server_.route("GET", "/v2/orders:by_client_order_id",
                Reply::redirect(307, elsewhere_.base_url() + "/v2/orders:by_client_order_id"));
  auto looked = kova::testkit::block_on(runtime_, order_by_client_id(client, std::string(kTicketId), {}, kListDay));
  ASSERT_TRUE(looked);
  // A redirected lookup must fail. Reporting it as "no order" would look the same as the 404 above
  // and claim something the answer does not say.
  ASSERT_FALSE(*looked);
  EXPECT_EQ(looked->error().sentence, "Alpaca answered 307 to the order.");
  server_.route("GET", "/v2/orders", Reply::redirect(302, elsewhere_.base_url() + "/v2/orders"));
  auto listed = kova::testkit::block_on(runtime_, recent_orders(client, 10, {}, kListDay));
  ASSERT_TRUE(listed);
  ASSERT_FALSE(*listed);
  EXPECT_EQ(listed->error().sentence, "Alpaca answered 302 to the order.");
  EXPECT_TRUE(elsewhere_.requests().empty());

  // A 204 has no body, and the cancel still counts as accepted: here the status alone is enough,
  // unlike a placed order, which has to be shown.
  server_.route("DELETE", "/v2/orders/a-1", Reply::status_only(204));
  auto cancelled = kova::testkit::block_on(runtime_, cancel_order(client, "a-1", {}, kListDay)).value();
  EXPECT_TRUE(cancelled.answer) << cancelled.answer.error().sentence;
  EXPECT_FALSE(cancelled.open);
}

// A cancel Alpaca had and never answered is open: one lookup of the order tells what came of it,
// and no second cancel goes out. One that never reached Alpaca is not open and looks nothing up.
TEST_F(AlpacaPlacement, ACancelAlpacaHadAndNeverAnsweredIsSettledByOneLookup) {
  struct Case {
    const char* name;
    Reply cancelled;
    std::optional<Reply> looked_up;  // none: no lookup expected
    bool open;
    std::optional<std::string> status;  // the order the lookup shows
  };
  const Case cases[] = {
      {"read and reset, shown cancelled", Reply::reset_connection(),
       Reply::json(order_json(kTicketId, "AAPL", "buy", "1", "a-1", "canceled")), true, "canceled"},
      {"read and reset, still new", Reply::reset_connection(),
       Reply::json(order_json(kTicketId, "AAPL", "buy", "1", "a-1", "new")), true, "new"},
      {"read and reset, filled meanwhile", Reply::reset_connection(),
       Reply::json(order_json(kTicketId, "AAPL", "buy", "1", "a-1", "filled")), true, "filled"},
      {"read and reset, lookup 404", Reply::reset_connection(), Reply::status_only(404), true, std::nullopt},
      {"read and reset, lookup reset too", Reply::reset_connection(), Reply::reset_connection(), true, std::nullopt},
      {"read and reset, lookup unreadable", Reply::reset_connection(), Reply::json("{"), true, std::nullopt},
      // An answer about another order is not this order's state.
      {"read and reset, lookup shows another order", Reply::reset_connection(),
       Reply::json(order_json(kTicketId, "AAPL", "buy", "1", "a-2", "canceled")), true, std::nullopt},
      {"read and reset, lookup redirected", Reply::reset_connection(),
       Reply::redirect(307, elsewhere_.base_url() + "/v2/orders/a-1"), true, std::nullopt},
      {"answer cut after its status", cut(Reply::json(order_json(kTicketId, "AAPL", "buy", "1", "a-1", "canceled"))),
       Reply::json(order_json(kTicketId, "AAPL", "buy", "1", "a-1", "canceled")), true, "canceled"},
      {"refused", status_answer(422, R"({"message":"order is not cancelable"})"), std::nullopt, false, std::nullopt},
  };
  elsewhere_.route("*", "/v2/orders*", Reply::json(order_json(kTicketId, "AAPL", "buy", "1", "a-1", "canceled")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, so the counts below belong to that row alone and no connection
    // carries over. The host that redirects point to is shared, and is checked once after the
    // loop.
    testkit::FakeServer host;
    host.route("DELETE", "/v2/orders/a-1", c.cancelled);
    host.route("GET", "/v2/orders/a-1", c.looked_up.value_or(Reply::status_only(418)));
    auto built = build_trading_endpoint("key-1", "s3cr3t", TradingClientOptions{host.base_url(), 5s, "kova.orders"});
    ASSERT_TRUE(built);
    auto out = kova::testkit::block_on(runtime_, cancel_order(*built, "a-1", {}, kListDay)).value();
    ASSERT_FALSE(out.answer);
    EXPECT_EQ(out.open, c.open);
    if (c.open) {
      EXPECT_EQ(out.answer.error().sentence, kCancelFateOpen);
    }
    if (c.status) {
      ASSERT_TRUE(out.looked_up);
      EXPECT_EQ(out.looked_up->id, "a-1");
      EXPECT_EQ(out.looked_up->status, *c.status);
    } else {
      EXPECT_FALSE(out.looked_up);
    }
    std::size_t deletes = 0;
    std::size_t lookups = 0;
    for (const auto& r : host.requests()) {
      // Each comparison adds 0 or 1. The lookup here goes by the order's own path, not by client
      // order id as it does after a placement.
      deletes += r.method == "DELETE";
      lookups += r.method == "GET" && r.path == "/v2/orders/a-1";
    }
    EXPECT_EQ(deletes, 1u);
    EXPECT_EQ(lookups, c.looked_up ? 1u : 0u);
  }
  EXPECT_TRUE(elsewhere_.requests().empty());

  // Nobody listening: the cancel never left, so nothing is open and nothing is looked up.
  std::uint16_t dead_port = 0;
  {
    // Started only to obtain a port: once the block ends the server is gone, and nothing listens
    // on the number it had.
    testkit::FakeServer gone;
    dead_port = gone.port();
  }
  auto built = build_trading_endpoint("key-1", "s3cr3t",
                                      TradingClientOptions{"http://127.0.0.1:" + std::to_string(dead_port), 5s});
  ASSERT_TRUE(built);
  auto refused = kova::testkit::block_on(runtime_, cancel_order(*built, "a-1", {}, kListDay)).value();
  ASSERT_FALSE(refused.answer);
  EXPECT_FALSE(refused.open);
  EXPECT_EQ(refused.answer.error().sentence, kOrderUnreachable);
}

TEST_F(AlpacaPlacement, ALookupThatTimesOutAfterADuplicateLeavesTheOutcomeOpen) {
  server_.route("POST", "/v2/orders", status_answer(422, R"({"message":"client_order_id must be unique"})"));
  // The lookup would show the ticket's own order, but after 3 s against a limit of 300 ms. The
  // duplicate refusal arrives at once, so it is the lookup alone that runs out of time, and
  // replayed stays true because the refusal was read.
  server_.route("GET", "/v2/orders:by_client_order_id", Reply::json(placed_json(kTicketId)).after(3s));
  auto out = place(300ms);
  ASSERT_FALSE(out.order);
  EXPECT_TRUE(out.unknown);
  EXPECT_TRUE(out.replayed);
  EXPECT_EQ(out.order.error().sentence, kOrderFateOpen);
}

// The order request went out and its answer did not come in time (Alpaca made the order and
// answers after the limit, or never): Alpaca may hold the order, so one lookup decides.
TEST_F(AlpacaPlacement, ARequestThatWentOutAndGotNoAnswerIsLookedUpOnce) {
  const std::string mine = placed_json(kTicketId);
  struct Case {
    const char* name;
    Reply posted;
    Reply looked_up;
    std::string_view order_id;  // empty: the outcome is open
  };
  const Case cases[] = {
      {"answered late, found", Reply::json(mine).after(3s), Reply::json(mine), "a-1"},
      {"answered late, not found", Reply::json(mine).after(3s), Reply::status_only(404), {}},
      {"never answered, lookup fails", Reply{.never = true}, Reply::status_only(503), {}},
      {"never answered, another side", Reply{.never = true}, Reply::json(order_json(kTicketId, "AAPL", "sell", "1")),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("POST", "/v2/orders", c.posted);
    server_.route("GET", "/v2/orders:by_client_order_id", c.looked_up);
    // The limit applies to each request and not to the placement as a whole: in the first row the
    // POST uses up its 300 ms, and the lookup after it still has time to find the order.
    auto out = place(300ms);
    EXPECT_FALSE(out.replayed);
    if (!c.order_id.empty()) {
      ASSERT_TRUE(out.order) << out.order.error().sentence;
      EXPECT_EQ(out.order->id, c.order_id);
      EXPECT_FALSE(out.unknown);
    } else {
      ASSERT_FALSE(out.order);
      EXPECT_TRUE(out.unknown);
      EXPECT_EQ(out.order.error().sentence, kOrderFateOpen);
    }
    EXPECT_EQ(lookups().size(), 1u);
  }
}

// A request that never left (nobody listening) cannot have placed anything: its transport
// sentence, no lookup, not an open outcome.
TEST_F(AlpacaPlacement, ARequestThatNeverLeftKeepsItsTransportSentence) {
  std::uint16_t dead_port = 0;
  {
    testkit::FakeServer gone;
    dead_port = gone.port();
  }
  auto built = build_trading_endpoint("key-1", "s3cr3t",
                                      TradingClientOptions{"http://127.0.0.1:" + std::to_string(dead_port), 2s,
                                                           "kova.orders"});
  ASSERT_TRUE(built);
  OrderSubmission order;
  order.client_order_id = std::string(kTicketId);
  order.symbol = "AAPL";
  order.signed_quantity = Decimal::parse("1").value();
  auto out = kova::testkit::block_on(runtime_, place_order(*built, std::move(order), {}, kListDay)).value();
  ASSERT_FALSE(out.order);
  EXPECT_FALSE(out.unknown);
  // The kind is Failed here as it is for an open outcome, so callers have to read unknown, not the
  // kind, to learn whether an order may exist.
  EXPECT_EQ(out.order.error().kind, AlpacaOrderError::Kind::Failed);
  EXPECT_EQ(out.order.error().sentence, kOrderUnreachable);
}

// The token that fires while a written order or cancel waits for its answer (the end of Kova)
// cannot say Alpaca did not act: the outcome is open, never a refusal. The lookup runs under the
// same token, which leaves it no time. An order still queued behind the host's busy places when
// its token fires never left, and stays a refusal.
TEST_F(AlpacaPlacement, ATokenThatFiresOnceTheRequestWasWrittenLeavesItOpen) {
  server_.route("POST", "/v2/orders", Reply{.never = true});
  server_.route("DELETE", "/v2/orders/a-1", Reply{.never = true});
  server_.route("GET", "/v2/orders*", Reply::json(placed_json(kTicketId)));
  // A limit of 20 s keeps the time limit out of the way: the tokens fire long before it, so they
  // are what ends these calls.
  const auto client = endpoint(20s);
  OrderSubmission order;
  order.client_order_id = std::string(kTicketId);
  order.symbol = "AAPL";
  order.signed_quantity = Decimal::parse("1").value();

  // Counts the calls of the function passed to place_order, which runs when the order has been
  // written. It is atomic because that can happen on another thread than the test's.
  std::atomic<int> written{0};
  async::CancellationToken token;
  std::jthread firing([&] {
    // The server having the request proves that it was written, and this is the condition under
    // which a fired token must leave the outcome open.
    server_.wait_for_requests(1);
    token.cancel();
  });
  auto out = kova::testkit::block_on(runtime_, place_order(client, order, token, kListDay, [&] { ++written; })).value();
  firing.join();
  ASSERT_FALSE(out.order);
  EXPECT_TRUE(out.unknown);
  EXPECT_EQ(out.order.error().kind, AlpacaOrderError::Kind::Failed);
  EXPECT_EQ(out.order.error().sentence, kOrderFateOpen);
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(copies("POST", "/v2/orders").size(), 1u);
  EXPECT_TRUE(lookups().empty());

  async::CancellationToken cancel_token;
  std::jthread firing_cancel([&] {
    // The count runs from the start of the test: the POST was the first request and no lookup
    // followed it, so the second is the DELETE. A lookup sent in between would fire this token too
    // early.
    server_.wait_for_requests(2);
    cancel_token.cancel();
  });
  auto cut = kova::testkit::block_on(runtime_, cancel_order(client, "a-1", cancel_token, kListDay)).value();
  firing_cancel.join();
  ASSERT_FALSE(cut.answer);
  EXPECT_TRUE(cut.open);
  EXPECT_EQ(cut.answer.error().sentence, kCancelFateOpen);
  EXPECT_FALSE(cut.looked_up);
  EXPECT_EQ(copies("DELETE", "/v2/orders/a-1").size(), 1u);

  // Six orders that are never answered hold every place the host has; a seventh waits for one.
  std::vector<async::JoinHandle<PlacementOutcome>> holding;
  // One token for all six holding orders, so a single cancel releases them at the end.
  async::CancellationToken held;
  for (int i = 0; i < 6; ++i) {
    OrderSubmission other = order;
    other.client_order_id = "kova-holding-" + std::to_string(i);
    holding.push_back(runtime_.spawn(place_order(client, std::move(other), held, kListDay)));
  }
  // Two requests from the steps above and the six held orders. Waiting for all of them makes sure
  // the places are taken before the seventh order is spawned.
  ASSERT_TRUE(server_.wait_for_requests(2 + 6));
  std::atomic<int> queued_written{0};
  async::CancellationToken queued_token;
  auto queued = runtime_.spawn(place_order(client, order, queued_token, kListDay, [&] { ++queued_written; }));
  // Can fire at once without waiting: whether the seventh order is already queued or has not begun
  // to run, it has not been written, and both lead to the same refusal.
  queued_token.cancel();
  auto refused = queued.join_blocking().value();
  ASSERT_FALSE(refused.order);
  EXPECT_FALSE(refused.unknown);
  EXPECT_EQ(refused.order.error().sentence, kRequestCancelled);
  EXPECT_EQ(queued_written.load(), 0);
  // Has to come before the joins below, which would otherwise wait for the 20 s limit. These six
  // were written, so each ends open, in contrast to the queued one.
  held.cancel();
  for (auto& h : holding) EXPECT_TRUE(h.join_blocking().value().unknown);
  // One order from the first step and the six held ones; an eighth would mean that the cancelled,
  // queued order went out after all.
  EXPECT_EQ(copies("POST", "/v2/orders").size(), 1u + 6u);
}

TEST(AlpacaTicketOrder, AnOrderIsTheTicketsOnlyWhenItsIdSymbolSideAndQuantityAre) {
  OrderSubmission sell;
  sell.client_order_id = "kova-s";
  sell.symbol = "AAPL250117C00150000";
  sell.signed_quantity = Decimal::parse("-2.5").value();
  const auto raw = [](std::optional<std::string> id, std::optional<std::string> symbol,
                      std::optional<std::string> side, std::optional<std::string> qty) {
    RawOrder r;
    r.id = "a-1";
    r.client_order_id = std::move(id);
    r.symbol = std::move(symbol);
    r.side = std::move(side);
    r.qty = std::move(qty);
    return r;
  };
  struct Case {
    const char* name;
    RawOrder order;
    bool mine;
  };
  // The fields are not compared alike. Blanks around them are ignored, but letter case matters for
  // the client order id and not for symbol or side. Quantities are compared as numbers, so "2.50"
  // equals 2.5, while "-2.5" does not, because the side already carries the direction.
  const Case cases[] = {
      {"the same", raw("kova-s", "AAPL250117C00150000", "sell", "2.5"), true},
      {"letters and blanks", raw(" kova-s ", " aapl250117c00150000", " Sell ", "2.50"), true},
      {"another id", raw("kova-t", "AAPL250117C00150000", "sell", "2.5"), false},
      {"an id in other letters", raw("KOVA-S", "AAPL250117C00150000", "sell", "2.5"), false},
      {"no id", raw(std::nullopt, "AAPL250117C00150000", "sell", "2.5"), false},
      {"another symbol", raw("kova-s", "MSFT", "sell", "2.5"), false},
      {"no symbol", raw("kova-s", std::nullopt, "sell", "2.5"), false},
      {"the other side", raw("kova-s", "AAPL250117C00150000", "buy", "2.5"), false},
      {"no side", raw("kova-s", "AAPL250117C00150000", std::nullopt, "2.5"), false},
      {"another quantity", raw("kova-s", "AAPL250117C00150000", "sell", "500"), false},
      {"a signed quantity", raw("kova-s", "AAPL250117C00150000", "sell", "-2.5"), false},
      {"no quantity", raw("kova-s", "AAPL250117C00150000", "sell", std::nullopt), false},
      {"an unreadable quantity", raw("kova-s", "AAPL250117C00150000", "sell", "two"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_ticket_order(c.order, sell), c.mine);
  }
}

// A lookup of a ticket's order counts only when it answers the ticket's own order: another
// order, whatever its status says, fails the lookup instead of being taken for this one.
TEST_F(AlpacaPlacement, ALookupOfATicketAnswersOnlyTheTicketsOwnOrder) {
  OrderSubmission ticket;
  ticket.client_order_id = std::string(kTicketId);
  ticket.symbol = "AAPL";
  ticket.signed_quantity = Decimal::parse("1").value();
  struct Case {
    const char* name;
    Reply answer;
    std::optional<std::string> found;  // the order id found; none: no order, or failed
    std::optional<std::string> failure;
  };
  // The first row's order has the id a-9, which the ticket knows nothing about: Alpaca's own id is
  // returned but takes no part in the comparison.
  const Case cases[] = {
      {"its own order", Reply::json(order_json(kTicketId, "AAPL", "buy", "1", "a-9")), "a-9", std::nullopt},
      {"none under its id", Reply::status_only(404), std::nullopt, std::nullopt},
      {"another client order id", Reply::json(order_json("kova-20250110T153000-00000000000000b2", "AAPL", "buy", "1")),
       std::nullopt, std::string(kNotTheTicketsOrder)},
      {"another symbol", Reply::json(order_json(kTicketId, "MSFT", "buy", "1")), std::nullopt,
       std::string(kNotTheTicketsOrder)},
      {"the other side", Reply::json(order_json(kTicketId, "AAPL", "sell", "1")), std::nullopt,
       std::string(kNotTheTicketsOrder)},
      {"another quantity", Reply::json(order_json(kTicketId, "AAPL", "buy", "3")), std::nullopt,
       std::string(kNotTheTicketsOrder)},
      {"a failure", Reply::status_only(500), std::nullopt, "Alpaca answered 500 to the order."},
  };
  const auto client = endpoint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", "/v2/orders:by_client_order_id", c.answer);
    auto looked = kova::testkit::block_on(runtime_, ticket_order_by_client_id(client, ticket, {}, kListDay)).value();
    if (c.failure) {
      ASSERT_FALSE(looked);
      EXPECT_EQ(looked.error().sentence, *c.failure);
      continue;
    }
    ASSERT_TRUE(looked) << looked.error().sentence;
    // Compares presence first, so that the dereference below is reached only when an order is
    // really there.
    ASSERT_EQ(looked->has_value(), c.found.has_value());
    if (c.found) {
      EXPECT_EQ((*looked)->id, *c.found);
    }
  }
}

// The counterpart of the lookup table: these answers state that no order was made, so they are
// passed on as they are, with no lookup. The 404 row names client_order_id without calling it a
// duplicate, and so must not be treated as one.
TEST_F(AlpacaPlacement, RefusalsStayRefusals) {
  struct Case {
    Reply posted;
    AlpacaOrderError::Kind kind;
    std::string_view sentence;
  };
  const Case cases[] = {
      {status_answer(422, R"({"message":"insufficient buying power"})"), AlpacaOrderError::Kind::Refused,
       "insufficient buying power."},
      {status_answer(404, R"({"message":"client_order_id is too long"})"), AlpacaOrderError::Kind::Refused,
       "client_order_id is too long."},
      {Reply::status_only(403), AlpacaOrderError::Kind::CredentialsRejected, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    server_.route("POST", "/v2/orders", c.posted);
    auto out = place();
    ASSERT_FALSE(out.order);
    EXPECT_FALSE(out.unknown);
    EXPECT_FALSE(out.replayed);
    EXPECT_EQ(out.order.error().kind, c.kind);
    EXPECT_EQ(out.order.error().sentence, c.sentence);
    // Called in every row, which also moves the mark forward, so a lookup is reported in the row
    // that caused it.
    EXPECT_TRUE(lookups().empty());
  }
}

}  // namespace
}  // namespace kova::provider::alpaca::trading
