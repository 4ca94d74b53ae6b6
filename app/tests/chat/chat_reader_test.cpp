// The chat reader against a loopback community backend, a real vault and a real store: the
// conversation sync and its fallbacks, one sync at a time, paging back through 300 messages,
// posting with its pending copy, presence, a live message from the socket, and a burst of them. Subscriptions
// through the dispatcher: a subscriber more than 256 events behind gets one fresh picture and
// then the events still held; a channel that refuses a payload ends only its own forwarding.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "chat/chat_reader.hpp"
#include "chat/chat_session.hpp"
#include "command_harness.hpp"
#include "core/credential_vault.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/json.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/storage/chat.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "test_support.hpp"

namespace kova::app::chat {
namespace {

using namespace std::chrono_literals;
using domain::ChatEvent;
using testkit::Reply;
using testkit::wait_until;

// The query with its pairs percent-decoded ('+' is a space).
std::map<std::string, std::string> query_pairs(std::string_view query) {
  // A key that appears twice keeps its last value, a pair without '=' maps to an empty string, and
  // an empty query gives an empty map.
  std::map<std::string, std::string> out;
  const auto decode = [](std::string_view s) {
    std::string d;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The plus is tested on the raw text, so a plus that was sent as %2B goes through the
      // percent branch and survives. The backend's timestamps need this: in "+00:00" a bare plus
      // would become a space, and page() would then find no message for the cursor.
      if (s[i] == '+') {
        d += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // Two hex digits become one byte, so "%2B" reads as 43, which is '+'. The size test above
        // keeps both digits inside the text; a '%' too close to the end is copied as it stands.
        d += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        d += s[i];
      }
    }
    return d;
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // Only the first '=' splits the pair, so a value may hold further ones.
    const auto eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    // Without another '&' the rest of the query was the last pair, and emptying the view ends the
    // loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return out;
}

// The time is i seconds after midnight, so sorting by created_at equals sorting by number: message
// 75 gets 00:01:15 and message 300 gets 00:05:00. The paging in Community::page relies on these
// times being unique.
std::string message_json(int i, std::string_view conversation = "c1", std::string_view sender = "bob") {
  return fmt::format(R"({{"id":"m{}","channel_id":"{}","sender_id":"{}","content":"text {}",)"
                     R"("created_at":"2025-03-07T{:02}:{:02}:{:02}+00:00"}})",
                     i, conversation, sender, i, i / 3600, (i / 60) % 60, i % 60);
}

// A community backend: sign-in, the sync's seven reads, a channel of `history` messages paged by
// created_at, and message writes.
struct Community {
  testkit::FakeServer server;
  std::mutex mu;
  // Messages run from m1 to m<history>, and 0 makes each page empty. The paging test sets it
  // before its first request; page() reads it on behalf of the server under the lock.
  int history = 0;

  // These are the defaults of an empty account. A test calls route() again with the same method
  // and path to put its own reply in place of one of them.
  Community() {
    server.route("POST", "/auth/v1/otp", Reply::json("{}"));
    server.route("POST", "/auth/v1/verify",
                 Reply::json(R"({"access_token":"acc","refresh_token":"ref","expires_in":3600,)"
                             R"("user":{"id":"me","email":"me@x.io"}})"));
    server.route("POST", "/auth/v1/logout", Reply::status_only(204));
    // The group conversations have no default here. A test that serves a group membership
    // therefore adds that route as well, or the sync has nothing to read the group from.
    for (std::string table : {"chat_channels", "chat_dm_conversations", "chat_group_members", "chat_blocks",
                              "chat_user_profiles", "chat_reactions"}) {
      server.route("GET", "/rest/v1/" + table, Reply::json("[]"));
    }
    // The handler captures this, so a Community must stay at its address while its server runs.
    server.route("GET", "/rest/v1/chat_messages", [this](const testkit::RecordedRequest& r) { return page(r); });
  }

  // Newest first, 50 at most, before the cursor; or the one row of an id.
  Reply page(const testkit::RecordedRequest& r) {
    const auto q = query_pairs(r.query);
    std::lock_guard lock(mu);
    std::string body = "[";
    // The body starts as "[" alone, so a size above 1 means that a row is already there and a
    // comma is due.
    const auto add = [&](int i) { body += (body.size() > 1 ? "," : "") + message_json(i); };
    if (auto id = q.find("id"); id != q.end()) {
      // An id filter such as "eq.m300" loses its first four characters and leaves 300. A number
      // outside 1 to history gives an empty array, the answer for a row that does not exist.
      const int i = std::stoi(id->second.substr(4));
      if (i >= 1 && i <= history) add(i);
      return Reply::json(body + "]");
    }
    int newest = history;
    // The cursor is a time, not an id, so the loop looks for the message whose time equals the
    // filter and starts one below it. With 300 messages the first page ends at m251; its time,
    // 00:04:11, gives newest = 250 and the page m250 to m201. The cursor of m1 leaves 0, and a
    // time that no message has leaves -1, so both give an empty page.
    if (auto lt = q.find("created_at"); lt != q.end()) {
      for (newest = history; newest >= 1; --newest) {
        if (fmt::format("lt.2025-03-07T{:02}:{:02}:{:02}+00:00", newest / 3600, (newest / 60) % 60, newest % 60) ==
            lt->second)
          break;
      }
      --newest;
    }
    // The i >= 1 test ends the last page early when fewer than 50 messages are left.
    for (int i = newest, n = 0; i >= 1 && n < 50; --i, ++n) add(i);
    return Reply::json(body + "]");
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }
};

struct Fixture {
  // Member order matters. Each member is built from those above it, and destruction runs the other
  // way: the reader and the session go before the store and the runtime, and the directory that
  // holds the key, vault and database goes last.
  test_support::TempDir dir{"kova-chat-reader"};
  std::unique_ptr<os_keystore::Keystore> keystore = os_keystore::key_file_keystore(dir.path() / "key");
  std::shared_ptr<CredentialVault> vault = *credential_vault::open(dir.path(), *keystore);
  Community community;
  async::Runtime rt{async::RuntimeOptions{2, 2, nullptr}};
  std::shared_ptr<storage::Store> store = std::make_shared<storage::Store>(*storage::open(dir.path() / "kova.db"));
  // The session and the reader are both built with this token, and the live tests pass it to
  // start_live_updates too.
  async::CancellationToken shutdown;
  std::shared_ptr<ChatSession> session = std::make_shared<ChatSession>(
      ChatEndpoint{community.server.base_url(), "anon"}, *http::Client::create({}), vault, shutdown);
  std::shared_ptr<ChatReader> reader =
      std::make_shared<ChatReader>(session, store, dir.path() / "chat-images", shutdown);
  // Subscribed before any test step, so an event from the very first call on the reader is already
  // held for drain().
  async::broadcast::Receiver<ChatEvent> events = reader->subscribe();

