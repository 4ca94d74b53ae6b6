// Submission of Alpaca tickets against a fake: the request body, the answer and its blotter
// events, the replay of a placed ticket without a second POST (also for two submissions at
// once), refusals with their fields, the duplicate refusal turned into a lookup, the checks
// before any request (not connected first, then no keys), and the expired token.
#include <gtest/gtest.h>

#include <functional>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "options/option_quote_source.hpp"
#include "orders/order_service.hpp"
#include "orders/submission.hpp"
#include "orders/tickets.hpp"
#include "test_support.hpp"

namespace kova::app::orders {
namespace {

// 2025-01-10T15:30:00Z
constexpr auto kSubmitNow = timetext::Instant(std::chrono::seconds(1'736'523'000));

// Matches the default ticket of the fixture: "-10.50" AAPL at market DAY reads back as sell 10.5.
// The id kova-x is a placeholder of six characters that the handlers swap for a real one, so
// changing it means changing each replace call that looks for it.
constexpr std::string_view kAcceptedOrder =
    R"({"id":"a-1","client_order_id":"kova-x","symbol":"AAPL","side":"sell","qty":"10.5","filled_qty":"0",)"
    R"("type":"market","time_in_force":"day","status":"accepted","submitted_at":"2025-01-10T15:30:00Z"})";

// The lookup by client order id, answering the order Alpaca holds under the id asked for.
testkit::Handler holds_the_order() {
  return [](const testkit::RecordedRequest& r) {
    // Takes what follows the first equals sign, so the lookup's query is expected to carry the id
    // as its first parameter, with nothing after it.
    const std::string asked = r.query.substr(r.query.find('=') + 1);
    std::string body(kAcceptedOrder);
    // The answer has to carry the very id asked for. Left at kova-x it would describe some other
    // ticket's order, which a submission does not accept as its own.
    body.replace(body.find("kova-x"), 6, asked);
    return testkit::Reply::json(std::move(body));
  };
}

// Alpaca taking the order: its answer describes the order it made under the id it was sent.
testkit::Handler takes_the_order(std::chrono::milliseconds wait = {}) {
  return [wait](const testkit::RecordedRequest& r) {
    std::string body(kAcceptedOrder);
    // A body that is not JSON or has no client_order_id leaves kova-x in the answer, so a
    // malformed request shows up as an order that does not belong to the ticket.
    if (auto sent = json::parse(r.body); sent && sent->find("client_order_id")) {
      body.replace(body.find("kova-x"), 6, sent->find("client_order_id")->as_string());
    }
    // Holding the answer back keeps the POST in flight, which the test with two submissions at
    // once depends on.
    return testkit::Reply::json(std::move(body)).after(wait);
  };
}

// Builds the JSON reply first and then overwrites its status, for error answers that still carry a
// message to read.
testkit::Reply answered(int status, std::string body) {
  auto reply = testkit::Reply::json(std::move(body));
  reply.status = status;
  return reply;
}

AlpacaCredentials keys() {
  return AlpacaCredentials{
      std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("key-1")),
      std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("s3cr3t"))};
}

// Each test gets a fresh fixture, but the cases looped over inside one test share it: blotter rows
// and recorded requests pile up from case to case. Those loops therefore read the newest row or
// compare counts, and take a new ticket per case.
class AlpacaSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig config;
    // Points the Alpaca endpoint at the fake server, so the submissions here never leave the
    // machine.
    config.endpoints = *Endpoints::with_overrides(R"({"alpaca": ")" + alpaca_.base_url() + R"("})");
    state_ = std::make_unique<AppState>(config);
    store_ = test_support::open_test_store(tmp_.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // store.
    ASSERT_TRUE(state_->install_store(store_));
    // Submission refuses while this flag is off, so it starts on and the tests about a lost
    // connection switch it off themselves.
    state_->alpaca_link_connected().store(true);
    service_ = order_service(*state_).value();
  }
  // The sign of the quantity is the side: "-10.50" sells 10.5. The token is dereferenced
  // unchecked, so the arguments must describe an order that the preview accepts.
  std::string ticket(std::string qty = "-10.50", domain::OrderKind kind = domain::OrderKind::Market) {
    domain::OrderIntent in;
    in.symbol = "AAPL";
    in.quantity = domain::parse_decimal(qty).value();
    in.order_type = kind;
    if (kind == domain::OrderKind::Limit) in.limit_price = domain::parse_decimal("190.50").value();
    domain::Instrument aapl;
    aapl.id = "alpaca:AAPL";
    aapl.symbol = "AAPL";
    aapl.display_name = "Apple";
    aapl.currency = "USD";
    // All tickets here are made at the same instant, so the counter is what tells their tokens
    // apart. Without the increment a second ticket would get the token of the first, and with it
    // its order id.
    return *prepare_ticket(*service_, in, domain::BrokerId::Alpaca, aapl, std::nullopt, kSubmitNow, ++random_).token;
  }
  // Runs the whole submission to its end before returning. Passing std::nullopt stands for a user
  // without stored keys, while leaving the argument out supplies the test pair.
  domain::SubmitOrderResult submit(const std::string& token, std::optional<AlpacaCredentials> credentials = keys()) {
    return kova::testkit::block_on(rt_,
        submit_ticket(service_, *state_, token, std::move(credentials), kSubmitNow)).value();
  }
  // Newest row first, so front() is the last thing the blotter said. At most 50 rows come back, so
  // a test that compares sizes must stay below that or an added row would not show.
  std::vector<storage::orders::BlotterEventRow> events() { return storage::orders::recent_broker_orders(*store_, 50).value(); }
  // Counts every POST since the fixture was built, whatever its path or answer, by adding each
  // comparison as 0 or 1.
  std::size_t posts() {
    std::size_t n = 0;
    for (const auto& r : alpaca_.requests()) n += r.method == "POST";
    return n;
  }

