// The order ids of a session against a host whose answers come late, in every order, or never: a
// small event simulation on a fake clock drives the book the way the session does (a ticket asks,
// its 12 s limit gives up, an answer arrives, the order is sent) against a fake host that answers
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
  std::vector<Ms> asked_at;  // per ticket: when its request went out
  std::vector<Ms> ended_at;  // per ticket: when it was sent or refused
};

constexpr std::optional<Ms> kLost = std::nullopt;

struct Ticket {
  Ms start{0};                       // when it asks (in turn: when the ticket before it ended, at the earliest)
  std::optional<Ms> answer_delay{};  // how late the host's answer to its request is; none: never answered
};

// `in_turn`: each ticket asks once the one before it ended (refused or sent), as tickets queued
// behind the link do; otherwise each asks at its own start.
Outcome run(const std::vector<Ticket>& tickets, bool in_turn) {
  Host host;
  OrderIdBook book(host.first);
  Outcome out;
  out.ids.assign(tickets.size(), std::nullopt);
  out.asked_at.assign(tickets.size(), Ms{-1});
  out.ended_at.assign(tickets.size(), Ms{-1});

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

  if (in_turn) {
    events.push({tickets.at(0).start, seq++, Kind::Ask, 0});
  } else {
    for (std::size_t i = 0; i < tickets.size(); ++i) events.push({tickets[i].start, seq++, Kind::Ask, i});
  }
  const auto ended = [&](std::size_t i, Ms now) {
    waiting[i] = false;
    out.ended_at[i] = now;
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
        out.asked_at[e.ticket] = e.at;
        if (const auto delay = tickets[e.ticket].answer_delay) {
          last_answer = std::max(last_answer, e.at + *delay);
          events.push({last_answer, seq++, Kind::Answer, e.ticket, host.next_id()});
        }
        events.push({e.at + kLimit, seq++, Kind::TimeLimit, e.ticket});
        break;
      }
      case Kind::Answer: {
        for (const auto request : book.answered(e.value)) {
          const std::size_t t = ticket_of.at(request);
          const auto id = book.take();
          if (!waiting[t] || !id) {
            ADD_FAILURE() << "an answer reached ticket " << t << " after it ended";
            continue;
          }
          out.ids[t] = *id;
          out.sent.push_back(*id);
          host.book[*id] = static_cast<int>(t);
          ended(t, e.at);
        }
        break;
      }
      case Kind::TimeLimit:
        if (!waiting[e.ticket]) break;
        book.dropped(request_of[e.ticket]);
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
      // The first answer comes after its ticket gave up and serves the second, which asked
      // meanwhile; the second's own answer serves the third.
      {"first 12.3 s late, the others 6 s", {{0ms, 12300ms}, {0ms, 6s}, {0ms, 6s}}, true, Ids{none, 40, 41}},
      // Every answer late: each serves the ticket after the one it was asked for, and the host
      // still names 40 for the third, which is sent with 41.
      {"all 12.3 s late", {{0ms, 12300ms}, {0ms, 12300ms}, {0ms, 12300ms}}, true, Ids{none, 40, 41}},
      {"four in turn, each answered in time", {{0ms, 1s}, {0ms, 2s}, {0ms, 11s}, {0ms, 3s}}, true,
       Ids{40, 41, 42, 43}},
      {"four in turn, the second late", {{0ms, 1s}, {0ms, 13s}, {0ms, 5s}, {0ms, 1s}}, true, Ids{40, none, 41, 42}},
      // Asked at once: the first answer serves all four; the session sends 40, 41, 42, 43.
      {"four at once", {{0ms, 1s}, {0ms, 1s}, {0ms, 2s}, {0ms, 3s}}, false, Ids{40, 41, 42, 43}},
      // At once, the first answer too late: the host answers in order, so it holds the others
      // back past their limits too.
      {"four at once, the first late", {{0ms, 12500ms}, {0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}}, false,
       Ids{none, none, none, none}},
      // Overlapping requests named 40 by a host that had not yet seen order 40: the first answer
      // serves the three waiting, the fourth is served by the third's answer.
      {"four staggered, the third late",
       {{0ms, 11s}, {1s, 11500ms}, {2s, 13s}, {14s, 1s}}, false, Ids{40, 41, 42, 43}},
      // One answer lost, then every request answered in 50 ms: only the ticket that lost it is
      // refused.
      {"one lost, then prompt, in turn", {{0ms, kLost}, {0ms, 50ms}, {0ms, 50ms}, {0ms, 50ms}, {0ms, 50ms}, {0ms, 50ms}},
       true, Ids{none, 40, 41, 42, 43, 44}},
      // At once, the lost request is served by the next answer like the others.
      {"one lost, then prompt, at once", {{0ms, kLost}, {0ms, 50ms}, {0ms, 50ms}}, false, Ids{40, 41, 42}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run(c.tickets, c.in_turn);
    EXPECT_EQ(out.ids, c.expected);
    expect_sound(out);
  }
}