  // The body of a destructor runs before its members are destroyed, so the cancellation is given
  // while the runtime, store and server still exist.
  ~Fixture() { shutdown.cancel(); }

  // The default argument is evaluated where run() is called, so block_on receives the line of the
  // test and not a line in this fixture. The result is dereferenced without a check of its own.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    return *kova::testkit::block_on(rt, std::move(task), where);
  }
  // Overload resolution prefers this non-template for Task<void>, where there is no value to
  // return. The ASSERT leaves only this function: after a failure the test is marked as failed but
  // carries on.
  void run(async::Task<void> task, std::source_location where = std::source_location::current()) {
    ASSERT_TRUE(kova::testkit::block_on(rt, std::move(task), where));
  }
  // The two results are not inspected; the last check covers them. The id "me" comes from the
  // verify reply of Community, which is why the rows served by the tests use "me" for the viewer.
  void sign_in() {
    run(session->request_code("me@x.io"));
    run(session->submit_code("123456", std::nullopt));
    ASSERT_EQ(session->user_id(), "me");
  }
  // Takes what has already arrived and does not wait. After a call that was run to its end this is
  // enough, but events that come from the live task have to be collected inside wait_until.
  std::vector<ChatEvent> drain() {
    std::vector<ChatEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Reads each type from the JSON form, so it checks the name that a page would see. It empties
  // the receiver like drain(), and a second call right after it finds nothing old.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : drain()) {
      auto v = json::parse(json::to_json(e));
      out.push_back(v->find("type")->as_string());
    }
    return out;
  }
};

TEST(ChatReaderSentences, OneSentencePerKindAndStatus) {
  // The statuses 501 and 505 sit beside 502 and 504 to show that the 5xx range is not treated as
  // one case. The last two rows set the third field of ChatError, which puts the sentence about
  // the session in front of the ordinary one for the same kind.
  struct Case {
    ChatError error;
    std::string_view sentence;
  };
  const Case cases[] = {
      {ChatError::server(500), "The community had a problem saving that (500). Check the app log."},
      {ChatError::server(502), "The community is unavailable right now. Try again shortly."},
      {ChatError::server(504), "The community is unavailable right now. Try again shortly."},
      {ChatError::server(501), "The community returned an error. Check the app log."},
      {ChatError::server(505), "The community returned an error. Check the app log."},
      {ChatError{ChatErrorKind::Unreachable}, "The community could not be reached."},
      {ChatError{ChatErrorKind::SignedOut}, "Signed out \u2014 please sign in again."},
      {ChatError{ChatErrorKind::UsernameTaken}, "Somebody already has that username."},
      {ChatError{ChatErrorKind::Refused}, "The community refused that."},
      {ChatError{ChatErrorKind::Unreadable}, "The community refused that."},
      {ChatError{ChatErrorKind::Unconfirmed},
       "Kova cannot tell whether the community service received this message; it may have been posted. Check the "
       "conversation before sending it again."},
      {ChatError{ChatErrorKind::Redirected}, "The community answered with a redirect to another address."},
      {ChatError{ChatErrorKind::Redirected, 0, true},
       "The session could not be renewed. The community answered with a redirect to another address."},
      {ChatError{ChatErrorKind::Unreachable, 0, true}, "The session could not be renewed. The community could not be reached."},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_error_sentence(c.error), c.sentence) << c.error.text();
  // Blanks and every leading '@' go, so " @@ann " gives "ann". A username of nothing but '@' has
  // no handle left, and the trimmed display name steps in.
  EXPECT_EQ(handle_without_at_sign({"u", " @@ann ", "Ann", std::nullopt, domain::ChatPresence::Online}), "ann");
  EXPECT_EQ(handle_without_at_sign({"u", "@@", " Ann ", std::nullopt, domain::ChatPresence::Online}), "Ann");
  // A UTC time with milliseconds, such as 2025-03-07T10:00:00.000Z, has exactly 24 characters.
  // Only the length and the closing Z are checked, since the time itself changes from run to run.
  EXPECT_EQ(read_mark_now().size(), 24u);
  EXPECT_TRUE(read_mark_now().ends_with("Z"));
}

TEST(ChatReaderNotice, ANoticeKeepsTheConnectionState) {
  Fixture f;
  using State = domain::ChatConnectionState;
  // Both states are tried, because a notice that always reported one fixed state would pass with
  // the other left out.
  for (const auto state : {State::Offline, State::Live}) {
    f.reader->set_connection_state(state, std::nullopt);
    // Setting the state may itself publish an event. Dropping it here lets the count of one below
    // stand for the notice alone.
    f.drain();
    f.reader->show_notice("Reported. A moderator will look at it.");
    const auto events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& shown = std::get<domain::ChatConnectionEvent>(events[0]);
    EXPECT_EQ(shown.state, state);
    EXPECT_EQ(shown.message, "Reported. A moderator will look at it.");
    EXPECT_EQ(f.reader->connection_state(), state);
  }
  // The loop ended in the live state, so the state is set back before the exact JSON is compared.
  f.reader->set_connection_state(State::Offline, std::nullopt);
  f.drain();
  f.reader->show_notice("x");
  EXPECT_EQ(json::to_json(f.drain().at(0)), R"({"type":"connection","state":"offline","message":"x"})");
}

