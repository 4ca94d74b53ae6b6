// The order ids of a session against a host whose answers come late, in every order: a small
// event simulation on a fake clock drives the book the way the session does (a ticket asks, its
// 12 s limit gives up, an answer arrives, the order is sent) against a fake host that answers
// with the next id it would hand out when the request reached it.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "kova/broker/ibkr/order_ids.hpp"

namespace kova::broker::ibkr {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr Ms kLimit = 12s;  // the order id wait of a placement

// The fake host: its next id is one above the highest order placed, worked out when a request
// arrives; an order sent with the id of one it holds replaces it.
struct Host {
  std::int32_t first = 40;
  std::map<std::int32_t, int> book;  // order id -> ticket
  std::int32_t next_id() const { return book.empty() ? first : std::max(first, book.rbegin()->first + 1); }
};

struct Outcome {
  std::vector<std::optional<std::int32_t>> ids;  // per ticket: the id it was sent with, none when refused
  std::vector<std::int32_t> sent;                // ids in sending order
  std::map<std::int32_t, int> host_book;
};

struct Ticket {
  Ms start{0};           // when it asks (in turn: when the ticket before it ended, at the earliest)
  Ms answer_delay{0};    // how late the host's answer to its request is
};

// `in_turn`: each ticket asks once the one before it ended (refused or sent), as tickets queued
// behind the link do; otherwise each asks at its own start.
Outcome run(const std::vector<Ticket>& tickets, bool in_turn) {
  Host host;
  OrderIdBook book(host.first);
  Outcome out;
  out.ids.assign(tickets.size(), std::nullopt);

  enum class Kind { Ask, Answer, TimeLimit };
  struct Event {
    Ms at;
    std::uint64_t seq;
    Kind kind;
    std::size_t ticket;
    std::int32_t value = 0;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  std::uint64_t seq = 0;
  std::vector<std::uint64_t> request_of(tickets.size(), 0);
  std::map<std::uint64_t, std::size_t> ticket_of;
  std::vector<bool> waiting(tickets.size(), false);
  Ms last_answer{0};  // the host answers in the order it was asked
  const auto at_instant = [](Ms t) { return async::Instant{} + t; };

  if (in_turn) {
    events.push({tickets.at(0).start, seq++, Kind::Ask, 0});
  } else {
    for (std::size_t i = 0; i < tickets.size(); ++i) events.push({tickets[i].start, seq++, Kind::Ask, i});
  }
  const auto ended = [&](std::size_t i, Ms now) {
    waiting[i] = false;
    if (in_turn && i + 1 < tickets.size())
      events.push({std::max(now, tickets[i + 1].start), seq++, Kind::Ask, i + 1});
  };
  while (!events.empty()) {
    const Event e = events.top();
    events.pop();
    switch (e.kind) {
      case Kind::Ask: {
        const auto request = book.asked();
        request_of[e.ticket] = request;
        ticket_of[request] = e.ticket;
        waiting[e.ticket] = true;
        last_answer = std::max(last_answer, e.at + tickets[e.ticket].answer_delay);
        events.push({last_answer, seq++, Kind::Answer, e.ticket, host.next_id()});
        events.push({e.at + kLimit, seq++, Kind::TimeLimit, e.ticket});
        break;
      }
      case Kind::Answer: {
        const auto request = book.answered(e.value, at_instant(e.at));
        if (!request) break;
        const std::size_t t = ticket_of.at(*request);
        const auto id = book.take(e.value);
        if (!waiting[t] || !id) {
          ADD_FAILURE() << "an answer reached ticket " << t << " after it ended";
          break;
        }
        out.ids[t] = *id;
        out.sent.push_back(*id);
        host.book[*id] = static_cast<int>(t);
        ended(t, e.at);
        break;
      }
      case Kind::TimeLimit:
        if (!waiting[e.ticket]) break;
        book.gave_up(request_of[e.ticket], at_instant(e.at));
        ended(e.ticket, e.at);
        break;
    }
  }
  out.host_book = host.book;
  return out;
}

void expect_sound(const Outcome& out) {
  for (std::size_t i = 1; i < out.sent.size(); ++i) EXPECT_GT(out.sent[i], out.sent[i - 1]) << "order " << i;
  // The host holds exactly the orders reported placed, each under the ticket that placed it.
  std::map<std::int32_t, int> reported;
  for (std::size_t t = 0; t < out.ids.size(); ++t)
    if (out.ids[t]) reported[*out.ids[t]] = static_cast<int>(t);
  EXPECT_EQ(reported, out.host_book);
}

TEST(IbkrOrderIds, LateAnswersInEveryOrderNeverRepeatAnId) {
  using Ids = std::vector<std::optional<std::int32_t>>;
  constexpr auto none = std::nullopt;
  struct Case {
    const char* name;
    std::vector<Ticket> tickets;
    bool in_turn;
    Ids expected;
  };
  const Case cases[] = {
      // The first answer comes after its ticket gave up; it serves neither the second ticket nor
      // the third, each of which gets its own answer.
      {"first 12.3 s late, the others 6 s", {{0ms, 12300ms}, {0ms, 6s}, {0ms, 6s}}, true, Ids{none, 40, 41}},
      // Every answer late: each serves nobody, and nothing is sent twice.
      {"all 12.3 s late", {{0ms, 12300ms}, {0ms, 12300ms}, {0ms, 12300ms}}, true, Ids{none, none, none}},
      {"four in turn, each answered in time", {{0ms, 1s}, {0ms, 2s}, {0ms, 11s}, {0ms, 3s}}, true,
       Ids{40, 41, 42, 43}},
      {"four in turn, the second late", {{0ms, 1s}, {0ms, 13s}, {0ms, 5s}, {0ms, 1s}}, true, Ids{40, none, 41, 42}},
      // Asked at once: the host names 40 four times; the session sends 40, 41, 42, 43.
      {"four at once", {{0ms, 1s}, {0ms, 1s}, {0ms, 2s}, {0ms, 3s}}, false, Ids{40, 41, 42, 43}},
      // At once, the first answer too late: the host answers in order, so it holds the others
      // back past their limits too, and none of the late answers serves another request.
      {"four at once, the first late", {{0ms, 12500ms}, {0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}}, false,
       Ids{none, none, none, none}},
      // Overlapping requests named 40 by a host that had not yet seen order 40.
      {"four staggered, the third late",
       {{0ms, 11s}, {1s, 11500ms}, {2s, 13s}, {14s, 1s}}, false, Ids{40, 41, none, 42}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run(c.tickets, c.in_turn);
    EXPECT_EQ(out.ids, c.expected);
    expect_sound(out);
  }
}

TEST(IbkrOrderIds, FiftyTicketsWithRandomLateness) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> lateness(0, 15'000);
    std::uniform_int_distribution<int> gap(0, 4'000);
    std::vector<Ticket> tickets;
    Ms start{0};
    for (int i = 0; i < 50; ++i) {
      start += Ms(gap(random));
      tickets.push_back({start, Ms(lateness(random))});
    }
    for (bool in_turn : {true, false}) {
      const auto out = run(tickets, in_turn);
      expect_sound(out);
      EXPECT_FALSE(out.sent.empty());
    }
  }
}

TEST(IbkrOrderIds, TheBookOnItsOwn) {
  const auto t0 = async::Instant{};
  OrderIdBook book(40);
  // An unasked answer raises the announced id and serves nobody.
  EXPECT_FALSE(book.answered(45, t0));
  EXPECT_EQ(book.announced(), 45);
  const auto first = book.asked();
  EXPECT_EQ(book.answered(41, t0), first);
  EXPECT_EQ(book.take(41), 45);
  // Ids sent by hand count as used.
  book.used(50);
  const auto second = book.asked();
  EXPECT_EQ(book.answered(46, t0), second);
  EXPECT_EQ(book.take(46), 51);
  // A request that never left is owed nothing; one given up longer than the horizon ago no
  // longer takes the answer of the one after it.
  const auto unsent = book.asked();
  book.withdrawn(unsent);
  const auto lost = book.asked();
  book.gave_up(lost, t0);
  const auto later = book.asked();
  EXPECT_EQ(book.owed(), 2u);
  EXPECT_FALSE(book.answered(52, t0 + kLateAnswerHorizon));
  const auto after = book.asked();
  EXPECT_EQ(book.answered(52, t0 + kLateAnswerHorizon), later);
  book.gave_up(after, t0 + kLateAnswerHorizon);
  const auto last = book.asked();
  EXPECT_EQ(book.answered(53, t0 + 2 * kLateAnswerHorizon + 1ms), last);
  // The wire's ids end at the largest 32-bit number.
  book.used(std::numeric_limits<std::int32_t>::max());
  EXPECT_FALSE(book.take(60));
}

}  // namespace
}  // namespace kova::broker::ibkr