TEST(IbkrOrderIds, OneLostAnswerDelaysOnlyItsOwnTicket) {
  // The host never answers the first request and answers every later one 50 ms after it was
  // read; tickets come every 3 s. Each later ticket is sent 50 ms after it asked.
  std::vector<Ticket> tickets{{0ms, kLost}};
  for (int i = 1; i < 6; ++i) tickets.push_back({Ms(3000 * i), 50ms});
  const auto out = run(tickets, true);
  expect_sound(out);
  EXPECT_EQ(out.ended_at[0] - out.asked_at[0], kLimit);
  for (std::size_t t = 1; t < tickets.size(); ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(out.ids[t]);
    EXPECT_EQ(*out.ids[t], 39 + static_cast<std::int32_t>(t));
    EXPECT_EQ(out.ended_at[t] - out.asked_at[t], 50ms);
  }
}

TEST(IbkrOrderIds, AQuietHostRefusesEachTicketOnItsOwnRequest) {
  // Nothing from the host after the first request: twenty tickets in turn each send their own
  // request and are refused once its 12 s ran out, never before it was sent.
  const std::vector<Ticket> tickets(20, Ticket{0ms, kLost});
  const auto out = run(tickets, true);
  EXPECT_TRUE(out.sent.empty());
  for (std::size_t t = 0; t < tickets.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(out.ids[t]);
    EXPECT_EQ(out.asked_at[t], kLimit * static_cast<int>(t));
    EXPECT_EQ(out.ended_at[t] - out.asked_at[t], kLimit);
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
  OrderIdBook book(40);
  // An unasked answer raises the announced id and serves nobody.
  EXPECT_TRUE(book.answered(45).empty());
  EXPECT_EQ(book.announced(), 45);
  const auto first = book.asked();
  EXPECT_EQ(book.answered(41), std::vector<std::uint64_t>{first});
  EXPECT_EQ(book.take(), 45);
  // Ids sent by hand count as used.
  book.used(50);
  const auto second = book.asked();
  EXPECT_EQ(book.answered(46), std::vector<std::uint64_t>{second});
  EXPECT_EQ(book.take(), 51);
  // One answer serves every request waiting, whichever it was asked for; a request that
  // stopped waiting is served by none.
  const auto gone = book.asked();
  const auto a = book.asked();
  const auto b = book.asked();
  book.dropped(gone);
  EXPECT_EQ(book.waiting(), 2u);
  EXPECT_EQ(book.answered(30), (std::vector<std::uint64_t>{a, b}));
  EXPECT_EQ(book.take(), 52);
  EXPECT_EQ(book.take(), 53);
  EXPECT_EQ(book.waiting(), 0u);
  // The wire's ids end at the largest 32-bit number; a stored id beyond it uses them all.
  book.used(std::int64_t{std::numeric_limits<std::int32_t>::max()} + 5);
  EXPECT_EQ(book.highest_used(), std::numeric_limits<std::int32_t>::max());
  EXPECT_FALSE(book.take());
}

TEST(IbkrOrderIds, AnIdOfZeroOrBelowIsNoId) {
  struct Case {
    std::int32_t announced;
    std::int32_t answer;
    std::optional<std::int64_t> used_before;
    std::int32_t expected;
  };
  const Case cases[] = {
      {-5, -5, std::nullopt, 1},  // a host announcing -5 gets order 1, never -5
      {0, 0, std::nullopt, 1},
      {-5, -4, 41, 42},           // above the ids an earlier session used
      {0, 40, 41, 42},            // a host that forgot what it handed out
      {40, 40, -3, 40},           // a stored id of zero or below raises nothing
      {0, 60, 41, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.announced << " " << c.answer);
    OrderIdBook book(c.announced);
    if (c.used_before) book.used(*c.used_before);
    book.asked();
    EXPECT_EQ(book.answered(c.answer).size(), 1u);
    EXPECT_EQ(book.take(), c.expected);
    EXPECT_EQ(book.take(), c.expected + 1);
  }
}

}  // namespace
}  // namespace kova::broker::ibkr