TEST(ChatReaderSync, ConversationListWithItsFallbacks) {
  Fixture f;
  auto& s = f.community.server;
  // The null name of c1 falls back to "#channel", and its empty description gives no topic at all
  // instead of an empty one. The second channel has both values and must come through unchanged.
  s.route("GET", "/rest/v1/chat_channels",
          Reply::json(R"([{"id":"c1","name":null,"description":""},{"id":"c2","name":"General","description":"t"}])"));
  // The viewer is user1 in d1 and user2 in d2, so the other person has to be picked from either
  // column. Neither is accepted, yet only d1 is a request to the viewer, because zed asked for it;
  // in d2 the viewer did the asking.
  s.route("GET", "/rest/v1/chat_dm_conversations",
          Reply::json(R"([{"id":"d1","user1_id":"me","user2_id":"zed","requested_by":"zed","accepted_at":null},)"
                      R"({"id":"d2","user1_id":"amy","user2_id":"me","requested_by":"me","accepted_at":null}])"));
  // There is no row for zed, whose conversation becomes "Unknown", and amy has a blank display
  // name, so her username is shown. The row of "me" supplies the account's own handle, "mine".
  s.route("GET", "/rest/v1/chat_user_profiles",
          Reply::json(R"([{"user_id":"amy","username":"amy","display_name":" "},)"
                      R"({"user_id":"me","username":"mine","display_name":"Me"}])"));
  // One table serves two reads: the groups the viewer belongs to, which select group_id alone, and
  // then the members of those groups. The role is compared exactly, so "admin" makes an
  // administrator and "Admin" does not.
  s.route("GET", "/rest/v1/chat_group_members", [](const testkit::RecordedRequest& r) {
    if (query_pairs(r.query)["select"] == "group_id") return Reply::json(R"([{"group_id":"g1"}])");
    return Reply::json(R"([{"group_id":"g1","user_id":"me","role":"admin"},)"
                       R"({"group_id":"g1","user_id":"bob","role":"Admin"}])");
  });
  // A name made of blanks counts as missing and becomes "Group".
  s.route("GET", "/rest/v1/chat_group_conversations", Reply::json(R"([{"id":"g1","name":"  "}])"));
  s.route("GET", "/rest/v1/chat_blocks", Reply::json(R"([{"blocked_id":"x"},{"blocked_id":"a"}])"));

  // Signed out: offline, no picture.
  f.run(f.reader->sync_conversations());
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::to_json(events[0]), R"({"type":"connection","state":"offline","message":"Not signed in."})");

  f.sign_in();
  f.run(f.reader->sync_conversations());
  events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& reset = std::get<domain::ChatResetEvent>(events[0]);
  std::vector<std::string> names;
  for (const auto& c : reset.conversations) names.push_back(c.name);
  // The order is part of the check: channels, then direct conversations, then groups. The indexes
  // used below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"#channel", "General", "Unknown", "amy", "Group"}));
  EXPECT_EQ(reset.conversations[0].topic, std::nullopt);
  EXPECT_EQ(reset.conversations[1].topic, "t");
  EXPECT_TRUE(reset.conversations[2].is_request);
  EXPECT_FALSE(reset.conversations[3].is_request);
  EXPECT_EQ(reset.conversations[3].other_user_id, "amy");
  const auto& group = reset.conversations[4];
  EXPECT_TRUE(group.viewer_is_admin);
  ASSERT_EQ(group.members.size(), 2u);
  // No profile was served for bob, so handle, display name and presence all show their fallbacks.
  // He stays in the member list despite that.
  EXPECT_EQ(json::to_json(group.members[1]),
            R"({"userId":"bob","handle":"unknown","displayName":"Unknown","presence":"offline","isAdmin":false})");
  EXPECT_TRUE(group.members[0].is_admin);
  EXPECT_EQ(f.reader->blocked_users(), (std::set<std::string>{"a", "x"}));
  EXPECT_EQ(f.session->account_state().handle, "mine");
  const auto stored = storage::chat::list_conversations(*f.store).value();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[4].id, "g1");

  // The reads' query pairs, in order.
  std::vector<std::string> queries;
  // The recorded requests cover both syncs so far. One read of each table in total therefore also
  // shows that the signed-out sync sent neither of them.
  for (const auto& r : s.requests()) {
    if (r.path == "/rest/v1/chat_dm_conversations" || r.path == "/rest/v1/chat_group_conversations") {
      queries.push_back(r.query);
    }
  }
  ASSERT_EQ(queries.size(), 2u);
  // Both columns are asked for, since the viewer may stand on either side of a direct
  // conversation.
  EXPECT_EQ(query_pairs(queries[0])["or"], "(user1_id.eq.me,user2_id.eq.me)");
  EXPECT_EQ(query_pairs(queries[1])["id"], "in.(g1)");

  // The channels failing fails the sync: offline with the reason, the stored list kept.
  s.route("GET", "/rest/v1/chat_channels", Reply::status_only(503));
  f.run(f.reader->sync_conversations());
  events = f.drain();
  // One event means that no reset came with the notice: a page keeps the list it has and is not
  // handed an empty one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::to_json(events[0]),
            R"({"type":"connection","state":"offline","message":"The community could not be reached."})");
  EXPECT_EQ(storage::chat::list_conversations(*f.store).value().size(), 5u);
}

// A backend with one channel, one direct conversation and one group with two members; `fail` names
// one of the load's reads (2 to 7) that answers `failure` instead.
struct FullCommunity {
  // Left empty it equals none of the read names, so every read succeeds.
  std::string fail;
  Reply failure = Reply::status_only(503);