  // Members are destroyed in reverse order: the runtime goes before the service, store and state
  // that its tasks use, and the temporary directory and the server go last. Keep that order when
  // adding members.
  testkit::FakeServer alpaca_;
  test_support::TempDir tmp_{"kova-submission"};
  std::unique_ptr<AppState> state_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<OrderService> service_;
  async::Runtime rt_;
  std::uint64_t random_ = 0;
};

TEST_F(AlpacaSubmission, PlacesOnceAndReplays) {
  alpaca_.route("POST", "/v2/orders", takes_the_order());
  const auto token = ticket();
  auto first = submit(token);
  ASSERT_TRUE(first.order) << (first.refusal ? first.refusal->message : "");
  EXPECT_EQ(first.order->id, "a-1");
  EXPECT_FALSE(first.replayed);
  // The token is the client order id behind the four characters "tok-", so substr(4) yields the id
  // that Alpaca sees.
  EXPECT_EQ(first.client_order_id, token.substr(4));
  // Has to be fatal, because the next line indexes the first recorded request. That index also
  // shows that the POST went out with no lookup before it.
  ASSERT_EQ(posts(), 1u);
  auto body = json::parse(alpaca_.requests()[0].body).value();
  // The ticket was typed as "-10.50": the sign moves into side and the trailing zero is dropped.
  EXPECT_EQ(body.find("qty")->as_string(), "10.5");
  EXPECT_EQ(body.find("side")->as_string(), "sell");
  EXPECT_EQ(body.find("type")->as_string(), "market");
  // The field is dereferenced, so a market order must send limit_price as an explicit null and not
  // leave it out.
  EXPECT_TRUE(body.find("limit_price")->is_null());
  EXPECT_EQ(body.find("client_order_id")->as_string(), token.substr(4));

  // The answer comes from the order stored on the ticket: replayed is set, the id is the same and
  // the POST count stays at 1.
  auto second = submit(token);
  EXPECT_TRUE(second.replayed);
  ASSERT_TRUE(second.order);
  EXPECT_EQ(second.order->id, "a-1");
  EXPECT_EQ(posts(), 1u);
  auto rows = events();
  ASSERT_EQ(rows.size(), 2u);  // intent and accepted, nothing for the replay
  EXPECT_EQ(rows[1].event, domain::BlotterEventKind::Intent);
  EXPECT_EQ(rows[1].detail, "Prepared AAPL for Alpaca.");
  EXPECT_EQ(rows[0].event, domain::BlotterEventKind::Accepted);
  EXPECT_EQ(rows[0].detail, "The paper account answered accepted \u2014 this is not an execution.");
}

TEST_F(AlpacaSubmission, TwoSubmissionsOfOneTokenAtOnceSendOneOrder) {
  // The 200 ms delay leaves the first POST unanswered while the second submission starts. With an
  // immediate answer the second could simply find a placed ticket, and the overlap would go
  // untested.
  alpaca_.route("POST", "/v2/orders", takes_the_order(std::chrono::milliseconds(200)));
  const auto token = ticket();
  // Both tasks are spawned before either is joined; joining the first straight away would run them
  // one after the other.
  auto a = rt_.spawn(submit_ticket(service_, *state_, token, keys(), kSubmitNow));
  auto b = rt_.spawn(submit_ticket(service_, *state_, token, keys(), kSubmitNow));
  auto first = a.join_blocking().value();
  auto second = b.join_blocking().value();
  EXPECT_EQ(posts(), 1u);
  ASSERT_TRUE(first.order);
  ASSERT_TRUE(second.order);
  // Either task may get there first, so the test asks that exactly one of them is the replay and
  // not which one.
  EXPECT_NE(first.replayed, second.replayed);
}

TEST_F(AlpacaSubmission, RefusalsAndTheirFields) {
  struct Case {
    const char* name;
    testkit::Reply reply;
    domain::RefusalField field;
    std::string message;
  };
  // The field follows the status: 422 points at the symbol, 401 at the broker. Alpaca's own
  // message is passed on with a full stop added, and a sentence naming the status stands in when
  // there is none.
  const Case cases[] = {
      {"message", answered(422, R"({"message":"insufficient buying power"})"), domain::RefusalField::Symbol,
       "insufficient buying power."},
      {"no message", testkit::Reply::status_only(422), domain::RefusalField::Symbol,
       "Alpaca answered 422 to the order."},
      {"keys", testkit::Reply::status_only(401), domain::RefusalField::Broker, std::string(kAlpacaKeysRejected)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing the same method and path again replaces the earlier reply, which the loops in these
    // tests rely on.
    alpaca_.route("POST", "/v2/orders", c.reply);
    auto r = submit(ticket());
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->field, c.field);
    EXPECT_EQ(r.refusal->message, c.message);
    EXPECT_FALSE(r.replayed);
    EXPECT_EQ(events().front().event, domain::BlotterEventKind::Refused);
  }
}

TEST_F(AlpacaSubmission, DuplicateRefusalLooksTheOrderUp) {
  // The odd capitals and the extra words show that the duplicate is recognised without regard to
  // case and without an exact match of the whole message.
  alpaca_.route("POST", "/v2/orders", answered(422, R"({"message":"CLIENT_ORDER_ID must be unique: order EXISTS"})"));
  alpaca_.route("GET", "/v2/orders:by_client_order_id", holds_the_order());
  // Only the lookup can supply this order, since the POST was refused. It counts as a replay
  // because a duplicate id means that an earlier request had already made it.
  auto found = submit(ticket());
  ASSERT_TRUE(found.order);
  EXPECT_TRUE(found.replayed);
  EXPECT_EQ(events().front().event, domain::BlotterEventKind::Accepted);

  // Alpaca says the order exists: a lookup that does not show it leaves its fate open.
  alpaca_.route("GET", "/v2/orders:by_client_order_id", testkit::Reply::status_only(404));
  auto missing = submit(ticket());
  EXPECT_FALSE(missing.refusal);
  EXPECT_FALSE(missing.order);
  EXPECT_EQ(missing.unknown, std::string(provider::alpaca::trading::kOrderFateOpen));
  // Replayed stays true without an order to show: the duplicate answer alone says that this id was
  // used before.
  EXPECT_TRUE(missing.replayed);
  EXPECT_EQ(events().front().event, domain::BlotterEventKind::Unknown);
  EXPECT_EQ(events().front().detail, "Outcome unknown. " + std::string(provider::alpaca::trading::kOrderFateOpen));
}

// Answers after which Alpaca may hold the order are never recorded as a refusal: the outcome is
// open until a lookup shows this ticket's order, and a resubmission looks it up again.
TEST_F(AlpacaSubmission, AnOrderAlpacaMayHoldIsNeverRecordedRefused) {
  const std::string open(provider::alpaca::trading::kOrderFateOpen);
  // A well-formed order under an id that no ticket here can have, since the fixture's counter
  // starts at 1 and stays small. Accepting it would credit this ticket with somebody else's order.
  const auto another = [](const testkit::RecordedRequest&) {
    std::string body(kAcceptedOrder);
    body.replace(body.find("kova-x"), 6, "kova-20250110T153000-ffffffffffffffff");
    return testkit::Reply::json(std::move(body));
  };
  struct Case {
    const char* name;
    testkit::Reply posted;
    testkit::Handler looked_up;
    // Follows the answer to the POST and not the lookup: true where Alpaca called the id a
    // duplicate, false where it answered 2xx with a body that cannot be used.
    bool replayed;
  };
  const Case cases[] = {
      {"duplicate, lookup 500", answered(422, R"({"message":"client_order_id must be unique"})"),
       [](const testkit::RecordedRequest&) { return testkit::Reply::status_only(500); }, true},
      {"duplicate, another ticket's order", answered(422, R"({"message":"client_order_id must be unique"})"), another,
       true},
      {"2xx cut", testkit::Reply::json(R"({"id":"a-1","client_order_id":"kov)"),
       [](const testkit::RecordedRequest&) { return testkit::Reply::status_only(503); }, false},
      {"2xx without an id", testkit::Reply::json(R"({"symbol":"AAPL","status":"accepted"})"),
       [](const testkit::RecordedRequest&) { return testkit::Reply::status_only(404); }, false},
      {"2xx with another ticket's filled order",
       testkit::Reply::json(R"({"id":"a-9","client_order_id":"kova-20250110T153000-ffffffffffffffff",)"
                            R"("symbol":"AAPL","side":"sell","qty":"10.5","filled_qty":"10.5",)"
                            R"("filled_avg_price":"190","type":"market","time_in_force":"day","status":"filled"})"),
       [](const testkit::RecordedRequest&) { return testkit::Reply::status_only(404); }, false},
      {"duplicate, this id on MSFT buy 500", answered(422, R"({"message":"client_order_id must be unique"})"),
       [](const testkit::RecordedRequest& r) {
         // The id is right but symbol, side and quantity are not, so matching the id alone must
         // not be enough to accept an order. The quotes belong to each search text: they tie it to
         // one whole value, and each is six characters long, as the replace calls expect.
         std::string body(kAcceptedOrder);
         body.replace(body.find("kova-x"), 6, r.query.substr(r.query.find('=') + 1));
         body.replace(body.find(R"("AAPL")"), 6, R"("MSFT")");
         body.replace(body.find(R"("sell")"), 6, R"("buy")");
         body.replace(body.find(R"("10.5")"), 6, R"("500")");
         return testkit::Reply::json(std::move(body));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alpaca_.route("POST", "/v2/orders", c.posted);
    alpaca_.route("GET", "/v2/orders:by_client_order_id", c.looked_up);
    const auto token = ticket();
    auto first = submit(token);
    // The message is streamed only when the expectation fails, which is exactly when there is a
    // refusal to dereference.
    EXPECT_FALSE(first.refusal) << first.refusal->message;
    EXPECT_FALSE(first.order);
    EXPECT_EQ(first.unknown, open);
    EXPECT_EQ(first.replayed, c.replayed);
    EXPECT_EQ(first.client_order_id, token.substr(4));
    EXPECT_EQ(events().front().event, domain::BlotterEventKind::Unknown);
    EXPECT_EQ(events().front().detail, "Outcome unknown. " + open);
    // Nothing is stored on the ticket while the outcome is open. A stored order would be replayed
    // at once and the resubmission below would never reach Alpaca.
    EXPECT_FALSE(service_->find_ticket(token, kSubmitNow)->placed);

    // The resubmission reaches the order and looks it up again.
    alpaca_.route("POST", "/v2/orders", answered(422, R"({"message":"client_order_id must be unique"})"));
    alpaca_.route("GET", "/v2/orders:by_client_order_id", holds_the_order());
    // Requests of earlier cases and of the first submission are still recorded, so the count is
    // taken now and the resubmission has to add exactly one.
    std::size_t lookups = 0;
    for (const auto& r : alpaca_.requests()) lookups += r.path == "/v2/orders:by_client_order_id";
    auto again = submit(token);
    ASSERT_TRUE(again.order) << again.unknown.value_or("");
    EXPECT_EQ(again.order->client_order_id, token.substr(4));
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(events().front().event, domain::BlotterEventKind::Accepted);
    std::size_t after = 0;
    for (const auto& r : alpaca_.requests()) after += r.path == "/v2/orders:by_client_order_id";
    EXPECT_EQ(after, lookups + 1);
  }
}

TEST_F(AlpacaSubmission, AlpacasOwnDuplicateRefusalReplaysTheOrder) {
  // The same refusal with a numeric code beside the message: the extra field must not hide the
  // duplicate.
  alpaca_.route("POST", "/v2/orders",
                answered(422, R"({"code":40010001,"message":"client_order_id must be unique"})"));
  alpaca_.route("GET", "/v2/orders:by_client_order_id", holds_the_order());
  auto found = submit(ticket());
  ASSERT_TRUE(found.order) << (found.refusal ? found.refusal->message : "");
  EXPECT_EQ(found.order->id, "a-1");
  EXPECT_TRUE(found.replayed);
}

TEST_F(AlpacaSubmission, AServerFailureLeavesTheOutcomeOpenUntilTheOrderIsFound) {
  // For each status the first ticket is found by the lookup, and the second stays open and is then
  // retried.
  for (int status : {500, 502, 503}) {
    SCOPED_TRACE(status);
    // Alpaca made the order before it failed: the lookup finds it and it is the outcome.
    alpaca_.route("POST", "/v2/orders", answered(status, R"({"message":"internal server error"})"));
    alpaca_.route("GET", "/v2/orders:by_client_order_id", holds_the_order());
    const auto made = ticket();
    auto placed = submit(made);
    ASSERT_TRUE(placed.order) << (placed.refusal ? placed.refusal->message : placed.unknown.value_or(""));
    EXPECT_EQ(placed.order->id, "a-1");
    // Unlike after a duplicate refusal, the order found here was made by this very submission, so
    // it is not a replay.
    EXPECT_FALSE(placed.replayed);
    EXPECT_FALSE(placed.refusal);
    EXPECT_EQ(events().front().event, domain::BlotterEventKind::Accepted);
    EXPECT_TRUE(submit(made).replayed);  // stored on the ticket

    // Not found: neither placed nor refused.
    alpaca_.route("GET", "/v2/orders:by_client_order_id", testkit::Reply::status_only(404));
    // A new ticket is needed, because the one above now holds its order and would be replayed
    // without any request.
    const auto token = ticket();
    auto open = submit(token);
    // The status goes into the sentence, so a 500 reads "Alpaca answered 500 to the order, so Kova
    // cannot tell whether it was placed."
    const std::string sentence = "Alpaca answered " + std::to_string(status) +
                                 " to the order, so Kova cannot tell whether it was placed. Submitting this ticket "
                                 "again is safe: it carries the same order id.";
    EXPECT_EQ(open.unknown, sentence);
    EXPECT_FALSE(open.refusal);
    EXPECT_FALSE(open.order);
    EXPECT_FALSE(open.replayed);
    EXPECT_EQ(open.client_order_id, token.substr(4));
    EXPECT_EQ(events().front().event, domain::BlotterEventKind::Unknown);
    EXPECT_EQ(events().front().detail, "Outcome unknown. " + sentence);

    // The retry reaches the order the failed attempt made and replays it.
    alpaca_.route("POST", "/v2/orders",
                  answered(422, R"({"code":40010001,"message":"client_order_id must be unique"})"));
    alpaca_.route("GET", "/v2/orders:by_client_order_id", holds_the_order());
    auto again = submit(token);
    ASSERT_TRUE(again.order);
    EXPECT_TRUE(again.replayed);
  }
  // A 4xx stays a refusal.
  alpaca_.route("POST", "/v2/orders", answered(404, R"({"message":"not found"})"));
  // With 404 the order was turned down outright, so there is no open outcome.
  auto refused = submit(ticket());
  ASSERT_TRUE(refused.refusal);
  EXPECT_FALSE(refused.unknown);
}

// A ticket whose submission reached Alpaca and stayed open ("cannot tell") keeps that outcome
// when a later submission of it is refused, written or not: the blotter's last word on it stays
// unknown, the refusal beside it, and the answer says the earlier order may be live.
TEST_F(AlpacaSubmission, ARefusalAfterAnOpenOutcomeKeepsTheTicketOpen) {
  const std::string earlier(kEarlierSubmissionOpen);
  struct Case {
    const char* name;
    // Runs between the two submissions of one ticket, so that only the repeat meets the change.
    std::function<void()> arrange;  // what the repeat meets
    bool keys;
    domain::RefusalField field;
    // Kept apart from detail because the two can differ: a missing connection or missing keys are
    // worded one way in the answer and another in the blotter.
    std::string message;  // the refusal's own sentence
    std::string detail;   // the refusal as the blotter says it
  };
  const Case cases[] = {
      {"Alpaca disconnected meanwhile", [this] { state_->alpaca_link_connected().store(false); }, true,
       domain::RefusalField::Broker, std::string(kAlpacaNotConnectedRefusal), "Alpaca is not connected."},
      {"the keys removed meanwhile", [] {}, false, domain::RefusalField::Broker, std::string(kNoAlpacaKeys),
       "No Alpaca credential is configured."},
      {"Alpaca refusing the repeat",
       [this] { alpaca_.route("POST", "/v2/orders", answered(403, R"({"message":"forbidden"})")); }, true,
       domain::RefusalField::Broker, std::string(kAlpacaKeysRejected), std::string(kAlpacaKeysRejected)},
      {"Alpaca refusing the repeat for itself",
       [this] { alpaca_.route("POST", "/v2/orders", answered(422, R"({"message":"insufficient buying power"})")); },
       true, domain::RefusalField::Symbol, "insufficient buying power.", "insufficient buying power."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the link off. Without this reset the next case's first submission
    // would be refused before any request and never become open.
    state_->alpaca_link_connected().store(true);
    // The connection drops without an answer and the lookup fails too, so nothing tells whether
    // the order was made.
    alpaca_.route("POST", "/v2/orders", testkit::Reply::reset_connection());
    alpaca_.route("GET", "/v2/orders:by_client_order_id", testkit::Reply::status_only(500));
    const auto token = ticket();
    auto first = submit(token);
    // The rest of the case means nothing unless the first submission really stayed open, hence the
    // fatal check.
    ASSERT_EQ(first.unknown, std::string(provider::alpaca::trading::kOrderFateOpen));

    c.arrange();
    auto again = c.keys ? submit(token) : submit(token, std::nullopt);
    ASSERT_TRUE(again.refusal);
    EXPECT_FALSE(again.unknown);  // one of order, refusal and unknown
    EXPECT_EQ(again.refusal->field, c.field);
    // The refusal keeps its own sentence and field and gains the warning after one space, as in
    // "insufficient buying power." followed by the text of earlier.
    EXPECT_EQ(again.refusal->message, c.message + " " + earlier);
    const auto last = events().front();
    EXPECT_EQ(last.client_order_id, token.substr(4));
    EXPECT_EQ(last.event, domain::BlotterEventKind::Unknown);
    EXPECT_EQ(last.detail, "Outcome unknown. This submission was refused: " + c.detail + " " + earlier);
  }
  // A ticket whose only submission was refused stays refused.
  state_->alpaca_link_connected().store(false);
  // The ticket is new, so no open submission lies behind it: the message carries no warning and
  // the event is Refused.
  auto refused = submit(ticket());
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->message, std::string(kAlpacaNotConnectedRefusal));
  EXPECT_EQ(events().front().event, domain::BlotterEventKind::Refused);
}

TEST_F(AlpacaSubmission, ChecksBeforeAnyRequest) {
  state_->alpaca_link_connected().store(false);
  // Connection and keys are both missing, and the answer names the connection, which shows the
  // order of the two checks.
  auto unlinked = submit(ticket(), std::nullopt);
  ASSERT_TRUE(unlinked.refusal);
  EXPECT_EQ(unlinked.refusal->field, domain::RefusalField::Broker);
  EXPECT_EQ(unlinked.refusal->message, std::string(kAlpacaNotConnectedRefusal));
  EXPECT_EQ(events().front().detail, "Alpaca is not connected.");
  state_->alpaca_link_connected().store(true);
  auto keyless = submit(ticket(), std::nullopt);
  EXPECT_EQ(keyless.refusal->message, std::string(kNoAlpacaKeys));
  EXPECT_EQ(events().front().detail, "No Alpaca credential is configured.");

  const auto before = events().size();
  // No ticket has this token, so there is no order id to report and no order for the blotter to
  // speak of: the id is empty and the row count unchanged.
  auto expired = submit("tok-never-made");
  ASSERT_TRUE(expired.refusal);
  EXPECT_EQ(expired.refusal->field, domain::RefusalField::Symbol);
  EXPECT_EQ(expired.refusal->message, std::string(kExpiredTicket));
  EXPECT_EQ(expired.client_order_id, "");
  EXPECT_EQ(events().size(), before);
  // Covers all three submissions of this test, since the fake server keeps its record from the
  // start.
  EXPECT_TRUE(alpaca_.requests().empty());
}

}  // namespace
}  // namespace kova::app::orders
