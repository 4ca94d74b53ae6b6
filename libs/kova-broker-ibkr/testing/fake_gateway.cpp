// The fake gateway: its own handshake and frame parsing, its script and its encoders of the
// host's messages at version 176.
#include "kova/broker/ibkr/testing/fake_gateway.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace kova::broker::ibkr::testing_tws {

namespace {

// Reads four bytes as a big-endian length: 00 00 01 02 gives 258. Each byte goes through unsigned
// char first, because a plain char may be signed and a byte of 0x80 or more would then set all the
// higher bits of the result. Nothing is bounds-checked here, so callers make sure that at + 4
// bytes are buffered.
std::size_t length_at(const std::string& b, std::size_t at) {
  return (static_cast<std::size_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::size_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::size_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::size_t>(static_cast<unsigned char>(b[at + 3]));
}

// The largest finite double as text, sent in number fields for which the script has no value.
const std::string kUnset = "1.7976931348623157E308";

}  // namespace

// Indexes count from the field after the message id, since on_data has already moved that id into
// r.id. It takes no lock, and on_data calls it while holding mu.
PlacedOrder placed_order_of(const GatewayRequest& r) {
  PlacedOrder p;
  const auto& f = r.fields;
  // A short request reads as empty text past its end, so missing ids become 0 and missing flags
  // false. An id that is present but not numeric makes std::stoi throw.
  auto at = [&](std::size_t i) -> std::string { return i < f.size() ? f[i] : std::string(); };
  p.order_id = std::stoi(at(0).empty() ? "0" : at(0));
  p.con_id = std::stoi(at(1).empty() ? "0" : at(1));
  p.symbol = at(2);
  p.sec_type = at(3);
  p.exchange = at(8);
  p.currency = at(10);
  p.action = at(15);
  p.quantity = at(16);
  p.order_type = at(17);
  p.limit_price = at(18);
  p.tif = at(20);
  p.account = at(22);
  p.order_ref = at(25);
  p.transmit = at(26) == "1";
  p.what_if = at(84) == "1";
  return p;
}

namespace host {

// Every field, the last one included, ends with a NUL, and an empty field is a lone NUL that keeps
// later fields in position. The length counts the body without its own four bytes: {"62", "1"}
// gives a body of 5 bytes behind the prefix 00 00 00 05.
std::string frame(const std::vector<std::string>& fields) {
  std::string body;
  for (const auto& f : fields) {
    body += f;
    body.push_back('\0');
  }
  std::string out(4, '\0');
  const auto n = body.size();
  out[0] = static_cast<char>((n >> 24) & 0xFF);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
  return out + body;
}

std::string managed_accounts(const std::string& list) { return frame({"15", "1", list}); }
std::string next_valid_id(std::int32_t id) { return frame({"9", "1", std::to_string(id)}); }
std::string error(std::int32_t id, std::int32_t code, const std::string& text) {
  return frame({"4", "2", std::to_string(id), std::to_string(code), text, ""});
}
std::string account_summary(std::int32_t request, const std::string& account, const std::string& tag,
                            const std::string& value, const std::string& currency) {
  return frame({"63", "1", std::to_string(request), account, tag, value, currency});
}
std::string account_summary_end(std::int32_t request) { return frame({"64", "1", std::to_string(request)}); }
// The symbol is written twice, the second time after the local symbol, and the exchange is a
// constant, so a script can vary neither of them separately.
std::string position(const FakePosition& p) {
  return frame({"61", "3", p.account, std::to_string(p.con_id), p.symbol, p.sec_type, p.expiry, p.strike, p.right,
                p.multiplier, "SMART", p.currency, p.local_symbol, p.symbol, p.position, p.avg_cost});
}
std::string position_end() { return frame({"62", "1"}); }

namespace {

// The order body after the contract at version 176: plain orders (no combo legs, conditions,
// algos or delta-neutral parts).
void order_tail(std::vector<std::string>& f, const FakeOrder& o, bool open) {
  f.insert(f.end(), {o.action, o.quantity, o.order_type, o.limit_price, o.aux_price, o.tif, "", o.account, "", "0",
                     o.order_ref});
  if (open) f.push_back(std::to_string(o.client_id));
  f.insert(f.end(), {std::to_string(o.perm_id), "0", "0", "0", ""});
  if (open) f.push_back("");                         // shares allocation
  f.insert(f.end(), {"", "", "", "", ""});           // FA x4, model code
  f.insert(f.end(), {"", "", "", "", "0", "", "-1"});  // good till .. exempt code
  if (open) f.push_back("0");                        // auction strategy
  f.insert(f.end(), {"", "", "", "", "", ""});       // box, range, display size
  if (open) f.push_back("0");                        // block order
  f.insert(f.end(), {"0", "0", "", "3"});            // sweep, all or none, min qty, OCA type
  if (open) f.insert(f.end(), {"0", "0", "", "0"});  // e-trade, firm quote, NBBO cap, parent id
  f.push_back("0");                                  // trigger method
  f.insert(f.end(), {"", "0", "", "", "0", "0"});    // volatility .. reference price type
  f.insert(f.end(), {"", ""});                       // trail stop, trailing percent
  if (open) f.insert(f.end(), {"", ""});             // basis points
  f.insert(f.end(), {"", "0", "0", "0"});            // combo description, legs, order legs, routing
  f.insert(f.end(), {"", "", ""});                   // scale
  f.push_back("");                                   // hedge type
  if (open) f.push_back("0");                        // opt out of smart routing
  f.insert(f.end(), {"", "IB", "0", "0", "", "0"});  // clearing x2, not held, delta-neutral, algo, solicited
  if (open) {
    // Only an open order carries the margin and commission figures, which is how a what-if answer
    // gets back to the client. They sit between the status and the warning text.
    f.insert(f.end(), {o.what_if ? "1" : "0", o.status, "", "", "", "", "", "", o.init_margin_after,
                       o.maint_margin_after, o.equity_with_loan_after, o.commission, kUnset, kUnset,
                       o.commission_currency, o.warning});
  } else {
    f.push_back(o.status);
  }
  f.insert(f.end(), {"0", "0", "0"});  // randomize x2, conditions
  if (open) {
    f.insert(f.end(), {"None", "", "", "", "", "", "", "0", "", "", ""});  // adjusted fields, soft dollar tier
  } else {
    f.insert(f.end(), {"", ""});  // trail stop, limit price offset
  }
  f.insert(f.end(), {"", "0", "0"});  // cash qty, auto price for hedge, OMS container
  if (open) {
    f.insert(f.end(), {"0", "0", "", "", "0"});  // discretionary, price mgmt, duration, post to ATS, auto-cancel
  } else {
    // Only the completed layout has the filled quantity. The status appears a second time here,
    // after a fixed completion time, so both places show the same text.
    f.insert(f.end(), {"", o.filled, "0", "0", "", "0", "0", "0", "20260105 15:59:59 America/New_York", o.status});
  }
  f.insert(f.end(), {"", "", "", "", ""});  // peg best / mid offsets
}

// Shared by both order messages so that their contract parts can't drift apart. The expiry, strike
// and right positions hold constants, so the script's orders describe no option contract.
std::vector<std::string> contract_fields(const FakeOrder& o) {
  return {std::to_string(o.con_id), o.symbol, o.sec_type, "", "0", "", "", o.exchange, o.currency, o.local_symbol, ""};
}

}  // namespace

// The order id stands between the message id and the contract, and true selects the open layout in
// order_tail.
std::string open_order(const FakeOrder& o) {
  std::vector<std::string> f{"5", std::to_string(o.order_id)};
  auto c = contract_fields(o);
  f.insert(f.end(), c.begin(), c.end());
  order_tail(f, o, true);
  return frame(f);
}
std::string open_order_end() { return frame({"53", "1"}); }
// The average fill price is sent in two positions, so a scripted status can't show a last fill at
// a price that differs from the average.
std::string order_status(const FakeStatus& s) {
  return frame({"3", std::to_string(s.order_id), s.status, s.filled, s.remaining, s.avg_fill_price,
                std::to_string(s.perm_id), "0", s.avg_fill_price, std::to_string(s.client_id), "", "0"});
}
// Unlike open_order, this writes neither an order id nor a client id, so a reader can tie the
// order to an earlier one only by fields such as the permanent id or the order reference.
std::string completed_order(const FakeOrder& o) {
  std::vector<std::string> f{"101"};
  auto c = contract_fields(o);
  f.insert(f.end(), c.begin(), c.end());
  order_tail(f, o, false);
  return frame(f);
}
std::string completed_orders_end() { return frame({"102"}); }
// The contract id, security type, currency and time are constants whatever the symbol is. Tests
// should therefore tell executions apart by exec_id, order id or symbol, not by contract or time.
std::string execution(std::int32_t request, const FakeExecution& e) {
  return frame({"11", std::to_string(request), std::to_string(e.order_id), "265598", e.symbol, "STK", "", "0", "", "",
                "SMART", "USD", e.symbol, "", e.exec_id, "20260105  10:00:01", e.account, "ISLAND", e.side, e.shares,
                e.price, std::to_string(e.perm_id), "3170", "0", e.cum_qty, e.avg_price, e.order_ref, "", "", "", "1"});
}
std::string execution_end(std::int32_t request) { return frame({"55", "1", std::to_string(request)}); }
// Linked to its execution by exec_id alone: there is no request id, so a reader has to keep the
// two messages joined by that key.
std::string commission_report(const std::string& exec_id, const std::string& commission) {
  return frame({"59", "1", exec_id, commission, "USD", kUnset, kUnset, "0"});
}
std::string contract_details(std::int32_t request, const FakeContract& c) {
  return frame({"10", std::to_string(request), c.symbol, c.sec_type, c.expiry, c.strike, c.right, c.exchange,
                c.currency, c.local_symbol, "NMS", c.symbol, std::to_string(c.con_id), "0.01", c.multiplier,
                "LMT,MKT", "SMART", "1", "0", c.long_name, "NASDAQ", "", "", "", "", "US/Eastern", "", "", "", "", "0",
                "1", "", "", "26", "", "COMMON", "1", "1", "1"});
}
std::string contract_details_end(std::int32_t request) { return frame({"52", "1", std::to_string(request)}); }
std::string tick_price(std::int32_t request, int field, const std::string& price, const std::string& size) {
  return frame({"1", "6", std::to_string(request), std::to_string(field), price, size, "0"});
}
std::string tick_size(std::int32_t request, int field, const std::string& size) {
  return frame({"2", "6", std::to_string(request), std::to_string(field), size});
}
// The caller picks only the volatility, the delta and the underlying price; the remaining computed
// values are constants.
std::string tick_option_computation(std::int32_t request, int field, const std::string& iv, const std::string& delta,
                                    const std::string& underlying) {
  return frame({"21", std::to_string(request), std::to_string(field), "0", iv, delta, "-1", "-1", "-2", "-2", "-2",
                underlying});
}
std::string snapshot_end(std::int32_t request) { return frame({"57", "1", std::to_string(request)}); }
std::string market_data_type(std::int32_t request, int type) {
  return frame({"58", "1", std::to_string(request), std::to_string(type)});
}

}  // namespace host

// State shared by the caller's threads, the fake's callbacks and the late sender. Bytes reach
// on_data, which cuts them into requests, records each one and passes it to answer; replies leave
// at once or through send_late and run_late. mu guards script, handlers, requests and book, while
// late_mu guards the late queue and its flags. No method here holds both locks at once, so they
// have no order to respect.
struct FakeGateway::Impl {
  mutable std::mutex mu;
  GatewayScript script;
  std::map<int, Handler> handlers;
  std::vector<GatewayRequest> requests;
  // The fake's thread only.
  std::map<std::size_t, std::string> buffers;
  std::map<std::size_t, bool> greeted;
  // Guarded by mu, since book() copies it from the caller's thread. The keys ascend, so the last
  // entry has the highest order id. A repeated id replaces its entry, and nothing removes one.
  std::map<std::int32_t, PlacedOrder> book;
  // Counts id requests over all connections and picks the entry of script.id_delays, so a
  // reconnect goes on through the list instead of starting it again.
  std::size_t id_requests = 0;
  std::unique_ptr<testkit::TcpFake> fake;