  void serve(testkit::FakeServer& s) {
    // The routes outlive this value: they hold copies.
    const auto answer = [fail = fail, failure = failure](std::string_view read, std::string body) {
      return read == fail ? failure : Reply::json(std::move(body));
    };
    // The channels read has no failing variant here; ConversationListWithItsFallbacks makes that
    // one fail.
    s.route("GET", "/rest/v1/chat_channels", Reply::json(R"([{"id":"c1","name":"General"}])"));
    s.route("GET", "/rest/v1/chat_dm_conversations", [answer](const testkit::RecordedRequest&) {
      return answer("dms", R"([{"id":"d1","user1_id":"amy","user2_id":"me","requested_by":"me"}])");
    });
    s.route("GET", "/rest/v1/chat_user_profiles", [answer](const testkit::RecordedRequest& r) {
      // Two reads share this table and differ only in the ids asked for. The text is matched
      // whole, so the order inside the parentheses counts: the members are served as me, bob but
      // must be asked for as "in.(bob,me)". Any other set of ids gets no rows.
      const auto ids = query_pairs(r.query)["user_id"];
      if (ids == "in.(amy)") return answer("dm profiles", R"([{"user_id":"amy","username":"amy"}])");
      if (ids == "in.(bob,me)") return answer("member profiles", R"([{"user_id":"bob","username":"bob"}])");
      return Reply::json("[]");
    });
    s.route("GET", "/rest/v1/chat_group_members", [answer](const testkit::RecordedRequest& r) {
      if (query_pairs(r.query)["select"] == "group_id") return answer("memberships", R"([{"group_id":"g1"}])");
      return answer("members", R"([{"group_id":"g1","user_id":"me"},{"group_id":"g1","user_id":"bob"}])");
    });
    s.route("GET", "/rest/v1/chat_group_conversations", [answer](const testkit::RecordedRequest&) {
      return answer("groups", R"([{"id":"g1","name":"Desk"}])");
    });
  }
};

std::vector<std::string> stored_ids(storage::Store& store) {
  std::vector<std::string> ids;
  // The list is kept in a named local so that it lives through the whole loop below.
  const auto listed = storage::chat::list_conversations(store).value();
  for (const auto& c : listed) ids.push_back(c.id);
  return ids;
}

TEST(ChatReaderSync, AnyFailedReadKeepsThePreviousList) {
  Fixture f;
  auto& s = f.community.server;
  FullCommunity full;
  full.serve(s);
  f.sign_in();
  // A good sync comes first, so that there is a stored list of three to lose. It gives one event
  // only, as there is no earlier notice to clear.
  f.run(f.reader->sync_conversations());
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(std::get<domain::ChatResetEvent>(events[0]).conversations.size(), 3u);
  const std::vector<std::string> all{"c1", "d1", "g1"};
  ASSERT_EQ(stored_ids(*f.store), all);

  // A refused read and a reply of status 200 with broken JSON must end the same way. With six
  // reads this makes twelve failing syncs in a row.
  const std::pair<std::string_view, Reply> failures[] = {
      {"503", Reply::status_only(503)},
      {"unreadable", Reply::json(R"({"rows":)")},
  };
  for (std::string read : {"dms", "dm profiles", "memberships", "groups", "members", "member profiles"}) {
    for (const auto& [what, reply] : failures) {
      SCOPED_TRACE(read + " " + std::string(what));
      FullCommunity failing{read, reply};
      // Serving replaces the full set of routes each time, so the read that failed in the previous
      // round works again and exactly one fails in this one.
      failing.serve(s);
      f.run(f.reader->sync_conversations());
      events = f.drain();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(json::to_json(events[0]),
                R"({"type":"connection","state":"offline","message":"The community could not be reached."})");
      // A sync that stored its results as they came in would lose d1 when the "dms" read fails, or
      // g1 when the "groups" read does.
      EXPECT_EQ(stored_ids(*f.store), all);
    }
  }

  // Reads answering no rows are no failure: the list is shorter.
  full.serve(s);
  s.route("GET", "/rest/v1/chat_dm_conversations", Reply::json("[]"));
  // The membership of g1 is still served, but the group has no conversation row, so it leaves the
  // list without failing the sync.
  s.route("GET", "/rest/v1/chat_group_conversations", Reply::json("[]"));
  f.run(f.reader->sync_conversations());
  events = f.drain();
  // The first sync that reads after the failures clears their notice, then gives its picture.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::to_json(events[0]), R"({"type":"connection","state":"offline","message":null})");
  EXPECT_EQ(std::get<domain::ChatResetEvent>(events[1]).conversations.size(), 1u);
  EXPECT_EQ(stored_ids(*f.store), std::vector<std::string>{"c1"});
  full.serve(s);
  // This is the reverse case: the row of g1 is served again but the viewer has no membership, and
  // the group stays out. The direct conversation returns, as full.serve() restored its route.
  s.route("GET", "/rest/v1/chat_group_members", Reply::json("[]"));
  f.run(f.reader->sync_conversations());
  events = f.drain();
  // The notice was cleared by the sync before, so this one gives its picture alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(stored_ids(*f.store), (std::vector<std::string>{"c1", "d1"}));
}

TEST(ChatReaderSync, SyncsAskedDuringOneRunOnceAfterIt) {
  Fixture f;
  f.sign_in();
  // The delay keeps the first sync open long enough for the other calls to arrive while it runs.
  f.community.server.route("GET", "/rest/v1/chat_channels", Reply::json("[]").after(300ms));
  auto first = f.rt.spawn(f.reader->sync_conversations());
  // Without this wait the later calls could be made before the first sync has sent its reads, and
  // the count of runs below would depend on scheduling.
  ASSERT_TRUE(f.community.server.wait_for_requests(5));
  std::vector<async::JoinHandle<void>> more;
  for (int i = 0; i < 3; ++i) more.push_back(f.rt.spawn(f.reader->sync_conversations()));
  ASSERT_TRUE(first.join_blocking());
  // The calls that started no run of their own still have to finish; a caller that was folded into
  // another run must not be left waiting.
  for (auto& m : more) ASSERT_TRUE(m.join_blocking());
  // Four calls make two runs: the first, and one for the three that came during it. A run for each
  // call would give 4, and dropping the late calls would give 1.
  EXPECT_EQ(f.reader->syncs_run(), 2u);
  EXPECT_EQ(f.community.count("GET", "/rest/v1/chat_channels"), 2u);
}

