// The order and paper book commands through the real executable against an Alpaca fake: a
// preview, two submissions of one token (one order sent, the second replayed), an expired token,
// the orders view with the application's own events, a cancel, and the paper account, a fill
// recorded and deleted, and the portfolio.
#include <gtest/gtest.h>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using test_support::HeadlessApp;

// A field that is missing, null or not a string gives a marker text, so a comparison fails with a
// readable message instead of reading through a null pointer.
std::string field_text(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

// The order as Alpaca describes it, matching the ticket of previewed_ticket. "kova-x" stands where
// the client order id goes. The handlers and tests below find and replace exact pieces of this
// text with fixed lengths, so a change to its wording or spacing has to be made there too.
constexpr const char* kPlacedOrder =
    R"({"id":"a-1","client_order_id":"kova-x","symbol":"AAPL250117C00150000","asset_class":"us_option",)"
    R"("side":"buy","qty":"1","filled_qty":"0","type":"limit","limit_price":"2.5","time_in_force":"day",)"
    R"("status":"accepted","submitted_at":"2025-01-10T15:30:00Z"})";

// The lookup by client order id, answering the order Alpaca holds under the id asked for.
testkit::Handler holds(std::string order) {
  // The handler keeps the order unchanged and edits a copy for each request, so "kova-x" is there
  // to be found every time. The id is everything after the first '=' in the query, so this works
  // only while the lookup sends that single parameter: client_order_id=kova-1 gives kova-1.
  return [order = std::move(order)](const testkit::RecordedRequest& r) {
    std::string body = order;
    body.replace(body.find("kova-x"), 6, r.query.substr(r.query.find('=') + 1));
    return testkit::Reply::json(std::move(body));
  };
}

// Alpaca taking the order: the answer describes the order it made under the id it was sent.
testkit::Handler takes(std::string order) {
  return [order = std::move(order)](const testkit::RecordedRequest& r) {
    std::string body = order;
    const auto at = r.body.find(R"("client_order_id":")");
    // A request without a client order id is answered with "kova-x" left in place, which belongs
    // to no ticket.
    if (at != std::string::npos) {
      // 19 is the length of "client_order_id":" with its quotes and colon, so the id starts there
      // and runs to the next quote.
      const auto from = at + 19;
      body.replace(body.find("kova-x"), 6, r.body.substr(from, r.body.find('"', from) - from));
    }
    return testkit::Reply::json(std::move(body));
  };
}


// Alpaca's paper account, without positions or orders.
void serve_account(testkit::FakeServer& alpaca) {
  // These are the answers connecting needs. Tests set a route again later to change what the same
  // path answers from then on, as they do with the empty order list.
  alpaca.route("GET", "/v2/account",
               testkit::Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  alpaca.route("GET", "/v2/positions", testkit::Reply::json("[]"));
  alpaca.route("GET", "/v2/orders", testkit::Reply::json("[]"));
}

// Alpaca refusing a client order id it already holds.
testkit::Reply duplicate_refusal() {
  auto duplicate = testkit::Reply::json(R"({"code":40010001,"message":"client_order_id must be unique"})");
  // The JSON reply is built first and then given its status, since the refusal needs both the body
  // with Alpaca's message and the 422.
  duplicate.status = 422;
  return duplicate;
}

// A previewed ticket to buy one AAPL option, as the arguments of submit_order.
std::string previewed_ticket(HeadlessApp& kova) {
  // Every call previews anew and so returns a token of its own. The Alpaca paper account has to be
  // connected before.
  auto preview = kova.call("preview_order", R"({"intent":{"symbol":"AAPL250117C00150000","quantity":"1",)"
                                            R"("orderType":"limit","timeInForce":"day","limitPrice":"2.50"}})");
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(preview.ok) << preview.line;
  return R"({"input":{"token":")" + field_text(preview.result, "token") + R"("}})";
}

// One run in which each step builds on the events left by the one before, so the order of the
// calls matters for the audit counts.
TEST(OrdersEndToEnd, PreviewSubmitTwiceViewAndCancel) {
  testkit::FakeServer alpaca;
  alpaca.route("GET", "/v2/account",
               testkit::Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  alpaca.route("GET", "/v2/positions", testkit::Reply::json("[]"));
  // Answers under the id the app sent, so the order is recognised as this ticket's and the
  // submission counts as accepted.
  alpaca.route("POST", "/v2/orders", takes(kPlacedOrder));
  alpaca.route("GET", "/v2/orders", testkit::Reply::json(std::string("[") + kPlacedOrder + "]"));
  alpaca.route("DELETE", "/v2/orders/a-1", testkit::Reply::status_only(204));
  // The trade updates stream opens in two steps: the message with "auth" is answered as
  // authorized, and whatever else arrives is answered as a subscription to trade_updates.
  alpaca.websocket("/stream", testkit::WsRoute{.on_message = [](const testkit::Frame& f) {
                     if (f.data.find("\"auth\"") != std::string::npos)
                       return std::vector<testkit::Frame>{
                           {testkit::FrameKind::Text, R"({"stream":"authorization","data":{"status":"authorized"}})"}};
                     return std::vector<testkit::Frame>{
                         {testkit::FrameKind::Text, R"({"stream":"listening","data":{"streams":["trade_updates"]}})"}};
                   }});
  // The fake's address has to be known when the app starts; the account is connected only once the
  // app is ready.
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");

  // The symbol comes in lower case with blanks around it and the price as 2.50, to show in the
  // confirmation that both are put into their normal form.
  auto preview = kova.call("preview_order", R"({"intent":{"symbol":" aapl250117c00150000 ","quantity":"1",)"
                                            R"("orderType":"limit","timeInForce":"day","limitPrice":"2.50"}})");
  ASSERT_TRUE(preview.ok) << preview.line;
  // The estimate is quantity times limit price times the 100 shares of a US option contract: 1 x
  // 2.5 x 100 = 250.
  EXPECT_EQ(field_text(preview.result, "confirmation"), "Confirm BUY 1 AAPL250117C00150000 limit 2.5 DAY \u00b7 about 250 USD");
  EXPECT_EQ(field_text(preview.result, "broker"), "alpaca");
  const std::string token = field_text(preview.result, "token");

  const std::string submit = R"({"input":{"token":")" + token + R"("}})";
  auto first = kova.call("submit_order", submit);
  ASSERT_TRUE(first.ok) << first.line;
  EXPECT_EQ(field_text(*first.result.find("order"), "id"), "a-1");
  EXPECT_FALSE(first.result.find("replayed")->as_bool());
  // The input may also come as an array holding the token. It reads as the same ticket, so the
  // order already made is answered and marked as replayed.
  auto second = kova.call("submit_order", R"({"input":[")" + token + R"("]})");
  ASSERT_TRUE(second.ok) << second.line;
  EXPECT_TRUE(second.result.find("replayed")->as_bool());
  std::size_t posts = 0;
  // Each comparison adds 0 or 1, counting the orders that reached Alpaca over both submissions.
  for (const auto& r : alpaca.requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1u);

  auto expired = kova.call("submit_order", R"({"input":{"token":"tok-never"}})");
  // A token that was never issued is treated like an expired one. The command itself succeeds and
  // carries the refusal in its result, unlike the failed calls further down.
  ASSERT_TRUE(expired.ok) << expired.line;
  EXPECT_EQ(field_text(*expired.result.find("refusal"), "message"),
            "This ticket has expired. Check the price and confirm again.");

  auto view = kova.call("get_orders", R"({"request":{"limit":500}})");
  ASSERT_TRUE(view.ok) << view.line;
  EXPECT_EQ(field_text(*view.result.find("broker"), "broker"), "alpaca");
  EXPECT_EQ(view.result.find("orders")->as_array().size(), 1u);
  // The replayed submission and the expired ticket add nothing to the audit, so it stays at two
  // events.
  EXPECT_EQ(view.result.find("audit")->as_array().size(), 2u);
  bool clamped = false;
  for (const auto& r : alpaca.requests()) {
    // The view was asked for 500 orders but Alpaca is asked for 200 at most. All requests are
    // searched, because other reads of the same path may be among them.
    clamped = clamped || (r.path == "/v2/orders" && r.query == "status=all&limit=200&direction=desc&nested=false");
  }
  EXPECT_TRUE(clamped);
  // The limit has no default: a request without it fails as a command.
  auto missing_limit = kova.call("get_orders", R"({"request":{}})");
  EXPECT_FALSE(missing_limit.ok);

  auto cancelled = kova.call("cancel_order", R"({"input":{"orderId":"a-1"}})");
  ASSERT_TRUE(cancelled.ok) << cancelled.line;
  const auto& audit = cancelled.result.find("audit")->as_array();
  // The two events from the submission and the two of the cancel. The newest comes first, so the
  // outcome stands before the request that led to it.
  ASSERT_GE(audit.size(), 4u);
  EXPECT_EQ(field_text(audit[0], "event"), "canceled");
  EXPECT_EQ(field_text(audit[1], "event"), "cancelRequested");
  // Order ids are compared by exact case, so "A-1" is not the order "a-1" and the cancel is
  // refused.
  auto unknown = kova.call("cancel_order", R"({"input":{"orderId":"A-1"}})");
  ASSERT_FALSE(unknown.ok);
  EXPECT_NE(unknown.line.find("broker_action_refused"), std::string::npos);
}

// Runs two tickets through the same course: the first answer leaves the outcome open, then the
// routes change as if the order had turned up, and the same ticket finds it.
TEST(OrdersEndToEnd, ATicketRetriedAfterATimeOutOrAServerFailureAnswersTheOneOrder) {
  testkit::FakeServer alpaca;
  serve_account(alpaca);
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");
  const testkit::Reply duplicate = duplicate_refusal();

  // The order is made, but its answer comes after the order request's 15 s limit: the request
  // went out, so Alpaca may hold the order and one lookup asks; not shown yet, the outcome is open.
  alpaca.route("POST", "/v2/orders", testkit::Reply::json(kPlacedOrder).after(std::chrono::seconds(20)));
  alpaca.route("GET", "/v2/orders:by_client_order_id", testkit::Reply::status_only(404));
  const auto slow = previewed_ticket(kova);
  // The call may take 40 s, longer than both the order request's 15 s limit and the 20 s delay, so
  // it is the app's own limit that ends the wait and not the test's.
  auto timed_out = kova.call("submit_order", slow, "main", std::chrono::seconds(40));
  ASSERT_TRUE(timed_out.ok) << timed_out.line;
  EXPECT_TRUE(timed_out.result.find("refusal")->is_null()) << timed_out.line;
  EXPECT_EQ(field_text(timed_out.result, "unknown"),
            "Kova cannot tell whether Alpaca placed this order. It may be live. Check Alpaca before placing it again "
            "\u2014 submitting this ticket again is safe, because it carries the same order id.");
  std::size_t lookups = 0;
  // Counted before the ticket is submitted again, because that may look the order up once more.
  for (const auto& r : alpaca.requests()) lookups += r.path == "/v2/orders:by_client_order_id";
  EXPECT_EQ(lookups, 1u);
  auto view = kova.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(view.ok) << view.line;
  // The open outcome is an event of its own in the blotter, and as the newest it comes first.
  EXPECT_EQ(field_text(view.result.find("audit")->as_array().at(0), "event"), "unknown") << view.line;
  alpaca.route("POST", "/v2/orders", duplicate);
  // From here on Alpaca holds the order: it refuses the id as a duplicate and shows the order
  // under whatever id is looked up.
  alpaca.route("GET", "/v2/orders:by_client_order_id", holds(kPlacedOrder));
  auto retried = kova.call("submit_order", slow);
  ASSERT_TRUE(retried.ok) << retried.line;
  EXPECT_EQ(field_text(*retried.result.find("order"), "id"), "a-1") << retried.line;
  // Marked as replayed because the order came from the earlier submission, although that one could
  // not confirm it.
  EXPECT_TRUE(retried.result.find("replayed")->as_bool());

  // A server failure, and the order not found yet: the outcome is open, not refused.
  auto failure = testkit::Reply::json(R"({"message":"internal server error"})");
  failure.status = 500;
  alpaca.route("POST", "/v2/orders", failure);
  alpaca.route("GET", "/v2/orders:by_client_order_id", testkit::Reply::status_only(404));
  // A fresh ticket, since the first one is already settled with an order.
  const auto failed = previewed_ticket(kova);
  auto open = kova.call("submit_order", failed);
  ASSERT_TRUE(open.ok) << open.line;
  EXPECT_TRUE(open.result.find("refusal")->is_null()) << open.line;
  // Here Alpaca did answer, so the sentence names the status 500, while the timeout above has no
  // status to name.
  EXPECT_EQ(field_text(open.result, "unknown"),
            "Alpaca answered 500 to the order, so Kova cannot tell whether it was placed. Submitting this ticket again "
            "is safe: it carries the same order id.");
  alpaca.route("POST", "/v2/orders", duplicate);
  alpaca.route("GET", "/v2/orders:by_client_order_id", holds(kPlacedOrder));
  auto replayed = kova.call("submit_order", failed);
  ASSERT_TRUE(replayed.ok) << replayed.line;
  EXPECT_EQ(field_text(*replayed.result.find("order"), "id"), "a-1") << replayed.line;
  EXPECT_TRUE(replayed.result.find("replayed")->as_bool());
}

// Answers after which Alpaca may hold the order: a duplicate refusal whose lookup fails, a 2xx
// whose body is cut (short, or by the connection) or names no order, a lookup that shows another
// ticket's order. None is
// recorded as a refusal; each resubmission looks the order up again and finds it.
TEST(OrdersEndToEnd, AnOrderAlpacaMayHoldIsAnsweredOpenNeverRefused) {
  testkit::FakeServer alpaca;
  serve_account(alpaca);
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");
  const testkit::Reply duplicate = duplicate_refusal();
  // Makes a lookup handler that answers with a bare status: 500 and 503 for a lookup that fails,
  // 404 for an order that is not found.
  const auto failing = [](int status) {
    return [status](const testkit::RecordedRequest&) { return testkit::Reply::status_only(status); };
  };
  // An order that fits the ticket in every field but the client order id. It must not be taken for
  // this ticket's.
  const auto another = [](const testkit::RecordedRequest&) {
    std::string body = kPlacedOrder;
    body.replace(body.find("kova-x"), 6, "kova-20250110T153000-ffffffffffffffff");
    return testkit::Reply::json(std::move(body));
  };
  // This ticket's client order id on an order that is not this ticket's (MSFT, sell 500).
  const auto stranger = [](const testkit::RecordedRequest& r) {
    std::string body = kPlacedOrder;
    // The id is made to match first, so only the symbol, side and quantity can give the order
    // away. The lengths are those of the replaced texts: 19 for the option symbol, 5 for "buy" and
    // 9 for "qty":"1", quotes included.
    body.replace(body.find("kova-x"), 6, r.query.substr(r.query.find('=') + 1));
    body.replace(body.find("AAPL250117C00150000"), 19, "MSFT");
    body.replace(body.find(R"("buy")"), 5, R"("sell")");
    body.replace(body.find(R"("qty":"1")"), 9, R"("qty":"500")");
    return testkit::Reply::json(std::move(body));
  };
  // Where a redirect of the order points: a host that would take it.
  testkit::FakeServer elsewhere;
  // This host answers like Alpaca, so a redirect that was followed would place an order here and
  // show up in its recorded requests.
  elsewhere.route("POST", "/v2/orders", takes(kPlacedOrder));
  // The first answer to the order, what the lookup then gives, and whether the open result is
  // marked as replayed.
  struct Case {
    const char* name;
    testkit::Reply posted;
    testkit::Handler looked_up;
    bool replayed;
  };
  auto cut = testkit::Reply::json(kPlacedOrder);
  // The connection ends inside the body, unlike the "2xx cut" case, whose reply arrives whole but
  // holds broken JSON.
  cut.cut_after = 10;
  // Replayed is true exactly where Alpaca refused a duplicate id, which says that it had seen the
  // id before. After a 2xx or a redirect this submission is still the first.
  const Case cases[] = {
      {"duplicate, lookup 500", duplicate, failing(500), true},
      {"2xx cut by the connection", cut, failing(500), false},
      {"duplicate, another ticket's order", duplicate, another, true},
      {"2xx cut", testkit::Reply::json(R"({"id":"a-1","client_order_id":"kov)"), failing(503), false},
      {"2xx without an id", testkit::Reply::json(R"({"symbol":"AAPL250117C00150000","status":"accepted"})"),
       failing(404), false},
      {"2xx with another ticket's filled order",
       testkit::Reply::json(R"({"id":"a-9","client_order_id":"kova-20250110T153000-ffffffffffffffff",)"
                            R"("symbol":"AAPL250117C00150000","asset_class":"us_option","side":"buy","qty":"1",)"
                            R"("filled_qty":"1","filled_avg_price":"2.5","type":"limit","limit_price":"2.5",)"
                            R"("time_in_force":"day","status":"filled"})"),
       failing(404), false},
      {"duplicate, this id on MSFT sell 500", duplicate, stranger, true},
      {"307 to a host that takes it", testkit::Reply::redirect(307, elsewhere.base_url() + "/v2/orders"),
       failing(404), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own ticket, so an order found for one case cannot answer the next. The app
    // and its blotter are shared by all.
    const std::string submit = previewed_ticket(kova);
    alpaca.route("POST", "/v2/orders", c.posted);
    alpaca.route("GET", "/v2/orders:by_client_order_id", c.looked_up);
    auto open = kova.call("submit_order", submit);
    ASSERT_TRUE(open.ok) << open.line;
    EXPECT_TRUE(open.result.find("refusal")->is_null()) << open.line;
    EXPECT_TRUE(open.result.find("order")->is_null()) << open.line;
    // The user reads the same words in every case, with neither an order nor a refusal beside
    // them.
    EXPECT_EQ(field_text(open.result, "unknown"),
              "Kova cannot tell whether Alpaca placed this order. It may be live. Check Alpaca before placing it "
              "again \u2014 submitting this ticket again is safe, because it carries the same order id.");
    EXPECT_EQ(open.result.find("replayed")->as_bool(), c.replayed);
    auto view = kova.call("get_orders", R"({"request":{"limit":10}})");
    ASSERT_TRUE(view.ok) << view.line;
    const auto& audit = view.result.find("audit")->as_array();
    ASSERT_FALSE(audit.empty());
    // The blotter grows from case to case; the first entry is the newest and so belongs to the
    // ticket just submitted.
    EXPECT_EQ(field_text(audit[0], "event"), "unknown") << view.line;
    // rfind with position 0 can match only at the start, so this checks that the detail begins
    // with these words.
    EXPECT_EQ(field_text(audit[0], "detail").rfind("Outcome unknown. ", 0), 0u) << view.line;
    EXPECT_TRUE(elsewhere.requests().empty());

    // The second half of each case: the order can now be found, and the ticket left open leads to
    // it.
    alpaca.route("POST", "/v2/orders", duplicate);
    alpaca.route("GET", "/v2/orders:by_client_order_id", holds(kPlacedOrder));
    auto found = kova.call("submit_order", submit);
    ASSERT_TRUE(found.ok) << found.line;
    EXPECT_EQ(field_text(*found.result.find("order"), "id"), "a-1") << found.line;
    EXPECT_TRUE(found.result.find("replayed")->as_bool());
  }
}

// An open outcome stays open in the blotter until the order shows up: its fill is then recorded
// as usual, after the unknown event, and the resubmission finds it.
TEST(OrdersEndToEnd, AFillSettlesAnOpenOutcomeAsUsual) {
  // Follows one ticket through the blotter and the journal: open after the submission, filled once
  // the order list shows it, then found when submitted again.
  testkit::FakeServer alpaca;
  serve_account(alpaca);
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");
  const std::string submit = previewed_ticket(kova);
  // Alpaca answers 200 with another ticket's order: not this ticket's, and not found yet.
  alpaca.route("POST", "/v2/orders", testkit::Reply::json(std::string(kPlacedOrder)));
  // With the lookup finding nothing either, neither answer tells what became of the ticket's
  // order.
  alpaca.route("GET", "/v2/orders:by_client_order_id", testkit::Reply::status_only(404));
  auto open = kova.call("submit_order", submit);
  ASSERT_TRUE(open.ok) << open.line;
  EXPECT_TRUE(open.result.find("order")->is_null()) << open.line;
  EXPECT_TRUE(open.result.find("refusal")->is_null()) << open.line;
  // The result names the client order id even while the outcome is open. The test needs it to
  // build a filled order that the app can match to this ticket.
  const std::string client_order_id = field_text(open.result, "clientOrderId");
  // The journal holds nothing of it yet: no fill, no refusal.
  const std::string journal_request = R"({"request":{"window":"oneYear","scope":{"kind":"local"}}})";
  auto before = kova.call("get_journal", journal_request);
  ASSERT_TRUE(before.ok) << before.line;
  EXPECT_TRUE(before.result.find("books")->as_array().empty()) << before.line;

  std::string filled = kPlacedOrder;
  // Turns the placed order into this ticket's filled one: its own id, one contract filled at 2.4,
  // and the status. The lengths 16 and 19 cover the replaced texts with their quotes.
  filled.replace(filled.find("kova-x"), 6, client_order_id);
  filled.replace(filled.find(R"("filled_qty":"0")"), 16, R"("filled_qty":"1","filled_avg_price":"2.4")");
  filled.replace(filled.find(R"("status":"accepted")"), 19, R"("status":"filled")");
  // The order list is where the fill shows up: the next view reads it and already has the fill in
  // its audit.
  alpaca.route("GET", "/v2/orders", testkit::Reply::json("[" + filled + "]"));
  auto view = kova.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(view.ok) << view.line;
  const auto& audit = view.result.find("audit")->as_array();
  ASSERT_GE(audit.size(), 3u) << view.line;
  // Newest first: the fill is added on top of the unknown event and does not replace it, so the
  // history still shows that the outcome was open.
  EXPECT_EQ(field_text(audit[0], "event"), "filled") << view.line;
  EXPECT_EQ(field_text(audit[0], "clientOrderId"), client_order_id);
  EXPECT_EQ(field_text(audit[1], "event"), "unknown") << view.line;
  EXPECT_EQ(field_text(audit[2], "event"), "intent") << view.line;
  // The fill reaches the journal's Alpaca paper book as any order fill does.
  auto journal = kova.call("get_journal", journal_request);
  ASSERT_TRUE(journal.ok) << journal.line;
  const auto& books = journal.result.find("books")->as_array();
  // The journal had no book before the fill, so this single one was opened by it.
  ASSERT_EQ(books.size(), 1u) << journal.line;
  EXPECT_EQ(field_text(books[0], "broker"), "alpaca");
  EXPECT_EQ(field_text(books[0], "mode"), "paper");
  EXPECT_EQ(books[0].find("fills")->number_text(), "1");

  const testkit::Reply duplicate = duplicate_refusal();
  alpaca.route("POST", "/v2/orders", duplicate);
  // The filled order already carries the ticket's id, so it is served as it is, without holds().
  alpaca.route("GET", "/v2/orders:by_client_order_id", testkit::Reply::json(filled));
  auto found = kova.call("submit_order", submit);
  ASSERT_TRUE(found.ok) << found.line;
  EXPECT_EQ(field_text(*found.result.find("order"), "id"), "a-1") << found.line;
  auto after = kova.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(after.ok) << after.line;
  // Finding the order on the second submission is recorded as accepted, so this event is newer
  // than the fill and comes first.
  EXPECT_EQ(field_text(after.result.find("audit")->as_array().at(0), "event"), "accepted") << after.line;
}

// Runs without any broker: the paper account, its fills and the portfolio are kept by the app
// itself.
TEST(OrdersEndToEnd, PaperBookAndPortfolio) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  // The currency is trimmed and put in upper case, and the opening cash may be written with an
  // exponent.
  auto saved = kova.call("save_paper_account", R"({"input":{"baseCurrency":" eur ","openingCash":"1e3"}})");
  ASSERT_TRUE(saved.ok) << saved.line;
  EXPECT_EQ(field_text(*saved.result.find("account"), "baseCurrency"), "EUR");
  EXPECT_EQ(field_text(*saved.result.find("broker"), "message"),
            "No brokerage is connected. Connect one in Brokerage (BROK) to see the account and its orders.");
  // Input that breaks a rule fails the command with an error code and does not come back as a
  // refusal in the result.
  auto negative = kova.call("save_paper_account", R"({"input":{"baseCurrency":"USD","openingCash":"-1"}})");
  ASSERT_FALSE(negative.ok);
  EXPECT_NE(negative.line.find("market_request_invalid"), std::string::npos);

  // In a raw string \t and \n stay two characters each, so they reach the app as JSON escapes and
  // the note holds a real tab and line break.
  const std::string fill =
      R"({"input":{"instrument":{"id":"alpaca:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
      R"("currency":"USD","exchange":null,"contractMultiplier":"1"},"providerSymbol":"AAPL","providerDataset":null,)"
      R"("quantity":"10","price":"100","fees":"0","filledAt":"2025-01-10T15:30:00Z","note":"first\tline\n"}})";
  auto recorded = kova.call("record_paper_fill", fill);
  ASSERT_TRUE(recorded.ok) << recorded.line;
  const auto& fills = recorded.result.find("fills")->as_array();
  ASSERT_EQ(fills.size(), 1u);
  // The id is a JSON number; its text is kept so that it can be put back without quotes in the
  // delete requests.
  const std::string id = fills[0].find("id")->number_text();
  // Works on a copy of the fill and replaces 23 characters, the length of "providerSymbol":"AAPL".
  // A name made only of blanks counts as missing.
  auto blank = kova.call("record_paper_fill", std::string(fill).replace(fill.find(R"("providerSymbol":"AAPL")"), 23,
                                                                       R"("providerSymbol":"   ")"));
  ASSERT_FALSE(blank.ok);
  EXPECT_NE(blank.line.find("market_request_invalid"), std::string::npos);

  auto portfolio = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
  ASSERT_TRUE(portfolio.ok) << portfolio.line;
  // The one fill is a purchase that opened a position; nothing was sold, so no profit or loss is
  // realized yet.
  EXPECT_EQ(field_text(*portfolio.result.find("totals"), "realizedProfitLoss"), "0");
  auto deleted = kova.call("delete_paper_fill", R"({"input":{"id":)" + id + "}}");
  ASSERT_TRUE(deleted.ok) << deleted.line;
  EXPECT_TRUE(deleted.result.find("fills")->as_array().empty());
  // Deleting a fill that is already gone succeeds, so a repeated request does no harm.
  auto again = kova.call("delete_paper_fill", R"({"input":{"id":)" + id + "}}");
  EXPECT_TRUE(again.ok) << again.line;
}

// Selecting a broker and connecting it are separate steps. This test makes only the selection and
// checks that nothing falls back to Alpaca for the view or the cancel.
TEST(OrdersEndToEnd, InteractiveBrokersSelectedButNotConnected) {
  testkit::FakeServer alpaca;
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  auto selected = kova.call("select_broker", R"({"input":{"selection":{"broker":"ibkr","mode":"paper"}}})");
  ASSERT_TRUE(selected.ok) << selected.line;
  // A limit of 0 is accepted, whereas leaving the limit out is an error.
  auto view = kova.call("get_orders", R"({"request":{"limit":0}})");
  ASSERT_TRUE(view.ok) << view.line;
  const auto& broker = *view.result.find("broker");
  EXPECT_EQ(field_text(broker, "broker"), "ibkr");
  // Paper was selected, but the mode shown is that of a running session, and there is none.
  EXPECT_TRUE(broker.find("mode")->is_null());
  EXPECT_EQ(field_text(broker, "message"),
            "Interactive Brokers is selected and not connected. Connect it in the brokerage panel, or select another "
            "brokerage there.");
  // The order may be live at Interactive Brokers: the cancel is refused, Alpaca is not asked,
  // and nothing is written.
  auto cancel = kova.call("cancel_order", R"({"input":{"orderId":"1234"}})");
  ASSERT_FALSE(cancel.ok);
  EXPECT_NE(cancel.line.find("broker_action_refused"), std::string::npos);
  EXPECT_NE(cancel.line.find("Interactive Brokers is selected and not connected."), std::string::npos);
  // Covers everything since the start: the selection, the view and the cancel sent Alpaca no
  // request at all.
  EXPECT_TRUE(alpaca.requests().empty());
  auto after = kova.call("get_orders", R"({"request":{"limit":0}})");
  ASSERT_TRUE(after.ok) << after.line;
  // The refusal comes before the cancel is recorded, so not even a cancelRequested event is left.
  EXPECT_TRUE(after.result.find("audit")->as_array().empty());
  // An estimate for an unknown token is answered too, with the reason in "unavailable", and it
  // names Alpaca although Interactive Brokers is selected.
  auto estimate = kova.call("estimate_order", R"({"input":{"token":"tok-gone"}})");
  ASSERT_TRUE(estimate.ok) << estimate.line;
  EXPECT_EQ(field_text(estimate.result, "broker"), "alpaca");
  EXPECT_EQ(field_text(estimate.result, "unavailable"), "This ticket has expired. Check the price and confirm again.");
}

}  // namespace
}  // namespace kova::app