  // Late answers: sent by a thread of their own when due, in the order they were queued.
  struct Late {
    std::chrono::steady_clock::time_point due;
    std::size_t connection = 0;
    std::string frame;
    bool id_answer = true;  // counted by id_answers once it left
  };
  std::mutex late_mu;
  std::condition_variable late_cv;
  std::deque<Late> late;
  // Differs from late.size() while a frame is being sent: that frame has left the queue but still
  // counts here.
  std::size_t late_unsent = 0;  // queued or being sent
  // Atomic because both the fake's callback and the late thread raise it while a test reads it
  // without a lock.
  std::atomic<std::size_t> id_answers{0};
  bool late_stop = false;
  std::thread late_thread;

  void on_data(testkit::TcpConnection& c, std::string_view bytes);
  void answer(testkit::TcpConnection& c, const GatewayRequest& r);
  void send_late(std::size_t connection, std::chrono::milliseconds delay, std::string frame, bool id_answer = true);
  bool late_pending();
  void run_late();
  void stop_late();
};

void FakeGateway::Impl::send_late(std::size_t connection, std::chrono::milliseconds delay, std::string frame,
                                  bool id_answer) {
  std::lock_guard lock(late_mu);
  auto due = std::chrono::steady_clock::now() + delay;
  // Due times never decrease along the queue, so run_late need only look at the front. With an
  // entry due at 200 ms, one queued at 50 ms with no delay also becomes due at 200 ms and goes out
  // second.
  if (!late.empty()) due = std::max(due, late.back().due);
  late.push_back(Late{due, connection, std::move(frame), id_answer});
  ++late_unsent;
  // The thread starts with the first late frame, so a script without delays never has one.
  if (!late_thread.joinable()) late_thread = std::thread([this] { run_late(); });
  late_cv.notify_all();
}

void FakeGateway::Impl::run_late() {
  std::unique_lock lock(late_mu);
  for (;;) {
    // Checked again after every wake-up, so stopping leaves the frames still queued unsent.
    if (late_stop) return;
    if (late.empty()) {
      late_cv.wait(lock);
      continue;
    }
    const auto due = late.front().due;
    if (std::chrono::steady_clock::now() < due) {
      late_cv.wait_until(lock, due);
      continue;
    }
    Late next = std::move(late.front());
    late.pop_front();
    // The send runs without late_mu, so on_data can queue or ask late_pending meanwhile.
    lock.unlock();
    fake->each_connection([&](testkit::TcpConnection& c) {
      // Matched by id because the connection may have gone since the frame was queued. In that
      // case nothing is sent, yet an id answer is still counted below.
      if (c.id() == next.connection) c.send(next.frame);
    });
    if (next.id_answer) ++id_answers;
    lock.lock();
    // Lowered only after the send. If it dropped when the entry was popped, answer could see
    // nothing pending and send a newer id ahead of this one.
    --late_unsent;
  }
}

bool FakeGateway::Impl::late_pending() {
  std::lock_guard lock(late_mu);
  return late_unsent > 0;
}

// The flag is set under the lock so that the thread can't miss it between its check and its wait.
// The join comes after the lock is released, because run_late needs late_mu to wake and return.
void FakeGateway::Impl::stop_late() {
  {
    std::lock_guard lock(late_mu);
    late_stop = true;
    late_cv.notify_all();
  }
  if (late_thread.joinable()) late_thread.join();
}

// A call may bring part of a message or several at once, so bytes gather per connection and only
// complete messages are consumed. The script is copied once, and its handshake settings then hold
// for the whole call.
void FakeGateway::Impl::on_data(testkit::TcpConnection& c, std::string_view bytes) {
  auto& buf = buffers[c.id()];
  buf.append(bytes);
  GatewayScript s;
  {
    std::lock_guard lock(mu);
    s = script;
  }
  if (!greeted[c.id()]) {
    if (buf.size() < 4) return;
    // The explicit length of 4 keeps the NUL in the expected text; a plain literal would end at
    // "API".
    if (buf.compare(0, 4, std::string("API\0", 4)) != 0) {
      c.reset();
      return;
    }
    if (s.handshake == Handshake::CloseAfterApi) {
      c.close();
      return;
    }
    if (buf.size() < 8) return;
    // After the four opening bytes comes a length and then the client's version text, which is
    // skipped unread. A text of 9 bytes removes 17 in all.
    const std::size_t n = length_at(buf, 4);
    if (buf.size() < 8 + n) return;
    buf.erase(0, 8 + n);
    greeted[c.id()] = true;
    // The connection already counts as greeted, so bytes arriving later are parsed as requests
    // even though no greeting was sent.
    if (s.handshake == Handshake::Silent) return;
    auto greeting = host::frame({s.handshake == Handshake::BelowRange ? "99" : std::to_string(s.server_version),
                                 "20260105 10:00:00 EST"});
    if (s.greeting_delay.count() > 0) {
      // Passing false keeps the greeting out of id_answers. Parsing goes on below without waiting
      // for it, though an id answer would queue behind it.
      send_late(c.id(), s.greeting_delay, std::move(greeting), false);
    } else {
      c.send(greeting);
    }
  }
  while (buf.size() >= 4) {
    const std::size_t n = length_at(buf, 0);
    // An incomplete frame stays in the buffer, its length prefix included, and is measured again
    // when more bytes arrive.
    if (buf.size() < 4 + n) return;
    GatewayRequest r;
    r.connection = c.id();
    std::string cur;
    bool first = true;
    // A field is taken when its NUL is reached, so text after the last NUL is dropped. The payload
    // "9", "a" and an empty field, each ended by a NUL, gives id 9 and fields {"a", ""}.
    for (std::size_t i = 4; i < 4 + n; ++i) {
      if (buf[i] != '\0') {
        cur.push_back(buf[i]);
        continue;
      }
      if (first) {
        r.id = cur.empty() ? 0 : std::stoi(cur);
        first = false;
      } else {
        r.fields.push_back(cur);
      }
      cur.clear();
    }
    buf.erase(0, 4 + n);
    {
      std::lock_guard lock(mu);
      // Recorded before the answer, so a client that has seen a reply can rely on requests() and
      // book() already showing its request.
      requests.push_back(r);
      if (r.id == request::kPlaceOrder) {
        auto placed = placed_order_of(r);
        // A what-if order only asks for figures, so it stays out of the book and doesn't raise the
        // ids derived from it.
        if (!placed.what_if) book.insert_or_assign(placed.order_id, std::move(placed));
      }
    }
    answer(c, r);
  }
}

void FakeGateway::Impl::answer(testkit::TcpConnection& c, const GatewayRequest& r) {
  Handler handler;
  GatewayScript s;
  {
    std::lock_guard lock(mu);
    // The handler is copied and then called without mu, so it may use edit, on or requests, which
    // take that lock themselves.
    if (auto it = handlers.find(r.id); it != handlers.end()) handler = it->second;
    s = script;
  }
  Reply reply(c);
  if (handler) {
    // A handler replaces the built-in answer entirely. For id requests this also means that no
    // delay is used up and nothing is counted in id_answers.
    handler(reply, r);
    return;
  }
  auto field = [&](std::size_t i) { return i < r.fields.size() ? r.fields[i] : std::string(); };
  switch (r.id) {
    case request::kStartApi:
      // The refusal comes as an error followed by a close, after a normal greeting, so the client
      // sees it only once it has started the API.
      if (s.handshake == Handshake::Refuse326) {
        c.send(host::error(-1, 326, "Unable to connect as the client id is already in use. Retry with a unique client id."));
        c.close();
        return;
      }
      c.send(host::managed_accounts(s.accounts));
      c.send(host::next_valid_id(s.next_order_id));
      for (const auto& [code, text] : s.notices) c.send(host::error(-1, code, text));
      return;
    case request::kManagedAccounts:
      if (s.answer_accounts) c.send(host::managed_accounts(s.accounts));
      return;
    case request::kIds: {
      std::int32_t id = 0;
      std::optional<std::chrono::milliseconds> delay;
      {
        std::lock_guard lock(mu);
        if (script.ids_follow_orders) {
          id = script.next_order_id;
          // The id is one past the highest in the book but never below the script's: with
          // next_order_id 10, a book of 12 and 15 gives 16 and a book of 3 gives 10. Asking again
          // without placing an order gives the same id.
          if (!book.empty()) id = std::max(id, book.rbegin()->first + 1);
        } else {
          // This changes the shared script, not the copy s, so the next request gets the following
          // id and a later connection starts from it too.
          id = script.next_order_id++;
        }
        // Requests beyond the end of the list have no delay. A listed delay of zero still goes
        // through the late thread.
        if (id_requests < script.id_delays.size()) delay = script.id_delays[id_requests];
        ++id_requests;
      }
      // An answer never overtakes a late one.
      if (delay || late_pending()) {
        send_late(c.id(), delay.value_or(std::chrono::milliseconds(0)), host::next_valid_id(id));
      } else {
        c.send(host::next_valid_id(id));
        ++id_answers;
      }
      return;
    }
    case request::kAccountSummary: {
      // The request id is the second field after the message id. std::stoi throws on empty text,
      // so a handcrafted request must include it.
      const std::int32_t id = std::stoi(field(1));
      for (const auto& row : s.summary) c.send(host::account_summary(id, row[0], row[1], row[2], row[3]));
      // Leaving out the end message lets a test see what the client does with a list that never
      // completes.
      if (s.summary_end) c.send(host::account_summary_end(id));
      return;
    }
    case request::kPositions:
      for (const auto& p : s.positions) c.send(host::position(p));
      if (s.positions_end) c.send(host::position_end());
      return;
    case request::kAllOpenOrders:
      for (const auto& o : s.open_orders) c.send(host::open_order(o));
      // All the orders go out before the first status, so a reader knows every scripted order by
      // the time a status refers to it.
      for (const auto& st : s.open_statuses) c.send(host::order_status(st));
      if (s.open_orders_end) c.send(host::open_order_end());
      return;
    case request::kCompletedOrders:
      for (const auto& o : s.completed_orders) c.send(host::completed_order(o));
      if (s.completed_orders_end) c.send(host::completed_orders_end());
      return;
    case request::kExecutions: {
      const std::int32_t id = std::stoi(field(1));
      for (const auto& e : s.executions) c.send(host::execution(id, e));
      if (s.executions_end) c.send(host::execution_end(id));
      return;
    }
    case request::kContractDetails: {
      const std::int32_t id = std::stoi(field(1));
      for (const auto& ct : s.contracts) c.send(host::contract_details(id, ct));
      // Always sent, so an empty contract list gives an end without rows, the answer for a
      // contract that isn't found.
      c.send(host::contract_details_end(id));
      return;
    }
    // Placed orders land here too: they are recorded and booked, but the client hears nothing
    // unless the test installs a handler or pushes a status.
    default:
      return;
  }
}

FakeGateway::FakeGateway(GatewayScript script, testkit::TcpFakeOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  // The callback holds a raw pointer because Impl owns the fake that stores it; a shared_ptr there
  // would form a cycle and keep both alive.
  auto* impl = impl_.get();
  impl_->fake = std::make_unique<testkit::TcpFake>(
      testkit::TcpHandlers{.on_data = [impl](testkit::TcpConnection& c, std::string_view b) { impl->on_data(c, b); }},
      std::move(options));
}

FakeGateway::~FakeGateway() {
  // The late thread uses the fake, so it is joined before the fake is destroyed.
  impl_->stop_late();
  impl_->fake.reset();
}

// Counts built-in answers to id requests only; the id sent when the API starts is not among them.
std::size_t FakeGateway::id_answers_sent() const { return impl_->id_answers.load(); }

std::map<std::int32_t, PlacedOrder> FakeGateway::book() const {
  std::lock_guard lock(impl_->mu);
  return impl_->book;
}

std::uint16_t FakeGateway::port() const { return impl_->fake->port(); }
const std::string& FakeGateway::address() const { return impl_->fake->address(); }

// The change runs under mu, so it must not call other methods here that lock it, such as on or
// requests. A message being answered keeps its earlier copy of the script.
void FakeGateway::edit(const std::function<void(GatewayScript&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(impl_->script);
}

void FakeGateway::on(int request_id, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.insert_or_assign(request_id, std::move(handler));
}

std::vector<GatewayRequest> FakeGateway::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<GatewayRequest> FakeGateway::requests_of(int request_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<GatewayRequest> out;
  for (const auto& r : impl_->requests)
    if (r.id == request_id) out.push_back(r);
  return out;
}

// n is the total since the gateway was made, not the number of new requests, so a test waiting for
// one more must add those already seen. The check after the loop gives a zero wait one look and
// catches a request that came during the last sleep.
bool FakeGateway::wait_for(int request_id, std::size_t n, std::chrono::milliseconds wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (requests_of(request_id).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return requests_of(request_id).size() >= n;
}

std::size_t FakeGateway::connections() const { return impl_->fake->accepted(); }
std::size_t FakeGateway::open_connections() const { return impl_->fake->open_connections(); }

// The bytes go out as they are, so the frame needs its length prefix already, as the host encoders
// give it. It reaches every connection, even one that hasn't been greeted.
void FakeGateway::push(const std::string& frame) {
  impl_->fake->each_connection([&](testkit::TcpConnection& c) { c.send(frame); });
}

// The requests, the book and the id counters stay as they are, so a client that reconnects finds
// the same gateway state.
void FakeGateway::drop() {
  impl_->fake->each_connection([](testkit::TcpConnection& c) { c.reset(); });
}

}  // namespace kova::broker::ibkr::testing_tws