TEST(ChatReaderHistory, PagesBackToTheFirstOfThreeHundredMessages) {
  Fixture f;
  f.community.history = 300;
  f.sign_in();
  auto page = f.run(f.reader->load_messages("c1", std::nullopt));
  ASSERT_TRUE(page);
  EXPECT_EQ(f.reader->active_conversation(), "c1");
  std::vector<std::string> seen;
  int pages = 0;
  for (;;) {
    ++pages;
    // A page is ordered oldest first, so it is walked backwards to let seen run from m300 down to
    // m1 across the pages.
    for (auto it = page->messages.rbegin(); it != page->messages.rend(); ++it) seen.push_back(it->id);
    if (!page->has_more) break;
    ASSERT_FALSE(page->messages.empty());
    // The next page is asked for by the id of the oldest message shown, m251 after the first page.
    // The id is copied out because page is overwritten by the next load.
    const std::string before = page->messages.front().id;
    page = f.run(f.reader->load_messages("c1", before));
    ASSERT_TRUE(page);
    // Stops a reader that keeps answering has_more from looping forever.
    ASSERT_LE(pages, 10);
  }
  // The sixth page, m50 to m1, is full and still says has_more, since a full page cannot tell that
  // nothing lies behind it. That costs one extra read: 300 / 50 + 1 = 7.
  EXPECT_EQ(pages, 7);  // six full pages, then an empty one
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen.front(), "m300");
  EXPECT_EQ(seen.back(), "m1");
  // Older pages leave the active conversation alone; the cache keeps the newest 200.
  EXPECT_EQ(f.reader->active_conversation(), "c1");
  EXPECT_EQ(storage::chat::list_messages(*f.store, "c1").value().back().id, "m300");
  // Cursors the cache no longer held were read from the backend by id.
  std::size_t by_id = 0;
  // The caller names a message but the backend pages by time, so the time of that message is
  // needed. With m101 to m300 in the cache, the cursors m51 and m1 have to be looked up with an id
  // filter first.
  for (const auto& r : f.community.server.requests()) {
    if (r.path == "/rest/v1/chat_messages" && query_pairs(r.query).contains("id")) ++by_id;
  }
  EXPECT_GE(by_id, 1u);
  // An unknown before-id gives the newest page.
  page = f.run(f.reader->load_messages("c1", std::string("nope")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->messages.back().id, "m300");
}

TEST(ChatReaderHistory, BlockedSendersAndRepliesAndSignedOut) {
  Fixture f;
  auto signed_out = f.run(f.reader->load_messages("c1", std::nullopt));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().kind, ChatErrorKind::SignedOut);
  EXPECT_EQ(f.reader->active_conversation(), "c1");  // set before the token is asked for
  f.sign_in();
  f.community.server.route("GET", "/rest/v1/chat_blocks", Reply::json(R"([{"blocked_id":"troll"}])"));
  // The block list has to be loaded before the messages, because the page below is expected to
  // leave out what the blocked sender wrote.
  f.run(f.reader->refresh_blocked_users());
  f.community.server.route(
      "GET", "/rest/v1/chat_messages",
      Reply::json(R"([{"id":"m3","channel_id":"c1","sender_id":"troll","content":"x","created_at":"t3"},)"
                  R"({"id":"m2","channel_id":"c1","sender_id":"bob","content":"re","reply_to_id":"m1","created_at":"t2"},)"
                  R"({"id":"m1","channel_id":"c1","sender_id":"bob","content":"first\nline","created_at":"t1"}])"));
  f.community.server.route("GET", "/rest/v1/chat_user_profiles",
                           Reply::json(R"([{"user_id":"bob","username":"@bob","display_name":"Bob"}])"));
  f.community.server.route("GET", "/rest/v1/chat_reactions",
                           Reply::json(R"([{"message_id":"m1","user_id":"me","emoji":"+"},)"
                                       R"({"message_id":"m1","user_id":"bob","emoji":"+"}])"));
  auto page = f.run(f.reader->load_messages("c1", std::nullopt));
  ASSERT_TRUE(page);
  // Three rows were served and two remain, as m3 is from the blocked sender. They are in
  // oldest-first order, which puts the reply m2 at index 1.
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_FALSE(page->has_more);
  const auto& reply = page->messages[1];
  // The excerpt is a single line: the line break in "first\nline" becomes a space. The sender is
  // given by handle, with the '@' of "@bob" removed.
  EXPECT_EQ(reply.reply_to_excerpt, "first line");
  EXPECT_EQ(reply.reply_to_sender, "bob");
  // Two rows with the same emoji merge into one entry with count 2. It is marked as the viewer's
  // because one of the two rows belongs to "me".
  EXPECT_EQ(json::to_json(page->messages[0].reactions), R"([{"emoji":"+","count":2,"reactedByMe":true}])");
}

TEST(ChatReaderPost, PendingCopyThenTheStoredMessage) {
  Fixture f;
  f.sign_in();
  auto& s = f.community.server;
  s.route("POST", "/rest/v1/chat_messages",
          Reply::json(R"([{"id":"m9","channel_id":"c1","sender_id":"me","content":"hi","created_at":"t9"}])"));
  auto posted = f.run(f.reader->post_chat_message("c1", "hi", std::nullopt));
  ASSERT_TRUE(posted);
  auto events = f.drain();
  // The pending copy is withdrawn before the stored message is shown, so a page does not hold both
  // at once.
  ASSERT_EQ(events.size(), 3u);
  const auto& pending = std::get<domain::ChatMessageEvent>(events[0]).message;
  EXPECT_EQ(pending.id, "pending:1");
  EXPECT_TRUE(pending.pending);
  EXPECT_EQ(std::get<domain::ChatDeletedEvent>(events[1]).message_id, "pending:1");
  EXPECT_EQ(std::get<domain::ChatMessageEvent>(events[2]).message.id, "m9");
  // One stored message means that the pending copy was only published and did not reach the store.
  EXPECT_EQ(storage::chat::list_messages(*f.store, "c1").value().size(), 1u);

  // 4001 characters (multi-byte) are refused before anything is sent; 4000 go.
  std::string long_text;
  // Each of these characters takes two bytes in UTF-8, so the text has 4001 characters and 8002
  // bytes. The limit must therefore be counted in characters.
  for (int i = 0; i < 4001; ++i) long_text += "\u00e9";
  const auto before = s.request_count();
  auto refused = f.run(f.reader->post_chat_message("c1", long_text, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ChatErrorKind::Refused);
  EXPECT_EQ(s.request_count(), before);
  EXPECT_EQ(json::to_json(f.drain().at(0)),
            R"({"type":"connection","state":"offline","message":"That message is empty or too long."})");
  // Two bytes are one character here, which leaves exactly 4000 characters, the longest text
  // accepted.
  long_text.resize(long_text.size() - 2);
  EXPECT_TRUE(f.run(f.reader->post_chat_message("c1", long_text, std::nullopt)));
  f.drain();

  // A refusal: pending, withdrawn, then the notice.
  s.route("POST", "/rest/v1/chat_messages", Reply::status_only(503));
  auto failed = f.run(f.reader->post_chat_message("c1", "hi", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ChatError::server(503));
  EXPECT_EQ(f.types(), (std::vector<std::string>{"message", "deleted", "connection"}));
}

TEST(ChatReaderPresence, ChangesOnlyAndOfflinePublishedAsIdle) {
  Fixture f;
  using P = domain::ChatPresence;
  // Three calls give two events: the second repeats the same people and stays silent. The third no
  // longer lists b, who is then published as offline next to the change of a.
  f.reader->apply_presence({{"a", P::Online}, {"b", P::Idle}});
  f.reader->apply_presence({{"a", P::Online}, {"b", P::Idle}});
  f.reader->apply_presence({{"a", P::Idle}});
  auto events = f.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::to_json(events[1]),
            R"({"type":"presence","people":[{"userId":"a","presence":"idle"},{"userId":"b","presence":"offline"}]})");
  EXPECT_EQ(f.reader->published_presence(), P::Online);
  // The chosen presence is offline, but what others are told is idle, so the choice and the
  // published value differ in this one case.
  f.reader->set_presence(P::Offline);
  EXPECT_EQ(f.reader->published_presence(), P::Idle);
}

TEST(ChatReaderLive, OneConnectionAndALiveMessage) {
  Fixture f;
  // The server answers no frame the reader sends, so the live state cannot depend on a reply.
  // Frames that reach the reader are those the test sends itself.
  f.community.server.websocket("/realtime/v1/websocket", testkit::WsRoute{{}, [](const testkit::Frame&) {
                                                                            return std::vector<testkit::Frame>{};
                                                                          }});
  f.community.server.route("GET", "/rest/v1/chat_channels", Reply::json(R"([{"id":"c1","name":"General"}])"));
  // Signed out: nothing starts.
  f.run(f.reader->start_live_updates(f.shutdown));
  EXPECT_FALSE(f.reader->live_running());
  EXPECT_TRUE(f.drain().empty());

  f.sign_in();
  f.run(f.reader->start_live_updates(f.shutdown));
  // The second start must find the running connection and leave it alone, which the single socket
  // session below confirms.
  f.run(f.reader->start_live_updates(f.shutdown));
  EXPECT_TRUE(f.reader->live_running());
  // Connected: live, then the sync's picture.
  ASSERT_TRUE(wait_until([&] { return f.reader->syncs_run() == 1; }));
  EXPECT_EQ(f.community.server.ws_sessions(), 1u);
  f.community.server.ws_send_all(
      {testkit::FrameKind::Text,
       R"({"topic":"realtime:kova-chat","event":"postgres_changes","payload":{"data":{"table":"chat_messages",)"
       R"("type":"INSERT","record":{"id":"m5","channel_id":"c1","sender_id":"bob","content":"yo",)"
       R"("created_at":"2025-03-07T10:00:00+00:00"}}}})"});
  ASSERT_TRUE(wait_until([&] { return storage::chat::list_messages(*f.store, "c1").value().size() == 1; }));
  std::vector<std::string> types;
  // Each look empties the receiver, so the types are gathered across looks instead of being
  // compared from one of them.
  ASSERT_TRUE(wait_until([&] {
    for (auto& t : f.types()) types.push_back(t);
    return types.size() >= 5;
  }));
  EXPECT_EQ(types, (std::vector<std::string>{"connection", "connection", "reset", "message", "conversations"}));

  // Sign-out ends the connection.
  f.reader->clear_session();
  EXPECT_FALSE(f.reader->live_running());
  // The reader reports the end at once, while the socket closes a little later, hence the wait.
  ASSERT_TRUE(wait_until([&] { return f.community.server.ws_sessions() == 0; }));
}

// Bursts of frames, queued faster than the live task takes them: every message in order,
// each followed by the stored conversations with their unread and mention counts (the active
// one left at 0, and a message in it only marks it read), and the sender read from the backend
// for every message, so a renamed sender shows the new name at once.
TEST(ChatReaderLive, BurstsInOrderWithCountsAndEverySenderReadAgain) {
  Fixture f;
  f.community.server.websocket("/realtime/v1/websocket", testkit::WsRoute{{}, [](const testkit::Frame&) {
                                                                            return std::vector<testkit::Frame>{};
                                                                          }});
  f.community.server.route("GET", "/rest/v1/chat_channels",
                           Reply::json(R"([{"id":"c1","name":"General"},{"id":"c2","name":"Trading"}])"));
  f.community.server.route("GET", "/rest/v1/chat_user_profiles",
                           Reply::json(R"([{"user_id":"bob","username":"bob","display_name":"Bob"}])"));
  f.sign_in();
  f.run(f.reader->start_live_updates(f.shutdown));
  ASSERT_TRUE(wait_until([&] { return f.reader->syncs_run() == 1; }));
  (void)f.drain();
  // The number is also used for the seconds of the time, so it has to stay below 60. Even-numbered
  // messages carry the text that the counts below show as a mention; odd ones do not.
  const auto burst = [&](int from, int to, std::string_view conversation) {
    for (int i = from; i <= to; ++i) {
      f.community.server.ws_send_all(
          {testkit::FrameKind::Text,
           fmt::format(R"({{"topic":"realtime:kova-chat","event":"postgres_changes","payload":{{"data":{{)"
                       R"("table":"chat_messages","type":"INSERT","record":{{"id":"m{}","channel_id":"{}",)"
                       R"("sender_id":"bob","content":"{}","created_at":"2025-03-07T10:00:{:02}+00:00"}}}}}}}})",
                       i, conversation, i % 2 == 0 ? "hi (me)" : "hi", i)});
    }
  };
  // Each message as its id, each conversations event as "c1=unread/mentions c2=unread/mentions".
  const auto collect = [&](std::size_t n) {
    // Entries are gathered until at least n are there. If the wait runs out, the entries so far
    // are still returned, and the comparison at the call shows which are missing.
    std::vector<std::string> got;
    const bool all = wait_until([&] {
      for (auto& e : f.drain()) {
        const auto v = json::parse(json::to_json(e));
        const std::string type = v->find("type")->as_string();
        if (type == "message") {
          got.push_back(v->find("message")->find("id")->as_string() + " " +
                        v->find("message")->find("sender")->find("displayName")->as_string());
        } else if (type == "conversations") {
          std::string counts;
          for (const auto& c : v->find("conversations")->as_array()) {
            counts += fmt::format("{}{}={}/{}", counts.empty() ? "" : " ", c.find("id")->as_string(),
                                  c.find("unread")->number_text(), c.find("mentions")->number_text());
          }
          got.push_back(counts);
        } else {
          got.push_back(type);
        }
      }
      return got.size() >= n;
    });
    EXPECT_TRUE(all);
    return got;
  };
  burst(1, 3, "c1");
  // All three count as unread because c1 is not active yet. Only m2 carries the mention, so its
  // count goes 0, 1, 1.
  EXPECT_EQ(collect(6), (std::vector<std::string>{"m1 Bob", "c1=1/0 c2=0/0", "m2 Bob", "c1=2/1 c2=0/0", "m3 Bob",
                                                  "c1=3/1 c2=0/0"}));
  // Opening c1 clears its 3 unread and 1 mention, which shows as c1=0/0 in the very next event.
  // From m4 to m7, c2 then reaches 4 unread with 2 mentions, from m4 and m6.
  f.reader->set_active_conversation("c1");
  burst(4, 7, "c2");
  EXPECT_EQ(collect(8), (std::vector<std::string>{"m4 Bob", "c1=0/0 c2=1/1", "m5 Bob", "c1=0/0 c2=2/1", "m6 Bob",
                                                  "c1=0/0 c2=3/2", "m7 Bob", "c1=0/0 c2=4/2"}));

  // Renamed at the backend: the next message carries the new name.
  f.community.server.route("GET", "/rest/v1/chat_user_profiles",
                           Reply::json(R"([{"user_id":"bob","username":"bob","display_name":"Robert"}])"));
  // The conversation c1 is active, so m8 changes no counts and no conversations event follows it:
  // one entry is expected where the earlier messages gave two.
  burst(8, 8, "c1");
  EXPECT_EQ(collect(1), (std::vector<std::string>{"m8 Robert"}));
  std::size_t sender_reads = 0;
  for (const auto& r : f.community.server.requests()) {
    sender_reads += r.path == "/rest/v1/chat_user_profiles" && query_pairs(r.query)["user_id"] == "in.(bob)";
  }
  // Eight messages, eight reads. A sender kept from an earlier message would lower this number and
  // would also have shown the old name for m8.
  EXPECT_EQ(sender_reads, 8u);
  f.reader->clear_session();
}

// subscribe_chat through the dispatcher on the fixture's reader; each subscription's payloads are
// kept by channel, and its sink can be emptied (a page that went away refuses every payload).
struct Subscriptions {
  // Declared first, so it is destroyed last, after the harness and the state that use its reader.
  Fixture f;
  AppState state{AppConfig{}};
  std::unique_ptr<test_support::CommandHarness> harness;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::vector<json::Value>> payloads;
  // A payload whose message id is `hold_at` keeps its sink until `release` is set.
  std::string hold_at;
  bool holding = false;
  bool release = false;

  Subscriptions() {
    // The commands find the reader through the state, so it is offered before the first
    // subscription is made.
    state.chat_reader_slot().offer(f.reader);
    harness = std::make_unique<test_support::CommandHarness>(&state);
  }
  ~Subscriptions() {
    {
      // The order of the teardown matters. A sink that is still held has to be let go first, since
      // its thread waits for release; only then are the background work cancelled and the harness
      // destroyed.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    f.shutdown.cancel();
    harness.reset();
  }
  // The answer of the subscription, and its sink.
  std::pair<test_support::Answer, std::shared_ptr<shell::Channel::Sink>> subscribe(std::uint64_t channel,
                                                                                 bool refusing = false) {
    const auto slot = harness->reserve();
    auto call = harness->make_call("subscribe_chat", R"({"onEvent":{"$channel":)" + std::to_string(channel) + "}}",
                                   "main", slot);
    // A sink without a function stands for a page that is gone. The pointer is shared with the
    // call, so a test can empty the function later, in the middle of a subscription.
    auto sink = std::make_shared<shell::Channel::Sink>();
    if (!refusing) {
      *sink = [this](std::uint64_t id, std::string payload) {
        auto v = json::parse(payload).value();
        std::unique_lock lock(mu);
        // Decided before the payload is moved into the list, as the value can no longer be read
        // after that.
        const bool hold = !hold_at.empty() && message_id(v) == hold_at;
        payloads[id].push_back(std::move(v));
        cv.notify_all();
        if (hold) {
          holding = true;
          cv.notify_all();
          // The wait gives up the mutex, so a test can look at the payloads and set release while
          // this forwarding stands still.
          cv.wait(lock, [&] { return release; });
        }
      };
    }
    call.channels = sink;
    EXPECT_TRUE(dispatch_command(harness->env, call));
    EXPECT_TRUE(harness->wait_answers(slot + 1));
    return {harness->answer(slot), sink};
  }
  // The id of a message payload; empty for other payloads.
  static std::string message_id(const json::Value& payload) {
    if (payload.find("type")->as_string() != "message") return {};
    return payload.find("message")->find("id")->as_string();
  }
  std::vector<json::Value> of(std::uint64_t channel) {
    // Returns a copy, so the caller can go through it while more payloads arrive. A channel that
    // received nothing gives an empty list.
    std::lock_guard lock(mu);
    return payloads[channel];
  }
  template <class Pred>
  bool wait(Pred pred) {
    // The condition runs with the mutex held. It has to read payloads directly, because of() would
    // lock the same mutex a second time. After 20 seconds the result is false.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return pred(); });
  }
  // The ids of the message events after the first payload, and how many resets came among them.
  static std::pair<std::vector<int>, std::size_t> messages_and_resets(const std::vector<json::Value>& seen) {
    std::vector<int> ids;
    std::size_t resets = 0;
    // Starts at 1 because the first payload is the opening picture, itself a reset, and must not
    // be counted. Connection events are passed over.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const auto type = seen[i].find("type")->as_string();
      if (type == "reset") ++resets;
      if (type == "message") ids.push_back(std::stoi(message_id(seen[i]).substr(1)));
    }
    return {ids, resets};
  }
  void send_message(int i) {
    domain::ChatMessage m;
    m.id = "m" + std::to_string(i);
    m.conversation_id = "c1";
    m.sender_id = "bob";
    m.content = "text";
    m.created_at = "2025-03-07T10:00:00+00:00";
    // Goes straight to the subscribers, without the socket or the store, so a test controls
    // exactly how many events are sent.
    f.reader->broadcast_event(domain::ChatMessageEvent{std::move(m)});
  }
};

TEST(ChatReaderSubscriptions, ASubscriberMoreThan256BehindGetsOneResetThenTheHeldEvents) {
  Subscriptions s;
  // Set before subscribing, so the sink cannot let m1 pass before the test is ready to flood it.
  s.hold_at = "m1";
  auto [answer, sink] = s.subscribe(7);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "true");
  ASSERT_EQ(s.of(7).at(0).find("type")->as_string(), "reset");
  s.send_message(1);
  // The forwarding must be stuck inside the sink before the flood starts. Otherwise it could take
  // messages out as they come and never fall behind.
  ASSERT_TRUE(s.wait([&] { return s.holding; }));
  // 299 more while the page is busy with the first: more than the 256 the subscription holds.
  for (int i = 2; i <= 300; ++i) s.send_message(i);
  {
    std::lock_guard lock(s.mu);
    s.release = true;
  }
  s.cv.notify_all();
  ASSERT_TRUE(s.wait([&] {
    // This runs under the mutex that wait() holds, so the map is read without another lock.
    const auto& seen = s.payloads[7];
    return !seen.empty() && Subscriptions::message_id(seen.back()) == "m300";
  }));
  const auto seen = s.of(7);
  const auto [ids, resets] = Subscriptions::messages_and_resets(seen);
  EXPECT_EQ(resets, 1u);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids.front(), 1);
  // At most m1 and the 256 held events can arrive. If all the held ones are messages, they are m45
  // to m300, and m2 to m44 are lost. Other events may take some of the places, so the lower bound
  // is loose.
  EXPECT_LE(ids.size(), 1u + 256u);
  EXPECT_GT(ids.size(), 200u);
  // Starts at 2 because the gap lies between the first two ids, m1 and the oldest one still held.
  // From there on no number may be missing.
  for (std::size_t i = 2; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  // The fresh picture stands right after the event the page was busy with.
  std::size_t reset_at = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i].find("type")->as_string() == "reset") reset_at = i;
  }
  ASSERT_GT(reset_at, 1u);
  // The picture has to come before the held events, so that they are applied on top of it; after
  // them it could undo what they changed.
  EXPECT_EQ(Subscriptions::message_id(seen[reset_at - 1]), "m1");
}

TEST(ChatReaderSubscriptions, ARefusedPayloadEndsOnlyItsOwnForwarding) {
  Subscriptions s;
  // A page gone before its first picture: the subscription answers false.
  auto [gone, gone_sink] = s.subscribe(1, true);
  ASSERT_TRUE(gone.ok) << gone.json;
  // The command itself succeeds; the false tells the page that its subscription did not start.
  EXPECT_EQ(gone.json, "false");

  auto [kept, kept_sink] = s.subscribe(2);
  auto [leaving, leaving_sink] = s.subscribe(3);
  ASSERT_EQ(kept.json, "true");
  ASSERT_EQ(leaving.json, "true");
  // Each subscription's first sync says "offline" to every subscriber; once the earlier page has
  // both, and the later one has a message sent after them, nothing is on its way to the later one.
  const auto connections = [&](std::uint64_t channel) {
    std::size_t n = 0;
    for (const auto& p : s.payloads[channel]) n += p.find("type")->as_string() == "connection";
    return n;
  };
  ASSERT_TRUE(s.wait([&] { return connections(2) >= 2; }));
  s.send_message(1);
  // Emptying the sink below takes no lock, so it relies on page 3 having received m1 and on
  // nothing else being on its way to that page.
  ASSERT_TRUE(s.wait([&] {
    const auto [ids, resets] = Subscriptions::messages_and_resets(s.payloads[3]);
    return ids == std::vector<int>{1} && !Subscriptions::messages_and_resets(s.payloads[2]).first.empty();
  }));
  // The third page goes away; its next payload is refused.
  *leaving_sink = nullptr;
  // Sent after the third page has left. The refusal of m2 ends that forwarding, while the second
  // page has to receive all three.
  for (int i = 2; i <= 4; ++i) s.send_message(i);
  ASSERT_TRUE(s.wait([&] {
    const auto [ids, resets] = Subscriptions::messages_and_resets(s.payloads[2]);
    return !ids.empty() && ids.back() == 4;
  }));
  const auto [ids, resets] = Subscriptions::messages_and_resets(s.of(2));
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
  // Page 2 never fell behind, so no fresh picture was needed besides the opening one.
  EXPECT_EQ(resets, 0u);
  EXPECT_TRUE(s.of(1).empty());
  const auto [left_ids, left_resets] = Subscriptions::messages_and_resets(s.of(3));
  EXPECT_EQ(left_ids, (std::vector<int>{1}));
}

}  // namespace
}  // namespace kova::app::chat
